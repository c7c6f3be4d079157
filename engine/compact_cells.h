// The cells of a global map held compactly: a byte per cell, the code of the cell's
// value in a table of the values the map holds. A map read from a grey image or sent
// by a map server holds at most 256 values (the grey levels / 255, and -1 for
// unknown), so it costs a byte per cell instead of the four of a float; a map with
// more distinct values falls back to a float per cell. Either way every cell reads
// back exactly (bit for bit) as it was written.
//
// Indexed like a std::vector<float> (cell i of the map's row-major order); a write
// through operator[] goes through set().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace movo::engine {

class CompactCells {
 public:
  // At most this many values are held as byte codes.
  static constexpr std::size_t kMaxCodes = 256;

  CompactCells() = default;
  CompactCells(std::size_t n, float value) { assign(n, value); }
  CompactCells(std::initializer_list<float> values);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float operator[](std::size_t i) const { return wide_ ? floats_[i] : values_[codes_[i]]; }

  // A writable cell: reads as its value, assigning a value stores it with set().
  class Cell {
   public:
    Cell(CompactCells& cells, std::size_t i) : cells_(cells), i_(i) {}
    operator float() const { return static_cast<const CompactCells&>(cells_)[i_]; }
    Cell& operator=(float value) {
      cells_.set(i_, value);
      return *this;
    }
    Cell& operator=(const Cell& other) { return *this = static_cast<float>(other); }

   private:
    CompactCells& cells_;
    std::size_t i_;
  };
  Cell operator[](std::size_t i) { return Cell(*this, i); }

  // n cells of value (the old ones are dropped).
  void assign(std::size_t n, float value);
  // n cells: the first ones kept, new ones of value.
  void resize(std::size_t n, float value = 0.0f);
  void clear() { *this = CompactCells(); }
  void set(std::size_t i, float value);
  // Cells first .. first + n - 1 from values (a run of a map reply, say).
  void setRange(std::size_t first, const float* values, std::size_t n);

  // Whether the cells are held as byte codes (at most kMaxCodes distinct values).
  bool coded() const { return !wide_; }
  // With coded(): the code of cell i, and the value of a code.
  std::uint8_t code(std::size_t i) const { return codes_[i]; }
  const std::vector<float>& values() const { return values_; }
  // A copy as plain floats.
  std::vector<float> toVector() const;

 private:
  // The code of value, added to the table when new; -1 when the table is full.
  int codeOf(float value);
  void widen();  // byte codes -> floats
  static std::uint32_t bitsOf(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  }

  std::size_t size_ = 0;
  bool wide_ = false;
  std::vector<std::uint8_t> codes_;
  std::vector<float> values_;  // value of each code
  std::vector<float> floats_;  // the cells when wide_
  // Lookup of the codes: the last value coded, and grey levels g (value g / 255).
  std::uint32_t lastBits_ = 0;
  int lastCode_ = -1;
  std::array<std::int16_t, 256> greyCode_{};  // code + 1, 0 when not in the table
};

}  // namespace movo::engine
