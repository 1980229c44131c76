// A condition and the mutex it is used with, as one object.
#pragma once

namespace Vardent {

// Lockable<Condition, Mutex>: the condition first, then the mutex. Being
// both, it is waited on and notified as a Condition and locked as a Mutex
// (a MutexLocker takes its address).
template <class ConditionType, class MutexType>
class Lockable : public ConditionType, public MutexType {};

}  // namespace Vardent
