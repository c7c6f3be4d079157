// What one "Image" or "StereoData" sample costs the localizer, for honest samples and
// for small hostile ones that declare large sizes: bytes on the wire (CDR), whether the
// conversion accepts it, time per sample, peak memory growth and operator-new calls per
// sample. An image case also runs what the next camera cycle does with the converted
// image (three-channel widening and SIFT extraction).
//
//   build/bench/localizer/sample_cost_bench [--large]
// --large adds an honest 4096 x 4096 colour image (the largest accepted; several GB).
//
// Each case runs in a child process of its own; its peak is the child's peak resident
// size (VmHWM, reset before the case) minus its resident size before the case, in kB
// (a few hundred kB are the child's own page faults, whatever the sample).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "localizer/port_conversion.h"
#include "tests/support/textured_scene.h"
#include "vision/sift_features.h"

// Every operator-new call of the process is counted (OpenCV's image buffers are not
// allocated through it; vectors are).
namespace {
std::atomic<long long> g_newCalls{0};
}

void* operator new(std::size_t size) {
  g_newCalls.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Resident-size figures of this process from /proc/self/status, in kB.
long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

// Resets VmHWM to the current resident size (Linux clear_refs value 5).
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Size of a sample in the GIOP 1.2 body (CDR, aligned from offset 0): what the sender
// really has to transmit.
long long align(long long offset, long long to) { return (offset + to - 1) / to * to; }

long long wireBytes(const Vantra::TimedImageData& s) {
  long long n = 8 + 5 * 4 + 4;  // tm; nChannels .. imageSize; the pixel count
  n += s.data.imgData.length();
  return align(n, 4) + 4;  // widthStep
}

long long wireBytes(const Vantra::TimedStereoData& s) {
  long long n = 8 + 4 + 4 + 4;  // tm, width, height, the point count
  for (CORBA::ULong i = 0; i < s.data.length(); ++i) {
    n = align(n, 8) + 24 + 4;  // x, y, z; the (empty) dmy sequence
    n += 2LL * s.data[i].dmy.length();
  }
  return n;
}

Vantra::TimedImageData imageSample(int width, int height, int channels, long imageSize,
                                   const cv::Mat* pixels) {
  Vantra::TimedImageData s;
  s.tm.sec = 1;
  s.tm.nsec = 0;
  s.data.nChannels = channels;
  s.data.depth = 8;
  s.data.origin = 0;
  s.data.width = width;
  s.data.height = height;
  s.data.widthStep = 0;
  s.data.imageSize = static_cast<CORBA::Long>(imageSize);
  if (pixels == nullptr) return s;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
  const std::size_t stride = (rowBytes + 3) / 4 * 4;
  s.data.imgData.length(static_cast<CORBA::ULong>(imageSize));
  CORBA::Char* out = s.data.imgData.get_buffer();
  std::memset(out, 0, static_cast<std::size_t>(imageSize));
  for (int row = 0; row < height; ++row) {
    const std::size_t start = stride * static_cast<std::size_t>(row);
    if (start >= static_cast<std::size_t>(imageSize)) break;
    const std::size_t n = std::min(rowBytes, static_cast<std::size_t>(imageSize) - start);
    std::memcpy(out + start, pixels->ptr(row), n);
  }
  return s;
}

// width x height declared, `points` points sent (a smooth synthetic surface 2..6 m ahead).
Vantra::TimedStereoData stereoSample(int width, int height, long points) {
  Vantra::TimedStereoData s;
  s.tm.sec = 1;
  s.tm.nsec = 0;
  s.width = width;
  s.height = height;
  s.data.length(static_cast<CORBA::ULong>(points));
  for (long i = 0; i < points; ++i) {
    const double u = static_cast<double>(i % std::max(width, 1));
    const double v = static_cast<double>(i / std::max(width, 1));
    Vantra::StereoData& p = s.data[static_cast<CORBA::ULong>(i)];
    p.z = 2.0 + 4.0 * (u / std::max(width, 1));
    p.x = (u - width / 2.0) * p.z / 400.0;
    p.y = (height / 2.0 - v) * p.z / 400.0;
  }
  return s;
}

struct Figures {
  bool accepted = false;
  double msPerSample = 0.0;
  long peakKb = 0;
  long long newCallsPerSample = 0;
};

struct Case {
  std::string name;
  long long wireBytes = 0;
  int repetitions = 1;
  // One sample's whole cost; returns whether the conversion accepted it.
  std::function<bool()> run;
};

Figures measureInChild(const Case& c) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figures f;
    const bool peakReset = resetPeak();
    const long before = statusKb("VmRSS:");
    const long long callsBefore = g_newCalls.load();
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < c.repetitions; ++r) f.accepted = c.run();
    const auto end = std::chrono::steady_clock::now();
    f.msPerSample = std::chrono::duration<double, std::milli>(end - start).count() / c.repetitions;
    f.newCallsPerSample = (g_newCalls.load() - callsBefore) / c.repetitions;
    f.peakKb = peakReset ? statusKb("VmHWM:") - before : -1;
    if (write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  const ssize_t got = read(fds[0], &f, sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: the child failed\n", c.name.c_str());
    f = Figures();
    f.peakKb = -1;
  }
  return f;
}

