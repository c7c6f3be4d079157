// The periodic execution context: its thread, the life-cycle passes over its
// participants each cycle, rate, start/stop and the participants' add/remove.
#include "rtm/periodic_execution_context.h"

#include <chrono>
#include <iostream>
#include <sstream>

#include "rtm/nv_util.h"
#include "rtm/rt_object.h"

namespace RTC {

namespace {

using Clock = std::chrono::steady_clock;

// How long stop() waits for the context's thread to leave a callback (s).
constexpr double kStopWaitSeconds = 5.0;
// How long deactivateAll() waits for each deactivation (s).
constexpr double kShutdownDeactivateSeconds = 10.0;

// Default stream format with six significant digits: 1000 gives "1000", 1234567 gives
// "1.23457e+06".
std::string rateText(double rate) {
  std::ostringstream out;
  out << rate;
  return out.str();
}

}  // namespace

// A rate that is zero, negative or NaN becomes 1000 Hz, which keeps 1.0 / rate_ in run() finite
// and positive. The defaults set below fill in only missing options and show up later in
// get_profile().
PeriodicExecutionContext::PeriodicExecutionContext(double rate, const coil::Properties& options)
    : rate_(rate > 0 ? rate : 1000.0), options_(options) {
  transition_timeout_s_ = 0.5;
  std::istringstream(options.getProperty("transition_timeout", "0.5")) >> transition_timeout_s_;
  // A negative time-out becomes 0.5 s. Zero is accepted and makes request() check for the outcome
  // without waiting.
  if (!(transition_timeout_s_ >= 0)) transition_timeout_s_ = 0.5;
  options_.setDefault("type", "PeriodicExecutionContext");
  options_.setDefault("sync_transition", "YES");
  options_.setDefault("transition_timeout", "0.5");
}

PeriodicExecutionContext::~PeriodicExecutionContext() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_ so that run() cannot test its wait condition, miss the change and then
    // sleep through the notification.
    stop_requested_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

// Makes this object callable through the ORB. It has to succeed before add_component() is used,
// since ref_ is what a component gets in attach_context(). On a CORBA exception it reports the
// failure and returns false.
bool PeriodicExecutionContext::activate(PortableServer::POA_ptr poa) {
  try {
    poa_ = PortableServer::POA::_duplicate(poa);
    oid_ = poa_->activate_object(this);
    CORBA::Object_var obj = poa_->id_to_reference(oid_.in());
    ref_ = ::RTC::ExecutionContextService::_narrow(obj.in());
    return true;
  } catch (const CORBA::Exception& e) {
    std::cerr << "execution context cannot be activated (" << e._name() << ")" << std::endl;
    return false;
  }
}

void PeriodicExecutionContext::deactivateObject() {
  // Nothing to do if activate() never got an object id or if this was already called; the id is
  // cleared at the end for that reason.
  if (CORBA::is_nil(poa_.in()) || oid_.operator->() == nullptr) return;
  try {
    poa_->deactivate_object(oid_.in());
  } catch (const CORBA::Exception&) {
  }
  oid_ = static_cast<PortableServer::ObjectId*>(nullptr);
}

void PeriodicExecutionContext::bindOwner(RTObject_impl& owner, ExecutionContextHandle_t handle) {
  auto p = std::make_shared<Participant>();
  p->ref = ::RTC::LightweightRTObject::_duplicate(owner.getObjRef());
  // A set local pointer makes invoke() call the owner directly instead of through CORBA. It is not
  // owned, so the owner must outlive its use here.
  p->local = &owner;
  p->handle = handle;
  p->is_owner = true;
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ref_ = ::RTC::RTObject::_duplicate(owner.getObjRef());
  // Put at the front, so in each pass the owner's callback runs before those of the added
  // components.
  participants_.insert(participants_.begin(), p);
}

// ---------------------------------------------------------------- callbacks

ReturnCode_t PeriodicExecutionContext::invoke(Participant& p, Callback cb) {
  // Must be called without mutex_ held: a callback may call set_rate() or a state request on this
  // same context, and those lock it.
  if (p.local != nullptr) {
    RTObject_impl& c = *p.local;
    switch (cb) {
      case Callback::Startup:
        return c.callSafely("onStartup", &RTObject_impl::onStartup, p.handle);
      case Callback::Shutdown:
        return c.callSafely("onShutdown", &RTObject_impl::onShutdown, p.handle);
      case Callback::Activated:
        return c.callSafely("onActivated", &RTObject_impl::onActivated, p.handle);
      case Callback::Deactivated:
        return c.callSafely("onDeactivated", &RTObject_impl::onDeactivated, p.handle);
      case Callback::Aborting:
        return c.callSafely("onAborting", &RTObject_impl::onAborting, p.handle);
      case Callback::Error:
        return c.callSafely("onError", &RTObject_impl::onError, p.handle);
      case Callback::Reset:
        return c.callSafely("onReset", &RTObject_impl::onReset, p.handle);
      case Callback::Execute:
        return c.callSafely("onExecute", &RTObject_impl::onExecute, p.handle);
      case Callback::StateUpdate:
        return c.callSafely("onStateUpdate", &RTObject_impl::onStateUpdate, p.handle);
      case Callback::RateChanged:
        return c.callSafely("onRateChanged", &RTObject_impl::onRateChanged, p.handle);
    }
    return RTC_ERROR;
  }
  // A component of another process attached to this context.
  try {
    switch (cb) {
      case Callback::Startup:
        return p.ref->on_startup(p.handle);
      case Callback::Shutdown:
        return p.ref->on_shutdown(p.handle);
      case Callback::Activated:
        return p.ref->on_activated(p.handle);
      case Callback::Deactivated:
        return p.ref->on_deactivated(p.handle);
      case Callback::Aborting:
        return p.ref->on_aborting(p.handle);
      case Callback::Error:
        return p.ref->on_error(p.handle);
      case Callback::Reset:
        return p.ref->on_reset(p.handle);
      case Callback::Execute:
      case Callback::StateUpdate:
      case Callback::RateChanged: {
        DataFlowComponentAction_var df = ::RTC::DataFlowComponentAction::_narrow(p.ref.in());
        // A participant without the data-flow interface has no cyclic actions. RTC_OK keeps it
        // active; an error would send it to ERROR_STATE in its first cycle.
        if (CORBA::is_nil(df.in())) return RTC_OK;
        if (cb == Callback::Execute) return df->on_execute(p.handle);
        if (cb == Callback::StateUpdate) return df->on_state_update(p.handle);
        return df->on_rate_changed(p.handle);
      }
    }
  } catch (const CORBA::Exception& e) {
    // After the message the call counts as RTC_ERROR, so a peer that dies while active is moved to
    // ERROR_STATE like one whose callback failed.
    std::cerr << "execution context: participant failed (" << e._name() << ")" << std::endl;
  }
  return RTC_ERROR;
}

// Runs the exit actions and only then sets ERROR_STATE, so other threads see the old state until
// both callbacks are done. was_active is false when onDeactivated itself has just failed, which
// avoids calling it twice. The results of both callbacks are ignored.
void PeriodicExecutionContext::enterError(Participant& p, bool was_active) {
  if (was_active) invoke(p, Callback::Deactivated);
  invoke(p, Callback::Aborting);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    p.state = ERROR_STATE;
  }
  changed_.notify_all();
}

