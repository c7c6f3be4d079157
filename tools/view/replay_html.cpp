/*
 * Builds the replay page by turning a run into one JSON object and putting it as a script in place
 * of a marker in the view's page. replayHtml() does this in memory, with base64() embedding the
 * map picture as a data URL, and writeReplayHtml() stores the result. readStepReference() is
 * separate: it reads reference poses from a text file into a list indexed by step, from which a
 * caller can fill the steps' reference.
 */
#include "tools/view/replay_html.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "tools/view/view_page.h"

namespace movo::view {

namespace {

// Must match the marker in the view's page character for character.
constexpr const char* kDataMarker = "<!--MOVO_REPLAY_DATA-->";

std::string base64(const std::string& bytes) {
  static const char* const kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes are left over. The single byte "M" (77) gives the digits 19 and 16, "TQ", and
  // two '=' fill the group; two bytes give three digits and one '='.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Rounds to whole millimetres, 1.23456 to 1.235, which keeps the numbers in the file short.
double mm(double metres) { return std::round(metres * 1000.0) / 1000.0; }

}  // namespace

std::string replayHtml(const ReplayRun& run) {
  nlohmann::json data;
  data["title"] = run.title;
  data["map"] = run.map.description;
  data["mapPng"] = "data:image/png;base64," + base64(run.map.png);
  // These arrays run in parallel, with one entry per step in each. A step without a reference or
  // particles gets a null, so that the same index means the same step everywhere.
  nlohmann::json steps = nlohmann::json::array();
  nlohmann::json reference = nlohmann::json::array();
  nlohmann::json errors = nlohmann::json::array();
  nlohmann::json particles = nlohmann::json::array();
  nlohmann::json cycleMs = nlohmann::json::array();
  bool anyReference = false, anyParticles = false, anyCycle = false;
  for (const ReplayStep& s : run.steps) {
    steps.push_back({s.step, mm(s.x), mm(s.y), std::round(s.heading * 1e4) / 1e4});
    if (s.reference) {
      const auto& r = *s.reference;
      reference.push_back({mm(r[0]), mm(r[1]), r[2]});
      // Distance in the plane, without the heading: an estimate at (3, 4) with its reference at
      // (0, 0) gives 5.
      errors.push_back(mm(std::hypot(s.x - r[0], s.y - r[1])));
      anyReference = true;
    } else {
      reference.push_back(nullptr);
      errors.push_back(nullptr);
    }
    if (s.particles.empty()) {
      particles.push_back(nullptr);
    } else {
      nlohmann::json p = nlohmann::json::array();
      // Four values make one particle; an incomplete group at the end is left out. The weight
      // stays unrounded.
      for (std::size_t i = 0; i + 3 < s.particles.size(); i += 4) {
        p.push_back(mm(s.particles[i]));
        p.push_back(mm(s.particles[i + 1]));
        p.push_back(std::round(s.particles[i + 2] * 1e3) / 1e3);
        p.push_back(s.particles[i + 3]);
      }
      particles.push_back(std::move(p));
      anyParticles = true;
    }
    cycleMs.push_back(std::round(s.cycleMs * 100.0) / 100.0);
    anyCycle = anyCycle || s.cycleMs >= 0.0;
  }
  data["steps"] = std::move(steps);
  // When no step has any such data, a single null replaces the whole array of nulls. The same
  // holds for errors, particles and cycle times.
  data["reference"] = anyReference ? std::move(reference) : nlohmann::json();
  data["errors"] = anyReference ? std::move(errors) : nlohmann::json();
  data["particles"] = anyParticles ? std::move(particles) : nlohmann::json();
  data["cycleMs"] = anyCycle ? std::move(cycleMs) : nlohmann::json();

  // Inside a script element "</" could end it early; JSON allows "<\/" for it.
  std::string json = data.dump();
  std::string safe;
  safe.reserve(json.size() + 16);
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') {
      safe += "<\\/";
      ++i;
    } else {
      safe += json[i];
    }
  }
  std::string page = viewPage();
  const std::size_t at = page.find(kDataMarker);
  const std::string script = "<script>window.MOVO_REPLAY = " + safe + ";</script>";
  if (at == std::string::npos) return page;  // the page is built with the marker
  page.replace(at, std::string(kDataMarker).size(), script);
  return page;
}

bool writeReplayHtml(const std::string& path, const ReplayRun& run, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  out << replayHtml(run);
  // Closing writes out what is still buffered, so a full disk shows in the check that follows and
  // not unnoticed in the destructor.
  out.close();
  if (!out) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

std::optional<std::vector<std::optional<std::array<double, 3>>>> readStepReference(
    const std::string& path, int* bad) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<std::optional<std::array<double, 3>>> poses;
  std::string line;
  int badLines = 0;
  constexpr long kMaxIndex = 10000000;  // a wrong file must not allocate without bound
  while (std::getline(in, line)) {
    const std::size_t hash = line.find('#');
    // Cutting at '#' allows a comment after the values too; a line with nothing left is skipped
    // without counting as bad.
    if (hash != std::string::npos) line.resize(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream fields(line);
    long index = -1;
    double x = 0.0, y = 0.0, heading = 0.0;
    // Fields after the fourth are ignored.
    if (!(fields >> index >> x >> y >> heading) || index < 0 || index > kMaxIndex ||
        !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(heading)) {
      ++badLines;
      continue;
    }
    // Steps the file does not name stay empty. A first line "5 1 2 0" makes the list 6 long, with
    // 0 to 4 unset. Lines may come in any order, and for a repeated index the last one counts.
    if (static_cast<std::size_t>(index) >= poses.size()) poses.resize(index + 1);
    poses[static_cast<std::size_t>(index)] = std::array<double, 3>{x, y, heading};
  }
  if (bad) *bad = badLines;
  return poses;
}

}  // namespace movo::view
