// Umbrella header of the RT-middleware layer.
#ifndef RTM_RTM_H
#define RTM_RTM_H

#include "rtm/clock.h"
#include "rtm/corba_consumer.h"
#include "rtm/corba_port.h"
#include "rtm/data_flow_component_base.h"
#include "rtm/in_port.h"
#include "rtm/manager.h"
#include "rtm/out_port.h"
#include "rtm/properties.h"

#endif  // RTM_RTM_H
