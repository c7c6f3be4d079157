// The global pose search: score maps and their max-pooled levels, the best-first branch
// and bound over cells and headings, and the exhaustive search it is checked against.
#include "engine/global_search.h"

#include <algorithm>
#include <cmath>

#include "input/angles.h"

namespace movo::engine {

namespace {

constexpr int kScoreScale = 255;  // cell scores 0..255
constexpr int kMaxLevels = 12;

double angleDistance(double a, double b) { return std::fabs(wrapAngle(a - b)); }

// Orders poses: higher score first, then lower heading index, cx, cy.
struct Key {
  long long score;
  int k;
  int cx;
  int cy;
};
bool better(const Key& a, const Key& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.k != b.k) return a.k < b.k;
  if (a.cx != b.cx) return a.cx < b.cx;
  return a.cy < b.cy;
}

}  // namespace

struct GlobalSearch::Offsets {
  std::vector<long> linear;  // (oy * stride + ox) per end point, level 0
  std::vector<int> ox, oy;
  // Per level d >= 1 (index d): the entries ((pad + oy) >> shift) * stride +
  // ((pad + ox) >> shift) of that level's pooled map that the end points fall into,
  // each once with the number of end points in it (on coarse levels many share one).
  std::vector<std::vector<long>> pooled;
  std::vector<std::vector<int>> pooledCount;
};

int GlobalSearch::levelsFor(int width, int height, int minimum) {
  const int side = std::max(width, height);
  int levels = std::clamp(minimum, 0, kMaxLevels);
  // Top blocks of at least 1/32 of the longer side.
  while (levels < kMaxLevels && (side >> levels) > 32) ++levels;
  return levels;
}

