/*
 * Builds a changed version of a map by drawing into a copy of it. The constructor works in a fixed
 * order: furniture is moved or taken away, doors are closed, openings are cut, boxes are added,
 * and people are set walking in the result. Furniture, doors and thin walls are recognised in the
 * unchanged map, while tests for free room read the copy, so a later step sees what earlier ones
 * drew. Walls are searched through a view that can swap the axes, so one routine serves both
 * directions. The options come in by name through setWorldParameter, which checks the ranges.
 */
#include "tools/sim/changed_world.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>

namespace movo::sim {

namespace {

constexpr int kFree = 0;
constexpr int kOccupied = 255;
// These limits count cells, so the metres given beside them hold for cells of 0.1 m.
constexpr int kDoorMinCells = 5;        // 0.5 m: narrower gaps are no door
constexpr int kDoorMaxCells = 15;       // 1.5 m
constexpr int kWallRunCells = 3;        // the wall goes on this far past each side of a gap
constexpr int kThinWallCells = 4;       // a door's wall is at most this thick
// Compared with each side of the blob's bounding box, not with its area.
constexpr double kFurnitureMaxM = 3.0;  // larger blobs are walls, not furniture
// A blob this thin (cells) and at least kWallPieceCells long is a piece of wall between
// two doors.
constexpr int kWallPieceThickCells = 2;
constexpr int kWallPieceCells = 10;

// Cells of a map seen along one of its axes: u runs along a wall, v across it.
struct AxisView {
  // Held by reference, so a view must not outlive its map.
  const SimMap& map;
  bool alongX;  // u = x (a horizontal wall) or u = y (a vertical wall)
  int uSize() const { return alongX ? map.width() : map.height(); }
  int vSize() const { return alongX ? map.height() : map.width(); }
  bool occupied(int u, int v) const { return alongX ? map.occupied(u, v) : map.occupied(v, u); }
  // Turns (u, v) corners, both inclusive, back into map x and y. On a vertical wall, u 10..18 and
  // v 40..41 become x 40..41 and y 10..18.
  CellBox box(int u0, int v0, int u1, int v1) const {
    return alongX ? CellBox{u0, v0, u1, v1} : CellBox{v0, u0, v1, u1};
  }
};

// Thickness of the wall across cell (u, v) (occupied cells in a row across it), and the
// first and last of them; 0 when (u, v) is free.
int wallThickness(const AxisView& view, int u, int v, int& first, int& last) {
  // first and last are not written here, so a caller may read them only after a non-zero result.
  if (!view.occupied(u, v)) return 0;
  // The search stops 2 * kThinWallCells cells from v on each side. A thick wall may thus be
  // measured too small, but still at more than kThinWallCells, so the thin-wall test comes out
  // right.
  first = last = v;
  while (first - 1 >= 0 && view.occupied(u, first - 1) && v - first < 2 * kThinWallCells) --first;
  while (last + 1 < view.vSize() && view.occupied(u, last + 1) && last - v < 2 * kThinWallCells)
    ++last;
  return last - first + 1;
}

// A thin wall across (u, v): free on both sides beyond it.
bool thinWallAt(const AxisView& view, int u, int v, int& first, int& last) {
  const int t = wallThickness(view, u, v, first, last);
  // t > 0 has to come first, because first and last have no value when the cell is free. The
  // bounds follow before the neighbours are read, so a wall with less than two cells of map beyond
  // it is not thin.
  return t > 0 && t <= kThinWallCells && first - 2 >= 0 && last + 2 < view.vSize() &&
         !view.occupied(u, first - 1) && !view.occupied(u, first - 2) &&
         !view.occupied(u, last + 1) && !view.occupied(u, last + 2);
}

// Scans each row along u for runs of free cells and keeps those of door length that continue as
// thin wall at both ends. A run at u 10..18 is 9 cells long, and needs thin wall at u 7..9 and
// 19..21.
void doorsAlong(const AxisView& view, std::vector<CellBox>& doors) {
  struct Gap {
    int u0, u1, v;
  };
  std::vector<Gap> gaps;
  for (int v = 0; v < view.vSize(); ++v) {
    int u = 0;
    while (u < view.uSize()) {
      if (view.occupied(u, v)) {
        ++u;
        continue;
      }
      const int u0 = u;
      while (u < view.uSize() && !view.occupied(u, v)) ++u;
      const int u1 = u - 1;
      const int length = u1 - u0 + 1;
      // Runs too near the map's edge are dropped first, so the wall cells read below on either
      // side exist.
      if (u0 - kWallRunCells < 0 || u1 + kWallRunCells >= view.uSize() || length < kDoorMinCells ||
          length > kDoorMaxCells)
        continue;
      bool frame = true;
      for (int k = 1; k <= kWallRunCells && frame; ++k) {
        int f, l;
        frame = thinWallAt(view, u0 - k, v, f, l) && thinWallAt(view, u1 + k, v, f, l);
      }
      // Free space on both sides of the gap (a passage, not a niche).
      const int mid = (u0 + u1) / 2;
      frame = frame && v - 2 >= 0 && v + 2 < view.vSize() && !view.occupied(mid, v - 2) &&
              !view.occupied(mid, v + 2);
      if (frame) gaps.push_back(Gap{u0, u1, v});
    }
  }
  // The rows of one door (a wall more than a cell thick) join into one box.
  std::vector<bool> used(gaps.size(), false);
  // Gaps are stored by rising v, so the next row of a door always comes later in the list. Rows
  // join only when both ends match: u 10..18 at v 40 and again at v 41 gives one box, v 40..41.
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    if (used[i]) continue;
    int v1 = gaps[i].v;
    for (std::size_t j = i + 1; j < gaps.size(); ++j) {
      if (!used[j] && gaps[j].v == v1 + 1 && gaps[j].u0 == gaps[i].u0 && gaps[j].u1 == gaps[i].u1) {
        used[j] = true;
        v1 = gaps[j].v;
      }
    }
    doors.push_back(view.box(gaps[i].u0, gaps[i].v, gaps[i].u1, v1));
  }
}

// Both corners of the box are included.
void fill(SimMap& map, const CellBox& box, int grey) {
  for (int cy = box.y0; cy <= box.y1; ++cy)
    for (int cx = box.x0; cx <= box.x1; ++cx) map.setGrey(cx, cy, grey);
}

}  // namespace

