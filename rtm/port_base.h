// Common part of every port: the PortService servant with the port profile, the
// stored connections and the connect / notify_connect / disconnect chain. Derived
// ports add what they publish into a connection and what they take from it.
#ifndef RTM_PORT_BASE_H
#define RTM_PORT_BASE_H

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "RTC.hh"
#include "rtm/properties.h"

namespace RTC {

class RTObject_impl;

class PortBase : public virtual POA_RTC::PortService {
 public:
  explicit PortBase(const char* name);
  ~PortBase() override;
  PortBase(const PortBase&) = delete;
  PortBase& operator=(const PortBase&) = delete;

  // RTC::PortService
  PortProfile* get_port_profile() override;
  ConnectorProfileList* get_connector_profiles() override;
  ConnectorProfile* get_connector_profile(const char* connector_id) override;
  ReturnCode_t connect(ConnectorProfile& connector_profile) override;
  ReturnCode_t notify_connect(ConnectorProfile& connector_profile) override;
  ReturnCode_t disconnect(const char* connector_id) override;
  ReturnCode_t notify_disconnect(const char* connector_id) override;
  ReturnCode_t disconnect_all() override;

  // Port name as given at construction, without the component's instance prefix.
  const std::string& getName() const { return name_; }
  // "<instance>.<port>", the name in the PortProfile.
  std::string getProfileName() const;
  coil::Properties& getProperties() { return properties_; }
  PortService_ptr getPortRef() const { return port_ref_.in(); }
  std::size_t connectionCount() const;

  // Called by the owning component when the port is added: activates the servant on
  // poa and remembers the owner. The servant is deactivated by deactivate().
  virtual bool attach(RTObject_impl& owner, PortableServer::POA_ptr poa);
  virtual void deactivate();

  // Where the port says what it refuses or fails at (the error stream unless given
  // another; not owned). The ORB's threads write to it as well as the component's, so
  // a stream other than the error stream is for single-threaded use such as a test.
  void setMessageStream(std::ostream& stream) { messages_ = &stream; }

 protected:
  std::ostream& messages() const { return *messages_; }

  // Adds this port's own information to a connection being made.
  virtual ReturnCode_t publishInterfaces(ConnectorProfile& profile) = 0;
  // Takes the peers' information from the completed profile.
  virtual ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) = 0;
  // Releases what subscribe/publish created for the connection.
  virtual void unsubscribeInterfaces(const ConnectorProfile& profile) = 0;
  // Extra fields of the profile (service interfaces); default empty.
  virtual PortInterfaceProfileList interfaceProfiles() const;
  // Data ports add the serializer's byte-order key when a connection starts here.
  virtual void prepareConnect(ConnectorProfile& profile) {}

  // Removes a stored connection without calling any peer (the peer is gone).
  void dropConnection(const std::string& connector_id);
  // Drops stored connections whose peer ports are gone: the peer says it does not
  // exist, or its process refuses connections. A slow or hung peer is kept.
  void pruneDeadConnections();
  bool findConnection(const std::string& connector_id, ConnectorProfile& out) const;

  RTObject_impl* owner_ = nullptr;
  PortableServer::POA_var poa_;
  std::string instance_name_;  // owning component's instance name

 private:
  void storeConnection(const ConnectorProfile& profile);
  bool eraseConnection(const std::string& connector_id, ConnectorProfile* removed);

  std::string name_;
  std::ostream* messages_ = &std::cerr;
  coil::Properties properties_;
  PortService_var port_ref_;
  PortableServer::ObjectId_var object_id_;
  RTObject_var owner_ref_;
  mutable std::recursive_mutex mutex_;
  std::vector<ConnectorProfile> connections_;
};

}  // namespace RTC

#endif  // RTM_PORT_BASE_H
