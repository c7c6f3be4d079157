#include "engine/map_block.h"

namespace {

// The one all-unknown cell array that fresh tiles share until they are written.
const std::shared_ptr<MapBlock::CellArray>& unknownCells() {
  static const std::shared_ptr<MapBlock::CellArray> cells = [] {
    auto a = std::make_shared<MapBlock::CellArray>();
    a->fill(kUnknownCell);
    return a;
  }();
  return cells;
}

}  // namespace

MapBlock::MapBlock() : data_(unknownCells()) {}

void MapBlock::setCell(int cellX, int cellY, double value) {
  if (data_.use_count() != 1) data_ = std::make_shared<CellArray>(*data_);
  (*data_)[cellX * kBlockCells + cellY] = value;
}

void MapBlock::fill(double value) {
  if (value == kUnknownCell) {
    data_ = unknownCells();
    return;
  }
  auto a = std::make_shared<CellArray>();
  a->fill(value);
  data_ = std::move(a);
}
