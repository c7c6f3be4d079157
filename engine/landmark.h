// One visual landmark of a particle's landmark map. World frame, millimetres.
//
// The large parts of a landmark are shared between the particles that hold it: the
// descriptor (a landmark made from an observation points at that observation's
// descriptor, which the particles of one frame share) and the recorded sightings (a
// list whose older entries are shared with the particles that split off later).
// Copying a landmark copies references; changing a shared part copies that part.
#pragma once

#include <array>
#include <atomic>
#include <memory>

namespace movo::engine {

using LandmarkDescriptor = std::array<double, 128>;

// One recorded sighting, newest first: frame number, viewing bearing (rad).
struct LandmarkSighting {
  int frame = 0;
  double bearing = 0.0;
  std::shared_ptr<const LandmarkSighting> previous;
};

struct Landmark {
  static constexpr int kMaxSightings = 100;  // recorded frames and bearings per landmark

  double x = 0.0;  // filtered world position (mm)
  double y = 0.0;
  double z = 0.0;  // running mean of the observed vertical coordinate (mm)
  // Row-major 3 x 3; only the upper-left 2 x 2 block (x-y position covariance) is used.
  std::array<double, 9> covariance{};
  double lastSeen = 0.0;        // frame number of the last sighting
  double seenCount = 0.0;       // sightings matched since creation (creation not counted)
  double meanBearing = 0.0;     // running mean of the viewing bearing (rad)
  int sightings = 0;            // recorded sightings, 0..100
  int matchedObservation = -1;  // observation matched in the current frame, -1 if none

  // Running mean of the descriptors over the sightings, 0..255 scale (zeros when none
  // was set).
  const LandmarkDescriptor& descriptor() const {
    return descriptor_ ? *descriptor_ : zeroDescriptor();
  }
  // Points at `shared` without copying it (it is copied before any change).
  void shareDescriptor(std::shared_ptr<LandmarkDescriptor> shared) {
    descriptor_ = std::move(shared);
  }
  void setDescriptor(const LandmarkDescriptor& d) {
    descriptor_ = std::make_shared<LandmarkDescriptor>(d);
  }
  // The descriptor for writing: this landmark's own (copied first when shared).
  LandmarkDescriptor& ownDescriptor() {
    if (!descriptor_ || descriptor_.use_count() > 1) {
      descriptor_ = std::make_shared<LandmarkDescriptor>(descriptor());
    } else {
      // The last other holder may have read it on another thread before letting go.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *descriptor_;
  }
  bool sharesDescriptorWith(const Landmark& other) const {
    return descriptor_ && descriptor_ == other.descriptor_;
  }

  // Sighting i (0 = first) while i < sightings: its frame number and bearing; beyond
  // that frame 0 and bearing -1.
  int frame(int i) const {
    const LandmarkSighting* s = sighting(i);
    return s ? s->frame : 0;
  }
  double bearing(int i) const {
    const LandmarkSighting* s = sighting(i);
    return s ? s->bearing : -1.0;
  }
  // Records a sighting while fewer than 100 are recorded (then does nothing).
  void addSighting(int frameNumber, double bearingRad) {
    if (sightings >= kMaxSightings) return;
    auto s = std::make_shared<LandmarkSighting>();
    s->frame = frameNumber;
    s->bearing = bearingRad;
    s->previous = std::move(lastSighting_);
    lastSighting_ = std::move(s);
    sightings += 1;
  }

 private:
  const LandmarkSighting* sighting(int i) const {
    if (i < 0 || i >= sightings) return nullptr;
    const LandmarkSighting* s = lastSighting_.get();
    for (int k = sightings - 1; k > i && s != nullptr; --k) s = s->previous.get();
    return s;
  }
  static const LandmarkDescriptor& zeroDescriptor() {
    static const LandmarkDescriptor zero{};
    return zero;
  }

  std::shared_ptr<LandmarkDescriptor> descriptor_;        // null = all zeros
  std::shared_ptr<const LandmarkSighting> lastSighting_;  // newest sighting, null = none
};

}  // namespace movo::engine