GlobalSearch::GlobalSearch(const LikelihoodField& field, int levels, double maxReachMm) {
  if (field.empty()) return;
  width_ = field.width();
  height_ = field.height();
  cellMm_ = field.cellMm();
  levels_ = std::clamp(levels, 0, kMaxLevels);
  maxReachMm_ = maxReachMm;
  pad_ = static_cast<int>(std::ceil(maxReachMm / cellMm_)) + 2;
  stride_ = width_ + 2 * pad_;
  paddedHeight_ = height_ + 2 * pad_;
  const std::size_t paddedCells =
      static_cast<std::size_t>(stride_) * static_cast<std::size_t>(paddedHeight_);

  base_.assign(paddedCells, 0);
  const std::size_t cells = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  freeBits_.assign((cells + 63) / 64, 0);
  for (int cy = 0; cy < height_; ++cy) {
    for (int cx = 0; cx < width_; ++cx) {
      const long q = std::lround(field.hitScore(cx, cy) * kScoreScale);
      base_[static_cast<std::size_t>(cy + pad_) * stride_ + cx + pad_] =
          static_cast<std::uint8_t>(std::clamp<long>(q, 0, kScoreScale));
      if (field.isFree(cx, cy)) {
        const std::size_t i = static_cast<std::size_t>(cy) * width_ + cx;
        freeBits_[i / 64] |= std::uint64_t{1} << (i % 64);
      }
    }
  }

  // Pooled maps: level 2 (or 1 when it is the top) from the scores, each further level
  // from the one below: entries 2i .. 2i + 3 of level d - 1 span exactly the window of
  // entry i of level d.
  pooled_.assign(static_cast<std::size_t>(levels_) + 1, Pooled());
  const int firstPooled = levels_ >= 2 ? 2 : 1;
  for (int d = firstPooled; d <= levels_; ++d) {
    Pooled& g = pooled_[static_cast<std::size_t>(d)];
    g.shift = d - 1;
    const int r = 1 << g.shift;
    g.stride = (stride_ + r - 1) / r;
    g.rows = (paddedHeight_ + r - 1) / r;
    // The source: the scores (resolution 1, window `span` cells from i * r), or the
    // level below (resolution r / 2, entries 2i .. 2i + 3).
    const bool fromBase = d == firstPooled;
    const std::vector<std::uint8_t>& src =
        fromBase ? base_ : pooled_[static_cast<std::size_t>(d - 1)].max;
    const int srcStride = fromBase ? stride_ : pooled_[static_cast<std::size_t>(d - 1)].stride;
    const int srcRows = fromBase ? paddedHeight_ : pooled_[static_cast<std::size_t>(d - 1)].rows;
    const int step = fromBase ? r : 2;
    const int span = fromBase ? (1 << d) + r - 1 : 4;
    // Along x into a temporary of srcRows x g.stride, then along y.
    std::vector<std::uint8_t> alongX(static_cast<std::size_t>(srcRows) * g.stride, 0);
    for (int y = 0; y < srcRows; ++y) {
      const std::uint8_t* row = src.data() + static_cast<std::size_t>(y) * srcStride;
      std::uint8_t* out = alongX.data() + static_cast<std::size_t>(y) * g.stride;
      for (int i = 0; i < g.stride; ++i) {
        const int from = i * step;
        const int to = std::min(srcStride, from + span);
        std::uint8_t m = 0;
        for (int x = from; x < to; ++x) m = std::max(m, row[x]);
        out[i] = m;
      }
    }
    g.max.assign(static_cast<std::size_t>(g.rows) * g.stride, 0);
    for (int j = 0; j < g.rows; ++j) {
      const int from = j * step;
      const int to = std::min(srcRows, from + span);
      std::uint8_t* out = g.max.data() + static_cast<std::size_t>(j) * g.stride;
      for (int y = from; y < to; ++y) {
        const std::uint8_t* in = alongX.data() + static_cast<std::size_t>(y) * g.stride;
        for (int i = 0; i < g.stride; ++i) out[i] = std::max(out[i], in[i]);
      }
    }
  }

  // Free blocks per level, each from the four below.
  freeBlocks_.assign(static_cast<std::size_t>(levels_) + 1, FreeBlocks());
  for (int d = 1; d <= levels_; ++d) {
    FreeBlocks& f = freeBlocks_[static_cast<std::size_t>(d)];
    const int side = 1 << d;
    f.stride = (width_ + side - 1) / side;
    const int rows = (height_ + side - 1) / side;
    f.any.assign(static_cast<std::size_t>(f.stride) * rows, 0);
    const int half = side / 2;
    for (int by = 0; by < rows; ++by) {
      for (int bx = 0; bx < f.stride; ++bx) {
        bool any = false;
        for (int a = 0; a < 2 && !any; ++a) {
          for (int b = 0; b < 2 && !any; ++b) {
            const int cx = bx * side + a * half;
            const int cy = by * side + b * half;
            any = cx < width_ && cy < height_ && anyFree(d - 1, cx, cy);
          }
        }
        f.any[static_cast<std::size_t>(by) * f.stride + bx] = any ? 1 : 0;
      }
    }
  }
}

bool GlobalSearch::anyFree(int level, int cx, int cy) const {
  if (level == 0) {
    const std::size_t i = static_cast<std::size_t>(cy) * width_ + cx;
    return (freeBits_[i / 64] >> (i % 64)) & 1u;
  }
  const FreeBlocks& f = freeBlocks_[static_cast<std::size_t>(level)];
  return f.any[static_cast<std::size_t>(cy >> level) * f.stride + (cx >> level)] != 0;
}

PoseHypothesis GlobalSearch::hypothesisAt(int cx, int cy, int k, int headingCount, long long sum,
                                          double norm) const {
  PoseHypothesis p;
  p.cx = cx;
  p.cy = cy;
  p.headingIndex = k;
  p.xMm = (cx + 0.5) * cellMm_;
  p.yMm = (cy + 0.5) * cellMm_;
  p.headingRad = headingRad(k, headingCount);
  p.score = static_cast<double>(sum) / norm;
  return p;
}

double GlobalSearch::headingRad(int k, int headingCount) const {
  return -kPi + 2.0 * kPi * static_cast<double>(k) / static_cast<double>(headingCount);
}

