// One 50 x 50-cell tile (5 m x 5 m of 100 mm cells) of a particle's occupancy map.
// Tiles are shared between particles by reference count (refCount = number of
// particle block tables pointing here) and linked into the list of whoever handed
// them out (the engine's BlockStore, or the initial tile set).
//
// Cell storage: the 2500 values live in a separately shared, immutable-when-shared
// array. Copying a tile's cells (claim for writing) shares that array; the first
// write to a shared array makes a private copy. So a tile that is claimed but never
// written costs no cell copy. Values: -1 unknown, otherwise occupancy 0 (free) .. 1.
#pragma once

#include <array>
#include <memory>

constexpr int kBlockCells = 50;                            // cells per tile side
constexpr int kBlockCellCount = kBlockCells * kBlockCells;  // 2500
constexpr double kUnknownCell = -1.0;

class MapBlock {
 public:
  using CellArray = std::array<double, kBlockCellCount>;  // index [cell x * 50 + cell y]

  // Links null, refCount 0, every cell unknown (-1).
  MapBlock();

  MapBlock* next = nullptr;  // following block of the owning list
  MapBlock* prev = nullptr;  // preceding block of the owning list
  int refCount = 0;          // particles whose block table points here
  int spare = -1;            // unused

  double cell(int cellX, int cellY) const { return (*data_)[cellX * kBlockCells + cellY]; }
  // Read access to all 2500 values, index [cell x * 50 + cell y].
  const double* cellData() const { return data_->data(); }

  // Writes one value; the first write to storage shared with another tile copies it.
  void setCell(int cellX, int cellY, double value);
  // Every cell to value (fresh storage; -1 shares the common unknown array).
  void fill(double value);
  // This tile's cells become those of other (storage shared until written).
  void copyCellsFrom(const MapBlock& other) { data_ = other.data_; }
  // True when this tile's storage is its own (not shared with any other tile).
  bool ownsCellStorage() const { return data_.use_count() == 1; }

 private:
  std::shared_ptr<CellArray> data_;
};
