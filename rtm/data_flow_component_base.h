// Base class of data-flow components: an RTObject_impl driven by a periodic
// execution context.
#ifndef RTM_DATA_FLOW_COMPONENT_BASE_H
#define RTM_DATA_FLOW_COMPONENT_BASE_H

#include "RTC.hh"
#include "rtm/rt_object.h"

namespace RTC {

class DataFlowComponentBase : public RTObject_impl {
 public:
  explicit DataFlowComponentBase(Manager* manager) : RTObject_impl(manager) {}
};

}  // namespace RTC

#endif  // RTM_DATA_FLOW_COMPONENT_BASE_H