// Conversion of an image sample plus what the next camera cycle does with it.
bool imageCost(const Vantra::TimedImageData& sample) {
  std::ostringstream err;
  cv::Mat image = imageFromPort(sample.data, err);
  if (image.empty()) return false;
  if (image.channels() == 1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
  const std::vector<SiftFeature> features = extractSiftFeatures(image);
  return true;
}

bool stereoCost(const Vantra::TimedStereoData& sample) {
  std::ostringstream err;
  std::optional<StereoGrid> grid = stereoGridFromPort(sample, err);
  return grid.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const bool large = argc > 1 && std::strcmp(argv[1], "--large") == 0;

  const textured_scene::Scene room = textured_scene::makeRoom(7);
  const cv::Mat frame = textured_scene::render(room, 0.0, 0.0, 0.0).image;  // 512 x 384 BGR
  const long frameBytes = 512 * 3 * 384;

  std::vector<Case> cases;
  auto addImage = [&cases](std::string name, Vantra::TimedImageData sample, int reps) {
    auto shared = std::make_shared<Vantra::TimedImageData>(std::move(sample));
    cases.push_back(
        {std::move(name), wireBytes(*shared), reps, [shared] { return imageCost(*shared); }});
  };
  auto addStereo = [&cases](std::string name, Vantra::TimedStereoData sample, int reps) {
    auto shared = std::make_shared<Vantra::TimedStereoData>(std::move(sample));
    cases.push_back(
        {std::move(name), wireBytes(*shared), reps, [shared] { return stereoCost(*shared); }});
  };

  addImage("Image 512x384x3, all pixel data (+SIFT)", imageSample(512, 384, 3, frameBytes, &frame),
           5);
  addImage("Image 512x384x3, half the pixel data (+SIFT)",
           imageSample(512, 384, 3, frameBytes / 2, &frame), 5);
  addImage("Image 4096x4096x3, imageSize 0, no data (+SIFT)",
           imageSample(4096, 4096, 3, 0, nullptr), 1);
  if (large) {
    cv::Mat big;
    cv::resize(frame, big, cv::Size(4096, 4096), 0, 0, cv::INTER_LINEAR);
    addImage("Image 4096x4096x3, all pixel data (+SIFT)",
             imageSample(4096, 4096, 3, 4096L * 4096 * 3, &big), 1);
  }
  addStereo("StereoData 512x384, all points", stereoSample(512, 384, 512 * 384), 20);
  addStereo("StereoData 512x384, 1000 points", stereoSample(512, 384, 1000), 20);
  addStereo("StereoData 2048x2048, no points", stereoSample(2048, 2048, 0), 5);

  std::printf("%-50s %12s %8s %12s %12s %12s %10s\n", "sample", "wire bytes", "accepted",
              "ms/sample", "peak kB", "peak/wire", "new/sample");
  for (const Case& c : cases) {
    const Figures f = measureInChild(c);
    std::printf("%-50s %12lld %8s %12.2f %12ld %12.1f %10lld\n", c.name.c_str(), c.wireBytes,
                f.accepted ? "yes" : "no", f.msPerSample, f.peakKb,
                f.peakKb * 1024.0 / static_cast<double>(c.wireBytes), f.newCallsPerSample);
  }
  return 0;
}
