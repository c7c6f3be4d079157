// Service port ("CorbaPort"): provided interfaces (servants of the component) and
// required interfaces (consumers) exchanged through a connection's properties.
// Providers are served whatever the component's state.
#ifndef RTM_CORBA_PORT_H
#define RTM_CORBA_PORT_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rtm/corba_consumer.h"
#include "rtm/port_base.h"

namespace RTC {

class CorbaPort : public PortBase {
 public:
  explicit CorbaPort(const char* name);
  ~CorbaPort() override;

  // provider: a servant (e.g. a POA_Movo::AbsoluteMapService subclass) that stays
  // owned by the caller; the port activates it when the port is added to its
  // component and publishes its reference in every connection.
  bool registerProvider(const char* instance_name, const char* type_name,
                        PortableServer::ServantBase& provider);
  bool registerConsumer(const char* instance_name, const char* type_name,
                        CorbaConsumerBase& consumer);

  bool attach(RTObject_impl& owner, PortableServer::POA_ptr poa) override;
  void deactivate() override;

 protected:
  ReturnCode_t publishInterfaces(ConnectorProfile& profile) override;
  ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) override;
  void unsubscribeInterfaces(const ConnectorProfile& profile) override;
  PortInterfaceProfileList interfaceProfiles() const override;

 private:
  struct Provider {
    std::string instance_name;
    std::string type_name;
    PortableServer::ServantBase* servant;
    PortableServer::ObjectId_var oid;
    std::string ior;
  };
  struct Consumer {
    std::string instance_name;
    std::string type_name;
    CorbaConsumerBase* consumer;
  };
  bool activateProvider(Provider& p);
  std::string descriptor(const char* polarity, const std::string& type,
                         const std::string& instance) const;

  mutable std::mutex mutex_;
  std::vector<Provider> providers_;
  std::vector<Consumer> consumers_;
  // Consumers each connection set, so a disconnect releases exactly those.
  std::map<std::string, std::vector<CorbaConsumerBase*>> set_by_connection_;
};

}  // namespace RTC

#endif  // RTM_CORBA_PORT_H
