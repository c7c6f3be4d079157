/*
 * Turns a CARMEN text log, plain or compressed with gzip or bzip2, into scans with ranges in mm,
 * poses, beam angles and one laser offset. openSource picks a reader by the first bytes, readLog
 * cuts its chunks into lines, and Parser files the scans by message kind until finish keeps one
 * kind. Lines must arrive in file order, since a RAWLASER1 scan takes its pose from the last ODOM
 * and PARAM values before it. A malformed line is counted and dropped without ending the read.
 */
#include "input/carmen_log.h"

#include <bzlib.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>

#include "input/angles.h"
#include "input/pose_mm.h"

namespace carmen {

namespace {

// Most beams a message may have; far above any real scanner.
constexpr long kMaxBeams = 100000;
// Longest line read; a longer one is dropped as malformed (an FLASER line of 1000
// beams takes about 6 KB).
constexpr std::size_t kMaxLineBytes = 4u << 20;
// Malformed lines quoted one by one; the rest are counted.
constexpr std::size_t kQuotedProblems = 20;
// Must stay within int: the gzip and bzip2 readers cast the chunk size down for their libraries.
constexpr std::size_t kChunkBytes = 1u << 16;

// A compressed or plain file read in chunks: > 0 bytes read, 0 at the end, < 0 on a
// damaged stream (why in `error`).
class Source {
 public:
  // Virtual because readLog destroys the readers through a pointer to this base, and their
  // destructors close the file.
  virtual ~Source() = default;
  virtual long read(char* buffer, std::size_t size, std::string& error) = 0;
};

// Owns the FILE and closes it.
class PlainSource : public Source {
 public:
  explicit PlainSource(std::FILE* file) : file_(file) {}
  ~PlainSource() override { std::fclose(file_); }
  long read(char* buffer, std::size_t size, std::string& error) override {
    const std::size_t n = std::fread(buffer, 1, size, file_);
    // Bytes read before a failure are handed out first; the error is reported once a read yields
    // nothing.
    if (n == 0 && std::ferror(file_)) {
      error = "cannot be read";
      return -1;
    }
    return static_cast<long>(n);
  }

 private:
  std::FILE* file_;
};

class GzipSource : public Source {
 public:
  explicit GzipSource(gzFile file) : file_(file) {}
  ~GzipSource() override { gzclose(file_); }
  long read(char* buffer, std::size_t size, std::string& error) override {
    const int n = gzread(file_, buffer, static_cast<unsigned>(size));
    if (n < 0) {
      int code = 0;
      const char* text = gzerror(file_, &code);
      error = std::string("has a damaged gzip stream (") + (text ? text : "?") + ")";
      return -1;
    }
    // Zero bytes count as the end only if zlib has also reached the end of the file; otherwise a
    // broken stream would pass for a complete log.
    if (n == 0 && !gzeof(file_)) {
      error = "has a damaged gzip stream";
      return -1;
    }
    return n;
  }

 private:
  gzFile file_;
};

// bzip2, including files of several concatenated streams (as parallel compressors
// write them).
class Bzip2Source : public Source {
 public:
  explicit Bzip2Source(std::FILE* file) : file_(file) { open(nullptr, 0); }
  ~Bzip2Source() override {
    int code = 0;
    if (stream_ != nullptr) BZ2_bzReadClose(&code, stream_);
    std::fclose(file_);
  }
  long read(char* buffer, std::size_t size, std::string& error) override {
    // Goes round again only when a stream ended without yielding bytes and another was opened:
    // returning 0 there would tell the caller that the file is over.
    for (;;) {
      // The last stream was closed by an earlier call, which had already handed out its final
      // bytes.
      if (stream_ == nullptr) return 0;
      int code = BZ_OK;
      const int n = BZ2_bzRead(&code, stream_, buffer, static_cast<int>(size));
      if (code == BZ_OK) return n;
      if (code != BZ_STREAM_END) {
        // The order matters for the wording: a wrong magic number is called trailing bytes only
        // after at least one complete stream. In the first stream it counts as damage.
        if (code == BZ_UNEXPECTED_EOF)
          error = "ends inside its bzip2 stream (the file is cut)";
        else if (code == BZ_DATA_ERROR_MAGIC && streams_ > 0)
          error = "has bytes after its last bzip2 stream that are no bzip2 stream";
        else
          error = "has a damaged bzip2 stream (code " + std::to_string(code) + ")";
        return -1;
      }
      ++streams_;
      // End of one stream: another may follow in the bytes left over.
      void* unused = nullptr;
      int unusedCount = 0;
      BZ2_bzReadGetUnused(&code, stream_, &unused, &unusedCount);
      // The library read ahead in blocks, so the start of the next stream may already be in its
      // buffer. The bytes are copied because closing the stream frees that buffer.
      std::string rest(static_cast<char*>(unused), static_cast<std::size_t>(unusedCount));
      BZ2_bzReadClose(&code, stream_);
      stream_ = nullptr;
      if (rest.empty()) {
        // Nothing was left over, so one byte is read to tell the end of the file from another
        // stream. That byte is then passed to the next stream as its first, or its header would be
        // incomplete.
        const int c = std::fgetc(file_);
        if (c == EOF) {
          if (n > 0) return n;
          return 0;
        }
        rest.push_back(static_cast<char>(c));
      }
      open(rest.data(), static_cast<int>(rest.size()));
      if (stream_ == nullptr) {
        error = "cannot be read after its bzip2 stream";
        return -1;
      }
      if (n > 0) return n;
    }
  }

