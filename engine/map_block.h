// One 50 x 50-cell tile (5 m x 5 m of 100 mm cells) of a particle's occupancy map.
// Tiles are shared between particles by reference count (refCount = number of
// particle block tables pointing here) and linked into the list of whoever handed
// them out (the engine's BlockStore, or the initial tile set).
//
// Cell storage: the 2500 values live in a separately shared, immutable-when-shared
// array. Copying a tile's cells (claim for writing) shares that array; the first
// write to a shared array makes a private copy. So a tile that is claimed but never
// written costs no cell copy. Values: -1 unknown, otherwise occupancy 0 (free) .. 1.
//
// Wall list: the cells whose value is at least 0.8 (the ones the laser comparison
// counts), listed once per cell array on first use and shared with it, so tiles that
// share cells share the list; a write to the cells drops it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace movo::engine {

constexpr int kBlockCells = 50;                             // cells per tile side
constexpr int kBlockCellCount = kBlockCells * kBlockCells;  // 2500
constexpr double kUnknownCell = -1.0;
constexpr double kWallCellFrom = 0.8;  // map values listed as walls

// The wall cells of one cell array, index cell x * 50 + cell y, ascending; the cells
// of cell row x are cells[rowStart[x]] .. cells[rowStart[x + 1] - 1].
struct WallCells {
  std::vector<std::uint16_t> cells;
  std::array<std::uint16_t, kBlockCells + 1> rowStart{};
  bool empty() const { return cells.empty(); }
};

class MapBlock {
 public:
  using CellArray = std::array<double, kBlockCellCount>;  // index [cell x * 50 + cell y]

  // Links null, refCount 0, every cell unknown (-1).
  MapBlock();

  MapBlock* next = nullptr;  // following block of the owning list
  MapBlock* prev = nullptr;  // preceding block of the owning list
  int refCount = 0;          // particles whose block table points here
  int spare = -1;            // unused

  double cell(int cellX, int cellY) const { return data_->cells[cellX * kBlockCells + cellY]; }
  // Read access to all 2500 values, index [cell x * 50 + cell y].
  const double* cellData() const { return data_->cells.data(); }
  // The cells of value >= 0.8. Built on the first call after the cells last changed;
  // safe to call from several threads at once as long as nobody writes the cells.
  const WallCells& wallCells() const { return data_->walls(); }

  // Writes one value; the first write to storage shared with another tile copies it.
  void setCell(int cellX, int cellY, double value);
  // Every cell to value (fresh storage; -1 shares the common unknown array).
  void fill(double value);
  // This tile's cells become those of other (storage shared until written).
  void copyCellsFrom(const MapBlock& other) { data_ = other.data_; }
  // True when this tile's storage is its own (not shared with any other tile).
  bool ownsCellStorage() const { return data_.use_count() == 1; }

  // The cell array with its wall list (shared between tiles).
  struct Storage {
    CellArray cells;
    Storage() = default;
    Storage(const Storage& other) : cells(other.cells) {}
    Storage& operator=(const Storage&) = delete;
    ~Storage() { delete walls_.load(std::memory_order_relaxed); }
    const WallCells& walls() const;
    // Drops the wall list (after a write; the caller holds the only reference).
    void forgetWalls() {
      if (walls_.load(std::memory_order_relaxed) != nullptr) {
        delete walls_.exchange(nullptr, std::memory_order_relaxed);
      }
    }

   private:
    mutable std::atomic<const WallCells*> walls_{nullptr};
  };

 private:
  std::shared_ptr<Storage> data_;
};

}  // namespace movo::engine
