// Payload codec: bytes of known values, round trips of every project data type and
// refusal of malformed payloads (also through a typed in-port).
#include "rtm/cdr_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "BasicDataType.hh"
#include "ExtendedDataTypes.hh"
#include "InterfaceDataTypes.hh"
#include "LaserRangeSensorData.hh"
#include "Movo.hh"
#include "StereoCameraService.hh"
#include "Tesk2.hh"
#include "rtm/in_port.h"

namespace {

// Strings are marshalled with the ORB's code sets, which exist once an ORB is up
// (as in every program of the system).
class OrbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // ORB_init takes argc by reference and may change it, so it needs a variable even when there
    // are no arguments.
    int argc = 0;
    orb_ = CORBA::ORB_init(argc, nullptr);
  }
  void TearDown() override { orb_->destroy(); }

 private:
  CORBA::ORB_var orb_;
};
// The initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object and deletes it; the pointer exists just to make the
// call happen.
const auto* const kOrbEnvironment = ::testing::AddGlobalTestEnvironment(new OrbEnvironment);

using Bytes = std::vector<uint8_t>;

// Turns a dump into bytes two digits at a time and skips everything that is not a hex digit, so
// blanks can group the fields: "01 f8" gives 0x01, 0xf8. A single digit left at the end is
// dropped.
Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

RTC::Time tm(CORBA::ULong sec, CORBA::ULong nsec) {
  RTC::Time t;
  t.sec = sec;
  t.nsec = nsec;
  return t;
}

// Encodes, decodes into a fresh value and encodes again. Comparing bytes needs no equality
// operator for the generated types and would also hold for not-a-number members. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
template <class T>
T roundTrip(const T& value, bool little = true) {
  Bytes bytes = rtm::CdrCodec::encode(value, little);
  T back;
  std::string error;
  EXPECT_TRUE(rtm::CdrCodec::decode(bytes.data(), bytes.size(), little, back, error)) << error;
  // Every member is marshalled, so equal bytes mean equal values.
  EXPECT_EQ(rtm::CdrCodec::encode(back, little), bytes);
  return back;
}

TEST(CdrCodecTest, EncodesTheDocumentedExamples) {
  RTC::TimedLong l;
  l.tm = tm(1700000000, 500000000);
  l.data = 42;
  // 1700000000 is 0x6553f100 and 500000000 is 0x1dcd6500; with the low byte first they read as the
  // first two groups.
  EXPECT_EQ(rtm::CdrCodec::encode(l), hex("00 f1 53 65  00 65 cd 1d  2a 00 00 00"));

  RTC::TimedShort s;
  s.tm = tm(1, 2);
  s.data = -1;
  // The payload ends right after the two-byte value; nothing pads it to a multiple of four.
  EXPECT_EQ(rtm::CdrCodec::encode(s), hex("01 00 00 00  02 00 00 00  ff ff"));

  RTC::TimedDouble d;
  d.tm = tm(1, 2);
  d.data = 1.5;
  EXPECT_EQ(rtm::CdrCodec::encode(d), hex("01 00 00 00  02 00 00 00  00 00 00 00 00 00 f8 3f"));

  RTC::TimedDoubleSeq ds;
  ds.tm = tm(1, 2);
  ds.data.length(2);
  ds.data[0] = 1.0;
  ds.data[1] = 2.0;
  // The count ends at offset 12, so four zero bytes bring the first double to offset 16. Alignment
  // is counted from the start of the payload.
  EXPECT_EQ(rtm::CdrCodec::encode(ds), hex("01 00 00 00  02 00 00 00  02 00 00 00  00 00 00 00"
                                           "00 00 00 00 00 00 f0 3f  00 00 00 00 00 00 00 40"));

  RTC::TimedString str;
  str.tm = tm(1, 2);
  str.data = CORBA::string_dup("ab");
  // The string length is 3 because it counts the closing NUL.
  EXPECT_EQ(rtm::CdrCodec::encode(str), hex("01 00 00 00  02 00 00 00  03 00 00 00  61 62 00"));
}

