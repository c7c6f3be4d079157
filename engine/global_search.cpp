#include "engine/global_search.h"

#include <algorithm>
#include <cmath>

#include "engine/angles.h"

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
  std::vector<long> linear;  // (oy * stride + ox) per end point
  std::vector<int> ox, oy;
};

GlobalSearch::GlobalSearch(const LikelihoodField& field, int levels, double maxReachMm) {
  if (field.empty()) return;
  width_ = field.width();
  height_ = field.height();
  cellMm_ = field.cellMm();
  levels_ = std::clamp(levels, 0, kMaxLevels);
  maxReachMm_ = maxReachMm;
  pad_ = static_cast<int>(std::ceil(maxReachMm / cellMm_)) + 2;
  stride_ = width_ + 2 * pad_;
  const int paddedHeight = height_ + 2 * pad_;
  const std::size_t paddedCells =
      static_cast<std::size_t>(stride_) * static_cast<std::size_t>(paddedHeight);

  pooled_.assign(static_cast<std::size_t>(levels_) + 1, std::vector<std::uint8_t>());
  anyFree_.assign(static_cast<std::size_t>(levels_) + 1, std::vector<std::uint8_t>());
  std::vector<std::uint8_t>& base = pooled_[0];
  base.assign(paddedCells, 0);
  std::vector<std::uint8_t>& free0 = anyFree_[0];
  free0.assign(static_cast<std::size_t>(width_) * height_, 0);
  for (int cy = 0; cy < height_; ++cy) {
    for (int cx = 0; cx < width_; ++cx) {
      const long q = std::lround(field.hitScore(cx, cy) * kScoreScale);
      base[static_cast<std::size_t>(cy + pad_) * stride_ + cx + pad_] =
          static_cast<std::uint8_t>(std::clamp<long>(q, 0, kScoreScale));
      free0[static_cast<std::size_t>(cy) * width_ + cx] = field.isFree(cx, cy) ? 1 : 0;
    }
  }
  for (int d = 1; d <= levels_; ++d) {
    const int h = 1 << (d - 1);
    const std::vector<std::uint8_t>& prev = pooled_[static_cast<std::size_t>(d - 1)];
    std::vector<std::uint8_t>& cur = pooled_[static_cast<std::size_t>(d)];
    cur.assign(paddedCells, 0);
    for (int y = 0; y < paddedHeight; ++y) {
      for (int x = 0; x < stride_; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * stride_ + x;
        std::uint8_t m = prev[i];
        if (x + h < stride_) m = std::max(m, prev[i + h]);
        if (y + h < paddedHeight) {
          m = std::max(m, prev[i + static_cast<std::size_t>(h) * stride_]);
          if (x + h < stride_) m = std::max(m, prev[i + static_cast<std::size_t>(h) * stride_ + h]);
        }
        cur[i] = m;
      }
    }
    const std::vector<std::uint8_t>& prevFree = anyFree_[static_cast<std::size_t>(d - 1)];
    std::vector<std::uint8_t>& curFree = anyFree_[static_cast<std::size_t>(d)];
    curFree.assign(prevFree.size(), 0);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * width_ + x;
        bool any = prevFree[i] != 0;
        if (x + h < width_) any = any || prevFree[i + h] != 0;
        if (y + h < height_) {
          any = any || prevFree[i + static_cast<std::size_t>(h) * width_] != 0;
          if (x + h < width_)
            any = any || prevFree[i + static_cast<std::size_t>(h) * width_ + h] != 0;
        }
        curFree[i] = any ? 1 : 0;
      }
    }
  }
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
  return o;
}

