// The one map scale the localizer takes, and the message for any other, shared by the
// engine's particle placement and the localizer's map fetch.
#pragma once

#include <sstream>
#include <string>

// The message for a map whose cells are not 0.1 m: the original Japanese text with the
// same in English beside it, and the scale the map has.
inline std::string wrongMapScaleMessage(double xScale, double yScale) {
  std::ostringstream text;
  text << "\nマップスケールが0.1m/cell以外の地図は現時点で未対応です！\n"
       << "Maps with a scale other than 0.1 m/cell are not supported yet (this map: " << xScale
       << " x " << yScale << " m per cell).\n";
  return text.str();
}
