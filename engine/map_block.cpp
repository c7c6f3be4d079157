/*
 * Tiles write by settling ownership of the cell array first, so a write through one never changes
 * what another reads. Wall lists are built on demand from the cells and published through an
 * atomic pointer. Every change of cells must therefore end with no list attached.
 */
#include "engine/map_block.h"

namespace movo::engine {

namespace {

// The one all-unknown cell array that fresh tiles share until they are written.
const std::shared_ptr<MapBlock::Storage>& unknownCells() {
  // This static reference is never released, so a tile on the shared array sees a use count of at
  // least 2 and setCell copies before writing.
  static const std::shared_ptr<MapBlock::Storage> cells = [] {
    auto a = std::make_shared<MapBlock::Storage>();
    a->cells.fill(kUnknownCell);
    return a;
  }();
  return cells;
}

}  // namespace

const WallCells& MapBlock::Storage::walls() const {
  const WallCells* known = walls_.load(std::memory_order_acquire);
  if (known != nullptr) return *known;
  auto* fresh = new WallCells;
  for (int cx = 0; cx < kBlockCells; ++cx) {
    // With walls only at (0, 3) and (2, 1), cells holds 3, 101 and rowStart begins 0, 1, 1, 2; an
    // empty row repeats the count.
    fresh->rowStart[static_cast<std::size_t>(cx)] = static_cast<std::uint16_t>(fresh->cells.size());
    for (int cy = 0; cy < kBlockCells; ++cy) {
      const int index = cx * kBlockCells + cy;
      if (cells[static_cast<std::size_t>(index)] >= kWallCellFrom) {
        fresh->cells.push_back(static_cast<std::uint16_t>(index));
      }
    }
  }
  fresh->rowStart[kBlockCells] = static_cast<std::uint16_t>(fresh->cells.size());
  fresh->cells.shrink_to_fit();
  // Several threads may build the list at once: the first one to publish wins.
  const WallCells* expected = nullptr;
  if (walls_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return *fresh;
  }
  delete fresh;
  return *expected;
}

MapBlock::MapBlock() : data_(unknownCells()) {}

void MapBlock::setCell(int cellX, int cellY, double value) {
  // A copied Storage starts without a wall list, so only the in-place write has one to drop.
  if (data_.use_count() != 1) {
    data_ = std::make_shared<Storage>(*data_);
  } else {
    data_->forgetWalls();
  }
  data_->cells[static_cast<std::size_t>(cellX * kBlockCells + cellY)] = value;
}

void MapBlock::fill(double value) {
  if (value == kUnknownCell) {
    data_ = unknownCells();
    return;
  }
  auto a = std::make_shared<Storage>();
  a->cells.fill(value);
  data_ = std::move(a);
}

}  // namespace movo::engine
