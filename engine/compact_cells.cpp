/*
 * Each cell is coded by the bit pattern of its value, through a table that codeOf() searches and
 * extends. When a 257th pattern arrives, codeOf() gives -1 and set() or resize() calls widen();
 * the cells then stay plain floats until clear() or assign() starts afresh.
 */
#include "engine/compact_cells.h"

#include <algorithm>
#include <cmath>

namespace movo::engine {

CompactCells::CompactCells(std::initializer_list<float> values) {
  resize(values.size());
  std::size_t i = 0;
  for (float v : values) set(i++, v);
}

// Bits are compared, not floats, so -0.0 and 0.0 get separate codes and a NaN is found again.
int CompactCells::codeOf(float value) {
  const std::uint32_t bits = bitsOf(value);
  if (lastCode_ >= 0 && bits == lastBits_) return lastCode_;
  // A grey level g / 255 (as a float, the way grey images and map servers give it).
  int grey = -1;
  if (value >= 0.0f && value <= 1.0f) {
    const int g = static_cast<int>(std::lround(value * 255.0f));
    // 0.5 rounds to g = 128, but 128 / 255 has other bits, so it takes the table scan below.
    if (bitsOf(static_cast<float>(g / 255.0)) == bits) grey = g;
  }
  int code = grey >= 0 ? greyCode_[static_cast<std::size_t>(grey)] - 1 : -1;
  if (code < 0) {
    for (std::size_t k = 0; k < values_.size(); ++k) {
      if (bitsOf(values_[k]) == bits) {
        code = static_cast<int>(k);
        break;
      }
    }
  }
  if (code < 0) {
    // Codes of overwritten cells are not reclaimed: the limit counts values coded since the last
    // clear().
    if (values_.size() >= kMaxCodes) return -1;
    code = static_cast<int>(values_.size());
    values_.push_back(value);
  }
  if (grey >= 0) greyCode_[static_cast<std::size_t>(grey)] = static_cast<std::int16_t>(code + 1);
  lastBits_ = bits;
  lastCode_ = code;
  return code;
}

void CompactCells::widen() {
  floats_.resize(size_);
  for (std::size_t i = 0; i < size_; ++i) floats_[i] = values_[codes_[i]];
  codes_ = std::vector<std::uint8_t>();
  wide_ = true;
}

void CompactCells::assign(std::size_t n, float value) {
  clear();
  resize(n, value);
}

void CompactCells::resize(std::size_t n, float value) {
  if (wide_) {
    floats_.resize(n, value);
    size_ = n;
    return;
  }
  if (n > size_) {
    const int code = codeOf(value);
    if (code < 0) {
      widen();
      // widen() decodes the old size_ cells, so growth and the new size_ must follow it.
      floats_.resize(n, value);
      size_ = n;
      return;
    }
    codes_.resize(n, static_cast<std::uint8_t>(code));
  } else {
    codes_.resize(n);
  }
  size_ = n;
}

void CompactCells::set(std::size_t i, float value) {
  if (!wide_) {
    const int code = codeOf(value);
    if (code >= 0) {
      codes_[i] = static_cast<std::uint8_t>(code);
      return;
    }
    widen();
  }
  floats_[i] = value;
}

void CompactCells::setRange(std::size_t first, const float* values, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    // set() may widen partway through the run; the values from k on are then copied at once. The
    // cells must already exist.
    if (wide_) {
      std::copy(values + k, values + n, floats_.begin() + static_cast<std::ptrdiff_t>(first + k));
      return;
    }
    set(first + k, values[k]);
  }
}

std::vector<float> CompactCells::toVector() const {
  if (wide_) return floats_;
  std::vector<float> out(size_);
  for (std::size_t i = 0; i < size_; ++i) out[i] = values_[codes_[i]];
  return out;
}

}  // namespace movo::engine
