// The frames the engine sends to its result-window process (result_window_main.cpp).
#pragma once

#include <cstdint>

namespace movo::engine::window {

constexpr std::uint32_t kFrameMagic = 0x4d4f5646;  // "MOVF"
constexpr std::uint32_t kMaxSide = 8192;           // pixels along either side

}  // namespace movo::engine::window
