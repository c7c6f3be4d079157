/*
 * Checks how a store's block list and its pool of free blocks trade blocks. Blocks obtained from
 * the store are linked behind the list's tail, stay listed while their reference count is above
 * zero, and move to the pool when collectBlocks runs. Later requests draw on that pool.
 */
#include "engine/block_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/particle.h"

using movo::engine::BlockStore;
using movo::engine::kMapBlockCount;
using movo::engine::MapBlock;
using movo::engine::Particle;

namespace {

TEST(BlockStore, SentinelHeadsTheListAndIsNeverCollected) {
  BlockStore store;
  EXPECT_EQ(store.blockListHead(), store.blockListTail());
  // The non-zero count is what keeps the sentinel listed, since collection takes blocks whose
  // count is 0.
  EXPECT_EQ(store.blockListHead()->refCount, 10);
  store.collectBlocks();
  EXPECT_EQ(store.blockListHead(), store.blockListTail());
  EXPECT_EQ(store.freeBlockCount(), 0);
}

TEST(BlockStore, CollectUnlinksUnreferencedBlocksInListOrder) {
  BlockStore store;
  std::vector<MapBlock*> blocks;
  for (int i = 0; i < 4; ++i) {
    MapBlock* b = store.obtainBlock();
    // Counted by hand because no particle holds these blocks; at 0 the collection below would take
    // them all.
    b->refCount = 1;
    store.linkBehindTail(b);
    blocks.push_back(b);
  }
  // One block from the middle and the tail itself, so both the relinking of neighbours and the
  // tail's retreat are exercised.
  blocks[1]->refCount = 0;
  blocks[3]->refCount = 0;  // the tail
  store.collectBlocks();
  ASSERT_EQ(store.freeBlockCount(), 2);
  EXPECT_EQ(store.freeBlock(0), blocks[1]);
  EXPECT_EQ(store.freeBlock(1), blocks[3]);
  EXPECT_EQ(blocks[1]->next, nullptr);
  EXPECT_EQ(blocks[1]->prev, nullptr);
  // List: sentinel, 0, 2; tail moved back.
  EXPECT_EQ(store.blockListHead()->next, blocks[0]);
  EXPECT_EQ(blocks[0]->next, blocks[2]);
  EXPECT_EQ(blocks[2]->prev, blocks[0]);
  EXPECT_EQ(store.blockListTail(), blocks[2]);
  EXPECT_EQ(store.listedBlockCount(), 2);
}

TEST(BlockStore, FullPoolDestroysFurtherBlocksWithOverflowText) {
  BlockStore store;
  // 10002 private tiles that will be let go of, and 10 that stay referenced.
  std::vector<Particle> released(5);
  // Each of the four particles claims the full 50 by 50 grid: i = 2499 gives tile (49, 49).
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < kMapBlockCount; ++i)
      released[static_cast<std::size_t>(k)].claimBlock(i / 50, i % 50, store);
  released[4].claimBlock(0, 0, store);
  released[4].claimBlock(0, 1, store);
  Particle kept;
  for (int i = 0; i < 10; ++i) kept.claimBlock(49, 40 + i, store);
  // Taking over an empty particle drops the references but leaves the blocks listed until
  // collectBlocks.
  for (Particle& p : released) p.assignFrom(Particle());
  testing::internal::CaptureStdout();
  store.collectBlocks();
  const std::string out = testing::internal::GetCapturedStdout();
  // The text appears twice, once for each block beyond the pool's capacity.
  EXPECT_EQ(out,
            "----------------OVER=============================----------------OVER================="
            "============");
  EXPECT_EQ(store.freeBlockCount(), BlockStore::kPoolCapacity);
  EXPECT_EQ(store.listedBlockCount(), 10);
  // Blocks come back from the pool before new ones are made.
  MapBlock* top = store.freeBlock(BlockStore::kPoolCapacity - 1);
  // The pool works as a stack: the block added last is handed out first.
  MapBlock* obtained = store.obtainBlock();
  EXPECT_EQ(obtained, top);
  EXPECT_EQ(store.freeBlockCount(), BlockStore::kPoolCapacity - 1);
  store.linkBehindTail(obtained);  // back into the store's care
}

}  // namespace