bool PeriodicExecutionContext::anyoneRunning() const {
  // The caller holds mutex_. ERROR_STATE counts as running because onError is called in each
  // cycle; the thread may sleep only when no participant is active, in error or has a request
  // waiting.
  for (const auto& p : participants_) {
    if (p->state == ACTIVE_STATE || p->state == ERROR_STATE || p->pending != Request::None)
      return true;
  }
  return false;
}

// Pass 1 of a cycle: requested transitions with their entry and exit actions.
void PeriodicExecutionContext::processTransitions(const std::vector<ParticipantPtr>& list) {
  for (auto& p : list) {
    Request r;
    LifeCycleState state;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The request is taken and cleared in one step with reading the state. One that arrives
      // during the callbacks below therefore stays for the next pass.
      r = p->pending;
      p->pending = Request::None;
      state = p->state;
    }
    if (r == Request::None) continue;
    // Stays the answer if the state changed after request() checked it, such as a deactivation
    // whose component has meanwhile gone to ERROR_STATE.
    ReturnCode_t result = PRECONDITION_NOT_MET;
    if (r == Request::Activate && state == INACTIVE_STATE) {
      if (p->local) p->local->updateConfiguration();
      if (invoke(*p, Callback::Activated) == RTC_OK) {
        std::lock_guard<std::mutex> lock(mutex_);
        p->state = ACTIVE_STATE;
        result = RTC_OK;
      } else {
        // The activation ran and failed: an error, not a request out of place.
        enterError(*p, true);
        result = RTC_ERROR;
      }
    } else if (r == Request::Deactivate && state == ACTIVE_STATE) {
      if (invoke(*p, Callback::Deactivated) == RTC_OK) {
        std::lock_guard<std::mutex> lock(mutex_);
        p->state = INACTIVE_STATE;
        result = RTC_OK;
      } else {
        enterError(*p, false);
        result = RTC_ERROR;
      }
    } else if (r == Request::Reset && state == ERROR_STATE) {
      if (invoke(*p, Callback::Reset) == RTC_OK) {
        std::lock_guard<std::mutex> lock(mutex_);
        p->state = INACTIVE_STATE;
        result = RTC_OK;
      } else {
        // A failed reset leaves the component in ERROR_STATE, from where it can be asked for
        // again.
        result = RTC_ERROR;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Result and counter change under one lock. request() waits for the counter, so it also
      // notices a transition that failed and left the state as it was.
      p->last_result = result;
      ++p->transitions;
    }
    changed_.notify_all();
  }
}

