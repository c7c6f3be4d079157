// Reading image files that come from outside (map images, recorded camera frames).
// The files are untrusted: a failure is a value with a reason, never an exception or
// the end of the program.
#pragma once

#include <string>

#include <opencv2/core.hpp>

// Reads the file at path with the image loader's flags (cv::IMREAD_COLOR,
// cv::IMREAD_GRAYSCALE, ...). Empty on failure, with the reason in *why when given
// ("cannot be opened", "is not an image format the loader reads", ...).
//
// A file with the DICOM signature ("DICM" after a 128-byte preamble) is refused
// without decoding: the DICOM decoder behind the loader ends the whole program (a
// failed assertion) on some damaged files, and neither maps nor camera frames come
// in that format.
cv::Mat readImageFile(const std::string& path, int flags, std::string* why = nullptr);
