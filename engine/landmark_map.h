// A particle's landmark map: the landmarks in creation order, held in chunks of up to
// 64 that particles share (reference counted, copy on write). Copying a map copies
// the chunk references and an index of the landmarks, never the landmarks; the first
// change to a landmark of a shared chunk copies that chunk for this map only, so the
// contents are as if every map had its own list. Reads never copy.
//
// Maps on different threads may share chunks: a chunk is changed in place only while
// this map is its one holder.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/landmark.h"

namespace movo::engine {

class LandmarkMap {
 public:
  static constexpr std::size_t kChunkSize = 64;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Landmark;
    using difference_type = std::ptrdiff_t;
    using pointer = const Landmark*;
    using reference = const Landmark&;
    explicit const_iterator(const Landmark* const* at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }
    bool operator!=(const const_iterator& o) const { return at_ != o.at_; }

   private:
    const Landmark* const* at_;
  };

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  const Landmark& operator[](std::size_t k) const { return *index_[k]; }
  const_iterator begin() const { return const_iterator(index_.data()); }
  const_iterator end() const { return const_iterator(index_.data() + index_.size()); }

  // Landmark k for writing (its chunk made this map's own first).
  Landmark& mutableAt(std::size_t k);
  // Appends at the end (indices of the others stay).
  void push_back(const Landmark& landmark);
  // Erases every landmark for which stale(landmark) is true, keeping the order of the
  // others; chunks without such a landmark stay shared.
  template <class Stale>
  void eraseIf(Stale stale);
  void erase(std::size_t k) {
    std::size_t at = 0;
    eraseIf([&](const Landmark&) { return at++ == k; });
  }
  void clear() { *this = LandmarkMap(); }
  // Makes every chunk this map's own (benchmarks: the cost of unshared maps).
  void unshare() {
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      if (!owned(chunks_[c])) makeOwn(c);
    }
  }

  // Statistics: chunks held, and chunks that another map holds too.
  std::size_t chunkCount() const { return chunks_.size(); }
  std::size_t sharedChunkCount() const;
  // Identity of chunk c (for counting distinct chunks over many maps).
  const void* chunkIdentity(std::size_t c) const { return chunks_[c].get(); }

 private:
  using Chunk = std::vector<Landmark>;  // capacity kChunkSize: never reallocated

  static std::shared_ptr<Chunk> newChunk() {
    auto c = std::make_shared<Chunk>();
    c->reserve(kChunkSize);
    return c;
  }
  // True when this map is the chunk's one holder (then it may change it in place).
  static bool owned(const std::shared_ptr<Chunk>& c) {
    if (c.use_count() > 1) return false;
    // Another map may have read the chunk on another thread before letting it go.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
  std::size_t chunkOf(std::size_t k) const {
    return static_cast<std::size_t>(std::upper_bound(start_.begin(), start_.end(), k) -
                                    start_.begin()) -
           1;
  }
  void makeOwn(std::size_t c);
  void rebuildIndex();

  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::vector<std::size_t> start_;      // index of the first landmark of each chunk
  std::vector<const Landmark*> index_;  // every landmark, in order
};

template <class Stale>
void LandmarkMap::eraseIf(Stale stale) {
  bool changed = false;
  std::vector<std::shared_ptr<Chunk>> kept;
  kept.reserve(chunks_.size());
  for (std::shared_ptr<Chunk>& chunk : chunks_) {
    // The predicate is called once per landmark, in order.
    std::array<char, kChunkSize> drop{};
    bool any = false;
    for (std::size_t i = 0; i < chunk->size(); ++i) {
      drop[i] = stale(static_cast<const Landmark&>((*chunk)[i])) ? 1 : 0;
      any = any || drop[i];
    }
    if (!any) {
      kept.push_back(std::move(chunk));
      continue;
    }
    changed = true;
    std::shared_ptr<Chunk> survivors = newChunk();
    for (std::size_t i = 0; i < chunk->size(); ++i) {
      if (!drop[i]) survivors->push_back((*chunk)[i]);
    }
    if (survivors->empty()) continue;
    // A rewritten chunk joins the one before when both fit into one and that one is
    // this map's own, so that erasing does not leave many small chunks behind.
    if (!kept.empty() && kept.back()->size() + survivors->size() <= kChunkSize &&
        owned(kept.back())) {
      kept.back()->insert(kept.back()->end(), survivors->begin(), survivors->end());
    } else {
      kept.push_back(std::move(survivors));
    }
  }
  chunks_ = std::move(kept);  // the same chunks when nothing changed: the index holds
  if (changed) rebuildIndex();
}

}  // namespace movo::engine
