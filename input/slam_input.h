// The hand-over buffer between the localizer component and the localization engine.
// The component stores the newest camera image, stereo grid, odometry pose and laser
// scan, each with a new-item flag; the engine reads the flags and takes the items.
// Everything is already in engine units: mm and rad for poses and points, degrees for
// laser angles (0 ahead, counter-clockwise, after the -90 degree shift), mm ranges.
// Not locked: writer and reader run on the same thread.
#pragma once

#include <opencv2/core.hpp>

#include "input/laser_scan.h"
#include "input/pose_mm.h"
#include "input/stereo_grid.h"

class SLAMinput {
 public:
  SLAMinput() = default;
  virtual ~SLAMinput() = default;
  SLAMinput(const SLAMinput&) = delete;
  SLAMinput& operator=(const SLAMinput&) = delete;

  // An empty image changes nothing. Otherwise the stored image is replaced (the
  // buffer keeps its own reference) and the image flag is set.
  void setImage(const cv::Mat& image);
  void setStereo(const StereoGrid& grid);
  void setStereo(StereoGrid&& grid);  // takes the grid over instead of copying it
  void setRobotPose(double xMm, double yMm, double headingRad);
  void setLaserScan(const LaserScan& scan);

  bool isImageNew() const { return imageNew; }
  bool isStereoNew() const { return stereoNew; }
  bool isPoseNew() const { return poseNew; }
  bool isLaserNew() const { return laserNew; }

  // Each take clears its flag and returns the stored content, new or not. The image
  // is a shared header of the stored one; it stays valid for as long as the caller
  // holds it (empty until the first image).
  cv::Mat takeImage();
  StereoGrid takeStereo();
  // The same as takeStereo without the copy: clears the flag and returns the stored
  // grid itself, valid until the next setStereo (the engine reads it within a cycle).
  const StereoGrid& takeStereoInPlace();
  PoseMm takeRobotPose();
  LaserScan takeLaserScan();

 protected:
  cv::Mat image;        // 8-bit BGR; empty until the first image
  StereoGrid stereo;    // 0 x 0 until the first grid
  PoseMm robotPose;     // mm, mm, rad (odometry frame)
  LaserScan laserScan;  // empty until the first scan
  bool imageNew = false;
  bool stereoNew = false;
  bool poseNew = false;
  bool laserNew = false;
};
