// Bad values in well-formed inputs that the module tests do not reach: log files with
// numbers that are no numbers, and port samples whose declared sizes are legal but
// enormous. Each test keeps a fault that was found (most by fuzzing) and mended.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "StereoCameraService.hh"
#include "input/slam_input_from_log.h"
#include "localizer/port_conversion.h"
#include "tests/support/message_log.h"

namespace {

// A data folder with the given files of step 0.
class LogFolder {
 public:
  LogFolder() {
    char pattern[] = "/tmp/robust-log-XXXXXX";
    path_ = ::mkdtemp(pattern);
    ::mkdir((path_ + "/data").c_str(), 0700);
  }
  ~LogFolder() {
    for (const char* f : {"pose000000.txt", "lrf000000.txt", "stereo000000.txt"})
      std::remove((path_ + "/data/" + f).c_str());
    ::rmdir((path_ + "/data").c_str());
    ::rmdir(path_.c_str());
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(path_ + "/data/" + name) << text;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// "nan" and "inf" lines of a pose log are read by atof as numbers that are none; the
// engine got a pose of NaN millimetres (every particle moved to NaN). Such a line
// now reads as 0, like any other malformed line.
TEST(LogReplayBadValues, PoseLinesThatAreNoNumberAreNotStored) {
  LogFolder folder;
  folder.write("pose000000.txt", "nan\n1.0\ninf\n");
  movo::test::MessageLog messages;
  SLAMinputFromLog log(folder.path(), messages.stream());
  const PoseMm pose = log.takeRobotPose();
  EXPECT_TRUE(std::isfinite(pose.x) && std::isfinite(pose.y) && std::isfinite(pose.heading))
      << "stored pose (" << pose.x << ", " << pose.y << ", " << pose.heading << ")";
}

// The same for the start and end angles of a laser log.
TEST(LogReplayBadValues, LaserAnglesThatAreNoNumberAreNotStored) {
  LogFolder folder;
  folder.write("lrf000000.txt", "nan\n-inf\n2\n1000\n2000\n");
  movo::test::MessageLog messages;
  SLAMinputFromLog log(folder.path(), messages.stream());
  const LaserScan scan = log.takeLaserScan();
  EXPECT_TRUE(std::isfinite(scan.startAngle) && std::isfinite(scan.endAngle))
      << "stored angles " << scan.startAngle << " .. " << scan.endAngle;
}

// Found by fuzzing map_image: the image loader's DICOM decoder aborts the whole
// program on a damaged file with the DICOM signature. The log replay reads
// "data/image%06d.jpg" through the same guarded reader as the map server, so such a
// file is reported with " is NG!" instead of ending the replaying program.
TEST(LogReplayBadValues, DamagedDicomImageFileIsReportedNotFatal) {
  LogFolder folder;
  std::string bytes(std::string(ROBUST_CORPUS_DIR) + "/map_image/dicom_signature_aborts_decoder");
  {
    std::ifstream in(bytes, std::ios::binary);
    std::ofstream out(folder.path() + "/data/image000000.jpg", std::ios::binary);
    out << in.rdbuf();
  }
  EXPECT_EXIT(
      {
        std::cerr.setstate(std::ios::badbit);
        SLAMinputFromLog log(folder.path());
        std::exit(log.isImageNew() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
  std::remove((folder.path() + "/data/image000000.jpg").c_str());
}

// Ranges are already safe: a range line that is no number becomes -1.
TEST(LogReplayBadValues, RangeLinesThatAreNoNumberBecomeInvalid) {
  LogFolder folder;
  folder.write("lrf000000.txt", "0\n180\n4\nnan\ninf\n-inf\n1e999\n");
  movo::test::MessageLog messages;
  SLAMinputFromLog log(folder.path(), messages.stream());
  const LaserScan scan = log.takeLaserScan();
  ASSERT_EQ(scan.count, 4);
  for (double r : scan.ranges) EXPECT_EQ(r, -1.0);
}

long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Found by fuzzing payload_stereo: a stereo sample of a few hundred bytes that
// declared 3 x 4194306 points and carried none made the localizer build 12.6 million
// cells of three doubles each: about 1 GB and seconds of the execution thread per
// sample. Stereo grids are now limited to 2048 x 2048 cells, which no stereo camera
// of the robot's kind exceeds.
TEST(PortSampleSizes, StereoSampleDeclaringMillionsOfEmptyCellsStaysCheap) {
  Vantra::TimedStereoData sample;
  sample.width = 3;
  sample.height = 4194306;
  const long before = peakResidentKiB();
  const auto started = std::chrono::steady_clock::now();
  std::ostringstream err;
  const std::optional<StereoGrid> grid = stereoGridFromPort(sample, err);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long grown_mib = (peakResidentKiB() - before) / 1024;
  EXPECT_LT(grown_mib, 256) << "a sample without points cost " << grown_mib << " MiB";
  EXPECT_LT(seconds, 0.5) << "a sample without points took " << seconds << " s";
}

// The image path is bounded by what the sender pays: an image is taken only when its
// pixel data holds every pixel (4096 x 4096 x 3 bytes at most); the same size declared
// without the data is refused, like one pixel more.
TEST(PortSampleSizes, LargestImageCostsItsOwnSize) {
  Vantra::ImageData d;
  d.nChannels = 3;
  d.depth = 8;
  d.width = 4096;
  d.height = 4096;
  d.imageSize = 4096 * 4096 * 3;
  d.imgData.length(static_cast<CORBA::ULong>(d.imageSize));
  std::ostringstream err;
  const cv::Mat image = imageFromPort(d, err);
  ASSERT_FALSE(image.empty()) << err.str();
  EXPECT_EQ(image.total() * image.elemSize(), 4096u * 4096u * 3u);
  auto expectRefusedWithOneLine = [](const Vantra::ImageData& sample) {
    std::ostringstream refused;
    EXPECT_TRUE(imageFromPort(sample, refused).empty());
    const std::string said = refused.str();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  };
  d.width = 4097;
  expectRefusedWithOneLine(d);
  d.width = 4096;
  d.imageSize = 0;
  d.imgData.length(0);
  expectRefusedWithOneLine(d);
}

}  // namespace
