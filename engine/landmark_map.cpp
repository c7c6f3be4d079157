#include "engine/landmark_map.h"

namespace movo::engine {

Landmark& LandmarkMap::mutableAt(std::size_t k) {
  const std::size_t c = chunkOf(k);
  if (!owned(chunks_[c])) makeOwn(c);
  return (*chunks_[c])[k - start_[c]];
}

void LandmarkMap::makeOwn(std::size_t c) {
  std::shared_ptr<Chunk> own = newChunk();
  own->assign(chunks_[c]->begin(), chunks_[c]->end());
  chunks_[c] = std::move(own);
  const Chunk& chunk = *chunks_[c];
  for (std::size_t i = 0; i < chunk.size(); ++i) index_[start_[c] + i] = &chunk[i];
}

void LandmarkMap::push_back(const Landmark& landmark) {
  if (!chunks_.empty() && chunks_.back()->size() < kChunkSize) {
    // A shared last chunk that is less than half full is copied rather than followed by
    // a new one, so that appending after a copy of the map does not leave small chunks.
    if (!owned(chunks_.back()) && chunks_.back()->size() < kChunkSize / 2) {
      makeOwn(chunks_.size() - 1);
    }
    if (owned(chunks_.back())) {
      Chunk& last = *chunks_.back();
      last.push_back(landmark);  // within the reserved capacity: no landmark moves
      index_.push_back(&last.back());
      return;
    }
  }
  chunks_.push_back(newChunk());
  start_.push_back(index_.size());
  chunks_.back()->push_back(landmark);
  index_.push_back(&chunks_.back()->back());
}

std::size_t LandmarkMap::sharedChunkCount() const {
  std::size_t n = 0;
  for (const auto& c : chunks_) n += c.use_count() > 1 ? 1 : 0;
  return n;
}

void LandmarkMap::rebuildIndex() {
  start_.clear();
  index_.clear();
  for (const auto& c : chunks_) {
    start_.push_back(index_.size());
    for (const Landmark& l : *c) index_.push_back(&l);
  }
}

}  // namespace movo::engine
