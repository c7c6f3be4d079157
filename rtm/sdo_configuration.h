// SDOPackage::Configuration servant of a component: presents its configuration
// sets to tools (values as string Anys) and forwards changes to its ConfigAdmin.
// Service profiles and organizations are not supported (answers false).
#ifndef RTM_SDO_CONFIGURATION_H
#define RTM_SDO_CONFIGURATION_H

#include "SDOPackage.hh"
#include "rtm/config_admin.h"

namespace rtm {

// Keeps no copy of the configuration, so each answer about sets reflects the admin's state at the
// time of the call.
class SdoConfiguration : public virtual POA_SDOPackage::Configuration {
 public:
  // Stores a reference only: the admin must outlive this servant. RTObject_impl meets this by
  // declaring its ConfigAdmin before the pointer to the servant, as members are destroyed in
  // reverse order.
  explicit SdoConfiguration(RTC::ConfigAdmin& admin) : admin_(admin) {}

  CORBA::Boolean set_device_profile(const SDOPackage::DeviceProfile& dProfile) override;
  CORBA::Boolean add_service_profile(const SDOPackage::ServiceProfile& sProfile) override;
  CORBA::Boolean add_organization(SDOPackage::Organization_ptr organization_object) override;
  CORBA::Boolean remove_service_profile(const char* id) override;
  CORBA::Boolean remove_organization(const char* organization_id) override;
  SDOPackage::ParameterList* get_configuration_parameters() override;
  SDOPackage::NVList* get_configuration_parameter_values() override;
  // The caller owns the returned Any, as with the other pointer results; over the ORB, the
  // skeleton releases it after sending the reply.
  CORBA::Any* get_configuration_parameter_value(const char* name) override;
  CORBA::Boolean set_configuration_parameter(const char* name, const CORBA::Any& value) override;
  SDOPackage::ConfigurationSetList* get_configuration_sets() override;
  SDOPackage::ConfigurationSet* get_configuration_set(const char* config_id) override;
  // Callers must handle both outcomes of a refusal: InvalidParameter with a reason, or a plain
  // false.
  CORBA::Boolean set_configuration_set_values(
      const SDOPackage::ConfigurationSet& configuration_set) override;
  SDOPackage::ConfigurationSet* get_active_configuration_set() override;
  CORBA::Boolean add_configuration_set(
      const SDOPackage::ConfigurationSet& configuration_set) override;
  CORBA::Boolean remove_configuration_set(const char* config_id) override;
  // Throws InvalidParameter for an id that cannot be activated; otherwise returns the admin's own
  // answer.
  CORBA::Boolean activate_configuration_set(const char* config_id) override;

 private:
  RTC::ConfigAdmin& admin_;
};

}  // namespace rtm

#endif  // RTM_SDO_CONFIGURATION_H
