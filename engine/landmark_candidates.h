// Internal to the landmark filter: the association tables and candidate result that
// the filter shares with its indexed candidate search (landmark_candidates.cpp), and
// that search's entry points. Include only from landmark_filter.cpp and
// landmark_candidates.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/landmark_filter.h"

namespace movo::engine::landmark_filter {

// Association gates and costs shared by the filter and the candidate search.
constexpr double kGateMm = 1000.0;           // |dx|, |dy|, |dz| of a candidate
constexpr double kDescriptorGate = 62500.0;  // squared descriptor distance (0..255 scale)
constexpr double kMatchGate = 9.0;           // Mahalanobis distance; also the unmatched cost

constexpr int kDescriptorSize = 128;

inline double squaredDescriptorDistance(const std::array<double, 128>& a,
                                        const std::array<double, 128>& b) {
  double sum = 0.0;
  for (int k = 0; k < kDescriptorSize; ++k) {
    const double d = a[static_cast<size_t>(k)] - b[static_cast<size_t>(k)];
    sum += d * d;
  }
  return sum;
}

// Working tables of one matching call.
struct Association {
  std::vector<double> worldX, worldY;                             // observations in the world (mm)
  std::vector<int> assignment;                                    // per observation
  std::vector<char> inView;                                       // per landmark
  std::vector<int> claimant;                                      // per landmark
  std::vector<double> heldFirst, heldSecond;                      // Mahalanobis distances
  std::vector<double> heldDescriptorFirst, heldDescriptorSecond;  // squared descriptor distances
  double sum = 0.0;
  int rejected = 0;
};

// Search result of one observation over its candidates in landmark-list order.
struct CandidateResult {
  double best = -1.0;
  int bestIndex = -1;
  double minDescriptor = -1.0;
  double previousMin = -1.0;
  // Outcome of the ambiguity test |previousMin - minDescriptor| < 62500 when a search
  // has settled it already (1 ambiguous, 0 not); -1: test the values.
  int ambiguity = -1;
};

// One candidate k with squared descriptor distance d (or any value at least as large as
// both the running minimum and the descriptor gate, when the search can tell that the
// candidate changes neither).
template <class Landmarks>
void takeCandidate(const Landmarks& landmarks, int k, double d, double worldX, double worldY,
                   CandidateResult& r) {
  if (r.minDescriptor == -1.0) {
    r.minDescriptor = d;
  } else if (d < r.minDescriptor) {
    r.previousMin = r.minDescriptor;
    r.minDescriptor = d;
  }
  if (d < kDescriptorGate) {
    const double m = landmarkDistance(landmarks, k, worldX, worldY);
    if (r.bestIndex == -1 || m < r.best) {
      r.best = m;
      r.bestIndex = k;
    }
  }
}

// --- candidate search with an index (landmark_candidates.cpp) ---

// The in-view landmarks in 1 m cells, each cell in landmark-list order.
struct CellGrid {
  long long cellX0 = 0, cellY0 = 0;
  int columns = 0, rows = 0;
  std::vector<int> cellStart;  // rows * columns + 1 offsets into `entries`
  struct Entry {
    double x, y, z;
    int index;
  };
  std::vector<Entry> entries;
};

// Per-thread scratch so that particles matched on worker threads do not allocate.
// Landmark descriptors rounded to integers, for a cheap lower bound of the squared
// distance to an observation's integer descriptor (rows filled when first needed).
struct RoundedDescriptors {
  std::vector<int16_t> values;         // 128 per landmark index
  std::vector<double> roundingError;   // ||descriptor - rounded||; < 0: no integer row
  std::vector<unsigned> filledInCall;  // call number in which the row was filled
  unsigned call = 0;
};

struct Scratch {
  Association association;
  CellGrid grid;
  std::vector<int> cellOf;      // per in-view landmark
  std::vector<int> inViewList;  // landmark indices
  std::vector<uint64_t> bitmap;
  std::vector<int> candidates;
  RoundedDescriptors rounded;
  alignas(32) int16_t observationRow[kDescriptorSize];
  bool observationOnIntegers = false;
};

// Starts a matching call on the rounded rows: rows filled in earlier calls are stale.
void startRoundedCall(RoundedDescriptors& r, size_t landmarkCount);

// False when the landmarks in view are spread too far for a grid (not a real scene).
template <class Landmarks>
bool buildGrid(const Landmarks& landmarks, Scratch& s);

// Landmarks passing the exact gates of one observation, in landmark-list order.
void gatherCandidates(const VisualObservation& o, double worldX, double worldY, Scratch& s);

// The candidate search over `candidates` (in list order) with reordered sums; false
// when some comparison was too close to call, and `r` must then be searched again.
template <class Landmarks>
bool searchReordered(const Landmarks& landmarks, const VisualObservation& o, double worldX,
                     double worldY, const std::vector<int>& candidates, Scratch& scratch,
                     CandidateResult& r);

// The straightforward search over `candidates`: element-order sums, every candidate taken.
template <class Landmarks>
void searchInElementOrder(const Landmarks& landmarks, const VisualObservation& o, double worldX,
                          double worldY, const std::vector<int>& candidates, CandidateResult& r);

}  // namespace movo::engine::landmark_filter
