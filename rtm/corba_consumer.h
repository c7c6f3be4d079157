// Holder of the object reference a service port's consumer receives when the port
// is connected. nil until connected; references handed out stay valid for the life
// of the holder, so a caller on the execution-context thread never sees one
// released under it by a concurrent disconnect.
#ifndef RTM_CORBA_CONSUMER_H
#define RTM_CORBA_CONSUMER_H

#include <omniORB4/CORBA.h>

#include <mutex>
#include <vector>

namespace RTC {

class CorbaConsumerBase {
 public:
  CorbaConsumerBase();
  virtual ~CorbaConsumerBase();
  CorbaConsumerBase(const CorbaConsumerBase&) = delete;
  CorbaConsumerBase& operator=(const CorbaConsumerBase&) = delete;

  // Sets the reference; false (and unchanged) if it is not of the consumer's type.
  virtual bool setObject(CORBA::Object_ptr obj);
  virtual void releaseObject();
  // The current reference (not duplicated), nil until connected.
  CORBA::Object_ptr getObject();

 protected:
  virtual bool narrowAndKeep(CORBA::Object_ptr obj) { return true; }
  virtual void clearTyped() {}
  std::mutex mutex_;
  CORBA::Object_var object_;
  std::vector<CORBA::Object_var> retired_;  // references replaced or released
};

template <class ObjectType>
class CorbaConsumer : public CorbaConsumerBase {
 public:
  using ptr_type = typename ObjectType::_ptr_type;
  using var_type = typename ObjectType::_var_type;

  // nil until connected (not duplicated).
  ptr_type _ptr() {
    std::lock_guard<std::mutex> lock(mutex_);
    return typed_.in();
  }
  ptr_type operator->() { return _ptr(); }

 protected:
  bool narrowAndKeep(CORBA::Object_ptr obj) override {
    var_type narrowed = ObjectType::_narrow(obj);
    if (CORBA::is_nil(narrowed.in())) return false;
    if (!CORBA::is_nil(typed_.in())) retired_typed_.push_back(typed_._retn());
    typed_ = narrowed._retn();
    return true;
  }
  void clearTyped() override {
    if (!CORBA::is_nil(typed_.in())) retired_typed_.push_back(typed_._retn());
  }

 private:
  var_type typed_;
  std::vector<var_type> retired_typed_;
};

}  // namespace RTC

#endif  // RTM_CORBA_CONSUMER_H