 private:
  void open(void* unused, int count) {
    int code = BZ_OK;
    stream_ = BZ2_bzReadOpen(&code, file_, 0, 0, unused, count);
    if (code != BZ_OK) {
      // Called even after a failed open, so that whatever the library allocated is released; a
      // null stream_ then marks that there is nothing to read.
      BZ2_bzReadClose(&code, stream_);
      stream_ = nullptr;
    }
  }

  std::FILE* file_;
  BZFILE* stream_ = nullptr;
  int streams_ = 0;  // streams read to their end
};

// Chooses the reader by content, not by file name. The returned reader owns the open file; null
// means failure, with the reason in error.
std::unique_ptr<Source> openSource(const std::string& path, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot be opened";
    return nullptr;
  }
  unsigned char magic[3] = {0, 0, 0};
  const std::size_t got = std::fread(magic, 1, 3, file);
  // The reader must see the file from its start, including the bytes just examined.
  std::rewind(file);
  if (got >= 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    // zlib opens the file itself by path, so this handle is no longer needed.
    std::fclose(file);
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) {
      error = "cannot be opened";
      return nullptr;
    }
    return std::make_unique<GzipSource>(gz);
  }
  if (got == 3 && std::memcmp(magic, "BZh", 3) == 0) return std::make_unique<Bzip2Source>(file);
  return std::make_unique<PlainSource>(file);
}

using Fields = std::vector<std::string_view>;

// Cuts at runs of spaces, tabs and carriage returns, so lines with Windows endings work and no
// field is ever empty. The fields are views into line and hold only as long as its storage does.
void split(std::string_view line, Fields& fields) {
  fields.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
}

// Accepts a field only if all of it is one finite number: "12x", "nan" and "+5" fail. from_chars
// ignores the locale, so the decimal separator is always a point.
bool number(std::string_view text, double& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && std::isfinite(value);
}

// Turns the difference of the two positions by minus the robot's heading, from the log's frame
// into the robot's. With the robot at (1, 2) heading pi/2 and the laser at (1, 2.3), dx = 0 and dy
// = 0.3 give 0.3 m forward and 0 m left.
LaserOffset offsetOf(const Pose& robot, const Pose& laser) {
  const double c = std::cos(robot.heading), s = std::sin(robot.heading);
  const double dx = laser.x - robot.x, dy = laser.y - robot.y;
  return LaserOffset{c * dx + s * dy, -s * dx + c * dy,
                     wrapAngleByFmod(laser.heading - robot.heading)};
}

// Collects the scans of each laser message kind separately, as only the end of the log shows which
// kinds it holds. The message methods return an empty string on success, or else the reason the
// line is dropped.
class Parser {
 public:
  void line(std::string_view text, std::size_t lineNumber) {
    split(text, fields_);
    // front() needs no check of its own, because split leaves out empty fields. Kinds not named
    // below are passed over without counting as malformed.
    if (fields_.empty() || fields_[0].front() == '#') return;
    const std::string_view kind = fields_[0];
    std::string problem;
    if (kind == "ODOM") {
      problem = odometry();
    } else if (kind == "FLASER") {
      problem = flaser(lineNumber);
    } else if (kind == "ROBOTLASER1") {
      problem = robotLaser(lineNumber);
    } else if (kind == "RAWLASER1") {
      problem = rawLaser(lineNumber);
    } else if (kind == "PARAM") {
      param();
    }
    if (!problem.empty()) malformed(lineNumber, std::string(kind) + " " + problem);
  }

