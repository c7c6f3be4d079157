/*
 * Turns recorder CSV text into time-ordered steps, pairs them with reference poses and computes
 * error figures from the result. The calls share one PoseLog: readPoseLog fills the steps and any
 * reference rows beside them, readReference may add poses from a second stream, and joinSteps then
 * numbers the steps and attaches the references that match. joinSteps has to run after the readers
 * and before the summary, which relies on both. settledIndex stands apart and works on a plain
 * list of values.
 */
#include "tools/eval/pose_log.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace movo::eval {

namespace {

std::vector<std::string> splitCsv(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) {
    while (!field.empty() && (field.back() == '\r' || field.back() == ' ')) field.pop_back();
    fields.push_back(field);
  }
  // getline yields no field after a final comma, so "a,b," would give two fields; this adds the
  // empty third.
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

bool toDouble(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && std::isfinite(value);
}

// strtoul accepts a minus sign and wraps the value round, so the sign is refused first. `value` is
// written only on success.
bool toUnsigned(const std::string& text, unsigned& value) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || v > 0xffffffffUL) return false;
  value = static_cast<unsigned>(v);
  return true;
}

}  // namespace

// Widening before the multiplication keeps the product from wrapping at 32 bits; the largest
// possible stamp, about 4.3e18, still fits. 12 s and 500000000 ns give 12500000000.
long long stampNs(unsigned sec, unsigned nsec) {
  return static_cast<long long>(sec) * 1000000000LL + nsec;
}

bool readPoseLog(std::istream& in, PoseLog& log, std::string* error) {
  std::string line;
  if (!std::getline(in, line) || line.rfind("port,sec,nsec", 0) != 0) {
    if (error) *error = "not a pose recorder file (header port,sec,nsec,... missing)";
    return false;
  }
  // Keyed by stamp, so the steps come out in time order whatever the order of the rows.
  std::map<long long, StepRecord> pairs;
  std::map<long long, StepRecord> worldOnly;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto f = splitCsv(line);
    // The localizer's quality records carry no pose.
    if (!f.empty() && f[0] == "LocalizationQuality") continue;
    unsigned sec = 0, nsec = 0;
    double x, y, h;
    // The size check comes first, so the fields are indexed only when they exist.
    if (f.size() < 6 || !toUnsigned(f[1], sec) || !toUnsigned(f[2], nsec) || !toDouble(f[3], x) ||
        !toDouble(f[4], y) || !toDouble(f[5], h)) {
      ++log.malformedRows;
      continue;
    }
    const long long t = stampNs(sec, nsec);
    if (f[0] == "GroundTruth") {
      log.reference[t] = {x, y, h};
    } else if (f[0] == "PosePair") {
      double ox, oy, oh;
      if (f.size() < 9 || !toDouble(f[6], ox) || !toDouble(f[7], oy) || !toDouble(f[8], oh)) {
        ++log.malformedRows;
        continue;
      }
      if (pairs.count(t)) continue;  // a resent frame answered twice: the first answer counts
      StepRecord r;
      r.time = t * 1e-9;
      r.estimate = {x, y, h};
      r.odometry = {ox, oy, oh};
      pairs[t] = r;
    } else if (f[0] == "estimatedPose") {
      // The world-frame estimate carries no odometry: its step stands in for a missing
      // "PosePair" with the estimate in the odometry's place.
      StepRecord r;
      r.time = t * 1e-9;
      r.estimate = {x, y, h};
      r.odometry = r.estimate;
      // emplace keeps the first row for a stamp, the same rule as for PosePair.
      worldOnly.emplace(t, r);
    } else if (f[0] != "EstimatedPose") {
      ++log.malformedRows;
    }
  }
  log.steps.clear();
  if (pairs.empty()) pairs = std::move(worldOnly);
  for (auto& [t, r] : pairs) log.steps.push_back(r);
  return true;
}

bool readReference(std::istream& in, PoseLog& log, std::string* error) {
  std::string first;
  if (!std::getline(in, first)) {
    if (error) *error = "empty reference";
    return false;
  }
  if (first.rfind("port,sec,nsec", 0) == 0) {
    std::stringstream all;
    all << first << '\n' << in.rdbuf();
    PoseLog recorded;
    if (!readPoseLog(all, recorded, error)) return false;
    log.reference.insert(recorded.reference.begin(), recorded.reference.end());
    return true;
  }
  // After a "step," header the first pass gets an empty line, stores nothing and moves on.
  // Otherwise the first line is tried as data, and a text header simply fails to parse.
  const bool by_step = first.rfind("step,", 0) == 0;
  std::string line = by_step ? std::string() : first;
  size_t read = 0;
  do {
    const auto f = splitCsv(line);
    double t, x, y, h;
    // The upper bound keeps both conversions in range: seconds times 1e9 stay below 1e18 for the
    // stamp, and a step number fits an int.
    if (f.size() >= 4 && toDouble(f[0], t) && toDouble(f[1], x) && toDouble(f[2], y) &&
        toDouble(f[3], h) && t >= 0 && t < 1e9) {
      if (by_step) {
        log.referenceByStep[static_cast<int>(std::lround(t))] = {x, y, h};
      } else {
        log.reference[std::llround(t * 1e9)] = {x, y, h};
      }
      ++read;
    }
  } while (std::getline(in, line));
  if (read == 0) {
    if (error) *error = "no reference poses (expected time,x,y,heading or step,x,y,heading lines)";
    return false;
  }
  return true;
}

