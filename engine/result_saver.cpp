// The engine's saved result files, relative to the working directory: the best
// particle's map as images before and after pruning, every particle's map and
// weights as text, the best particle's path and its landmarks. Folders are not
// created; a file that cannot be opened or written is skipped without a message.
#include "engine/localization_engine.h"

#include <cstdio>
#include <memory>

#include <opencv2/imgcodecs.hpp>

namespace movo::engine {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openForWriting(const char* name) { return File(std::fopen(name, "w")); }

void writeImage(const char* name, const cv::Mat& image) {
  try {
    cv::imwrite(name, image);
  } catch (const cv::Exception&) {
    // Skipped like any other unwritable output.
  }
}

void saveMapImages(Particle& best, BlockStore& store) {
  cv::Mat image(600, 600, CV_8UC3, cv::Scalar::all(0));
  best.drawMap(image);
  writeImage("save/GmapA.png", image);
  image.setTo(cv::Scalar::all(0));
  best.pruneUnreachable(store);
  best.drawMap(image);
  writeImage("save/GmapB.png", image);
}

void saveParticleMaps(const std::vector<Particle>& particles) {
  File likelihoods = openForWriting("save/map_likehood.txt");
  for (std::size_t i = 0; i < particles.size(); ++i) {
    const Particle& particle = particles[i];
    if (likelihoods) {
      std::fprintf(likelihoods.get(), "%d %lf %lf\n", static_cast<int>(i),
                   particle.combinedLikelihood(), particle.weight());
    }
    char name[64];
    std::snprintf(name, sizeof name, "save/map%d.txt", static_cast<int>(i));
    if (File map = openForWriting(name)) particle.writeMapText(map.get());
  }
}

void savePath(const Particle& best) {
  File file = openForWriting("save/path.txt");
  if (!file) return;
  const std::vector<PathPose> poses = best.path();
  for (int i = 0; i < static_cast<int>(poses.size()); ++i) {
    const PathPose& pose = poses[static_cast<std::size_t>(i)];
    std::fprintf(file.get(), "%d\t%lf\t%lf\t%lf\n", i, pose.x, pose.y, pose.heading);
  }
}

void saveLandmarks(const Particle& best) {
  File file = openForWriting("save/landmark.txt");
  if (!file) return;
  int count = 0;
  for (const Landmark& landmark : best.landmarks()) {
    if (landmark.seenCount > 2) ++count;
  }
  std::FILE* out = file.get();
  std::fprintf(out, "%d\n", count);
  for (const Landmark& landmark : best.landmarks()) {
    if (!(landmark.seenCount > 2)) continue;
    std::fprintf(out, "%lf\n", landmark.seenCount);
    std::fprintf(out, "%lf\t%lf\t%lf\n", landmark.x, landmark.y, landmark.z);
    for (const double value : landmark.descriptor()) std::fprintf(out, "%lf\n", value);
    for (int i = 0; i < Landmark::kMaxSightings; ++i) std::fprintf(out, "%d\n", landmark.frame(i));
    for (int i = 0; i < Landmark::kMaxSightings; ++i) {
      std::fprintf(out, "%lf\n", landmark.bearing(i));
    }
    std::fprintf(out, "%lf\n", landmark.meanBearing);
    std::printf("%lf\n", landmark.meanBearing);
  }
}

}  // namespace

void LocalizationEngine::saveResults() {
  Particle& best = particles_[static_cast<std::size_t>(bestParticle())];
  saveMapImages(best, blockStore_);
  saveParticleMaps(particles_);
  savePath(best);
  saveLandmarks(best);
}

}  // namespace movo::engine
