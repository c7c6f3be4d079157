// The engine's map-block store: the one place that manages MapBlock memory itself.
// It owns every block on its doubly linked list (headed by a sentinel whose refCount
// is fixed at 10, so it is never recycled) and every block in its pool of at most
// 10000 recycled blocks. Particles obtain blocks through it when they claim a tile
// for writing; collect() moves blocks that no particle references any more from the
// list to the pool, destroying them with the overflow text on standard output when
// the pool is full. Not thread-safe: used from the engine's cycle thread only.
#pragma once

#include <array>
#include <cstddef>

#include "engine/map_block.h"

namespace movo::engine {

class BlockStore {
 public:
  static constexpr int kPoolCapacity = 10000;
  static constexpr int kSentinelRefCount = 10;

  BlockStore();
  ~BlockStore();  // destroys every listed block (sentinel included) and every pooled one
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  // A block for writing: the top of the pool (freeBlockCount - 1) if any, else a new
  // one. Its cells and counts are left as they were; the caller fills them.
  MapBlock* obtainBlock();
  // Links block behind the current tail and makes it the tail.
  void linkBehindTail(MapBlock* block);
  // Unlinks every listed block with refCount 0 into the pool (or destroys it with
  // "----------------OVER=============================" when the pool is full).
  void collectBlocks();

  MapBlock* blockListHead() const { return head_; }
  MapBlock* blockListTail() const { return tail_; }
  int freeBlockCount() const { return freeBlockCount_; }
  MapBlock* freeBlock(int i) const { return freeBlocks_[static_cast<std::size_t>(i)]; }
  // Number of listed blocks, sentinel excluded (walks the list).
  int listedBlockCount() const;

 private:
  MapBlock* head_;  // sentinel
  MapBlock* tail_;
  std::array<MapBlock*, kPoolCapacity> freeBlocks_{};
  int freeBlockCount_ = 0;
};

}  // namespace movo::engine
