// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction unless the test asks to keep it for inspection.
#pragma once

#include <string>

namespace movo::test {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "movo");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Leaves the directory on disk (e.g. to look at logs of a failed test).
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// Whole content of a file ("" if it cannot be read).
std::string readTextFile(const std::string& path);

}  // namespace movo::test