GlobalSearch::Window GlobalSearch::windowFor(const GlobalSearchOptions& options) const {
  Window w;
  const int headings = std::max(0, options.headingCount);
  w.heading.assign(static_cast<std::size_t>(headings), 1);
  if (!options.window) {
    w.cxMin = 0;
    w.cxMax = width_ - 1;
    w.cyMin = 0;
    w.cyMax = height_ - 1;
    return w;
  }
  // Cell centres (c + 0.5) * cell within the radius of the centre on each axis.
  auto first = [&](double centre) {
    return static_cast<int>(std::ceil((centre - options.windowRadiusMm) / cellMm_ - 0.5));
  };
  auto last = [&](double centre) {
    return static_cast<int>(std::floor((centre + options.windowRadiusMm) / cellMm_ - 0.5));
  };
  w.cxMin = std::max(0, first(options.windowXMm));
  w.cxMax = std::min(width_ - 1, last(options.windowXMm));
  w.cyMin = std::max(0, first(options.windowYMm));
  w.cyMax = std::min(height_ - 1, last(options.windowYMm));
  for (int k = 0; k < headings; ++k) {
    w.heading[static_cast<std::size_t>(k)] =
        angleDistance(headingRad(k, headings), options.windowHeadingRad) <=
                options.windowHeadingRangeRad
            ? 1
            : 0;
  }
  return w;
}

GlobalSearch::Offsets GlobalSearch::offsetsFor(const std::vector<EndPointMm>& points,
                                               double headingRad) const {
  Offsets o;
  const double c = std::cos(headingRad);
  const double s = std::sin(headingRad);
  const double half = 0.5 * cellMm_;
  const long limit = pad_ - 1;
  for (const EndPointMm& p : points) {
    if (std::hypot(p.x, p.y) > maxReachMm_) continue;
    // The pose stands at the centre of its cell: the end point's cell is the pose's
    // cell shifted by a whole number of cells.
    const long ox = static_cast<long>(std::floor((half + c * p.x - s * p.y) / cellMm_));
    const long oy = static_cast<long>(std::floor((half + s * p.x + c * p.y) / cellMm_));
    if (std::labs(ox) > limit || std::labs(oy) > limit) continue;
    o.ox.push_back(static_cast<int>(ox));
    o.oy.push_back(static_cast<int>(oy));
    o.linear.push_back(oy * stride_ + ox);
  }
  o.pooled.assign(pooled_.size(), std::vector<long>());
  o.pooledCount.assign(pooled_.size(), std::vector<int>());
  std::vector<long> entries;
  for (std::size_t d = 1; d < pooled_.size(); ++d) {
    const Pooled& g = pooled_[d];
    if (g.max.empty()) continue;
    entries.clear();
    for (std::size_t i = 0; i < o.ox.size(); ++i) {
      entries.push_back(static_cast<long>((pad_ + o.oy[i]) >> g.shift) * g.stride +
                        ((pad_ + o.ox[i]) >> g.shift));
    }
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 0; i < entries.size();) {
      std::size_t j = i;
      while (j < entries.size() && entries[j] == entries[i]) ++j;
      o.pooled[d].push_back(entries[i]);
      o.pooledCount[d].push_back(static_cast<int>(j - i));
      i = j;
    }
  }
  return o;
}

double GlobalSearch::scoreAt(const std::vector<EndPointMm>& points, int cx, int cy,
                             int headingIndex, int headingCount) const {
  if (width_ <= 0 || points.empty() || headingCount < 1) return 0.0;
  const Offsets o = offsetsFor(points, headingRad(headingIndex, headingCount));
  if (o.linear.empty()) return 0.0;
  const std::uint8_t* base =
      base_.data() + static_cast<std::size_t>(cy + pad_) * stride_ + cx + pad_;
  long long sum = 0;
  for (long off : o.linear) sum += base[off];
  // Points beyond the reach count as 0, like any point off the map.
  return static_cast<double>(sum) / (static_cast<double>(kScoreScale) * points.size());
}