// The names must match the branches of setWorldParameter, which refuses a name it does not know.
// The second entry is the default as text; nothing here applies it to the options.
const std::vector<WorldParameter>& worldParameterList() {
  static const std::vector<WorldParameter> list = {
      {"world_seed", "1", "seed of the changed world (furniture, doors, people)"},
      {"world_furniture_added", "0", "boxes added to the world"},
      {"world_furniture_min_size", "0.4", "smallest side of an added box (m)"},
      {"world_furniture_max_size", "1.2", "largest side of an added box (m)"},
      {"world_route_clearance", "0.4", "no furniture or closed door this close to the route (m)"},
      {"world_furniture_moved", "0", "share of the map's furniture moved 0.5-2 m"},
      {"world_furniture_removed", "0", "share of the map's furniture taken away"},
      {"world_doors_closed", "0", "share of the map's doors off the route that are closed"},
      {"world_doors_opened", "0", "openings of 0.9 m cut into thin walls"},
      {"world_people", "0", "people walking (two legs each, as a laser at knee height sees them)"},
      {"world_people_on_route", "0.5",
       "share of the people walking along the route or towards the robot on it"},
  };
  return list;
}

// Sets one option by name. On failure the options stay as they were, false is returned and the
// reason goes to error, which may be null.
bool setWorldParameter(WorldOptions& options, const std::string& name, double value,
                       std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = name + " " + why;
    return false;
  };
  // Rejects NaN and infinity before any comparison or cast to an integer.
  if (!std::isfinite(value)) return fail("must be a number");
  const bool share = value >= 0.0 && value <= 1.0;
  const bool count = value >= 0.0 && value <= 100000.0 && value == std::floor(value);
  if (name == "world_seed") {
    if (!(value >= 0.0 && value == std::floor(value))) return fail("must be a whole number >= 0");
    options.seed = static_cast<uint64_t>(value);
  } else if (name == "world_furniture_added") {
    if (!count) return fail("must be a whole number in 0..100000");
    options.furnitureAdded = static_cast<int>(value);
  } else if (name == "world_furniture_min_size" || name == "world_furniture_max_size" ||
             name == "world_route_clearance") {
    // Each size is checked alone, so the smallest side may exceed the largest; the constructor
    // then raises the largest to match.
    if (!(value >= 0.0 && value <= 100.0)) return fail("must lie in 0..100 m");
    (name == "world_furniture_min_size"   ? options.furnitureMinSizeM
     : name == "world_furniture_max_size" ? options.furnitureMaxSizeM
                                          : options.routeClearanceM) = value;
  } else if (name == "world_furniture_moved" || name == "world_furniture_removed" ||
             name == "world_doors_closed" || name == "world_people_on_route") {
    if (!share) return fail("must lie in 0..1");
    (name == "world_furniture_moved"     ? options.furnitureMoved
     : name == "world_furniture_removed" ? options.furnitureRemoved
     : name == "world_doors_closed"      ? options.doorsClosed
                                         : options.people.onRouteShare) = value;
  } else if (name == "world_doors_opened" || name == "world_people") {
    if (!count) return fail("must be a whole number in 0..100000");
    (name == "world_doors_opened" ? options.doorsOpened : options.people.count) =
        static_cast<int>(value);
  } else {
    return fail("is no parameter of the changed world");
  }
  return true;
}

