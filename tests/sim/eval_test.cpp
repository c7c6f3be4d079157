// The evaluation tool's core: reading the recorder's CSV, joining estimates with the
// reference by time stamp, numbering steps, the error figures, odometry alignment and
// the scan fit.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "tools/eval/pose_log.h"
#include "tools/eval/scan_fit.h"

namespace movo::eval {
namespace {

const char* const kRun =
    "port,sec,nsec,x,y,heading,odo_x,odo_y,odo_heading\n"
    "GroundTruth,0,0,1,2,0,,,\n"
    "GroundTruth,0,200000000,1.1,2,0,,,\n"
    "GroundTruth,0,400000000,1.2,2,0,,,\n"
    "PosePair,0,0,1,2,0,0,0,0\n"
    "PosePair,0,0,9,9,0,0,0,0\n"  // the resent first frame answered again: ignored
    "EstimatedPose,0,200000000,1.1,2.3,0,,,\n"
    "LocalizationQuality,0,200000000,0.9,3,,,,\n"  // a quality record: no pose, no step
    "PosePair,0,200000000,1.1,2.3,0,0.1,0,0\n"
    "PosePair,0,400000000,1.2,1.6,0.5,0.2,0,0\n"
    "PosePair,zero,0,1,1,1,1,1,1\n"  // malformed
    "PosePair,1,0,1,1,1\n";          // malformed: no odometry

TEST(PoseLogTest, JoinsEstimatesWithTheReferenceByStamp) {
  std::istringstream in(kRun);
  PoseLog log;
  std::string error;
  ASSERT_TRUE(readPoseLog(in, log, &error)) << error;
  EXPECT_EQ(log.malformedRows, 2);
  joinSteps(log);
  ASSERT_EQ(log.steps.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(log.steps[k].step, k);
    ASSERT_TRUE(log.steps[k].reference.has_value());
  }
  EXPECT_DOUBLE_EQ(log.steps[0].estimate.x, 1.0);  // the first answer counts
  const ErrorSummary s = summarise(log.steps, 0.35);
  EXPECT_EQ(s.count, 3);
  EXPECT_NEAR(s.positionMax, 0.4, 1e-9);
  EXPECT_NEAR(s.positionMean, (0.0 + 0.3 + 0.4) / 3, 1e-9);
  EXPECT_NEAR(s.positionRmse, std::sqrt((0.09 + 0.16) / 3), 1e-9);
  EXPECT_NEAR(s.headingMax, 0.5, 1e-9);
  EXPECT_EQ(s.settledStep, -1);  // the last step is above the limit
  EXPECT_EQ(summarise(log.steps, 0.45).settledStep, 0);
  EXPECT_EQ(summarise(log.steps, 0.32).settledStep, -1);
}

TEST(PoseLogTest, RejectsFilesWithoutHeaderAndReadsPlainReferences) {
  std::istringstream bad("1,2,3\n");
  PoseLog log;
  std::string error;
  EXPECT_FALSE(readPoseLog(bad, log, &error));
  std::istringstream ref("0,1,2,0\n0.2,1.1,2,0\nx,y\n");
  ASSERT_TRUE(readReference(ref, log, &error)) << error;
  EXPECT_EQ(log.reference.size(), 2u);
  EXPECT_EQ(log.reference.count(stampNs(0, 200000000)), 1u);
  // Per step: joined by the step number when no stamp matches.
  std::istringstream run(
      "port,sec,nsec,x,y,heading,odo_x,odo_y,odo_heading\n"
      "PosePair,5,0,1,1,0,0,0,0\n"
      "PosePair,5,500000000,1,1,0,0,0,0\n");
  PoseLog stepped;
  ASSERT_TRUE(readPoseLog(run, stepped, &error));
  std::istringstream per_step("step,x,y,heading\n0,1,1,0\n1,2,1,0\n");
  ASSERT_TRUE(readReference(per_step, stepped, &error)) << error;
  joinSteps(stepped);
  ASSERT_TRUE(stepped.steps[1].reference.has_value());
  EXPECT_DOUBLE_EQ(stepped.steps[1].reference->x, 2.0);
  std::istringstream empty("step,x,y,heading\n");
  EXPECT_FALSE(readReference(empty, stepped, &error));
}

TEST(PoseLogTest, GapsInTheStampsKeepTheStepNumbers) {
  std::istringstream in(
      "port,sec,nsec,x,y,heading,odo_x,odo_y,odo_heading\n"
      "PosePair,10,0,0,0,0,0,0,0\n"
      "PosePair,10,500000000,0,0,0,0,0,0\n"
      "PosePair,11,0,0,0,0,0,0,0\n"
      "PosePair,12,500000000,0,0,0,0,0,0\n");
  PoseLog log;
  ASSERT_TRUE(readPoseLog(in, log, nullptr));
  joinSteps(log);
  ASSERT_EQ(log.steps.size(), 4u);
  EXPECT_EQ(log.steps[3].step, 5);
}

TEST(PoseLogTest, OdometryIsLaidOnTheFirstReferencePose) {
  std::vector<StepRecord> steps(2);
  steps[0].odometry = {5.0, 5.0, M_PI / 2};
  steps[0].reference = sim::SimPose{1.0, 1.0, 0.0};
  steps[1].odometry = {5.0, 6.0, M_PI / 2};  // one metre forward in the odometry frame
  const auto aligned = alignedOdometry(steps);
  ASSERT_EQ(aligned.size(), 2u);
  EXPECT_NEAR(aligned[1].x, 2.0, 1e-9);
  EXPECT_NEAR(aligned[1].y, 1.0, 1e-9);
  EXPECT_NEAR(aligned[1].heading, 0.0, 1e-9);
}

TEST(PoseLogTest, SettlesWhereTheValuesStayHighDespiteDips) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> values;
    int settled;
  } cases[] = {
      {{0.1, 0.2, 0.9, 0.9, 0.3, 0.9, 0.9, 0.9, 0.9, 0.9}, 2},  // one dip in eight
      {{0.9, 0.1, 0.1, 0.1, 0.9}, 4},                           // only the last one
      {{0.1, 0.2, 0.3}, -1},
      {{nan, 0.9, nan, 0.8}, 1},
      {{}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(settledIndex(c.values, 0.7, 0.8), c.settled);
}

TEST(ScanFitTest, ScansFitOnlyAtTheRightPose) {
  // A wall along x = 2.0 m (column 20) of a 40 x 40 map.
  cv::Mat image(40, 40, CV_8UC1, cv::Scalar(0));
  image.col(20).setTo(255);
  const sim::SimMap map(image, 0.1);
  const ScanFit fit(map, 0.15);
  sim::LaserReading scan;
  scan.startPosition = 60.0f;  // beams at -30, 0, +30 degrees
  scan.endPosition = 150.0f;
  const double d = 1.0;  // robot at x = 1.0, wall face 0.95 m ahead
  for (double a : {-30.0, 0.0, 30.0})
    scan.distance.push_back(static_cast<int32_t>(std::lround(950 / std::cos(a * M_PI / 180))));
  EXPECT_NEAR(fit.fit({d, 2.0, 0.0}, scan), 1.0, 1e-9);
  EXPECT_LT(fit.fit({d - 0.5, 2.0, 0.0}, scan), 0.5);
  scan.distance.assign(3, 0);  // no valid beam
  EXPECT_EQ(fit.fit({d, 2.0, 0.0}, scan), -1.0);
}

}  // namespace
}  // namespace movo::eval
