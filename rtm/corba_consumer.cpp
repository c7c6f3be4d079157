/*
 * Swaps object references under a mutex and parks each replaced one in retired_ instead of
 * releasing it, because getObject() hands out pointers without duplicating them.
 */
#include "rtm/corba_consumer.h"

namespace RTC {

CorbaConsumerBase::CorbaConsumerBase() = default;
CorbaConsumerBase::~CorbaConsumerBase() = default;

bool CorbaConsumerBase::setObject(CORBA::Object_ptr obj) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CORBA::is_nil(obj)) return false;
  try {
    // Narrowing comes first, so a refused or throwing object leaves object_ as it was.
    if (!narrowAndKeep(obj)) return false;
  } catch (const CORBA::Exception&) {
    return false;
  }
  if (!CORBA::is_nil(object_.in())) retired_.push_back(object_._retn());
  object_ = CORBA::Object::_duplicate(obj);
  return true;
}

void CorbaConsumerBase::releaseObject() {
  std::lock_guard<std::mutex> lock(mutex_);
  clearTyped();
  if (!CORBA::is_nil(object_.in())) retired_.push_back(object_._retn());
}

CORBA::Object_ptr CorbaConsumerBase::getObject() {
  std::lock_guard<std::mutex> lock(mutex_);
  return object_.in();
}

}  // namespace RTC
