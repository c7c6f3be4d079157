// Writes the seed inputs of the fuzz corpus: well-formed samples of every port type in
// both byte orders, samples with bad values (not-a-number poses, a laser count of 0,
// an image shorter than its size, absurd sizes, a map reply whose cells do not fill
// it), typical log files and configuration files, and small map images.
//   robust_make_corpus tests/robust/corpus
// Inputs the fuzzer finds are added beside these by tools/robust/fuzz.sh.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "LaserRangeSensorData.hh"
#include "Movo.hh"
#include "StereoCameraService.hh"
#include "Tesk2.hh"
#include "rtm/cdr_codec.h"
#include "tests/robust/fuzz_entries.h"

namespace {

// Set once in main before the first sample is written; put builds its paths from it.
std::string root;

// Writes one sample as root/target/name. The folder is made on demand and an existing one is left
// alone, so a second run replaces samples of the same name and keeps other files. mkdir makes a
// single level, which is why main creates root first.
void put(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string folder = root + "/" + target;
  ::mkdir(folder.c_str(), 0755);
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void putText(const std::string& target, const std::string& name, const std::string& text) {
  // Copying by iterators keeps NUL bytes inside the string, but a plain literal argument already
  // ends at its first NUL; a sample with a NUL in it has to arrive as a std::string built with its
  // length.
  put(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// Selector byte of the byte order, then the payload.
template <class T>
void putPayload(const std::string& target, const std::string& name, const T& value) {
  // One value gives two files: "good" becomes good_le starting with byte 1 and good_be starting
  // with byte 0. The payload is encoded before the selector goes in front, so its alignment counts
  // from the payload's own first byte.
  for (bool little : {true, false}) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(little ? 1 : 0)};
    const std::vector<uint8_t> payload = rtm::CdrCodec::encode(value, little);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    put(target, name + (little ? "_le" : "_be"), bytes);
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The samples share one variable and change it step by step, so each call writes the state left by
// the lines above it. Moving a block changes the samples after it; laser, images and maps work the
// same way.
void poses() {
  Tesk::TimedPose2D p;
  p.tm.sec = 12;
  p.tm.nsec = 500;
  p.data.position.x = 1.5;
  p.data.position.y = -0.5;
  p.data.heading = 3.0;
  putPayload("payload_pose", "good", p);
  p.data.position.x = kNaN;
  putPayload("payload_pose", "nan_x", p);
  // x goes back to a finite value, which leaves the heading as the one non-finite number of this
  // sample.
  p.data.position.x = 0.0;
  p.data.heading = -kInf;
  putPayload("payload_pose", "inf_heading", p);

  Movo::TimedEstimatedPose2D pair;
  pair.tm = p.tm;
  pair.ododata.position.x = 1.0;
  pair.estdata.heading = kNaN;
  pair.id.length(2);
  pair.id[0] = 7;
  pair.error.length(1);
  pair.error[0] = 0.25;
  putPayload("payload_pose_pair", "good", pair);
}

void laser() {
  SensorRTC::LaserRangeSensor::idl::TimedMeasuredData d;
  d.data.startPosition = 0;
  d.data.endPosition = 180;
  d.data.dataInterval = 1;
  d.data.dataGroupingNumber = 1;
  // Steps of 1 from 0 to 180 with both ends counted make 181 readings; their values run from 9 to
  // 36009.
  d.data.distance.length(181);
  for (CORBA::ULong i = 0; i < 181; ++i) d.data.distance[i] = 9 + i * 200;
  d.data.sensorState = CORBA::string_dup("ok");
  putPayload("payload_laser", "good", d);
  d.data.distance.length(0);
  putPayload("payload_laser", "count_0", d);
  d.data.distance.length(3);
  d.data.startPosition = std::numeric_limits<float>::quiet_NaN();
  putPayload("payload_laser", "nan_angle", d);
  // The start is finite again, so the end angle alone is infinite here.
  d.data.startPosition = 0;
  d.data.endPosition = std::numeric_limits<float>::infinity();
  putPayload("payload_laser", "inf_angle", d);
}

void images() {
  Vantra::TimedImageData im;
  im.data.nChannels = 3;
  im.data.depth = 8;
  im.data.width = 4;
  im.data.height = 2;
  // 4 pixels of 3 one-byte channels make a row of 12 bytes, and 2 rows make 24. The samples below
  // upset these relations and put a changed field back before the next case.
  im.data.widthStep = 12;
  im.data.imageSize = 24;
  im.data.imgData.length(24);
  for (CORBA::ULong i = 0; i < 24; ++i) im.data.imgData[i] = static_cast<CORBA::Char>(i * 10);
  putPayload("payload_image", "good", im);
  im.data.imageSize = 2400;  // data shorter than its size
  putPayload("payload_image", "short_data", im);
  im.data.imageSize = 24;
  im.data.width = -4;
  putPayload("payload_image", "negative_width", im);
  // 2^30 x 2^30 is 2^60 pixels, which is 0 in 32-bit arithmetic, so a size computed too narrowly
  // would look small. The payload still carries 24 bytes of pixels.
  im.data.width = 1 << 30;
  im.data.height = 1 << 30;
  putPayload("payload_image", "huge_size", im);
  im.data.width = 4;
  im.data.height = 2;
  im.data.depth = 16;
  putPayload("payload_image", "depth_16", im);
  im.data.depth = 8;
  im.data.nChannels = 0;
  putPayload("payload_image", "channels_0", im);

  Vantra::TimedStereoData st;
  st.width = 3;
  st.height = 2;
  st.data.length(7);
  for (CORBA::ULong i = 0; i < 7; ++i) {
    st.data[i].x = 0.1 * i;
    st.data[i].y = 0.2;
    st.data[i].z = 1.5;
  }
  // A not-a-number depth, and below it a nested sequence in one point, so that the points differ
  // in encoded length.
  st.data[2].z = kNaN;
  st.data[0].dmy.length(2);
  putPayload("payload_stereo", "good", st);
  st.width = -3;
  putPayload("payload_stereo", "negative_width", st);
  st.width = 1 << 30;
  st.height = 1 << 30;
  putPayload("payload_stereo", "huge_size", st);
  // The largest signed 32-bit width: times 2 it is 4294967294, which fits an unsigned 32-bit
  // number but turns into -2 in a signed one.
  st.width = 0x7fffffff;
  st.height = 2;
  putPayload("payload_stereo", "width_max", st);
}

void maps() {
  Movo::TimedFloatAbsoluteOGMapData m;
  m.mapconfig.xScale = 0.1;
  m.mapconfig.yScale = 0.1;
  m.mapconfig.width = 4;
  m.mapconfig.height = 3;
  m.cells.length(12);
  for (CORBA::ULong i = 0; i < 12; ++i) m.cells[i] = (i % 3) * 0.5f;
  putPayload("payload_float_map", "good", m);
  m.cells.length(11);
  putPayload("payload_float_map", "cells_short", m);
  // The product of the two sizes is beyond a signed 64-bit number and equals 1 modulo 2^32, while
  // the message still holds 11 cells.
  m.mapconfig.width = 0xffffffffu;
  m.mapconfig.height = 0xffffffffu;
  putPayload("payload_float_map", "huge_size", m);
  m.mapconfig.width = 0;
  m.mapconfig.height = 0;
  m.cells.length(0);
  putPayload("payload_float_map", "empty", m);
}

void logs() {
  putText("log_pose", "good", "1.5\n-0.5\n3.0\n");
  putText("log_pose", "two_lines", "1.5\n-0.5\n");
  putText("log_pose", "nan_inf", "nan\ninf\n-inf\n");
  // A word, an empty line, a line with just a carriage return, and a number too large for a
  // double.
  putText("log_pose", "garbage", "x\n\n\r\n1e999999\n");
  putText("log_lrf", "good", "0\n180\n4\n9\n10\n30000\n40000\n");
  putText("log_lrf", "count_differs", "0\n180\n100\n500\n");
  putText("log_lrf", "count_0", "0\n180\n0\n");
  putText("log_lrf", "nan_angles", "nan\ninf\n2\nnan\n1e400\n");
  // The count needs more than 32 bits but fits in 64, and a single reading follows it.
  putText("log_lrf", "huge_count", "0\n180\n2147483647999\n1000\n");
  putText("log_stereo", "good", "0.1 0.2 1.5 641\n0.1 0.2 -1.0 642\n1 2 3 196607\n1 2 3 196608\n");
  putText("log_stereo", "bad_lines",
          "nan nan nan 5\n0 0 inf 6\n1 2\n1 2 3 -1\n0 0 0 99999999999\n");
  putText("log_stereo", "long_line", std::string(5000, '1') + " 2 3 4\n");
}

void configs() {
  putText("config_file", "typical",
          "corba.nameservers: localhost:2809\n"
          "naming.formats: %h.host_cxt/%n.rtc\n"
          "exec_cxt.periodic.rate: 100\n"
          "corba.endpoints: 127.0.0.1\n"
          "Localization.Localization.config_file: loc.conf\n");
  // Covers both comment signs, the separators '=', ':' and blank, a continued line, and lines
  // lacking a key or a value. Each doubled backslash is one backslash in the file, directly before
  // the line end.
  putText("config_file", "syntax",
          "# comment\n! other comment\nkey = value\nkey2 value with spaces\\\n  continued\n"
          "a.b.c:d\n:novalue\n=\n\\\n");
  // Numbers outside their types: twenty nines exceed 64 bits and 1e309 exceeds a double. The
  // endpoint list mixes IPv6 forms with an entry that has too many colons.
  putText("config_file", "odd_numbers",
          "corba.giop_max_msg_size: 99999999999999999999\n"
          "corba.client_call_timeout_ms: -1\n"
          "exec_cxt.periodic.rate: nan\n"
          "naming.update.interval: 1e309\n"
          "corba.endpoints: all,::1,[::]:0,host:port:extra\n"
          "corba.args: -ORBtraceLevel\n");
}

void images_of_maps() {
  // cv::Mat takes rows before columns, as at() does: this image is 7 wide and 5 high.
  cv::Mat map(5, 7, CV_8UC1, cv::Scalar(0));
  map.at<uint8_t>(1, 2) = 255;
  map.at<uint8_t>(3, 4) = 128;
  for (const char* ext : {".png", ".bmp", ".pgm"}) {
    std::vector<uint8_t> bytes;
    cv::imencode(ext, map, bytes);
    // ext + 1 skips the dot, giving smallpng, smallbmp and smallpgm.
    put("map_image", std::string("small") + (ext + 1), bytes);
    if (std::string(ext) == ".png") {
      // The whole PNG is already written; half of it breaks off before the closing chunk.
      bytes.resize(bytes.size() / 2);
      put("map_image", "truncated_png", bytes);
    }
  }
  cv::Mat colour(4, 3, CV_8UC3, cv::Scalar(10, 200, 30));
  std::vector<uint8_t> bytes;
  cv::imencode(".png", colour, bytes);
  put("map_image", "colour_png", bytes);
  // A header that claims a far larger image than the file holds.
  putText("map_image", "pgm_huge_header", "P5\n60000 60000\n255\n\x01\x02\x03");
  put("map_image", "empty", {});
}

}  // namespace

// CARMEN logs and map.yaml files.
void carmenAndYaml() {
  std::string ranges;
  // Each reading brings its own leading blank, so the text joins directly to the count 180 in the
  // line below.
  for (int i = 0; i < 180; ++i) ranges += " 1.5";
  putText("carmen_log", "flaser",
          "# CARMEN Logfile\nPARAM robot_frontlaser_offset 0.1 nohost 0\nODOM 0 0 0 0 0 0 1 h 1\n"
          "FLASER 180" +
              ranges + " 0.1 0 0 0 0 0 1 h 1\n");
  putText("carmen_log", "robotlaser",
          "ROBOTLASER1 0 -1.5708 3.1416 0.0175 81.9 0.01 0 3 1 2 3 1 0.5 0.2 0 0 0 0 0 0 0 0 0 0 "
          "5 h 5\nRAWLASER1 0 -1.5708 3.1416 0.0175 81.9 0.01 0 2 1 2 0 6 h 6\n");
  putText("carmen_log", "malformed", "FLASER 3 1\nFLASER 99999999999\nODOM nan 0 0\nFLASER\n");
  // The explicit length 12 takes in the NUL after \x08, the word and the literal's closing NUL;
  // without it the string would end after 3 bytes.
  putText("carmen_log", "gzip_header", std::string("\x1f\x8b\x08\x00garbage", 12));
  putText("carmen_log", "bzip2_header", "BZh91AY&SY garbage");
  putText("map_yaml", "good",
          "image: m.pgm\nresolution: 0.05\norigin: [1.0, -2.0, 0.3]\nnegate: 0\n"
          "occupied_thresh: 0.65\nfree_thresh: 0.196\nmode: scale\n");
  // At 0.3 m a 1 m cell spans 3.33 image cells, so cell borders do not line up; at 0.05 m above it
  // spans exactly 20.
  putText("map_yaml", "coarse", "image: m.pgm\nresolution: 0.3\norigin: [0, 0, 0]\nmode: raw\n");
  // Finite by itself, but its square overflows a double to infinity; the square of 1e-300 below
  // underflows to 0.
  putText("map_yaml", "huge_cells", "image: m.pgm\nresolution: 1e300\norigin: [0, 0, 0]\n");
  putText("map_yaml", "tiny_cells", "image: m.pgm\nresolution: 1e-300\norigin: [0, 0, 0]\n");
  putText("map_yaml", "bad", "image: [\nresolution: {a: b}\norigin: [1, 2]\nnegate: 7\n");
  putText("map_yaml", "self", "image: m.yaml\nresolution: 0.1\norigin: [0, 0, 0]\n");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: robust_make_corpus <corpus folder>\n");
    return 2;
  }
  root = argv[1];
  // Has to come before the first payload: the laser samples hold a string, and encoding one needs
  // the ORB's code set converters.
  robust::prepareOrb();
  ::mkdir(root.c_str(), 0755);
  poses();
  laser();
  images();
  maps();
  logs();
  configs();
  images_of_maps();
  carmenAndYaml();
  return 0;
}