std::vector<PoseHypothesis> GlobalSearch::search(const std::vector<EndPointMm>& points,
                                                 const GlobalSearchOptions& options,
                                                 GlobalSearchStatistics* statistics) const {
  std::vector<PoseHypothesis> found;
  if (width_ <= 0 || points.empty() || options.headingCount < 1 || options.hypotheses < 1)
    return found;
  const int headings = options.headingCount;
  const Window window = windowFor(options);
  std::vector<Offsets> offsets(static_cast<std::size_t>(headings));
  for (int k = 0; k < headings; ++k) {
    if (window.heading[static_cast<std::size_t>(k)])
      offsets[static_cast<std::size_t>(k)] = offsetsFor(points, headingRad(k, headings));
  }
  const double norm = static_cast<double>(kScoreScale) * points.size();
  long long minSum = static_cast<long long>(std::ceil(options.minScore * norm - 1e-9));
  // After the best pose: nothing more than scoreRange below it.
  auto narrowToBest = [&](long long bestSum) {
    if (!(options.scoreRange < HUGE_VAL)) return;
    const double floor = std::ceil(static_cast<double>(bestSum) - options.scoreRange * norm - 1e-9);
    if (floor > static_cast<double>(minSum)) minSum = static_cast<long long>(floor);
  };
  GlobalSearchStatistics stats;
  // Whether the block of side 2^level at (cx, cy) holds a cell of the window.
  auto inWindow = [&](int level, int cx, int cy) {
    const int side = 1 << level;
    return cx <= window.cxMax && cx + side - 1 >= window.cxMin && cy <= window.cyMax &&
           cy + side - 1 >= window.cyMin;
  };

  auto bound = [&](int level, int cx, int cy, int k) {
    const Offsets& o = offsets[static_cast<std::size_t>(k)];
    long long sum = 0;
    if (level == 0) {
      const std::uint8_t* base =
          base_.data() + static_cast<std::size_t>(cy + pad_) * stride_ + cx + pad_;
      for (long off : o.linear) sum += base[off];
    } else {
      const Pooled& g = pooledFor(level);
      const std::uint8_t* base =
          g.max.data() + static_cast<std::size_t>(cy >> g.shift) * g.stride + (cx >> g.shift);
      const std::vector<long>& entries = o.pooled[static_cast<std::size_t>(g.shift + 1)];
      const int* count = o.pooledCount[static_cast<std::size_t>(g.shift + 1)].data();
      for (std::size_t i = 0; i < entries.size(); ++i) sum += count[i] * base[entries[i]];
    }
    ++stats.nodes;
    return sum;
  };
  auto anyFree = [&](int level, int cx, int cy) { return this->anyFree(level, cx, cy); };

  struct Node {
    long long bound;
    int level, cx, cy, k;
  };
  auto nodeFirst = [](const Node& a, const Node& b) {
    return better(Key{a.bound, a.k, a.cx, a.cy}, Key{b.bound, b.k, b.cx, b.cy});
  };

  // Roots: blocks of the top level at every heading, best bound first.
  std::vector<Node> roots;
  const int top = levels_;
  const int topSide = 1 << top;
  for (int k = 0; k < headings; ++k) {
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) return found;
    if (!window.heading[static_cast<std::size_t>(k)]) continue;
    for (int cx = 0; cx < width_; cx += topSide) {
      for (int cy = 0; cy < height_; cy += topSide) {
        if (!anyFree(top, cx, cy) || !inWindow(top, cx, cy)) continue;
        roots.push_back(Node{bound(top, cx, cy, k), top, cx, cy, k});
      }
    }
  }
  std::sort(roots.begin(), roots.end(), nodeFirst);

  bool cancelled = false;
  unsigned polls = 0;
  // A block whose every cell lies within the separation of a pose found before (at
  // a heading within its separation) holds no pose this pass may return.
  auto blockExcluded = [&](const Node& n) {
    const double side = static_cast<double>(1 << n.level) * cellMm_;
    const double x0 = n.cx * cellMm_, y0 = n.cy * cellMm_;
    const double h = headingRad(n.k, headings);
    for (const PoseHypothesis& f : found) {
      if (angleDistance(h, f.headingRad) >= options.separationRad) continue;
      // Farthest cell centre of the block from the found pose.
      const double fx = std::max(std::fabs(x0 + 0.5 * cellMm_ - f.xMm),
                                 std::fabs(x0 + side - 0.5 * cellMm_ - f.xMm));
      const double fy = std::max(std::fabs(y0 + 0.5 * cellMm_ - f.yMm),
                                 std::fabs(y0 + side - 0.5 * cellMm_ - f.yMm));
      if (std::hypot(fx, fy) < options.separationMm) return true;
    }
    return false;
  };
  auto excluded = [&](int cx, int cy, int k) {
    const double x = (cx + 0.5) * cellMm_;
    const double y = (cy + 0.5) * cellMm_;
    const double h = headingRad(k, headings);
    for (const PoseHypothesis& f : found) {
      if (std::hypot(x - f.xMm, y - f.yMm) < options.separationMm &&
          angleDistance(h, f.headingRad) < options.separationRad)
        return true;
    }
    return false;
  };
  // Children of a node that may hold a pose of at least minSum, in no order.
  auto children = [&](const Node& n, Node* out) {
    const int level = n.level - 1;
    const int h = 1 << level;
    int count = 0;
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) {
        const int cx = n.cx + a * h;
        const int cy = n.cy + b * h;
        if (cx >= width_ || cy >= height_ || !anyFree(level, cx, cy) || !inWindow(level, cx, cy))
          continue;
        out[count++] = Node{bound(level, cx, cy, n.k), level, cx, cy, n.k};
      }
    }
    return count;
  };

  if (options.hypotheses > 1) {
    // Best first: nodes leave the queue in key order, and every node's key is at least
    // as good as its poses' (its bound is their largest score, its corner their
    // smallest cx, cy), so the poses leave it best first.
    auto worse = [&](const Node& a, const Node& b) { return nodeFirst(b, a); };
    std::vector<Node> open;
    for (const Node& root : roots) {
      if (root.bound >= minSum) open.push_back(root);
    }
    std::make_heap(open.begin(), open.end(), worse);
    bool overflow = false;
    while (!open.empty() && static_cast<int>(found.size()) < options.hypotheses) {
      if (options.cancel != nullptr && (++polls & 0xfff) == 0 &&
          options.cancel->load(std::memory_order_relaxed)) {
        cancelled = true;
        break;
      }
      std::pop_heap(open.begin(), open.end(), worse);
      const Node n = open.back();
      open.pop_back();
      if (n.bound < minSum) break;  // every open node is at most as good
      if (n.level == 0) {
        ++stats.leaves;
        if (!excluded(n.cx, n.cy, n.k)) {
          found.push_back(hypothesisAt(n.cx, n.cy, n.k, headings, n.bound, norm));
          if (found.size() == 1) narrowToBest(n.bound);
        }
        continue;
      }
      if (!found.empty() && blockExcluded(n)) continue;
      Node kids[4];
      const int count = children(n, kids);
      for (int i = 0; i < count; ++i) {
        if (kids[i].bound < minSum) continue;
        open.push_back(kids[i]);
        std::push_heap(open.begin(), open.end(), worse);
      }
      if (open.size() > options.enumerationNodes) {
        overflow = true;
        break;
      }
    }
    if (!overflow || cancelled) {
      if (statistics != nullptr) *statistics = stats;
      return found;
    }
    // Too many open nodes: the hypotheses found stay, the rest come from depth-first
    // searches.
  }
  for (int j = static_cast<int>(found.size()); j < options.hypotheses; ++j) {
    bool haveBest = false;
    Key best{0, 0, 0, 0};
    // Whether a node can hold a pose better than the best so far: its smallest key
    // is its own corner at its heading.
    auto promising = [&](const Node& n) {
      if (n.bound < minSum) return false;
      if (!haveBest) return true;
      return better(Key{n.bound, n.k, n.cx, n.cy}, best);
    };
    // Depth first, children in bound order.
    std::vector<Node> stack;
    for (const Node& root : roots) {
      if (cancelled) break;
      if (!promising(root)) break;  // sorted: no later root can do better
      stack.push_back(root);
      while (!stack.empty()) {
        if (options.cancel != nullptr && (++polls & 0xfff) == 0 &&
            options.cancel->load(std::memory_order_relaxed)) {
          cancelled = true;
          break;
        }
        const Node n = stack.back();
        stack.pop_back();
        if (!promising(n)) continue;
        if (n.level > 0 && !found.empty() && blockExcluded(n)) continue;
        if (n.level == 0) {
          ++stats.leaves;
          if (excluded(n.cx, n.cy, n.k)) continue;
          best = Key{n.bound, n.k, n.cx, n.cy};
          haveBest = true;
          continue;
        }
        Node kids[4];
        const int count = children(n, kids);
        // Insertion sort of at most four children.
        for (int i = 1; i < count; ++i) {
          for (int m = i; m > 0 && nodeFirst(kids[m], kids[m - 1]); --m)
            std::swap(kids[m], kids[m - 1]);
        }
        // Pushed worst first, so the best child is expanded next.
        for (int i = count - 1; i >= 0; --i) {
          if (promising(kids[i])) stack.push_back(kids[i]);
        }
      }
    }
    if (!haveBest || cancelled) break;
    found.push_back(hypothesisAt(best.cx, best.cy, best.k, headings, best.score, norm));
    if (found.size() == 1) narrowToBest(best.score);
  }
  if (statistics != nullptr) *statistics = stats;
  return found;
}