TEST(CdrCodecTest, PlacesMembersAtTheDocumentedOffsets) {
  RTC::TimedPose2D pose;
  pose.tm = tm(1, 2);
  pose.data.position.x = 1.0;
  pose.data.position.y = 2.0;
  pose.data.heading = 0.5;
  Bytes b = rtm::CdrCodec::encode(pose);
  // Eight bytes of time and three doubles without padding. Stopping here on a wrong size keeps the
  // copies below inside the buffer.
  ASSERT_EQ(b.size(), 32u);
  double x, y, h;
  // memcpy reads the doubles in the host's own byte order, so these comparisons expect a
  // little-endian host.
  std::memcpy(&x, &b[8], 8);
  std::memcpy(&y, &b[16], 8);
  std::memcpy(&h, &b[24], 8);
  EXPECT_EQ(x, 1.0);
  EXPECT_EQ(y, 2.0);
  EXPECT_EQ(h, 0.5);

  RTC::CameraImage image;
  image.tm = tm(1, 2);
  image.width = 2;
  image.height = 1;
  image.bpp = 24;
  image.format = CORBA::string_dup("rgb");
  image.fDiv = 0;
  image.pixels.length(6);
  for (CORBA::ULong i = 0; i < 6; ++i) image.pixels[i] = static_cast<CORBA::Octet>(10 + i);
  b = rtm::CdrCodec::encode(image);
  // The three 16-bit fields end at 14 and two bytes of padding put the format length at 16. The
  // text takes 20 to 23, fDiv 24 to 31, the pixel count 32 to 35 and the six pixels 36 to 41.
  ASSERT_EQ(b.size(), 42u);
  EXPECT_EQ(b[8], 2);    // width
  EXPECT_EQ(b[10], 1);   // height
  EXPECT_EQ(b[12], 24);  // bpp
  EXPECT_EQ(b[16], 4);   // format length including NUL
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[20])), "rgb");
  EXPECT_EQ(b[32], 6);   // pixel count
  EXPECT_EQ(b[36], 10);  // first pixel
}

TEST(CdrCodecTest, DataTypeIsTheGeneratedRepositoryId) {
  EXPECT_EQ(rtm::repositoryIdOf<RTC::TimedLong>(), "IDL:RTC/TimedLong:1.0");
  // The module is part of the id, which tells this type from RTC::TimedPose2D of the same name but
  // with different members.
  EXPECT_EQ(rtm::repositoryIdOf<Tesk::TimedPose2D>(), "IDL:Tesk/TimedPose2D:1.0");
  EXPECT_EQ(rtm::repositoryIdOf<Movo::TimedEstimatedPose2D>(), "IDL:Movo/TimedEstimatedPose2D:1.0");
}

// Sequence lengths every round trip is run with.
const CORBA::ULong kLengths[] = {0, 1, 1000};

TEST(CdrCodecTest, RoundTripsTheEstimatedPosePair) {
  for (CORBA::ULong n : kLengths) {
    Movo::TimedEstimatedPose2D v;
    v.tm = tm(5, 6);
    v.id.length(n);
    v.error.length(n);
    for (CORBA::ULong i = 0; i < n; ++i) {
      // Starts at -3, so negative ids are covered even when there is just one.
      v.id[i] = static_cast<CORBA::Long>(i) - 3;
      v.error[i] = 0.5 * i;
    }
    v.ododata.position.x = 1.25;
    v.estdata.heading = -3.0;
    Movo::TimedEstimatedPose2D back = roundTrip(v);
    EXPECT_EQ(back.id.length(), n);
    EXPECT_EQ(back.estdata.heading, -3.0);
  }
}

TEST(CdrCodecTest, RoundTripsTheFloatMap) {
  for (CORBA::ULong n : kLengths) {
    Movo::TimedFloatAbsoluteOGMapData v;
    v.tm = tm(7, 8);
    v.mapconfig.xScale = 0.1;
    v.mapconfig.yScale = 0.1;
    v.mapconfig.width = n;
    v.mapconfig.height = 1;
    v.mapconfig.origin.heading = 0.25;
    v.cells.length(n);
    // Mixes -1 with fractions such as 0.001 that a float cannot hold exactly; the byte comparison
    // demands the identical bit pattern.
    for (CORBA::ULong i = 0; i < n; ++i) v.cells[i] = (i % 3 == 0) ? -1.0f : i / 1000.0f;
    Movo::TimedFloatAbsoluteOGMapData back = roundTrip(v);
    ASSERT_EQ(back.cells.length(), n);
    if (n > 0) {
      EXPECT_EQ(back.cells[0], -1.0f);
    }
  }
}

TEST(CdrCodecTest, RoundTripsTheOdometryPose) {
  // The ids begin at offset 12. One id ends at 16, on an 8-byte boundary, while 0 or 1000 ids end
  // at 12 or 4012, off it, so the lengths lead to different padding before the doubles that
  // follow.
  for (CORBA::ULong n : kLengths) {
    Tesk::TimedPose2D v;
    v.tm = tm(9, 10);
    v.id.length(n);
    v.error.length(n);
    for (CORBA::ULong i = 0; i < n; ++i) {
      v.id[i] = static_cast<CORBA::Long>(i);
      v.error[i] = -1.0 * i;
    }
    v.data.position.y = -2.5;
    EXPECT_EQ(roundTrip(v).data.position.y, -2.5);
  }
}

