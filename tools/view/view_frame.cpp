/*
 * Turns localization records and occupancy grids into what the view's page can draw. A record
 * passes through frameFromRecord() once: a bad estimate rejects it whole, other bad values are
 * replaced or left out, and the remaining numbers are rounded to keep the JSON small. mapPicture()
 * is independent of that path and turns a float grid into a grey PNG with a short JSON
 * description. Neither keeps state between calls.
 */
#include "tools/view/view_frame.h"

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <ostream>

namespace movo::view {

namespace {

// Millimetres are enough for the page, and keep the frames short.
double mm(double metres) { return std::round(metres * 1000.0) / 1000.0; }
// The scale is the reciprocal of the step: rounded(0.123456, 1e4) gives 0.1235.
double rounded(double v, double scale) { return std::round(v * scale) / scale; }
bool finite(double a, double b) { return std::isfinite(a) && std::isfinite(b); }

}  // namespace

std::optional<nlohmann::json> frameFromRecord(const Movo::TimedLocalizationView& record,
                                              std::ostream& err) {
  const RTC::Pose2D& e = record.estimate;
  // Checked before anything is built, because JSON has no NaN or infinity and the library would
  // write null for them.
  if (!finite(e.position.x, e.position.y) || !std::isfinite(e.heading)) {
    err << "LocalizationView: a record with an estimate that is not a number was dropped\n";
    return std::nullopt;
  }
  nlohmann::json f;
  f["cycle"] = record.cycle;
  // Converted to double before multiplying, so the product is not formed in integers: 2 s and
  // 500000000 ns give 2500.
  f["writtenMs"] = static_cast<double>(record.written.sec) * 1000.0 + record.written.nsec / 1e6;
  f["x"] = mm(e.position.x);
  f["y"] = mm(e.position.y);
  f["heading"] = rounded(e.heading, 1e4);
  const double cov[3] = {record.covarianceXX, record.covarianceXY, record.covarianceYY};
  if (std::isfinite(cov[0]) && std::isfinite(cov[1]) && std::isfinite(cov[2])) {
    f["cov"] = {rounded(cov[0], 1e6), rounded(cov[1], 1e6), rounded(cov[2], 1e6)};
  }
  // Like "cov", this key is absent when the value is not finite, whereas "quality" and "cycleMs"
  // stay present with -1. Readers must test for the first two.
  if (std::isfinite(record.varianceHeading)) f["varHeading"] = rounded(record.varianceHeading, 1e6);
  f["quality"] = std::isfinite(record.quality) ? rounded(record.quality, 1e3) : -1.0;
  f["state"] = record.state;
  f["cycleMs"] = std::isfinite(record.cycleTimeMs) ? rounded(record.cycleTimeMs, 1e3) : -1.0;
  f["particleCount"] = record.particleCount;

  std::vector<double> particles;
  // The cut comes before the filter: of 12000 particles the first 10000 are looked at, and bad
  // ones among them are not made up for by later ones.
  const CORBA::ULong np = std::min<CORBA::ULong>(record.particles.length(), kFrameParticlesMax);
  particles.reserve(4 * np);
  for (CORBA::ULong i = 0; i < np; ++i) {
    const Movo::ViewParticle& p = record.particles[i];
    // Skips all four values together; leaving out just one would shift every particle after it in
    // the flat array.
    if (!finite(p.x, p.y) || !finite(p.heading, p.weight)) continue;
    particles.push_back(mm(p.x));
    particles.push_back(mm(p.y));
    particles.push_back(rounded(p.heading, 1e3));
    particles.push_back(p.weight);
  }
  f["particles"] = std::move(particles);

  std::vector<double> scan;
  const CORBA::ULong ns = std::min<CORBA::ULong>(record.scan.length(), kFrameScanPointsMax);
  scan.reserve(2 * ns);
  for (CORBA::ULong i = 0; i < ns; ++i) {
    if (!finite(record.scan[i].x, record.scan[i].y)) continue;
    scan.push_back(mm(record.scan[i].x));
    scan.push_back(mm(record.scan[i].y));
  }
  f["scan"] = std::move(scan);
  return f;
}

std::optional<MapPicture> mapPicture(unsigned width, unsigned height, double cellM,
                                     const std::vector<float>& cells) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // The negated comparison also rejects a NaN cell size.
  if (w == 0 || h == 0 || cells.size() != w * h || !(cellM > 0.0) || !std::isfinite(cellM)) {
    return std::nullopt;
  }
  cv::Mat image(static_cast<int>(h), static_cast<int>(w), CV_8UC1);
  for (std::size_t row = 0; row < h; ++row) {
    // Cells come bottom row first; the picture's row 0 is the top.
    unsigned char* out = image.ptr<unsigned char>(static_cast<int>(h - 1 - row));
    const float* in = cells.data() + row * w;
    for (std::size_t c = 0; c < w; ++c) {
      const float v = in[c];
      if (!(v >= 0.0f)) {
        out[c] = 190;  // unknown (or not a number)
      } else {
        // Free 0 gives 248, 0.5 gives 144 and occupied 1 gives 40; values above 1 are clamped, so
        // the result fits a byte.
        out[c] = static_cast<unsigned char>(std::lround(248.0 - 208.0 * std::min(v, 1.0f)));
      }
    }
  }
  std::vector<unsigned char> png;
  if (!cv::imencode(".png", image, png)) return std::nullopt;
  MapPicture picture;
  picture.description = {{"width", w}, {"height", h}, {"cell", cellM}};
  picture.png.assign(png.begin(), png.end());
  return picture;
}

}  // namespace movo::view
