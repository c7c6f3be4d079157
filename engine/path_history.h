// A particle's path of poses as a shared, immutable history: a persistent list whose
// nodes (one pose each, newest first) are shared between a particle and every copy
// made from it. Copying a history costs O(1) (one reference count), appending one
// pose allocates one node, and memory grows with the number of distinct histories,
// not with particles x cycles: after resampling most particles descend from few
// ancestors, so their paths share all but the last few nodes.
//
// Threads: nodes are never changed once linked; their reference counts are atomic,
// so histories may be copied and released on several threads at once. A single
// PathHistory object is not itself synchronised.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace movo::engine {

// One path entry: x, y (mm), heading (rad) and two further values that stay 0.
struct PathPose {
  double x = 0.0;
  double y = 0.0;
  double heading = 0.0;
  double reserved0 = 0.0;
  double reserved1 = 0.0;
};

class PathHistory {
 public:
  // The empty history.
  PathHistory() = default;
  PathHistory(const PathHistory& other) noexcept : head_(other.head_) { retain(head_); }
  PathHistory(PathHistory&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }
  PathHistory& operator=(const PathHistory& other) noexcept {
    if (head_ != other.head_) {
      retain(other.head_);
      release(head_);
      head_ = other.head_;
    }
    return *this;
  }
  PathHistory& operator=(PathHistory&& other) noexcept {
    if (this != &other) {
      release(head_);
      head_ = other.head_;
      other.head_ = nullptr;
    }
    return *this;
  }
  ~PathHistory() { release(head_); }

  // Number of poses.
  int size() const { return head_ != nullptr ? head_->count : 0; }
  bool empty() const { return head_ == nullptr; }
  // Newest pose; the history must not be empty.
  const PathPose& back() const { return head_->pose; }
  // Pose `index` (0 = oldest); walks back from the newest one, so it costs
  // size() - index steps: meant for the last few poses.
  const PathPose& at(int index) const {
    const Node* node = head_;
    for (int k = head_->count - 1; k > index; --k) node = node->parent;
    return node->pose;
  }
  void push_back(const PathPose& pose) {
    // The new node takes over this history's reference to the old newest node.
    head_ = new Node{pose, head_, head_ != nullptr ? head_->count + 1 : 1, {1}};
    liveNodes_.fetch_add(1, std::memory_order_relaxed);
  }
  // Every pose, oldest first.
  std::vector<PathPose> toVector() const {
    std::vector<PathPose> poses(static_cast<std::size_t>(size()));
    std::size_t k = poses.size();
    for (const Node* node = head_; node != nullptr; node = node->parent) poses[--k] = node->pose;
    return poses;
  }
  // True when both histories end in the same node (tests).
  bool sharesNewestWith(const PathHistory& other) const {
    return head_ != nullptr && head_ == other.head_;
  }
  // Nodes currently alive in the whole process (tests, statistics).
  static long liveNodes() { return liveNodes_.load(std::memory_order_relaxed); }
  // Bytes of one node (without the allocator's own overhead).
  static constexpr std::size_t nodeBytes();

 private:
  struct Node {
    PathPose pose;
    const Node* parent;  // older pose, null for the first
    int count;           // poses up to and including this one
    mutable std::atomic<int> refs;
  };
  static void retain(const Node* node) {
    if (node != nullptr) node->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // Drops one reference; frees the nodes that no history reaches any more, in a loop
  // (a long path must not unwind recursively).
  static void release(const Node* node) {
    while (node != nullptr) {
      if (node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      const Node* parent = node->parent;
      delete node;
      liveNodes_.fetch_sub(1, std::memory_order_relaxed);
      node = parent;
    }
  }

  const Node* head_ = nullptr;
  static inline std::atomic<long> liveNodes_{0};
};

constexpr std::size_t PathHistory::nodeBytes() { return sizeof(Node); }

}  // namespace movo::engine