// Works on a copy of the list, so components added or removed meanwhile count from the next cycle
// and a removed one stays valid until this cycle ends. Each pass reads the state anew: a component
// activated in pass 1 executes in the same cycle, and one that fails in pass 2 gets no state
// update in pass 3.
void PeriodicExecutionContext::processCycle() {
  std::vector<ParticipantPtr> list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list = participants_;
  }
  processTransitions(list);
  // Pass 2: the do-action of the current state.
  for (auto& p : list) {
    LifeCycleState state;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state = p->state;
    }
    if (state == ACTIVE_STATE) {
      // onError is not called in this cycle any more, since the state tested here was read before
      // the failure; it starts with the next one.
      if (invoke(*p, Callback::Execute) != RTC_OK) enterError(*p, true);
    } else if (state == ERROR_STATE) {
      // The result is not used: only a reset request leads out of ERROR_STATE.
      invoke(*p, Callback::Error);
      if (p->local) p->local->updateConfiguration();
    }
  }
  // Pass 3: state update of the components still active.
  for (auto& p : list) {
    LifeCycleState state;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state = p->state;
    }
    if (state != ACTIVE_STATE) continue;
    if (invoke(*p, Callback::StateUpdate) != RTC_OK) {
      enterError(*p, true);
    } else if (p->local) {
      p->local->updateConfiguration();
    }
  }
}