TEST(CdrCodecTest, RoundTripsTheCameraImage) {
  for (CORBA::ULong n : kLengths) {
    Vantra::TimedImageData v;
    v.tm = tm(11, 12);
    v.data.nChannels = 3;
    v.data.depth = 8;
    v.data.width = static_cast<CORBA::Long>(n);
    v.data.height = 1;
    v.data.imageSize = static_cast<CORBA::Long>(n);
    v.data.imgData.length(n);
    // With 1000 pixels every byte value from 0 to 255 occurs, including those that are negative in
    // a signed char.
    for (CORBA::ULong i = 0; i < n; ++i) v.data.imgData[i] = static_cast<CORBA::Char>(i & 0xff);
    v.data.widthStep = static_cast<CORBA::Long>(n);
    EXPECT_EQ(roundTrip(v).data.imgData.length(), n);
  }
}

TEST(CdrCodecTest, RoundTripsTheStereoGrid) {
  for (CORBA::ULong n : kLengths) {
    Vantra::TimedStereoData v;
    v.tm = tm(13, 14);
    v.width = static_cast<CORBA::Long>(n);
    v.height = 1;
    v.data.length(n);
    for (CORBA::ULong i = 0; i < n; ++i) {
      v.data[i].x = i;
      v.data[i].y = -1.0;
      v.data[i].z = 0.5;
      // Lengths 0, 1, 2 repeat from point to point, so the points differ in encoded size and a
      // decoder cannot step through them at a fixed stride.
      v.data[i].dmy.length(i % 3);
    }
    Vantra::TimedStereoData back = roundTrip(v);
    ASSERT_EQ(back.data.length(), n);
    if (n > 2) {
      EXPECT_EQ(back.data[2].dmy.length(), 2u);
    }
  }
}

TEST(CdrCodecTest, RoundTripsTheLaserScanInBothByteOrders) {
  for (bool little : {true, false}) {
    for (CORBA::ULong n : kLengths) {
      SensorRTC::LaserRangeSensor::idl::TimedMeasuredData v;
      v.tm = tm(15, 16);
      v.data.startPosition = -135.0f;
      v.data.endPosition = 135.0f;
      v.data.scanInterval = 25;
      v.data.dataGroupingNumber = 1;
      v.data.distance.length(n);
      for (CORBA::ULong i = 0; i < n; ++i) v.data.distance[i] = static_cast<CORBA::Long>(i * 7);
      v.data.dataInterval = 0.25f;
      // Strings pass through the ORB's code sets; bytes above 127 show whether they come back
      // unchanged.
      v.data.sensorState = CORBA::string_dup(n == 0 ? "" : "\xe6\xad\xa3\xe5\xb8\xb8");  // UTF-8
      auto back = roundTrip(v, little);
      // Both sides become std::string because comparing the raw pointers would compare addresses.
      EXPECT_EQ(std::string(back.data.sensorState.in()), std::string(v.data.sensorState.in()));
      EXPECT_EQ(back.data.endPosition, 135.0f);
    }
  }
}

// Malformed payloads of a type with strings and nested sequences.
Tesk::TimedPose2D samplePose() {
  Tesk::TimedPose2D v;
  v.tm = tm(1, 2);
  v.id.length(2);
  v.id[0] = 7;
  v.id[1] = 8;
  v.data.position.x = 1.0;
  v.error.length(1);
  v.error[0] = 0.5;
  return v;
}

