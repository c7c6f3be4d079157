#include "input/image_file.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace {

constexpr std::size_t kDicomPreambleBytes = 128;

bool hasDicomSignature(const std::vector<std::uint8_t>& bytes) {
  // Size comes first because memcmp reads bytes 128 to 131; a 131-byte file stops here.
  return bytes.size() >= kDicomPreambleBytes + 4 &&
         std::memcmp(bytes.data() + kDicomPreambleBytes, "DICM", 4) == 0;
}

cv::Mat fail(std::string* why, const std::string& reason) {
  if (why != nullptr) *why = reason;
  return cv::Mat();
}

}  // namespace

cv::Mat readImageFile(const std::string& path, int flags, std::string* why) {
  // A folder opens as a stream on Linux and fails only when read (with an exception
  // from the stream buffer), so anything but a regular file is refused first.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(why, "cannot be opened");
  if (S_ISDIR(st.st_mode)) return fail(why, "is a folder, not an image file");
  if (!S_ISREG(st.st_mode)) return fail(why, "is not a regular file");
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(why, "cannot be opened");
  std::vector<std::uint8_t> bytes;
  try {
    // The stream buffer throws on a read error (EIO, say) rather than setting a flag.
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {
    return fail(why, std::string("cannot be read (") + e.what() + ")");
  }
  if (file.bad()) return fail(why, "cannot be read");
  if (bytes.empty()) return fail(why, "is empty");
  if (hasDicomSignature(bytes)) return fail(why, "is a DICOM file, which is not read");
  cv::Mat image;
  try {
    image = cv::imdecode(bytes, flags);
  } catch (const cv::Exception& e) {
    return fail(why, std::string("is not a readable image (") + e.what() + ")");
  }
  if (image.empty()) return fail(why, "is not an image format the loader reads");
  return image;
}