  // Every problem is counted but only the first kQuotedProblems are stored, so a badly damaged
  // file cannot fill memory with messages.
  void malformed(std::size_t lineNumber, const std::string& problem) {
    ++log.malformed;
    if (log.problems.size() < kQuotedProblems)
      log.problems.push_back("line " + std::to_string(lineNumber) + ": " + problem + "; dropped");
  }

  // Chooses the laser message kind and fills the offset.
  void finish() {
    // The first kind with any scan wins, in the order ROBOTLASER1, FLASER, RAWLASER1, and scans of
    // the others are discarded. Kinds are never mixed in one log.
    if (!robotLaser_.empty()) {
      log.laserMessage = "ROBOTLASER1";
      log.steps = std::move(robotLaser_);
    } else if (!flaser_.empty()) {
      log.laserMessage = "FLASER";
      log.steps = std::move(flaser_);
    } else if (!rawLaser_.empty()) {
      log.laserMessage = "RAWLASER1";
      log.steps = std::move(rawLaser_);
    }
    if (log.steps.empty()) return;
    // The laser poses of RAWLASER1 were themselves built from the PARAM offset, so it is taken
    // directly. The other kinds log both poses, and those of the first scan give the offset for
    // the whole log.
    if (log.laserMessage == "RAWLASER1")
      log.offset = frontOffset_;
    else
      log.offset = offsetOf(log.steps.front().robot, log.steps.front().laser);
  }

  Log log;

 private:
  // Reads x, y and heading from three fields in a row. The caller must have checked that they
  // exist, as for count and ranges.
  bool pose(std::size_t first, Pose& out) const {
    if (!number(fields_[first], out.x) || !number(fields_[first + 1], out.y) ||
        !number(fields_[first + 2], out.heading))
      return false;
    return plausiblePoseInMetres(out.x, out.y, out.heading);
  }

  // Count field at `at`: a whole number 0..kMaxBeams.
  bool count(std::size_t at, long& out) const {
    double value = 0.0;
    // The limits are tested while the value is still a double, so the cast below cannot overflow.
    // "181" and "181.0" pass, "1.5" does not.
    if (!number(fields_[at], value) || value < 0 || value > kMaxBeams || value != std::floor(value))
      return false;
    out = static_cast<long>(value);
    return true;
  }

  bool ranges(std::size_t first, long n, LaserStep& step) const {
    step.rangesMm.resize(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
      double metres = 0.0;
      if (!number(fields_[first + static_cast<std::size_t>(i)], metres)) return false;
      // Metres become whole millimetres: 2.0004 m gives 2000.
      step.rangesMm[static_cast<std::size_t>(i)] = std::round(metres * 1000.0);
    }
    return true;
  }

  // The time is optional: a scan whose line ends before it is still kept.
  void timeAt(std::size_t at, LaserStep& step) const {
    if (at < fields_.size()) number(fields_[at], step.time_s);
  }

  std::string fieldsNeeded(std::size_t needed) const {
    return "has " + std::to_string(fields_.size()) + " fields, needs " + std::to_string(needed);
  }

  // The counter includes ODOM lines that turn out malformed. Such a line leaves the previous pose
  // in force for the RAWLASER1 scans that follow.
  std::string odometry() {
    ++log.odometry;
    if (fields_.size() < 4) return fieldsNeeded(4);
    Pose p;
    if (!pose(1, p)) return "has a pose that is no usable number of metres and radians";
    odometry_ = p;
    return {};
  }

  std::string flaser(std::size_t lineNumber) {
    long n = 0;
    if (fields_.size() < 2 || !count(1, n)) return "has no usable beam count";
    // The kind and the count, n ranges, then the laser and robot poses of three fields each. With
    // n = 180 that is 188 fields: ranges from 2, laser pose at 182, robot pose at 185 and the
    // optional time at 188.
    const std::size_t needed = 2 + static_cast<std::size_t>(n) + 6;
    if (fields_.size() < needed) return fieldsNeeded(needed);
    LaserStep step;
    step.line = lineNumber;
    if (!ranges(2, n, step)) return "has a range that is no number";
    if (!pose(needed - 6, step.laser) || !pose(needed - 3, step.robot))
      return "has a pose that is no usable number of metres and radians";
    step.startDeg = 0.0;
    // FLASER gives no angles, so the beams are spread over 180 degrees. An odd count has a beam at
    // both ends, an even one leaves out the last: 181 and 180 beams both give 1 degree, 361 and
    // 360 both 0.5. The max keeps a count of 0 from dividing by zero.
    step.stepDeg = (n % 2 == 1 && n > 1) ? 180.0 / static_cast<double>(n - 1)
                                         : 180.0 / static_cast<double>(std::max(n, 1L));
    timeAt(needed, step);
    flaser_.push_back(std::move(step));
    return {};
  }