// The median gap between records is taken as the frame period, so a few dropped frames do not
// distort it. Times 0, 1, 2, 4 have gaps 1, 1, 2 and period 1, giving steps 0, 1, 2, 4 with the
// hole kept. A single record has no gap and gets step 0.
void joinSteps(PoseLog& log) {
  if (log.steps.empty()) return;
  std::vector<double> gaps;
  for (size_t i = 1; i < log.steps.size(); ++i)
    gaps.push_back(log.steps[i].time - log.steps[i - 1].time);
  double period = 0.0;
  if (!gaps.empty()) {
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    period = gaps[gaps.size() / 2];
  }
  const double t0 = log.steps.front().time;
  for (size_t i = 0; i < log.steps.size(); ++i) {
    StepRecord& s = log.steps[i];
    s.step =
        period > 0 ? static_cast<int>(std::lround((s.time - t0) / period)) : static_cast<int>(i);
    // The stamp has to match to the nanosecond, with no tolerance; only when it does not is the
    // step number tried.
    const auto it = log.reference.find(std::llround(s.time * 1e9));
    if (it != log.reference.end()) {
      s.reference = it->second;
    } else {
      const auto by_step = log.referenceByStep.find(s.step);
      if (by_step != log.referenceByStep.end()) s.reference = by_step->second;
    }
  }
}

double positionError(const StepRecord& s) {
  if (!s.reference) return 0.0;
  return std::hypot(s.estimate.x - s.reference->x, s.estimate.y - s.reference->y);
}

double headingError(const StepRecord& s) {
  if (!s.reference) return 0.0;
  // Wrapping before taking the absolute value keeps two headings on either side of the half turn
  // from counting as nearly a full turn apart.
  return std::abs(sim::wrapAngle(s.estimate.heading - s.reference->heading));
}

ErrorSummary summarise(const std::vector<StepRecord>& steps, double settle_limit_m) {
  ErrorSummary out;
  double sum_p = 0, sum_p2 = 0, sum_h = 0, sum_h2 = 0;
  int last_bad = -1;
  bool any = false;
  for (const StepRecord& s : steps) {
    if (!s.reference) continue;
    const double p = positionError(s), h = headingError(s);
    ++out.count;
    sum_p += p;
    sum_p2 += p * p;
    sum_h += h;
    sum_h2 += h * h;
    out.positionMax = std::max(out.positionMax, p);
    out.headingMax = std::max(out.headingMax, h);
    out.finalPosition = p;
    if (p >= settle_limit_m) last_bad = s.step;
    any = true;
  }
  if (out.count > 0) {
    out.positionMean = sum_p / out.count;
    out.positionRmse = std::sqrt(sum_p2 / out.count);
    out.headingMean = sum_h / out.count;
    out.headingRmse = std::sqrt(sum_h2 / out.count);
  }
  if (any) {
    const int last_step = steps.back().step;
    // Settled means the step after the last error at or above the limit. With limit 0.5 and errors
    // 0.9, 0.6, 0.3, 0.2 at steps 0 to 3, last_bad is 1 and the result is 2.
    out.settledStep =
        last_bad < 0 ? steps.front().step : (last_bad < last_step ? last_bad + 1 : -1);
  }
  return out;
}

int settledIndex(const std::vector<double>& values, double threshold, double share) {
  // Walk backwards keeping the counts of the suffix; the earliest qualifying start wins.
  int good = 0, finite = 0, settled = -1;
  for (size_t i = values.size(); i-- > 0;) {
    if (!std::isfinite(values[i])) continue;
    ++finite;
    if (values[i] >= threshold) {
      ++good;
      // Only a good value can be the start. With threshold 0.7 and share 0.8, the values 0.2, 0.9,
      // 0.6, 0.8, 0.9, 0.9 settle at index 1, where 4 of the 5 remaining are good.
      if (good >= share * finite) settled = static_cast<int>(i);
    }
  }
  return settled;
}

std::vector<sim::SimPose> alignedOdometry(const std::vector<StepRecord>& steps) {
  std::vector<sim::SimPose> out;
  if (steps.empty()) return out;
  const StepRecord& first = steps.front();
  const sim::SimPose anchor = first.reference ? *first.reference : first.estimate;
  for (const StepRecord& s : steps) {
    // Each pose is the motion since the first odometry reading, replayed from the anchor, so the
    // path starts at the anchor and then shows the odometry's own drift.
    out.push_back(sim::compose(anchor, sim::relative(first.odometry, s.odometry)));
  }
  return out;
}

}  // namespace movo::eval
