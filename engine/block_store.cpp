/*
 * Keeps map blocks on a doubly linked list headed by a sentinel and recycles them through a
 * bounded pool. Blocks join the list in linkBehindTail and leave it in collectBlocks once their
 * refCount is 0.
 */
#include "engine/block_store.h"

#include <cstdio>

namespace movo::engine {

BlockStore::BlockStore() {
  head_ = new MapBlock();
  head_->refCount = kSentinelRefCount;
  tail_ = head_;
}

BlockStore::~BlockStore() {
  MapBlock* block = head_;
  while (block != nullptr) {
    MapBlock* next = block->next;
    delete block;
    block = next;
  }
  // Pooled blocks are off the list, so the walk above has not deleted them.
  for (int i = 0; i < freeBlockCount_; ++i) delete freeBlocks_[static_cast<std::size_t>(i)];
}

// Takes the most recently pooled block first; its refCount is still 0, so once linked it must be
// raised before the next collectBlocks.
MapBlock* BlockStore::obtainBlock() {
  if (freeBlockCount_ > 0) {
    --freeBlockCount_;
    MapBlock* block = freeBlocks_[static_cast<std::size_t>(freeBlockCount_)];
    freeBlocks_[static_cast<std::size_t>(freeBlockCount_)] = nullptr;
    return block;
  }
  return new MapBlock();
}

void BlockStore::linkBehindTail(MapBlock* block) {
  tail_->next = block;
  block->prev = tail_;
  block->next = nullptr;
  tail_ = block;
}

void BlockStore::collectBlocks() {
  MapBlock* block = head_;
  while (block != nullptr) {
    // Saved first because the block's links may be cleared or the block deleted below.
    MapBlock* next = block->next;
    if (block->refCount != 0) {
      block = next;
      continue;
    }
    // The sentinel's count is never 0, so every block met here has a predecessor.
    block->prev->next = next;
    if (next != nullptr) {
      next->prev = block->prev;
    } else {
      // Removing the last block moves the tail back, at the furthest to the sentinel, so
      // linkBehindTail needs no empty-list case.
      tail_ = block->prev;
    }
    if (freeBlockCount_ < kPoolCapacity) {
      block->next = nullptr;
      block->prev = nullptr;
      // Drop the cell storage reference so a pooled block holds no cells alive.
      block->fill(kUnknownCell);
      freeBlocks_[static_cast<std::size_t>(freeBlockCount_)] = block;
      ++freeBlockCount_;
    } else {
      std::fputs("----------------OVER=============================", stdout);
      delete block;
    }
    block = next;
  }
}

int BlockStore::listedBlockCount() const {
  int count = 0;
  for (const MapBlock* b = head_->next; b != nullptr; b = b->next) ++count;
  return count;
}

}  // namespace movo::engine