std::vector<PoseHypothesis> GlobalSearch::searchExhaustive(
    const std::vector<EndPointMm>& points, const GlobalSearchOptions& options) const {
  std::vector<PoseHypothesis> found;
  if (width_ <= 0 || points.empty() || options.headingCount < 1 || options.hypotheses < 1)
    return found;
  const int headings = options.headingCount;
  const double norm = static_cast<double>(kScoreScale) * points.size();
  long long minSum = static_cast<long long>(std::ceil(options.minScore * norm - 1e-9));
  const Window window = windowFor(options);
  std::vector<Offsets> offsets;
  for (int k = 0; k < headings; ++k) offsets.push_back(offsetsFor(points, headingRad(k, headings)));
  for (int j = 0; j < options.hypotheses; ++j) {
    bool haveBest = false;
    Key best{0, 0, 0, 0};
    for (int k = 0; k < headings; ++k) {
      if (!window.heading[static_cast<std::size_t>(k)]) continue;
      for (int cx = window.cxMin; cx <= window.cxMax; ++cx) {
        for (int cy = window.cyMin; cy <= window.cyMax; ++cy) {
          if (!anyFree(0, cx, cy)) continue;
          // Plain bounds-checked lookups in the unpadded score map.
          long long sum = 0;
          const Offsets& o = offsets[static_cast<std::size_t>(k)];
          for (std::size_t i = 0; i < o.ox.size(); ++i) {
            const long x = cx + o.ox[i];
            const long y = cy + o.oy[i];
            if (x < 0 || y < 0 || x >= width_ || y >= height_) continue;
            sum += base_[static_cast<std::size_t>(y + pad_) * stride_ + x + pad_];
          }
          if (sum < minSum) continue;
          const Key key{sum, k, cx, cy};
          if (haveBest && !better(key, best)) continue;
          const double x = (cx + 0.5) * cellMm_, y = (cy + 0.5) * cellMm_,
                       h = headingRad(k, headings);
          bool near = false;
          for (const PoseHypothesis& f : found) {
            near = near || (std::hypot(x - f.xMm, y - f.yMm) < options.separationMm &&
                            angleDistance(h, f.headingRad) < options.separationRad);
          }
          if (near) continue;
          best = key;
          haveBest = true;
        }
      }
    }
    if (!haveBest) break;
    found.push_back(hypothesisAt(best.cx, best.cy, best.k, headings, best.score, norm));
    if (found.size() == 1 && options.scoreRange < HUGE_VAL) {
      const double floor =
          std::ceil(static_cast<double>(best.score) - options.scoreRange * norm - 1e-9);
      if (floor > static_cast<double>(minSum)) minSum = static_cast<long long>(floor);
    }
  }
  return found;
}

}  // namespace movo::engine