TEST(CdrCodecTest, RefusesMalformedPayloads) {
  const Bytes good = rtm::CdrCodec::encode(samplePose());
  Tesk::TimedPose2D out;
  std::string error;

  // Every truncation.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(rtm::CdrCodec::decode(good.data(), n, true, out, error)) << "length " << n;
  }
  // Trailing bytes.
  Bytes longer = good;
  // Together with the loop above this pins the accepted length to exactly one value.
  longer.push_back(0);
  EXPECT_FALSE(rtm::CdrCodec::decode(longer.data(), longer.size(), true, out, error));
  EXPECT_NE(error.find("after the data"), std::string::npos);

  // A count far beyond the remaining bytes (offset 8 holds the id count).
  Bytes huge = good;
  // All four bytes are 0xff, so the count is 4294967295, or about 16 GiB of ids. Looking for
  // "exceeds" in the message shows that the count itself was refused.
  huge[8] = huge[9] = huge[10] = huge[11] = 0xff;
  EXPECT_FALSE(rtm::CdrCodec::decode(huge.data(), huge.size(), true, out, error));
  EXPECT_NE(error.find("exceeds"), std::string::npos);

  // Garbage of various lengths.
  for (std::size_t n : {1u, 7u, 64u, 1000u}) {
    Bytes garbage(n);
    // A fixed pattern, so a failure repeats. 1 and 7 bytes cannot hold the time stamp; in the
    // longer ones the id count at offset 8 reads 0x3510ebc6, about 890 million, far more than the
    // bytes that follow.
    for (std::size_t i = 0; i < n; ++i) garbage[i] = static_cast<uint8_t>(0x9e + 37 * i);
    EXPECT_FALSE(rtm::CdrCodec::decode(garbage.data(), garbage.size(), true, out, error)) << n;
  }

  // A string without its terminator.
  RTC::TimedString s;
  s.tm = tm(1, 2);
  s.data = CORBA::string_dup("ab");
  Bytes str = rtm::CdrCodec::encode(s);
  // The string is the last member and has no padding after it, so the last byte is its NUL. The
  // stored length stays 3.
  str.back() = 'x';
  RTC::TimedString s_out;
  EXPECT_FALSE(rtm::CdrCodec::decode(str.data(), str.size(), true, s_out, error));

  // Sequences of structs: the count is bounded by the bytes each element needs.
  Vantra::TimedStereoData grid;
  grid.tm = tm(1, 2);
  grid.data.length(1);
  Bytes g = rtm::CdrCodec::encode(grid);
  // Time, width and height fill the first 16 bytes, so this is the point count. Low byte first it
  // becomes 0x10000000, too many even at one byte for each point.
  g[16] = 0x00;
  g[17] = 0x00;
  g[18] = 0x00;
  g[19] = 0x10;  // 268 million points in a 48-byte payload
  Vantra::TimedStereoData g_out;
  EXPECT_FALSE(rtm::CdrCodec::decode(g.data(), g.size(), true, g_out, error));
}

// A refused payload leaves the in-port as it was; the next good one is read.
TEST(CdrCodecTest, InPortKeepsWorkingAfterMalformedPayloads) {
  Tesk::TimedPose2D bound;
  RTC::InPort<Tesk::TimedPose2D> port("RobotPose", bound);
  OpenRTM::CdrData bad;
  // Five bytes end inside the 8-byte time stamp, so decoding fails before any later member is
  // reached.
  bad.length(5);
  for (CORBA::ULong i = 0; i < 5; ++i) bad[i] = 0xff;
  std::ostringstream said;
  // Redirects the port's messages so that the test can search them; the stream has to be set
  // before the first refusal.
  port.setMessageStream(said);
  EXPECT_EQ(port.receive(bad, true), OpenRTM::PORT_ERROR);
  EXPECT_EQ(port.receive(bad, true), OpenRTM::PORT_ERROR);
  std::string messages = said.str();
  EXPECT_NE(messages.find("dropped"), std::string::npos);
  EXPECT_TRUE(port.isEmpty());
  EXPECT_EQ(port.refusedCount(), 2u);

  OpenRTM::CdrData good;
  // This overload fills a CORBA sequence and uses the default little-endian order, which is what
  // the true passed to receive states.
  rtm::CdrCodec::encode(samplePose(), good);
  EXPECT_EQ(port.receive(good, true), OpenRTM::PORT_OK);
  EXPECT_TRUE(port.isNew());
  EXPECT_TRUE(port.read());
  EXPECT_EQ(bound.id.length(), 2u);
  EXPECT_EQ(bound.id[1], 8);
  // The one good sample has been taken out, so a second read reports that nothing is left.
  EXPECT_FALSE(port.read());
}

// Ring buffer of 8: the oldest unread sample is overwritten, reads go oldest first.
TEST(CdrCodecTest, InPortBufferKeepsTheNewestEight) {
  RTC::TimedLong bound;
  RTC::InPort<RTC::TimedLong> port("Long", bound);
  // 11 samples go into 8 places: 1, 2 and 3 are overwritten and 4 to 11 remain. An overwrite is no
  // error to the sender, as each receive still has to return PORT_OK.
  for (CORBA::Long i = 1; i <= 11; ++i) {
    RTC::TimedLong v;
    v.tm = tm(0, 0);
    v.data = i;
    OpenRTM::CdrData d;
    rtm::CdrCodec::encode(v, d);
    ASSERT_EQ(port.receive(d, true), OpenRTM::PORT_OK);
  }
  std::vector<CORBA::Long> got;
  while (port.isNew()) {
    // ASSERT ends the test when a read fails; with EXPECT the loop could run forever, since isNew
    // might stay true.
    ASSERT_TRUE(port.read());
    got.push_back(bound.data);
  }
  EXPECT_EQ(got, (std::vector<CORBA::Long>{4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_TRUE(port.isEmpty());
}

}  // namespace
