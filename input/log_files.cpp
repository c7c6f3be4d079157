/*
 * Turns a log folder on disk into values a replay can use: the step numbers present, and one
 * checked pose per pose file. Pose text is first cut into bounded lines, then parsed as numbers
 * and tested for plausibility as a whole, so a pose comes out complete or not at all. Failures
 * come back as text in the result, and the file-system queries take error codes so that they
 * report instead of throwing. Nothing is kept between calls, but an index must stay sorted because
 * its lookup is a binary search.
 */
#include "input/log_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "input/pose_mm.h"

namespace logfiles {

namespace {

// A decimal number filling the line (blanks around it allowed); false for anything
// else, including "nan", "inf" and numbers beyond the double range.
bool parseNumberLine(const std::string& line, double& value) {
  const char* begin = line.c_str();
  char* end = nullptr;
  // strtod sets errno but does not clear it, so an ERANGE left from earlier would refuse a good
  // number.
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  // strtod stops at the first character it cannot use, so "1.5 m" ends on the m and is refused. It
  // does accept "nan" and "inf", which isfinite turns away here.
  if (*end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// The line as it may be quoted in a message: at most 40 characters.
std::string quotedLine(const std::string& line) {
  return "\"" + (line.size() > 40 ? line.substr(0, 40) + "..." : line) + "\"";
}

// n when name is prefix, at least six digits, suffix; -1 otherwise.
int stepNumber(const std::string& name, const char* prefix, const char* suffix) {
  const std::size_t p = std::strlen(prefix), s = std::strlen(suffix);
  // The length test comes first, so the size subtractions after it cannot wrap around.
  if (name.size() < p + 6 + s || name.compare(0, p, prefix) != 0 ||
      name.compare(name.size() - s, s, suffix) != 0)
    return -1;
  const std::string digits = name.substr(p, name.size() - p - s);
  // Nine digits at most keep the value within int for atoi: "pose000012.txt" leaves "000012",
  // which gives 12.
  if (digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  return std::atoi(digits.c_str());
}

}  // namespace

// Appends to `lines` without clearing it. Blank lines are kept as entries.
bool readLines(const std::string& path, std::vector<std::string>& lines, std::string& note) {
  note.clear();
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;  // a folder opens too
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::size_t lineNumber = 0;
  std::size_t longLines = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    // The carriage return of a CR LF line end goes before the length test, so it does not count
    // towards the limit.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() <= kLineLimit) {
      lines.push_back(line);
      continue;
    }
    // Rounded up: 2500 characters give (2500 + 999) / 1000 = 3 pieces, of 1000, 1000 and 500.
    const std::size_t pieces = (line.size() + kLineLimit - 1) / kLineLimit;
    if (longLines++ == 0) {
      note = path + ": line " + std::to_string(lineNumber) + " has " + std::to_string(line.size()) +
             " characters and is read as " + std::to_string(pieces) + " lines of at most " +
             std::to_string(kLineLimit) + " characters";
    }
    for (std::size_t start = 0; start < line.size(); start += kLineLimit)
      lines.push_back(line.substr(start, kLineLimit));
  }
  // The note describes the first long line alone; three long lines add "(and 2 more lines like
  // it)".
  if (longLines > 1) note += " (and " + std::to_string(longLines - 1) + " more lines like it)";
  if (longLines > 0) note += ".\n";
  return true;
}

PoseFile readPoseFile(const std::string& path) {
  PoseFile file;
  std::vector<std::string> lines;
  if (!readLines(path, lines, file.longLineNote)) return file;
  file.opened = true;
  static const char* const kNames[3] = {"x", "y", "heading"};
  double values[3] = {0.0, 0.0, 0.0};
  if (lines.size() < 2) {
    file.problem = "the pose file has " + std::to_string(lines.size()) +
                   (lines.size() == 1 ? " line" : " lines") +
                   " (x and y are needed); the pose is dropped";
    return file;
  }
  // With only two lines the loop ends early and values[2] stays 0, the default heading. A third
  // line that exists must parse, and later lines are ignored.
  for (std::size_t i = 0; i < 3 && i < lines.size(); ++i) {
    if (!parseNumberLine(lines[i], values[i])) {
      file.problem = "line " + std::to_string(i + 1) + " (" + kNames[i] + ") " +
                     quotedLine(lines[i]) + " is not a finite number; the pose is dropped";
      return file;
    }
  }
  if (!plausiblePoseInMetres(values[0], values[1], values[2])) {
    std::ostringstream text;
    text << "the pose (" << values[0] << " m, " << values[1] << " m, " << values[2]
         << " rad) is beyond " << kMaxPlausiblePositionM << " m or " << kMaxPlausibleHeadingRad
         << " rad; the pose is dropped";
    file.problem = text.str();
    return file;
  }
  file.pose = LogPose{values[0], values[1], values[2]};
  return file;
}

// Needs `steps` in ascending order, as indexLogFolder leaves it.
bool LogIndex::has(int n) const { return std::binary_search(steps.begin(), steps.end(), n); }

LogIndex indexLogFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  LogIndex index;
  const fs::path root = folder.empty() ? fs::path(".") : fs::path(folder);
  const std::string shown = folder.empty() ? std::string("the working directory") : folder;
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    index.problem = "the log folder " + shown +
                    (fs::exists(root, error) ? " is not a folder" : " does not exist");
    return index;
  }
  const fs::path data = root / "data";
  if (!fs::is_directory(data, error)) {
    index.problem = "the log folder " + shown + " has no data folder";
    return index;
  }
  // increment(error) ends the loop on a failed read, so `error` must be looked at afterwards to
  // tell a full listing from a broken one.
  for (fs::directory_iterator it(data, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    int n = stepNumber(name, "pose", ".txt");
    if (n < 0) n = stepNumber(name, "lrf", ".txt");
    if (n >= 0) index.steps.push_back(n);
  }
  if (error) {
    index.problem = "the folder " + data.string() + " cannot be listed (" + error.message() + ")";
    // A partial list would make steps that exist look missing, so it is dropped whole.
    index.steps.clear();
    return index;
  }
  // Directory order is unspecified, and a step with both files was added twice. unique removes
  // only neighbours, so the sort has to come first.
  std::sort(index.steps.begin(), index.steps.end());
  index.steps.erase(std::unique(index.steps.begin(), index.steps.end()), index.steps.end());
  if (index.steps.empty())
    index.problem =
        "the log folder " + shown + " has no steps (no data/pose*.txt or data/lrf*.txt)";
  return index;
}

// For a range, only the first step's file names are given: 7 to 9 names pose000007.txt.
std::string missingStepsMessage(const std::string& folder, int first, int last) {
  char name[32];
  std::snprintf(name, sizeof name, "%06d", first);
  const std::string base = (folder.empty() ? std::string() : folder + "/") + "data/";
  std::string text = first == last ? "log step " + std::to_string(first) + " is missing"
                                   : "log steps " + std::to_string(first) + " to " +
                                         std::to_string(last) + " are missing";
  return text + " (no " + base + "pose" + name + ".txt or lrf" + name + ".txt); skipped";
}

}  // namespace logfiles
