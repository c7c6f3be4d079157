// Entry functions of the fuzz targets: each takes one input as bytes and pushes it
// through the same code a hostile peer, log file or configuration file reaches. The
// libFuzzer programs (built with clang, MOVO_FUZZ=ON) and the corpus replay test
// (built with every compiler) call the same functions, so every input that once
// crashed or hung stays a regression test.
//
// Every entry returns 0. A broken invariant (a value that decodes but does not encode
// back to the same bytes, a refused sample without exactly one error line) ends the
// process through abort(), which both the fuzzer and the replay test report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace robust {

using FuzzEntry = int (*)(const uint8_t* data, std::size_t size);

// Data-port payloads. Byte 0 selects the byte order of the connection (bit 0 set:
// little endian), the rest is the payload as it arrives in an in-port.
int fuzzPayloadPose(const uint8_t* data, std::size_t size);      // Tesk::TimedPose2D
int fuzzPayloadLaser(const uint8_t* data, std::size_t size);     // TimedMeasuredData
int fuzzPayloadImage(const uint8_t* data, std::size_t size);     // Vantra::TimedImageData
int fuzzPayloadStereo(const uint8_t* data, std::size_t size);    // Vantra::TimedStereoData
int fuzzPayloadPosePair(const uint8_t* data, std::size_t size);  // Movo::TimedEstimatedPose2D
int fuzzPayloadFloatMap(const uint8_t* data,
                        std::size_t size);  // Movo::TimedFloatAbsoluteOGMapData

// Log files of the replay input: the bytes are the whole file data/pose000000.txt,
// data/lrf000000.txt or data/stereo000000.txt.
int fuzzLogPose(const uint8_t* data, std::size_t size);
int fuzzLogLrf(const uint8_t* data, std::size_t size);
int fuzzLogStereo(const uint8_t* data, std::size_t size);

// A manager configuration file (rtc.conf) given with -f: parsed, merged with the
// defaults, turned into ORB arguments, every value converted as a bound parameter.
int fuzzConfigFile(const uint8_t* data, std::size_t size);

// A map image file of the map server: configuration request (file bytes -> grey
// image), then a whole-map float reply and an octet window (grey -> cells).
int fuzzMapImage(const uint8_t* data, std::size_t size);

// A CARMEN log file (plain, or gzip / bzip2 when the bytes start so), read whole as the
// offline runner and the log player read one.
int fuzzCarmenLog(const uint8_t* data, std::size_t size);

// A map.yaml beside a small map image: loaded and resampled to 1 m cells.
int fuzzMapYaml(const uint8_t* data, std::size_t size);

struct FuzzTarget {
  const char* name;  // also the corpus folder name: tests/robust/corpus/<name>/
  FuzzEntry entry;
};
const std::vector<FuzzTarget>& fuzzTargets();

// Initialises the process's ORB (strings need its code set converters) once.
void prepareOrb();

// Silences std::cerr and std::cout for the life of the process (fuzzing runs millions
// of inputs; the messages are checked by the regression tests, not here).
void silenceStandardStreams();

}  // namespace robust
