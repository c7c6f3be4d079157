// The global pose search: score maps and their max-pooled levels, the best-first branch
// and bound over cells and headings, and the exhaustive search it is checked against.
#include "engine/global_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "engine/parallel_runner.h"
#include "input/angles.h"

namespace movo::engine {

namespace {

constexpr long long kScoreScale = 255;  // cell scores 0..255
constexpr int kMaxLevels = 12;
// End points summed between two checks whether a bound can still reach its threshold.
constexpr std::size_t kChunk = 16;

double angleDistance(double a, double b) { return std::fabs(wrapAngle(a - b)); }

// Orders poses: higher score first, then lower heading index, cx, cy.
struct Key {
  // The exact sum for a single cell, an upper bound for a larger block.
  long long score;
  int k;
  int cx;
  int cy;
};
// Two different poses never tie, so the winner does not depend on the order in which candidates
// are visited. Preferring low cx and cy also makes a block's own corner its best possible
// tie-break, which the pruning in search() relies on.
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
    // Per entry row: the largest of the source rows it spans, then along x (one row of
    // the source's width beside the maps, instead of a temporary of the source's rows).
    g.max.assign(static_cast<std::size_t>(g.rows) * g.stride, 0);
    std::vector<std::uint8_t> acrossRows(static_cast<std::size_t>(srcStride));
    for (int j = 0; j < g.rows; ++j) {
      const int from = j * step;
      const int to = std::min(srcRows, from + span);
      if (from >= to) continue;
      std::fill(acrossRows.begin(), acrossRows.end(), 0);
      for (int y = from; y < to; ++y) {
        const std::uint8_t* in = src.data() + static_cast<std::size_t>(y) * srcStride;
        for (int x = 0; x < srcStride; ++x) acrossRows[x] = std::max(acrossRows[x], in[x]);
      }
      std::uint8_t* out = g.max.data() + static_cast<std::size_t>(j) * g.stride;
      for (int i = 0; i < g.stride; ++i) {
        const int fromX = i * step;
        const int toX = std::min(srcStride, fromX + span);
        std::uint8_t m = 0;
        for (int x = fromX; x < toX; ++x) m = std::max(m, acrossRows[static_cast<std::size_t>(x)]);
        out[i] = m;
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

// norm is the sum of a perfect match, 255 per end point, so the score lies in 0..1: a sum of 510
// over 4 points gives 0.5.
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

// Indices 0 to headingCount - 1 cover the circle once, starting at -pi; with 4 headings they are
// -pi, -pi/2, 0 and pi/2.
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

namespace {

// A node of the search tree: the block of 2^level x 2^level cells at (cx, cy), its
// lower left corner, at heading k, and the bound of its poses' scores (a pose's own
// score at level 0).
struct Node {
  long long bound;
  int level, cx, cy, k;
};
bool nodeFirst(const Node& a, const Node& b) {
  return better(Key{a.bound, a.k, a.cx, a.cy}, Key{b.bound, b.k, b.cx, b.cy});
}
// Heap order: the best node on top (a type of its own, so that the heap's calls inline).
struct NodeWorse {
  bool operator()(const Node& a, const Node& b) const { return nodeFirst(b, a); }
};
constexpr NodeWorse nodeWorse{};

// Nodes this many levels below the top or deeper are searched depth first when they
// leave the queue: their poses that may still be returned go back into the queue,
// scored. The queue then holds only the large blocks (it is costly to keep in order,
// and on one thread only), and the first poses scored give a threshold early. On
// several threads one level less is queued: more of the work is shared.
constexpr int kQueuedLevels = 2;
// Blocks searched depth first side by side, at most, per thread.
constexpr std::size_t kBatchPerThread = 1024;

}  // namespace

// The enumeration. Nodes leave a queue best key first; a pose (level 0) that leaves it
// is the best of all poses not yet taken, so the poses come out in the order of the
// exhaustive search, each kept unless it lies within the separation of one kept
// before. Nodes whose bound is below the threshold are dropped: the threshold is the
// smallest score the k-th kept pose can have, known from what was seen so far (the best
// pose found for one hypothesis; the poorest of k poses that lie pairwise twice the
// separation apart for several, since each of those has a kept pose within the
// separation that scores at least as well, and these are k different ones).
//
// Small blocks that leave the queue one after another are searched depth first
// together, on several threads when there are: each thread's poses go back into the
// queue after the batch, and only then may a pose leave it, so the result does not
// depend on the threads (only the work done does).
struct GlobalSearch::Run {
  Run(const GlobalSearch& map, const GlobalSearchOptions& options, const Window& window,
      const std::vector<Offsets>& offsets, double norm, long long threshold)
      : map(map),
        options(options),
        window(window),
        offsets(offsets),
        headings(options.headingCount),
        norm(norm),
        threshold(threshold) {}

  const GlobalSearch& map;
  const GlobalSearchOptions& options;
  const Window& window;
  const std::vector<Offsets>& offsets;
  int headings = 0;
  double norm = 1.0;
  std::atomic<long long> threshold;
  std::atomic<bool> cancelled{false};
  std::vector<PoseHypothesis> found;
  std::vector<Node> queue;  // a heap, best on top
  bool depthFirstOnly = false;
  int depthFirstLevel = 0;  // set by enumerate
  struct Anchor {
    double x, y, heading;
    long long score;
  };
  std::vector<Anchor> anchors;  // several hypotheses: pairwise twice the separation apart
  std::mutex anchorsMutex;

  // What one thread of a batch needs of its own.
  struct Scratch {
    GlobalSearchStatistics stats;
    unsigned polls = 0;
    std::vector<Node> stack;
    std::vector<Node> poses;  // scored poses for the queue
  };

  long long current() const { return threshold.load(std::memory_order_relaxed); }
  void raise(long long t) {
    long long seen = threshold.load(std::memory_order_relaxed);
    while (seen < t && !threshold.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
    }
  }
  bool stopped(Scratch& s) {
    if (cancelled.load(std::memory_order_relaxed)) return true;
    if (options.cancel != nullptr && (++s.polls & 0xfff) == 0 &&
        options.cancel->load(std::memory_order_relaxed))
      cancelled.store(true, std::memory_order_relaxed);
    return cancelled.load(std::memory_order_relaxed);
  }

  // The bound of a node, or (once it is certain to stay below `below`) a smaller upper
  // bound still below it: the sum so far plus the most the rest can add.
  long long bound(int level, int cx, int cy, int k, long long below, Scratch& s) const {
    const Offsets& o = offsets[static_cast<std::size_t>(k)];
    ++s.stats.nodes;
    long long sum = 0;
    if (level == 0) {
      const std::uint8_t* base =
          map.base_.data() + static_cast<std::size_t>(cy + map.pad_) * map.stride_ + cx + map.pad_;
      const long* off = o.linear.data();
      const std::size_t n = o.linear.size();
      for (std::size_t i = 0; i < n;) {
        const std::size_t end = std::min(n, i + kChunk);
        for (; i < end; ++i) sum += base[off[i]];
        const long long most = sum + kScoreScale * static_cast<long long>(n - i);
        if (most < below) return most;
      }
      return sum;
    }
    const Pooled& g = map.pooledFor(level);
    const std::uint8_t* base =
        g.max.data() + static_cast<std::size_t>(cy >> g.shift) * g.stride + (cx >> g.shift);
    const std::size_t d = map.pooledIndex(level);
    const long* entries = o.pooled[d].data();
    const int* count = o.pooledCount[d].data();
    const std::size_t n = o.pooled[d].size();
    long long rest = static_cast<long long>(o.linear.size());
    for (std::size_t i = 0; i < n;) {
      const std::size_t end = std::min(n, i + kChunk);
      for (; i < end; ++i) {
        sum += count[i] * base[entries[i]];
        rest -= count[i];
      }
      const long long most = sum + kScoreScale * rest;
      if (most < below) return most;
    }
    return sum;
  }

  bool inWindow(int level, int cx, int cy) const {
    const int side = 1 << level;
    return cx <= window.cxMax && cx + side - 1 >= window.cxMin && cy <= window.cyMax &&
           cy + side - 1 >= window.cyMin;
  }
  // Children of a node that may hold a pose of at least `below`, in no order.
  int children(const Node& n, Node* out, long long below, Scratch& s) const {
    const int level = n.level - 1;
    const int h = 1 << level;
    int count = 0;
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) {
        const int cx = n.cx + a * h;
        const int cy = n.cy + b * h;
        if (cx >= map.width_ || cy >= map.height_ || !map.anyFree(level, cx, cy) ||
            !inWindow(level, cx, cy))
          continue;
        const long long value = bound(level, cx, cy, n.k, below, s);
        if (value >= below) out[count++] = Node{value, level, cx, cy, n.k};
      }
    }
    return count;
  }

  // A block whose every cell lies within the separation of a pose kept before (at a
  // heading within its separation) holds no pose that may still be returned.
  bool blockExcluded(const Node& n) const {
    const double cell = map.cellMm_;
    const double side = static_cast<double>(1 << n.level) * cell;
    const double x0 = n.cx * cell, y0 = n.cy * cell;
    const double h = map.headingRad(n.k, headings);
    for (const PoseHypothesis& f : found) {
      if (angleDistance(h, f.headingRad) >= options.separationRad) continue;
      // Farthest cell centre of the block from the kept pose.
      const double fx =
          std::max(std::fabs(x0 + 0.5 * cell - f.xMm), std::fabs(x0 + side - 0.5 * cell - f.xMm));
      const double fy =
          std::max(std::fabs(y0 + 0.5 * cell - f.yMm), std::fabs(y0 + side - 0.5 * cell - f.yMm));
      if (std::hypot(fx, fy) < options.separationMm) return true;
    }
    return false;
  }

  // Every pose of the node that may still be returned, scored, into s.poses; depth
  // first, children best first, so good poses (and with them the threshold of a single
  // hypothesis) come early.
  void depthFirst(const Node& start, Scratch& s) {
    s.stack.assign(1, start);
    while (!s.stack.empty() && !stopped(s)) {
      const Node n = s.stack.back();
      s.stack.pop_back();
      if (n.bound < current()) continue;
      if (n.level == 0) {
        ++s.stats.leaves;
        s.poses.push_back(n);
        note(n);
        continue;
      }
      if (!found.empty() && blockExcluded(n)) continue;
      Node kids[4];
      const int count = children(n, kids, current(), s);
      // Insertion sort of at most four children, pushed worst first.
      for (int i = 1; i < count; ++i) {
        for (int m = i; m > 0 && nodeFirst(kids[m], kids[m - 1]); --m)
          std::swap(kids[m], kids[m - 1]);
      }
      for (int i = count - 1; i >= 0; --i) s.stack.push_back(kids[i]);
    }
  }

  // A scored pose may raise the threshold: with one hypothesis to its score; with
  // several when it makes the k-th anchor better. Anchors within twice the separation
  // of the pose are replaced by it when it scores better than each of them; otherwise
  // it adds nothing.
  void note(const Node& pose) {
    if (options.hypotheses == 1) {
      raise(pose.bound);
      return;
    }
    const double x = (pose.cx + 0.5) * map.cellMm_, y = (pose.cy + 0.5) * map.cellMm_;
    const double h = map.headingRad(pose.k, headings);
    auto near = [&](const Anchor& a) {
      return std::hypot(a.x - x, a.y - y) < 2.0 * options.separationMm &&
             angleDistance(a.heading, h) < 2.0 * options.separationRad;
    };
    std::lock_guard<std::mutex> lock(anchorsMutex);
    for (const Anchor& a : anchors) {
      if (near(a) && pose.bound <= a.score) return;
    }
    anchors.erase(std::remove_if(anchors.begin(), anchors.end(), near), anchors.end());
    anchors.push_back(Anchor{x, y, h, pose.bound});
    const std::size_t k = static_cast<std::size_t>(options.hypotheses);
    if (anchors.size() < k) return;
    std::sort(anchors.begin(), anchors.end(),
              [](const Anchor& a, const Anchor& b) { return a.score > b.score; });
    anchors.resize(k);
    raise(anchors.back().score);
  }

  void enumerate(const std::vector<Node>& roots, std::size_t maxNodes, ParallelRunner* runner,
                 GlobalSearchStatistics& stats) {
    const int threads = runner != nullptr ? runner->threads() : 1;
    depthFirstLevel = std::max(0, map.levels_ - (threads > 1 ? kQueuedLevels - 1 : kQueuedLevels));
    std::vector<Scratch> scratch(static_cast<std::size_t>(threads));
    Scratch& own = scratch.front();
    for (const Node& root : roots) {
      if (root.bound >= current()) queue.push_back(root);
    }
    std::make_heap(queue.begin(), queue.end(), nodeWorse);
    // Blocks to be searched depth first, taken from the queue in a row.
    std::vector<Node> batch;
    // On one thread a batch of one block: the threshold rises with each. On several, as
    // many as the queue gives before a pose must leave it: the threshold they share
    // rises as any of them finds a pose (a block is dropped when it falls below).
    const std::size_t batchMax =
        threads > 1 ? kBatchPerThread * static_cast<std::size_t>(threads) : 1;
    auto runBatch = [&]() {
      if (batch.empty()) return;
      if (runner != nullptr && batch.size() > 1) {
        runner->run(
            static_cast<int>(batch.size()),
            [&](int i, int worker) {
              depthFirst(batch[static_cast<std::size_t>(i)],
                         scratch[static_cast<std::size_t>(worker)]);
            },
            1);
      } else {
        for (const Node& n : batch) depthFirst(n, own);
      }
      batch.clear();
      for (Scratch& s : scratch) {
        // Into the queue, those that may still be returned.
        for (const Node& pose : s.poses) {
          if (pose.bound < current()) continue;
          queue.push_back(pose);
          std::push_heap(queue.begin(), queue.end(), nodeWorse);
        }
        s.poses.clear();
      }
    };
    while (static_cast<int>(found.size()) < options.hypotheses && !stopped(own)) {
      // A pose leaves the queue only after the batch is done (blocks to expand may leave
      // it before: what they give does not depend on the batch).
      if (queue.empty() || queue.front().level == 0 || queue.front().bound < current() ||
          batch.size() >= batchMax)
        runBatch();
      if (queue.empty()) break;
      std::pop_heap(queue.begin(), queue.end(), nodeWorse);
      const Node n = queue.back();
      queue.pop_back();
      if (n.bound < current()) break;  // every node left is at most as good
      if (n.level == 0) {
        // Scored before: the best pose not yet taken.
        const double x = (n.cx + 0.5) * map.cellMm_, y = (n.cy + 0.5) * map.cellMm_;
        const double h = map.headingRad(n.k, headings);
        bool near = false;
        for (const PoseHypothesis& f : found) {
          near = near || (std::hypot(x - f.xMm, y - f.yMm) < options.separationMm &&
                          angleDistance(h, f.headingRad) < options.separationRad);
        }
        if (near) continue;
        found.push_back(map.hypothesisAt(n.cx, n.cy, n.k, headings, n.bound, norm));
        if (found.size() == 1 && options.scoreRange < HUGE_VAL)
          raise(rangeFloor(n.bound, options.scoreRange, norm));
        continue;
      }
      if (!found.empty() && blockExcluded(n)) continue;
      if (depthFirstOnly || n.level <= depthFirstLevel) {
        batch.push_back(n);
        continue;
      }
      Node kids[4];
      const int count = children(n, kids, current(), own);
      for (int i = 0; i < count; ++i) {
        queue.push_back(kids[i]);
        std::push_heap(queue.begin(), queue.end(), nodeWorse);
      }
      // Beyond the memory allowed, every node that leaves the queue is searched depth
      // first: the queue grows only by scored poses from then on.
      if (queue.size() > maxNodes) depthFirstOnly = true;
    }
    for (const Scratch& s : scratch) {
      stats.nodes += s.stats.nodes;
      stats.leaves += s.stats.leaves;
    }
  }
};

long long GlobalSearch::rangeFloor(long long bestSum, double scoreRange, double norm) {
  return static_cast<long long>(std::ceil(static_cast<double>(bestSum) - scoreRange * norm - 1e-9));
}

std::vector<PoseHypothesis> GlobalSearch::search(const std::vector<EndPointMm>& points,
                                                 const GlobalSearchOptions& options,
                                                 GlobalSearchStatistics* statistics) const {
  std::vector<PoseHypothesis> found;
  if (width_ <= 0 || points.empty() || options.headingCount < 1 || options.hypotheses < 1)
    return found;
  auto cancelled = [&]() {
    return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
  };
  const int headings = options.headingCount;
  const Window window = windowFor(options);
  std::vector<Offsets> offsets(static_cast<std::size_t>(headings));
  for (int k = 0; k < headings; ++k) {
    if (cancelled()) return found;
    if (window.heading[static_cast<std::size_t>(k)])
      offsets[static_cast<std::size_t>(k)] = offsetsFor(points, headingRad(k, headings));
  }
  const double norm = static_cast<double>(kScoreScale) * points.size();
  const long long minSum = static_cast<long long>(std::ceil(options.minScore * norm - 1e-9));
  Run run(*this, options, window, offsets, norm, minSum);
  GlobalSearchStatistics stats;

  // Roots: blocks of the top level at every heading.
  std::vector<Node> roots;
  {
    Run::Scratch s;
    const int top = levels_;
    const int topSide = 1 << top;
    for (int k = 0; k < headings; ++k) {
      if (cancelled()) return found;
      if (!window.heading[static_cast<std::size_t>(k)]) continue;
      for (int cx = 0; cx < width_; cx += topSide) {
        for (int cy = 0; cy < height_; cy += topSide) {
          if (!anyFree(top, cx, cy) || !run.inWindow(top, cx, cy)) continue;
          const long long value = run.bound(top, cx, cy, k, minSum, s);
          if (value >= minSum) roots.push_back(Node{value, top, cx, cy, k});
        }
      }
    }
    stats.nodes += s.stats.nodes;
  }
  const std::size_t maxNodes = std::max<std::size_t>(1, options.enumerationBytes / sizeof(Node));
  // Threads only for a search with many roots: a small one is over before they start.
  std::unique_ptr<ParallelRunner> runner;
  if (options.threads > 1 && roots.size() >= options.threadedRoots)
    runner = std::make_unique<ParallelRunner>(options.threads);
  run.enumerate(roots, maxNodes, runner.get(), stats);
  if (statistics != nullptr) *statistics = stats;
  if (run.cancelled.load()) return found;
  return run.found;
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
    if (found.size() == 1 && options.scoreRange < HUGE_VAL)
      minSum = std::max(minSum, rangeFloor(best.score, options.scoreRange, norm));
  }
  return found;
}

}  // namespace movo::engine