// Body of the context's thread. mutex_ is held while flags, rate and list are examined and
// released around every group of callbacks. Each turn of the loop handles a stop first, then a
// rate change, then sleeping, and last either a full cycle or just the waiting transitions.
void PeriodicExecutionContext::run() {
  Clock::time_point next = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  // Lets request(), and deactivateAll() too, recognise a call made from inside a callback, where
  // waiting would block the very thread that has to do the work.
  thread_id_ = std::this_thread::get_id();
  {
    // Every callback runs on this thread, on_startup included.
    std::vector<ParticipantPtr> list = participants_;
    lock.unlock();
    for (auto& p : list) invoke(*p, Callback::Startup);
    lock.lock();
  }
  while (!stop_requested_) {
    if (rate_changed_) {
      // Cleared before the callbacks, so a set_rate() made during them brings another round.
      rate_changed_ = false;
      std::vector<ParticipantPtr> list = participants_;
      lock.unlock();
      for (auto& p : list) invoke(*p, Callback::RateChanged);
      lock.lock();
      continue;
    }
    if (!anyoneRunning()) {
      // Nothing to execute: sleep until a request arrives.
      wake_.wait(lock, [this] { return stop_requested_ || rate_changed_ || anyoneRunning(); });
      if (stop_requested_) break;
      if (rate_changed_) continue;
      // Time spent asleep is not made up for; the first cycle after waking is due at once.
      next = Clock::now();
    }
    // Worked out anew in each turn so that a new rate_ takes effect: 1000 Hz gives 1 ms, 50 Hz
    // gives 20 ms.
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_));
    bool pending = false;
    for (const auto& p : participants_) pending = pending || p->pending != Request::None;
    // With a request waiting there is no sleep at all; otherwise the wait below lasts until the
    // next cycle is due and ends early for a stop, a rate change or a new request.
    if (!pending && Clock::now() < next) {
      wake_.wait_until(lock, next, [this] {
        if (stop_requested_ || rate_changed_) return true;
        for (const auto& p : participants_) {
          if (p->pending != Request::None) return true;
        }
        return false;
      });
      if (stop_requested_) break;
      if (rate_changed_) continue;
    }
    lock.unlock();
    const bool due = Clock::now() >= next;
    if (due) {
      processCycle();
      // Counted from the planned time, not from the end of the cycle, so the rate does not drift.
      // At 100 Hz a cycle planned for 0 ms that takes 4 ms is followed by one at 10 ms, not 14; if
      // it takes 35 ms, the next is due at 35.
      next += period;
      // After a long callback, start afresh rather than running a burst of cycles.
      if (next < Clock::now()) next = Clock::now();
    } else {
      // A request arrived between periods: carry out its transition now, the
      // do-actions stay on the period.
      std::vector<ParticipantPtr> list;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        list = participants_;
      }
      processTransitions(list);
    }
    lock.lock();
  }
  // Active components are not deactivated here; deactivateAll() does that and has to come earlier,
  // while the context is still running.
  std::vector<ParticipantPtr> list = participants_;
  lock.unlock();
  for (auto& p : list) invoke(*p, Callback::Shutdown);
  lock.lock();
  // Cleared only after the shutdown callbacks, so a stop() that sees it false knows they have
  // finished.
  running_ = false;
  changed_.notify_all();
}

// ---------------------------------------------------------------- ExecutionContext

CORBA::Boolean PeriodicExecutionContext::is_running() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Still true after a stop request until run() has finished its last callbacks.
  return running_;
}

ReturnCode_t PeriodicExecutionContext::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return PRECONDITION_NOT_MET;
    if (thread_.joinable()) {
      // A previous run ended; collect its thread.
      if (thread_.get_id() == std::this_thread::get_id()) return PRECONDITION_NOT_MET;
    }
  }
  // A finished thread stays joinable if stop() was called from a callback or ran out of time.
  // Assigning a new thread to a joinable std::thread would end the program.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set here and not in run(), so that a stop() or state request right after start() already
    // finds the context running. A stop flag left from the last run would end the new loop at
    // once.
    running_ = true;
    stop_requested_ = false;
  }
  thread_ = std::thread([this] { run(); });
  return RTC_OK;
}

ReturnCode_t PeriodicExecutionContext::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || stop_requested_) return PRECONDITION_NOT_MET;
    stop_requested_ = true;
  }
  wake_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) return RTC_OK;  // ends after this cycle
  std::unique_lock<std::mutex> lock(mutex_);
  // join() has no time-out, so the wait is for running_ first. Once that is false the thread has
  // only to return, and the join is short.
  bool ended = changed_.wait_for(lock, std::chrono::duration<double>(kStopWaitSeconds),
                                 [this] { return !running_; });
  lock.unlock();
  if (ended) {
    if (thread_.joinable()) thread_.join();
    return RTC_OK;
  }
  // The stop request stays in force: the thread still ends after its callback, further stop()
  // calls get PRECONDITION_NOT_MET, and a later start() collects the thread.
  return RTC_ERROR;
}

CORBA::Double PeriodicExecutionContext::get_rate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}

ReturnCode_t PeriodicExecutionContext::set_rate(CORBA::Double rate) {
  // Also refuses NaN, for which every comparison is false.
  if (!(rate > 0)) return BAD_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = rate;
    rate_changed_ = true;
  }
  // Wakes a thread that is waiting for its next period, so onRateChanged does not have to wait for
  // a slow cycle to come round.
  wake_.notify_all();
  return RTC_OK;
}

