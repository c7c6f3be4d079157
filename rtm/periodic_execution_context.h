// Periodic execution context: one thread that drives the life cycle of its
// participants (normally just the owning component) at a fixed rate. Each cycle
// runs three passes over the participants: pending transitions (activate,
// deactivate, reset) with their entry/exit callbacks, then the do-action
// (on_execute while ACTIVE, on_error while ERROR), then on_state_update for the
// ACTIVE ones. A non-OK return or an exception from a callback puts the component
// in ERROR; the exception never leaves the context's thread.
#ifndef RTM_PERIODIC_EXECUTION_CONTEXT_H
#define RTM_PERIODIC_EXECUTION_CONTEXT_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "RTC.hh"
#include "rtm/properties.h"

namespace RTC {

class RTObject_impl;

class PeriodicExecutionContext : public virtual POA_RTC::ExecutionContextService {
 public:
  // rate in Hz; options fill the profile's properties (and the transition time-out
  // "transition_timeout" in seconds, default 0.5).
  PeriodicExecutionContext(double rate, const coil::Properties& options);
  ~PeriodicExecutionContext() override;

  // RTC::ExecutionContext
  CORBA::Boolean is_running() override;
  ReturnCode_t start() override;
  ReturnCode_t stop() override;
  CORBA::Double get_rate() override;
  ReturnCode_t set_rate(CORBA::Double rate) override;
  ReturnCode_t add_component(LightweightRTObject_ptr comp) override;
  ReturnCode_t remove_component(LightweightRTObject_ptr comp) override;
  ReturnCode_t activate_component(LightweightRTObject_ptr comp) override;
  ReturnCode_t deactivate_component(LightweightRTObject_ptr comp) override;
  ReturnCode_t reset_component(LightweightRTObject_ptr comp) override;
  LifeCycleState get_component_state(LightweightRTObject_ptr comp) override;
  ExecutionKind get_kind() override;
  // RTC::ExecutionContextService
  ExecutionContextProfile* get_profile() override;

  // Activates the servant on poa; the reference is then available from getObjRef().
  bool activate(PortableServer::POA_ptr poa);
  void deactivateObject();
  ExecutionContextService_ptr getObjRef() const { return ref_.in(); }

  // Makes owner the owning component and its first participant (handle = handle).
  void bindOwner(RTObject_impl& owner, ExecutionContextHandle_t handle);
  // Local state query and requests for the owner, without going through the ORB.
  LifeCycleState ownerState();
  ReturnCode_t activateOwner();
  ReturnCode_t deactivateOwner();
  ReturnCode_t resetOwner();
  // Deactivates every ACTIVE participant and waits for the transitions.
  void deactivateAll();

 private:
  enum class Request { None, Activate, Deactivate, Reset };
  struct Participant {
    LightweightRTObject_var ref;
    RTObject_impl* local = nullptr;  // the owner, called directly
    ExecutionContextHandle_t handle = 0;
    LifeCycleState state = INACTIVE_STATE;
    Request pending = Request::None;
    bool is_owner = false;
    // Outcome of the last requested transition, for the caller waiting on it.
    unsigned transitions = 0;
    ReturnCode_t last_result = RTC_OK;
  };
  using ParticipantPtr = std::shared_ptr<Participant>;

  enum class Callback {
    Startup,
    Shutdown,
    Activated,
    Deactivated,
    Aborting,
    Error,
    Reset,
    Execute,
    StateUpdate,
    RateChanged
  };
  ReturnCode_t invoke(Participant& p, Callback cb);
  void run();
  void processCycle();
  void processTransitions(const std::vector<ParticipantPtr>& list);
  void enterError(Participant& p, bool was_active);
  ParticipantPtr findParticipant(LightweightRTObject_ptr comp);
  ReturnCode_t request(const ParticipantPtr& p, Request r, LifeCycleState required,
                       LifeCycleState target);
  bool anyoneRunning() const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // new request, rate change or stop
  std::condition_variable changed_;  // a transition finished
  std::vector<ParticipantPtr> participants_;
  double rate_;
  double transition_timeout_s_;
  coil::Properties options_;
  bool running_ = false;
  bool stop_requested_ = false;
  bool rate_changed_ = false;  // on_rate_changed still to be called
  std::thread thread_;
  std::thread::id thread_id_;
  RTObject_var owner_ref_;
  ExecutionContextService_var ref_;
  PortableServer::POA_var poa_;
  PortableServer::ObjectId_var oid_;
};

}  // namespace RTC

#endif  // RTM_PERIODIC_EXECUTION_CONTEXT_H
