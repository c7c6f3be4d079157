// Connector properties rtsys sends and the compatibility checks it makes before
// calling connect, for data and service ports.
#include "tools/rtsys/connector_plan.h"

#include <gtest/gtest.h>

using rtsys::findProperty;
using rtsys::planConnection;
using rtsys::PortDescription;

namespace {

// The type can be changed to provoke a mismatch. The order in "flush,new" matters, since the
// default plan takes flush, the first one offered.
PortDescription outPort(const std::string& type = "IDL:RTC/TimedLong:1.0") {
  PortDescription p;
  p.name = "out";
  p.full_name = "Producer0.out";
  p.properties = {{"port.port_type", "DataOutPort"},
                  {"dataport.data_type", type},
                  {"dataport.subscription_type", "flush,new"},
                  {"dataport.dataflow_type", "push"},
                  {"dataport.interface_type", "corba_cdr"}};
  return p;
}

// "Any" accepts whatever subscription the out-port offers, and "push, pull" has a blank after the
// comma that matching must ignore. port.port_type has to stay the first property because a later
// test removes it by position.
PortDescription inPort(const std::string& type = "IDL:RTC/TimedLong:1.0") {
  PortDescription p;
  p.name = "in";
  p.full_name = "Consumer0.in";
  p.properties = {{"port.port_type", "DataInPort"},
                  {"dataport.data_type", type},
                  {"dataport.subscription_type", "Any"},
                  {"dataport.dataflow_type", "push, pull"},
                  {"dataport.interface_type", "corba_cdr"}};
  return p;
}

PortDescription servicePort(const std::string& full, bool provided, const std::string& instance) {
  PortDescription p;
  p.full_name = full;
  // The short name is what follows the first dot: "Host0.svc" gives "svc". Without a dot, npos + 1
  // wraps to 0 and the whole name is used.
  p.name = full.substr(full.find('.') + 1);
  p.properties = {{"port.port_type", "CorbaPort"}};
  // One interface per port; provided tells whether the port offers the service or needs it.
  p.interfaces.push_back({instance, "AbsoluteMapService", provided});
  return p;
}

}  // namespace

TEST(ConnectorPlan, DataPortsGetTheStandardDefaults) {
  std::string error;
  // No wishes and no name are given, so the plan has to derive everything. The name joins the two
  // short names in the order of the ports, "out" and "in" making "outin".
  auto plan = planConnection({outPort(), inPort()}, {}, "", &error);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(plan->name, "outin");
  const auto& p = plan->properties;
  EXPECT_EQ(findProperty(p, "dataport.interface_type"), "corba_cdr");
  EXPECT_EQ(findProperty(p, "dataport.dataflow_type"), "push");
  // The out-port offers flush and new and the in-port takes anything, so the first offer wins.
  EXPECT_EQ(findProperty(p, "dataport.subscription_type"), "flush");
  EXPECT_EQ(findProperty(p, "dataport.data_type"), "IDL:RTC/TimedLong:1.0");
  EXPECT_EQ(findProperty(p, "dataport.serializer.cdr.endian"), "little");

  // The in-port may come first (connect is then called on it).
  auto reversed = planConnection({inPort(), outPort()}, {}, "", &error);
  ASSERT_TRUE(reversed) << error;
  EXPECT_EQ(reversed->name, "inout");
}

TEST(ConnectorPlan, UserValuesWinAndAreChecked) {
  std::string error;
  // new is the out-port's second offer, so this shows the wish replacing the default. Neither port
  // mentions dataport.buffer.length, and it is passed on unchanged.
  auto plan = planConnection(
      {outPort(), inPort()},
      {{"dataport.subscription_type", "new"}, {"dataport.buffer.length", "16"}}, "link", &error);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(plan->name, "link");
  EXPECT_EQ(findProperty(plan->properties, "dataport.subscription_type"), "new");
  EXPECT_EQ(findProperty(plan->properties, "dataport.buffer.length"), "16");

  // The in-port would take periodic, but the out-port lists just flush and new. The message
  // therefore names the out-port along with the refused setting.
  EXPECT_FALSE(planConnection({outPort(), inPort()}, {{"dataport.subscription_type", "periodic"}},
                              "", &error));
  EXPECT_NE(error.find("Producer0.out does not offer dataport.subscription_type=periodic"),
            std::string::npos)
      << error;
}

TEST(ConnectorPlan, RefusesPortsThatCannotWorkTogether) {
  struct Case {
    const char* what;
    std::vector<PortDescription> ports;
    const char* message;
  };
  PortDescription no_type = inPort();
  // Removes the first entry, port.port_type, and leaves the rest of the in-port valid, so the
  // missing type is the sole reason for refusal.
  no_type.properties.erase(no_type.properties.begin());
  // Each row breaks one rule and names a fragment expected in the message. Two providers fail, and
  // so do a provider and a consumer whose instance names differ, both with a message about
  // polarity.
  const Case cases[] = {
      {"different data types", {outPort(), inPort("IDL:RTC/TimedDouble:1.0")}, "incompatible"},
      {"two out-ports", {outPort(), outPort()}, "needs an out-port and an in-port"},
      {"data to service port",
       {outPort(), servicePort("Host0.svc", true, "map")},
       "cannot connect"},
      {"missing port type", {outPort(), no_type}, "port.port_type"},
      {"same polarity",
       {servicePort("Host0.svc", true, "map"), servicePort("Finder0.svc", true, "map")},
       "polarity"},
      {"different instance names",
       {servicePort("Host0.svc", true, "map"), servicePort("Finder0.svc", false, "other")},
       "polarity"},
      {"one port only", {outPort()}, "two ports"},
  };
  for (const auto& c : cases) {
    // A fresh string per row keeps one row's message from satisfying the next.
    std::string error;
    EXPECT_FALSE(planConnection(c.ports, {}, "", &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

TEST(ConnectorPlan, ServicePortsPairProvidedWithRequired) {
  std::string error;
  // The requiring port comes first here, so a plan does not depend on the provider leading. Both
  // sides use the instance name map0, which is what lets them pair.
  auto plan = planConnection(
      {servicePort("Finder0.map", false, "map0"), servicePort("Host0.map", true, "map0")}, {}, "",
      &error);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(findProperty(plan->properties, "port.port_type"), "CorbaPort");
  // A service plan must carry no dataport settings; findProperty gives an empty result for an
  // absent key.
  EXPECT_FALSE(findProperty(plan->properties, "dataport.dataflow_type"));
}