// Compares object references on a copy of the list, so mutex_ is not held during the ORB calls. A
// participant whose comparison raises is passed over; nil and unknown components give nullptr.
PeriodicExecutionContext::ParticipantPtr PeriodicExecutionContext::findParticipant(
    LightweightRTObject_ptr comp) {
  if (CORBA::is_nil(comp)) return nullptr;
  std::vector<ParticipantPtr> list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list = participants_;
  }
  for (auto& p : list) {
    try {
      if (p->ref->_is_equivalent(comp)) return p;
    } catch (const CORBA::Exception&) {
    }
  }
  return nullptr;
}

ReturnCode_t PeriodicExecutionContext::add_component(LightweightRTObject_ptr comp) {
  if (CORBA::is_nil(comp)) return BAD_PARAMETER;
  if (findParticipant(comp)) return PRECONDITION_NOT_MET;
  ExecutionContextHandle_t handle;
  try {
    // Called without mutex_, since the component may call back into this context while it
    // attaches.
    handle = comp->attach_context(ref_.in());
  } catch (const CORBA::Exception& e) {
    std::cerr << "execution context: add_component failed (" << e._name() << ")" << std::endl;
    return RTC_ERROR;
  }
  // A negative handle means that the component refused the context, so it is not added.
  if (handle < 0) return BAD_PARAMETER;
  auto p = std::make_shared<Participant>();
  p->ref = ::RTC::LightweightRTObject::_duplicate(comp);
  p->handle = handle;
  std::lock_guard<std::mutex> lock(mutex_);
  // local is not set, so this component is called through CORBA. At the end of the list it comes
  // after the owner in each pass.
  participants_.push_back(p);
  return RTC_OK;
}

ReturnCode_t PeriodicExecutionContext::remove_component(LightweightRTObject_ptr comp) {
  ParticipantPtr p = findParticipant(comp);
  if (!p || p->is_owner) return BAD_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The search is repeated under the lock because the list may have changed since
    // findParticipant() copied it.
    for (auto it = participants_.begin(); it != participants_.end(); ++it) {
      if (*it == p) {
        participants_.erase(it);
        break;
      }
    }
  }
  try {
    // Detached only after removal from the list, so new cycles no longer include it. A failure is
    // ignored: the peer may be gone, and it has already left this context.
    p->ref->detach_context(p->handle);
  } catch (const CORBA::Exception&) {
  }
  return RTC_OK;
}

ReturnCode_t PeriodicExecutionContext::request(const ParticipantPtr& p, Request r,
                                               LifeCycleState required, LifeCycleState target) {
  // Hands one transition to the context's thread and waits for its outcome. State check, request
  // and counter reading happen under one lock, so the thread cannot finish the transition before
  // the counter is noted. For example, with transitions at 4 the wait ends when it reads 5, and
  // last_result then holds the answer.
  std::unique_lock<std::mutex> lock(mutex_);
  if (p->state != required) return PRECONDITION_NOT_MET;
  p->pending = r;
  const unsigned before = p->transitions;
  wake_.notify_all();
  if (std::this_thread::get_id() == thread_id_ || !running_) {
    // Requested from inside a callback (or with the context stopped): it is carried
    // out later, nothing to wait for.
    return running_ ? RTC_OK : RTC_ERROR;
  }
  // The answer is the outcome of the transition itself, not the state a moment
  // later (a component may fail in the cycle right after its activation).
  if (!changed_.wait_for(lock, std::chrono::duration<double>(transition_timeout_s_),
                         [&] { return p->transitions != before; })) {
    // Running out of time does not withdraw the request; the transition can still complete
    // afterwards.
    return RTC_ERROR;  // still in progress (e.g. a long onActivated)
  }
  (void)target;
  return p->last_result;
}

ReturnCode_t PeriodicExecutionContext::activate_component(LightweightRTObject_ptr comp) {
  ParticipantPtr p = findParticipant(comp);
  if (!p) return BAD_PARAMETER;
  return request(p, Request::Activate, INACTIVE_STATE, ACTIVE_STATE);
}

ReturnCode_t PeriodicExecutionContext::deactivate_component(LightweightRTObject_ptr comp) {
  ParticipantPtr p = findParticipant(comp);
  if (!p) return BAD_PARAMETER;
  return request(p, Request::Deactivate, ACTIVE_STATE, INACTIVE_STATE);
}

