// Log replay into the engine's input buffer: one numbered file set per loadNext, read
// from the "data" folder below the working directory (or a given base folder):
// data/image%06d.jpg, data/stereo%06d.txt, data/pose%06d.txt, data/lrf%06d.txt.
// Progress and failures are written to the message stream (the error stream unless the
// caller gives another), one message per file.
#pragma once

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "input/slam_input.h"

class SLAMinputFromLog : public SLAMinput {
 public:
  // Reads file set 0 at once. baseFolder is prefixed to "data/..." names; empty means
  // the working directory. messages: not owned, must outlive the reader.
  explicit SLAMinputFromLog(std::string baseFolder = std::string(),
                            std::ostream& messages = std::cerr);

  // Reads file set frameIndex, advances frameIndex, and returns whether any of the
  // four new-item flags is set afterwards.
  bool loadNext();

  int currentFrameIndex() const { return frameIndex; }

  // The messages of files whose content was refused since the last call (a pose file
  // with text in it, say), each also written into the progress messages. For callers
  // that silence the progress messages but must still say what was dropped.
  std::vector<std::string> takeProblems() { return std::exchange(problems_, {}); }

 private:
  void loadImage(int n);
  void loadStereo(int n);
  void loadRobotPose(int n);
  void loadLaserScan(int n);
  std::string fileName(const char* pattern, int n) const;

  std::string baseFolder_;
  std::ostream* messages_;  // not owned
  int frameIndex = 0;       // number of the next file set to read
  std::vector<std::string> problems_;
};