double GlobalSearch::scoreAt(const std::vector<EndPointMm>& points, int cx, int cy,
                             int headingIndex, int headingCount) const {
  if (width_ <= 0 || points.empty() || headingCount < 1) return 0.0;
  const Offsets o = offsetsFor(points, headingRad(headingIndex, headingCount));
  if (o.linear.empty()) return 0.0;
  const std::uint8_t* base =
      pooled_[0].data() + static_cast<std::size_t>(cy + pad_) * stride_ + cx + pad_;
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
  const long long minSum = static_cast<long long>(std::ceil(options.minScore * norm - 1e-9));
  GlobalSearchStatistics stats;
  // Whether the block of side 2^level at (cx, cy) holds a cell of the window.
  auto inWindow = [&](int level, int cx, int cy) {
    const int side = 1 << level;
    return cx <= window.cxMax && cx + side - 1 >= window.cxMin && cy <= window.cyMax &&
           cy + side - 1 >= window.cyMin;
  };

  auto bound = [&](int level, int cx, int cy, int k) {
    const std::uint8_t* base = pooled_[static_cast<std::size_t>(level)].data() +
                               static_cast<std::size_t>(cy + pad_) * stride_ + cx + pad_;
    long long sum = 0;
    for (long off : offsets[static_cast<std::size_t>(k)].linear) sum += base[off];
    ++stats.nodes;
    return sum;
  };
  auto anyFree = [&](int level, int cx, int cy) {
    return anyFree_[static_cast<std::size_t>(level)][static_cast<std::size_t>(cy) * width_ + cx] !=
           0;
  };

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
    if (!window.heading[static_cast<std::size_t>(k)]) continue;
    for (int cx = 0; cx < width_; cx += topSide) {
      for (int cy = 0; cy < height_; cy += topSide) {
        if (!anyFree(top, cx, cy) || !inWindow(top, cx, cy)) continue;
        roots.push_back(Node{bound(top, cx, cy, k), top, cx, cy, k});
      }
    }
  }
  std::sort(roots.begin(), roots.end(), nodeFirst);

  for (int j = 0; j < options.hypotheses; ++j) {
    bool haveBest = false;
    Key best{0, 0, 0, 0};
    // Whether a node can hold a pose better than the best so far: its smallest key
    // is its own corner at its heading.
    auto promising = [&](const Node& n) {
      if (n.bound < minSum) return false;
      if (!haveBest) return true;
      return better(Key{n.bound, n.k, n.cx, n.cy}, best);
    };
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
    // Depth first, children in bound order.
    std::vector<Node> stack;
    for (const Node& root : roots) {
      if (!promising(root)) break;  // sorted: no later root can do better
      stack.push_back(root);
      while (!stack.empty()) {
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
        const int level = n.level - 1;
        const int h = 1 << level;
        Node children[4];
        int count = 0;
        for (int a = 0; a < 2; ++a) {
          for (int b = 0; b < 2; ++b) {
            const int cx = n.cx + a * h;
            const int cy = n.cy + b * h;
            if (cx >= width_ || cy >= height_ || !anyFree(level, cx, cy) ||
                !inWindow(level, cx, cy))
              continue;
            children[count++] = Node{bound(level, cx, cy, n.k), level, cx, cy, n.k};
          }
        }
        // Insertion sort of at most four children.
        for (int i = 1; i < count; ++i) {
          for (int m = i; m > 0 && nodeFirst(children[m], children[m - 1]); --m)
            std::swap(children[m], children[m - 1]);
        }
        // Pushed worst first, so the best child is expanded next.
        for (int i = count - 1; i >= 0; --i) {
          if (promising(children[i])) stack.push_back(children[i]);
        }
      }
    }
    if (!haveBest) break;
    found.push_back(hypothesisAt(best.cx, best.cy, best.k, headings, best.score, norm));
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
  const long long minSum = static_cast<long long>(std::ceil(options.minScore * norm - 1e-9));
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
          if (anyFree_[0][static_cast<std::size_t>(cy) * width_ + cx] == 0) continue;
          // Plain bounds-checked lookups in the unpadded score map.
          long long sum = 0;
          const Offsets& o = offsets[static_cast<std::size_t>(k)];
          for (std::size_t i = 0; i < o.ox.size(); ++i) {
            const long x = cx + o.ox[i];
            const long y = cy + o.oy[i];
            if (x < 0 || y < 0 || x >= width_ || y >= height_) continue;
            sum += pooled_[0][static_cast<std::size_t>(y + pad_) * stride_ + x + pad_];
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
  }
  return found;
}