  // The fields every ROBOTLASER1 / RAWLASER1 begins with; the index after the
  // remissions in `next`.
  std::string laserHead(std::size_t lineNumber, LaserStep& step, std::size_t& next) {
    // The length is checked in stages, because each count field tells where the next one lies.
    // With 181 beams and no remissions, the remission count is at 190 and next is 191.
    if (fields_.size() < 9) return fieldsNeeded(9);
    double start = 0.0, fov = 0.0, resolution = 0.0;
    long n = 0, m = 0;
    if (!number(fields_[2], start) || !number(fields_[3], fov) || !number(fields_[4], resolution) ||
        !(resolution > 0.0))
      return "has no usable start angle, field of view and angular resolution";
    if (!count(8, n)) return "has no usable beam count";
    const std::size_t remissionsAt = 9 + static_cast<std::size_t>(n);
    if (fields_.size() < remissionsAt + 1) return fieldsNeeded(remissionsAt + 1);
    if (!count(remissionsAt, m)) return "has no usable remission count";
    next = remissionsAt + 1 + static_cast<std::size_t>(m);
    if (fields_.size() < next) return fieldsNeeded(next);
    step.line = lineNumber;
    if (!ranges(9, n, step)) return "has a range that is no number";
    // The logged start angle is counted from straight ahead, startDeg from the robot's right as
    // for FLASER: a start of -pi/2 becomes 0 degrees.
    step.startDeg = start * 180.0 / kPi + 90.0;
    step.stepDeg = resolution * 180.0 / kPi;
    return {};
  }

  std::string robotLaser(std::size_t lineNumber) {
    LaserStep step;
    std::size_t next = 0;
    std::string problem = laserHead(lineNumber, step, next);
    if (!problem.empty()) return problem;
    if (fields_.size() < next + 6) return fieldsNeeded(next + 6);
    if (!pose(next, step.laser) || !pose(next + 3, step.robot))
      return "has a pose that is no usable number of metres and radians";
    // The five fields between the poses and the time are not read, and only the poses are
    // required.
    timeAt(next + 11, step);
    robotLaser_.push_back(std::move(step));
    return {};
  }

  std::string rawLaser(std::size_t lineNumber) {
    LaserStep step;
    std::size_t next = 0;
    std::string problem = laserHead(lineNumber, step, next);
    if (!problem.empty()) return problem;
    // The pose is the last ODOM one as it stands, without interpolation to the time of the scan.
    if (!odometry_) return "comes before any ODOM message, so it has no pose";
    step.robot = *odometry_;
    const double c = std::cos(step.robot.heading), s = std::sin(step.robot.heading);
    // The inverse of offsetOf: the offset is turned by the robot's heading and added to its
    // position. At heading pi/2, 0.3 m forward adds 0.3 to y.
    step.laser = Pose{step.robot.x + c * frontOffset_.forward_m - s * frontOffset_.left_m,
                      step.robot.y + s * frontOffset_.forward_m + c * frontOffset_.left_m,
                      step.robot.heading + frontOffset_.yaw_rad};
    timeAt(next, step);
    rawLaser_.push_back(std::move(step));
    return {};
  }

  // Takes over the three front laser offsets and ignores other parameters or values that are no
  // number. A later value replaces an earlier one, but laser poses already built keep theirs.
  void param() {
    if (fields_.size() < 3) return;
    double value = 0.0;
    if (!number(fields_[2], value)) return;
    if (fields_[1] == "robot_frontlaser_offset") frontOffset_.forward_m = value;
    if (fields_[1] == "robot_frontlaser_side_offset") frontOffset_.left_m = value;
    if (fields_[1] == "robot_frontlaser_angular_offset") frontOffset_.yaw_rad = value;
  }

  Fields fields_;
  std::optional<Pose> odometry_;
  LaserOffset frontOffset_;
  std::vector<LaserStep> flaser_, robotLaser_, rawLaser_;
};

}  // namespace