// Doors in walls along x come first, then those in walls along y. The constructor shuffles this
// list, so its order affects which doors a given seed closes.
std::vector<CellBox> findDoors(const SimMap& map) {
  std::vector<CellBox> doors;
  doorsAlong(AxisView{map, true}, doors);
  doorsAlong(AxisView{map, false}, doors);
  return doors;
}

ChangedWorld::ChangedWorld(const SimMap& map, const std::vector<SimPose>& route,
                           const std::vector<double>& frameTimes, const WorldOptions& options)
    : world_(map.image(), map.cellSize()) {  // a copy of its own to draw into
  // One generator serves all steps below, so a step that draws more or fewer numbers changes the
  // outcome of those after it. The same seed, map, route and options repeat the same world, though
  // another standard library may shuffle and draw differently.
  std::mt19937_64 random(options.seed * 0x9e3779b97f4a7c15ULL + 0x776f726c64ULL);  // "world"
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random);
  };
  const int width = map.width(), height = map.height();
  const double cell = map.cellSize();

  // Distance of every cell to the route, in cells (image rows: row 0 = top).
  cv::Mat routeMask(height, width, CV_8UC1, cv::Scalar(255));
  // Map cells count y upwards and image rows count downwards: with a height of 100, cell y 0 is
  // row 99.
  auto pixel = [&](const SimPose& p) {
    return cv::Point(map.cellIndex(p.x), height - 1 - map.cellIndex(p.y));
  };
  // The last pose is joined to itself, so a route of a single pose still marks its cell.
  for (std::size_t i = 0; i < route.size(); ++i) {
    cv::line(routeMask, pixel(route[i]), pixel(route[i + 1 < route.size() ? i + 1 : i]),
             cv::Scalar(0));
  }
  cv::Mat routeDistance;
  // Gives each pixel its distance to the nearest zero pixel, which is the route, as 32-bit floats.
  cv::distanceTransform(routeMask, routeDistance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  // Distances run between cell centres, and the half cell accounts for the near edge of the cell.
  // With 0.4 m and 0.1 m cells the limit is 4.5, so a cell 4 away is refused and one 5 away
  // passes.
  const double clearanceCells = options.routeClearanceM / cell + 0.5;
  // An empty route leaves everything clear and its distances unread. Cells outside the map also
  // count as clear, so callers test the bounds themselves.
  auto clearOfRoute = [&](int cx, int cy) {
    return route.empty() || !world_.inside(cx, cy) ||
           routeDistance.at<float>(height - 1 - cy, cx) >= clearanceCells;
  };
  // Reads the changed world, so boxes added earlier and furniture already moved block the place
  // too.
  auto boxClear = [&](const CellBox& b) {
    for (int cy = b.y0; cy <= b.y1; ++cy)
      for (int cx = b.x0; cx <= b.x1; ++cx)
        if (!world_.inside(cx, cy) || world_.occupied(cx, cy) || !clearOfRoute(cx, cy))
          return false;
    return true;
  };

  // Furniture: blobs of occupied cells that touch neither the largest blob (the walls)
  // nor the map's edge, and are small.
  cv::Mat occupiedMask;
  // The threshold keeps values above its limit, hence the - 1: a grey of exactly kBlockingGrey
  // counts as occupied.
  cv::threshold(map.image(), occupiedMask, SimMap::kBlockingGrey - 1, 255, cv::THRESH_BINARY);
  cv::Mat labels, stats, centroids;
  // With 8-connectivity, cells that touch only at a corner belong to one blob. Label 0 is the
  // background, so the loops start at 1 and walls == 0 means that no blob has been seen yet.
  const int blobs = cv::connectedComponentsWithStats(occupiedMask, labels, stats, centroids, 8);
  int walls = 0;
  for (int b = 1; b < blobs; ++b)
    if (walls == 0 || stats.at<int>(b, cv::CC_STAT_AREA) > stats.at<int>(walls, cv::CC_STAT_AREA))
      walls = b;
  std::vector<int> furniture;
  const int maxCells = static_cast<int>(kFurnitureMaxM / cell);
  for (int b = 1; b < blobs; ++b) {
    const int left = stats.at<int>(b, cv::CC_STAT_LEFT), top = stats.at<int>(b, cv::CC_STAT_TOP);
    const int w = stats.at<int>(b, cv::CC_STAT_WIDTH), h = stats.at<int>(b, cv::CC_STAT_HEIGHT);
    // A blob of 2 by 12 cells is left alone as a piece of wall, while one of 2 by 8 counts as
    // furniture.
    if (b == walls || left == 0 || top == 0 || left + w == width || top + h == height ||
        w > maxCells || h > maxCells ||
        (std::min(w, h) <= kWallPieceThickCells && std::max(w, h) >= kWallPieceCells))
      continue;
    furniture.push_back(b);
  }
  // After the shuffle the first toMove pieces are moved and the next toRemove are taken away, so
  // no piece is picked for both.
  std::shuffle(furniture.begin(), furniture.end(), random);
  changes_.furniture = static_cast<int>(furniture.size());
  const int toMove = static_cast<int>(
      std::lround(std::clamp(options.furnitureMoved, 0.0, 1.0) * furniture.size()));
  // Moving takes precedence when the shares add up to more than one: of 10 pieces with shares 0.7
  // and 0.5, 7 are to be moved and the remaining 3 removed.
  const int toRemove =
      std::min<int>(static_cast<int>(furniture.size()) - toMove,
                    static_cast<int>(std::lround(std::clamp(options.furnitureRemoved, 0.0, 1.0) *
                                                 furniture.size())));
  for (int k = 0; k < toMove + toRemove; ++k) {
    const int b = furniture[static_cast<std::size_t>(k)];
    std::vector<cv::Point> cells;  // map cells of the piece
    const int left = stats.at<int>(b, cv::CC_STAT_LEFT), top = stats.at<int>(b, cv::CC_STAT_TOP);
    // Another blob may reach into the bounding box, so only cells with this label are taken.
    for (int r = top; r < top + stats.at<int>(b, cv::CC_STAT_HEIGHT); ++r)
      for (int c = left; c < left + stats.at<int>(b, cv::CC_STAT_WIDTH); ++c)
        if (labels.at<int>(r, c) == b) cells.emplace_back(c, height - 1 - r);
    std::vector<int> greys;
    // The piece is lifted out before a new place is sought, so its own cells do not block a place
    // that overlaps the old one. The greys are kept to redraw it unchanged.
    for (const cv::Point& p : cells) {
      greys.push_back(world_.grey(p.x, p.y));
      world_.setGrey(p.x, p.y, kFree);
    }
    if (k >= toMove) {
      ++changes_.removed;
      continue;
    }
    bool moved = false;
    // Each try shifts the whole piece by one offset, without turning it. A distance of 10 cells at
    // a quarter turn gives dx 0 and dy 10.
    for (int attempt = 0; attempt < 200 && !moved; ++attempt) {
      const double a = uniform(-M_PI, M_PI);
      const double d = uniform(options.furnitureMoveMinM, options.furnitureMoveMaxM) / cell;
      const int dx = static_cast<int>(std::lround(d * std::cos(a)));
      const int dy = static_cast<int>(std::lround(d * std::sin(a)));
      moved = true;
      for (const cv::Point& p : cells) {
        // The piece keeps a cell of free space around it from everything else.
        for (int ny = -1; ny <= 1 && moved; ++ny)
          for (int nx = -1; nx <= 1 && moved; ++nx)
            moved = world_.inside(p.x + dx + nx, p.y + dy + ny) &&
                    !world_.occupied(p.x + dx + nx, p.y + dy + ny);
        moved = moved && clearOfRoute(p.x + dx, p.y + dy);
        if (!moved) break;
      }
      // Drawn only after every cell has passed, so a failed try leaves nothing behind.
      if (moved) {
        for (std::size_t i = 0; i < cells.size(); ++i)
          world_.setGrey(cells[i].x + dx, cells[i].y + dy, greys[i]);
      }
    }
    if (moved) {
      ++changes_.moved;
    } else {
      // When no try succeeds the piece returns to its old place and counts as neither moved nor
      // removed.
      for (std::size_t i = 0; i < cells.size(); ++i)
        world_.setGrey(cells[i].x, cells[i].y, greys[i]);
    }
  }

  // Doors closed, except those near the route.
  std::vector<CellBox> doors = findDoors(map);
  changes_.doors = static_cast<int>(doors.size());
  std::vector<CellBox> closable;
  // One cell too close to the route keeps the whole door out of the choice.
  for (const CellBox& d : doors) {
    bool clear = true;
    for (int cy = d.y0; cy <= d.y1 && clear; ++cy)
      for (int cx = d.x0; cx <= d.x1 && clear; ++cx) clear = clearOfRoute(cx, cy);
    if (clear) closable.push_back(d);
  }
  std::shuffle(closable.begin(), closable.end(), random);
  // The share applies to the doors that may be closed: with 8 doors, 4 of them clear of the route,
  // 0.5 closes 2.
  const int toClose =
      static_cast<int>(std::lround(std::clamp(options.doorsClosed, 0.0, 1.0) * closable.size()));
  for (int k = 0; k < toClose; ++k) {
    fill(world_, closable[static_cast<std::size_t>(k)], kOccupied);
    ++changes_.doorsClosed;
  }

  // Openings in thin walls: a stretch of wall, thin with free space on both sides, long
  // enough for the opening and a stub of two cells on each side; seen from the wall's
  // first row across it, so that each wall is found once.
  const int openCells = std::max(1, static_cast<int>(std::lround(options.openingWidthM / cell)));
  std::vector<CellBox> openings;
  for (bool alongX : {true, false}) {
    const AxisView view{map, alongX};
    for (int v = 0; v < view.vSize(); ++v) {
      // u0 is the first cell of the opening and starts at 2 to leave room for the stub. With 9
      // cells to open, u0 = 2 needs wall from u 0 to 12.
      for (int u0 = 2; u0 + openCells + 2 <= view.uSize(); ++u0) {
        int first = 0, last = 0;
        bool wall = thinWallAt(view, u0 - 2, v, first, last) && first == v;
        for (int u = u0 - 1; u < u0 + openCells + 2 && wall; ++u) {
          int f, l;
          // The wall must keep the same first and last row throughout, so the box below cuts
          // through its full thickness and nothing else.
          wall = thinWallAt(view, u, v, f, l) && f == first && l == last;
        }
        if (wall) openings.push_back(view.box(u0, first, u0 + openCells - 1, last));
      }
    }
  }
  std::shuffle(openings.begin(), openings.end(), random);
  std::vector<CellBox> opened;
  // A long wall yields a candidate at every cell, so neighbours overlap heavily. Taking them in
  // shuffled order and skipping those too close spreads the openings, and may yield fewer than
  // asked for.
  for (const CellBox& o : openings) {
    if (changes_.doorsOpened >= options.doorsOpened) break;
    bool apart = true;
    for (const CellBox& p : opened) {
      const int gapX = std::max(p.x0 - o.x1, o.x0 - p.x1);
      const int gapY = std::max(p.y0 - o.y1, o.y0 - p.y1);
      // The larger of the two gaps decides, and overlap makes a gap zero or negative. With
      // openCells 9, a box ending at x 20 and one starting at x 30 have a gap of 10 and pass.
      apart = apart && std::max(gapX, gapY) > openCells;
    }
    if (!apart) continue;
    fill(world_, o, kFree);
    opened.push_back(o);
    ++changes_.doorsOpened;
  }

  // Boxes added on free ground off the route.
  const double minSide = std::max(cell, options.furnitureMinSizeM);
  // Keeps the range for the draws in order: a smallest side of 1.5 m with a largest of 1.2 m makes
  // every side 1.5 m.
  const double maxSide = std::max(minSide, options.furnitureMaxSizeM);
  for (int k = 0; k < options.furnitureAdded; ++k) {
    // A box that finds no room in 500 tries is skipped, so changes_.added can stay below the
    // number asked for.
    for (int attempt = 0; attempt < 500; ++attempt) {
      const int w = std::max(1, static_cast<int>(std::lround(uniform(minSide, maxSide) / cell)));
      const int h = std::max(1, static_cast<int>(std::lround(uniform(minSide, maxSide) / cell)));
      // For a box wider than the map the range shrinks to 0..1, x0 becomes 0 and boxClear refuses
      // it at the bounds.
      const int x0 = static_cast<int>(uniform(0.0, std::max(1, width - w)));
      const int y0 = static_cast<int>(uniform(0.0, std::max(1, height - h)));
      const CellBox box{x0, y0, x0 + w - 1, y0 + h - 1};
      if (!boxClear(box)) continue;
      fill(world_, box, kOccupied);
      ++changes_.added;
      break;
    }
  }

  std::vector<TimedPose> path;
  // Poses beyond the end of frameTimes get time 0.
  for (std::size_t i = 0; i < route.size(); ++i)
    path.push_back(TimedPose{i < frameTimes.size() ? frameTimes[i] : 0.0, route[i]});
  // Has to come last, so that the people are given the world with all its changes drawn.
  people_ = WalkingPeople(world_, std::move(path), options.people, options.seed);
}

}  // namespace movo::sim