ReturnCode_t PeriodicExecutionContext::reset_component(LightweightRTObject_ptr comp) {
  ParticipantPtr p = findParticipant(comp);
  if (!p) return BAD_PARAMETER;
  return request(p, Request::Reset, ERROR_STATE, INACTIVE_STATE);
}

LifeCycleState PeriodicExecutionContext::get_component_state(LightweightRTObject_ptr comp) {
  ParticipantPtr p = findParticipant(comp);
  // CREATED_STATE stands for a component that does not take part in this context, nil included.
  if (!p) return CREATED_STATE;
  std::lock_guard<std::mutex> lock(mutex_);
  return p->state;
}

ExecutionKind PeriodicExecutionContext::get_kind() { return PERIODIC; }

ExecutionContextProfile* PeriodicExecutionContext::get_profile() {
  std::lock_guard<std::mutex> lock(mutex_);
  ExecutionContextProfile_var profile = new ExecutionContextProfile;
  profile->kind = PERIODIC;
  profile->rate = rate_;
  profile->owner = ::RTC::RTObject::_duplicate(owner_ref_.in());
  CORBA::ULong n = 0;
  // Sized for the whole list and shortened at the end. With an owner and two others, one of them
  // not an RTObject, the length goes from 3 to 1; the owner has its own field.
  profile->participants.length(static_cast<CORBA::ULong>(participants_.size()));
  for (const auto& p : participants_) {
    if (p->is_owner) continue;
    try {
      RTObject_var rto = ::RTC::RTObject::_narrow(p->ref.in());
      if (CORBA::is_nil(rto.in())) continue;
      profile->participants[n++] = rto._retn();
    } catch (const CORBA::Exception&) {
    }
  }
  profile->participants.length(n);
  coil::Properties props = options_;
  // Set on a copy, so the profile shows the current rate while options_ keeps what it was given.
  props.setProperty("rate", rateText(rate_));
  profile->properties = rtm::toNVList(props);
  // Passes ownership to the caller; until here the _var frees the profile if something raises.
  return profile._retn();
}

// ---------------------------------------------------------------- owner shortcuts

LifeCycleState PeriodicExecutionContext::ownerState() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& p : participants_) {
    if (p->is_owner) return p->state;
  }
  return CREATED_STATE;
}

ReturnCode_t PeriodicExecutionContext::activateOwner() {
  ParticipantPtr owner;
  {
    // The block ends before request(), which locks mutex_ itself. The two owner shortcuts below do
    // the same.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : participants_) {
      if (p->is_owner) owner = p;
    }
  }
  if (!owner) return BAD_PARAMETER;
  return request(owner, Request::Activate, INACTIVE_STATE, ACTIVE_STATE);
}

ReturnCode_t PeriodicExecutionContext::deactivateOwner() {
  ParticipantPtr owner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : participants_) {
      if (p->is_owner) owner = p;
    }
  }
  if (!owner) return BAD_PARAMETER;
  return request(owner, Request::Deactivate, ACTIVE_STATE, INACTIVE_STATE);
}

ReturnCode_t PeriodicExecutionContext::resetOwner() {
  ParticipantPtr owner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : participants_) {
      if (p->is_owner) owner = p;
    }
  }
  if (!owner) return BAD_PARAMETER;
  return request(owner, Request::Reset, ERROR_STATE, INACTIVE_STATE);
}

void PeriodicExecutionContext::deactivateAll() {
  std::vector<ParticipantPtr> active;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    for (const auto& p : participants_) {
      if (p->state == ACTIVE_STATE) {
        // Stored directly instead of through request(), so that all active components are asked at
        // once and share a single wait of at most 10 s.
        p->pending = Request::Deactivate;
        active.push_back(p);
      }
    }
  }
  wake_.notify_all();
  if (std::this_thread::get_id() == thread_id_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::duration<double>(kShutdownDeactivateSeconds), [&] {
    for (const auto& p : active) {
      // Leaving ACTIVE_STATE is enough: a component whose onDeactivated fails ends up in
      // ERROR_STATE and does not hold up the shutdown.
      if (p->state == ACTIVE_STATE) return false;
    }
    return true;
  });
}

}  // namespace RTC