bool isLogFile(const std::string& path) {
  // With an error code, a missing or unreachable path gives false instead of an exception.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

std::optional<Log> readLog(const std::string& path, std::string& error) {
  std::unique_ptr<Source> source = openSource(path, error);
  if (!source) return std::nullopt;
  Parser parser;
  std::string pending;  // the unfinished last line of the chunks so far
  std::vector<char> chunk(kChunkBytes);
  std::size_t lineNumber = 0;
  bool skippingLongLine = false;
  // Every line passes through here exactly once, dropped ones included, so the numbers in the
  // messages match the file.
  auto finishLine = [&](std::string_view text) {
    ++lineNumber;
    if (skippingLongLine) {
      parser.malformed(lineNumber,
                       "a line of more than " + std::to_string(kMaxLineBytes) + " bytes");
      skippingLongLine = false;
      return;
    }
    parser.line(text, lineNumber);
  };
  for (;;) {
    std::string streamError;
    const long n = source->read(chunk.data(), chunk.size(), streamError);
    if (n < 0) {
      // Damage before any text was read fails the whole log. Later on, the scans read so far are
      // kept and the damage is reported as one more problem.
      if (lineNumber == 0 && pending.empty()) {
        error = streamError;
        return std::nullopt;
      }
      parser.malformed(lineNumber + 1, "the file " + streamError + "; the log ends here");
      // The unfinished line must not be parsed: a number cut short, such as 12 from 12.5, would
      // pass as valid.
      pending.clear();
      break;
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end = data.find('\n'); end != std::string_view::npos;
         end = data.find('\n', start)) {
      if (pending.empty()) {
        // A line that lies wholly in the chunk is parsed in place; only one that spans chunks is
        // copied through pending.
        finishLine(data.substr(start, end - start));
      } else {
        pending.append(data.substr(start, end - start));
        finishLine(pending);
        pending.clear();
      }
      start = end + 1;
    }
    // The rest of an overlong line is thrown away chunk by chunk until its newline, where
    // finishLine reports it and ends the skipping. Memory use thus stays bounded even for a file
    // without newlines.
    if (!skippingLongLine) pending.append(data.substr(start));
    if (pending.size() > kMaxLineBytes) {
      pending.clear();
      skippingLongLine = true;
    }
  }
  // The last line may lack a newline.
  if (!pending.empty() || skippingLongLine) finishLine(pending);
  parser.log.lines = lineNumber;
  parser.finish();
  if (parser.log.steps.empty()) {
    error =
        "is neither a log folder nor a CARMEN log: it holds no laser message (FLASER, "
        "ROBOTLASER1 or RAWLASER1)";
    // front() exists here, since the first malformed line is always among the quoted ones.
    if (parser.log.malformed > 0)
      error += "; " + std::to_string(parser.log.malformed) + " malformed, the first at " +
               parser.log.problems.front();
    return std::nullopt;
  }
  return std::move(parser.log);
}

std::optional<Log> readLogAndSay(const std::string& path, std::size_t firstStep,
                                 std::ostream& out) {
  const auto t0 = std::chrono::steady_clock::now();
  std::string error;
  std::optional<Log> log = readLog(path, error);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!log) {
    out << "Cannot replay the log: " << path << " " << error << ".\n";
    return std::nullopt;
  }
  // Built in a stream of its own, so that fixed notation and three decimals do not stick to the
  // caller's stream.
  std::ostringstream said;
  said.setf(std::ios::fixed);
  said.precision(3);
  said << "Read the CARMEN log " << path << " in " << seconds << " s: " << log->lines << " lines, "
       << log->steps.size() << " " << log->laserMessage << " scans";
  if (firstStep > 0) said << " (replayed from scan " << firstStep << ")";
  said << ", " << log->odometry << " ODOM; the laser sits " << log->offset->forward_m
       << " m ahead of the robot's centre, " << log->offset->left_m << " m to its left, turned "
       << log->offset->yaw_rad << " rad.\n";
  for (const std::string& problem : log->problems) said << path << " " << problem << ".\n";
  // With 25 malformed lines, 20 are quoted above and this line reports 5 more.
  if (log->malformed > log->problems.size())
    said << path << ": " << (log->malformed - log->problems.size())
         << " more malformed messages dropped.\n";
  out << said.str() << std::flush;
  // Checked after the summary, so the user still sees how many scans the log holds. Step numbers
  // start at 0, which makes the scan count itself already too large.
  if (firstStep >= log->steps.size()) {
    out << "Cannot replay the CARMEN log " << path << " from scan " << firstStep << ": it has "
        << log->steps.size() << " scans.\n";
    return std::nullopt;
  }
  return log;
}

}  // namespace carmen
