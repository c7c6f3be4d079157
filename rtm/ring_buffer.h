// Fixed-size buffer of unread samples between the ORB threads that receive data and
// the execution-context thread that reads them. When full, the oldest unread sample
// is overwritten.
#ifndef RTM_RING_BUFFER_H
#define RTM_RING_BUFFER_H

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace rtm {

template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity = 8) : slots_(capacity == 0 ? 1 : capacity) {}

  // Stores a sample; returns false if an unread sample had to be overwritten.
  bool put(T&& sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool overwrote = false;
    if (count_ == slots_.size()) {
      head_ = (head_ + 1) % slots_.size();
      --count_;
      overwrote = true;
    }
    slots_[(head_ + count_) % slots_.size()] = std::move(sample);
    ++count_;
    return !overwrote;
  }
  // Moves the oldest unread sample into out; false if there is none.
  bool take(T& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return false;
    out = std::move(slots_[head_]);
    slots_[head_] = T();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return true;
  }
  // Copies the newest unread sample into out without taking it; false if there is none.
  bool peekNewest(T& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return false;
    out = slots_[(head_ + count_ - 1) % slots_.size()];
    return true;
  }
  std::size_t unread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::size_t capacity() const { return slots_.size(); }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : slots_) s = T();
    head_ = count_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> slots_;
  std::size_t head_ = 0;   // index of the oldest unread sample
  std::size_t count_ = 0;  // number of unread samples
};

}  // namespace rtm

#endif  // RTM_RING_BUFFER_H
