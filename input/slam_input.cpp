/*
 * Holds the latest sample of each kind with a flag. Setters overwrite the sample and raise the
 * flag; takes lower it but keep the value, so a repeated take returns the same sample.
 */
#include "input/slam_input.h"

#include <utility>

void SLAMinput::setImage(const cv::Mat& newImage) {
  // An empty frame keeps the previous image and flag.
  if (newImage.empty()) return;
  image = newImage;
  imageNew = true;
}

void SLAMinput::setStereo(const StereoGrid& grid) {
  stereo = grid;
  stereoNew = true;
}

void SLAMinput::setStereo(StereoGrid&& grid) {
  stereo = std::move(grid);
  stereoNew = true;
}

void SLAMinput::setRobotPose(double xMm, double yMm, double headingRad) {
  robotPose = PoseMm{xMm, yMm, headingRad};
  poseNew = true;
}

void SLAMinput::setLaserScan(const LaserScan& scan) {
  laserScan = scan;
  laserNew = true;
}

cv::Mat SLAMinput::takeImage() {
  imageNew = false;
  return image;
}

StereoGrid SLAMinput::takeStereo() {
  stereoNew = false;
  return stereo;
}

// Refers to the stored grid itself, which the next setStereo overwrites.
const StereoGrid& SLAMinput::takeStereoInPlace() {
  stereoNew = false;
  return stereo;
}

PoseMm SLAMinput::takeRobotPose() {
  poseNew = false;
  return robotPose;
}

LaserScan SLAMinput::takeLaserScan() {
  laserNew = false;
  return laserScan;
}
