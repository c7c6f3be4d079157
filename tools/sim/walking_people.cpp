/*
 * Places simulated walkers and gives their legs as discs for a requested time, which rayToDiscs()
 * then tests against a laser ray. The constructor fixes what does not depend on that time: the arc
 * lengths of the robot's path, a seed per person and the timetable of each wanderer. legsAt()
 * looks wanderers up in their timetables and works route walkers out afresh from seed and stint
 * number. It keeps nothing between calls, so times may be asked for in any order. Draws from one
 * random state depend on those before them, so adding a draw changes the world that a seed gives.
 */
#include "tools/sim/walking_people.h"

#include <algorithm>
#include <cmath>

namespace movo::sim {

namespace {

// splitmix64: a small generator whose stream is the same on every platform, so a seeded
// world is the same everywhere.
uint64_t nextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double uniform(uint64_t& state, double lo, double hi) {
  // The upper 53 bits fit a double exactly, and scaling by 2^-53 gives a fraction in [0, 1). A
  // fraction of 0.25 between 3 and 10 yields 4.75.
  return lo + (hi - lo) * (static_cast<double>(nextRandom(state) >> 11) * 0x1.0p-53);
}

uint64_t mix(uint64_t a, uint64_t b) {
  uint64_t s = a * 0x2545f4914f6cdd1dULL + b + 0x7065726f706c65ULL;  // "people"
  return nextRandom(s);
}

constexpr double kClearanceM = 0.3;  // a wanderer's path keeps this far from walls
constexpr double kWanderMinM = 3.0;  // length of one straight walk of a wanderer
constexpr double kWanderMaxM = 10.0;
constexpr double kMaxPauseS = 3.0;  // a wanderer stands this long at most at a waypoint
constexpr double kAheadMinM = 2.0;  // a walker along the route starts this far ahead
constexpr double kAheadMaxM = 6.0;
constexpr double kTowardsMinM = 6.0;  // one coming towards the robot starts this far ahead
constexpr double kTowardsMaxM = 14.0;
constexpr double kSideMinM = 0.3;  // route walkers keep this far to one side of it ...
constexpr double kSideMaxM = 0.7;  // ... at most this far

}  // namespace

WalkingPeople::WalkingPeople(const SimMap& world, std::vector<TimedPose> robotPath,
                             const PeopleOptions& options, uint64_t seed)
    : world_(world), options_(options), robotPath_(std::move(robotPath)) {
  options_.count = std::max(0, options_.count);
  options_.stintSeconds = std::max(1.0, options_.stintSeconds);
  // The lookups below use front() and back(), so the path must never be empty. A single pose has
  // no length, and routeAt() then refuses every position.
  if (robotPath_.empty()) robotPath_.push_back(TimedPose{});
  robotArc_.assign(robotPath_.size(), 0.0);
  for (std::size_t i = 1; i < robotPath_.size(); ++i) {
    // Poses at x = 0, 1, 1 and 3 on a line give arc lengths 0, 1, 1 and 3. The values never fall,
    // which the binary searches rely on, but they repeat where the robot stands.
    robotArc_[i] = robotArc_[i - 1] + std::hypot(robotPath_[i].pose.x - robotPath_[i - 1].pose.x,
                                                 robotPath_[i].pose.y - robotPath_[i - 1].pose.y);
  }
  const double endTime = robotPath_.back().time + 1.0;
  // The first onRoute indices become route walkers, and the odd ones among them walk against the
  // robot. Five people with a share of 0.5 give 2.5, rounded to 3: persons 0 and 2 walk along,
  // person 1 comes towards it.
  const int onRoute =
      static_cast<int>(std::lround(std::clamp(options_.onRouteShare, 0.0, 1.0) * options_.count));
  for (int i = 0; i < options_.count; ++i) {
    Person person;
    // With a seed of their own, people do not disturb each other: however many attempts one needs
    // to find a place, the draws of the next stay the same.
    person.seed = mix(seed, static_cast<uint64_t>(i));
    uint64_t state = person.seed;
    person.onRoute = i < onRoute;
    person.towards = person.onRoute && i % 2 == 1;
    person.stintOffset = uniform(state, 0.0, options_.stintSeconds);
    if (!person.onRoute) {
      // A free start with room around it, then straight walks to free places in sight.
      double x = 0.0, y = 0.0;
      bool placed = false;
      // A place counts only if its centre and eight points on a circle of kClearanceM around it
      // are free. The number of attempts is bounded so that a crowded map cannot hang the
      // constructor.
      for (int attempt = 0; attempt < 2000 && !placed; ++attempt) {
        x = uniform(state, 0.0, world_.width() * world_.cellSize());
        y = uniform(state, 0.0, world_.height() * world_.cellSize());
        placed = true;
        for (int k = 0; k < 8 && placed; ++k) {
          const double a = k * M_PI / 4;
          placed = freeAt(x + kClearanceM * std::cos(a), y + kClearanceM * std::sin(a));
        }
        placed = placed && freeAt(x, y);
      }
      if (!placed) continue;  // no free room anywhere: this person stays away
      double t = 0.0;
      person.waypoints.push_back(Waypoint{0.0, x, y, uniform(state, 0.0, kMaxPauseS)});
      while (t < endTime) {
        // This reference is good only until the push_back below, which may move the waypoints in
        // memory.
        const Waypoint& last = person.waypoints.back();
        double tx, ty;
        // Without a target the person stays put: the next waypoint repeats the place, is reached
        // at once and adds another pause before the next try.
        if (!wanderTarget(state, last.x, last.y, tx, ty)) {
          tx = last.x;
          ty = last.y;
        }
        const double speed = uniform(state, options_.minSpeedMps, options_.maxSpeedMps);
        const double arrive = last.leaveTime + std::hypot(tx - last.x, ty - last.y) / speed;
        // The extra millisecond makes time advance even when both the walk and the pause are zero,
        // so the loop ends. It also keeps the leave times strictly rising for the search in
        // legsAt().
        person.waypoints.push_back(
            Waypoint{arrive, tx, ty, arrive + uniform(state, 0.0, kMaxPauseS) + 1e-3});
        t = arrive;
      }
    }
    people_.push_back(person);
  }
}

bool WalkingPeople::freeAt(double x, double y) const {
  const int cx = world_.cellIndex(x), cy = world_.cellIndex(y);
  return world_.inside(cx, cy) && !world_.occupied(cx, cy);
}

bool WalkingPeople::wanderTarget(uint64_t& state, double fromX, double fromY, double& toX,
                                 double& toY) const {
  // Gives up after 40 directions. On false, toX and toY may still hold a rejected target, so the
  // caller has to set them itself.
  for (int attempt = 0; attempt < 40; ++attempt) {
    const double heading = uniform(state, -M_PI, M_PI);
    const double length = uniform(state, kWanderMinM, kWanderMaxM);
    const double c = std::cos(heading), s = std::sin(heading);
    // The centre line and both shoulders must be free for the whole walk and beyond.
    bool clear = true;
    for (double side : {-kClearanceM, 0.0, kClearanceM}) {
      // (-s, c) is the unit vector to the left of the heading, so the three rays run parallel, 0.3
      // m apart.
      const RayHit hit =
          world_.castRay(fromX - s * side, fromY + c * side, heading, length + kClearanceM);
      if (hit.hit) {
        clear = false;
        break;
      }
    }
    if (!clear) continue;
    toX = fromX + c * length;
    toY = fromY + s * length;
    // The map's outside counts as free for rays; people stay on the map.
    if (!freeAt(toX, toY)) continue;
    return true;
  }
  return false;
}

double WalkingPeople::robotArcLengthAt(double time) const {
  const auto it = std::lower_bound(robotPath_.begin(), robotPath_.end(), time,
                                   [](const TimedPose& p, double t) { return p.time < t; });
  // Times before the first pose or after the last are held at that end of the path. legsAt()
  // depends on this, since a first stint may begin before time 0.
  if (it == robotPath_.begin()) return robotArc_.front();
  if (it == robotPath_.end()) return robotArc_.back();
  const std::size_t i = static_cast<std::size_t>(it - robotPath_.begin());
  const double span = robotPath_[i].time - robotPath_[i - 1].time;
  const double f = span > 0.0 ? (time - robotPath_[i - 1].time) / span : 1.0;
  return robotArc_[i - 1] + f * (robotArc_[i] - robotArc_[i - 1]);
}

SimPose WalkingPeople::robotAt(double time) const {
  const auto it = std::lower_bound(robotPath_.begin(), robotPath_.end(), time,
                                   [](const TimedPose& p, double t) { return p.time < t; });
  if (it == robotPath_.begin()) return robotPath_.front().pose;
  if (it == robotPath_.end()) return robotPath_.back().pose;
  const TimedPose& b = *it;
  const TimedPose& a = *(it - 1);
  const double span = b.time - a.time;
  const double f = span > 0.0 ? (time - a.time) / span : 1.0;
  // The heading turns the short way round. Halfway from 3.0 to -3.0 the raw difference of -6.0
  // wraps to about 0.283, giving about 3.14 instead of 0.
  return SimPose{a.pose.x + f * (b.pose.x - a.pose.x), a.pose.y + f * (b.pose.y - a.pose.y),
                 wrapAngle(a.pose.heading + f * wrapAngle(b.pose.heading - a.pose.heading))};
}

bool WalkingPeople::routeAt(double s, double& x, double& y, double& heading) const {
  // Positions beyond either end are refused, not clamped, so a walker who leaves the route
  // disappears instead of piling up at its end.
  if (robotArc_.back() <= 0.0 || s < 0.0 || s > robotArc_.back()) return false;
  auto it = std::lower_bound(robotArc_.begin(), robotArc_.end(), s);
  std::size_t i = static_cast<std::size_t>(it - robotArc_.begin());
  // s = 0 finds the first pose, which has no segment before it; the segment from pose 0 to pose 1
  // is used instead.
  if (i == 0) i = 1;
  // Skip poses where the robot stood (no length): their direction is undefined.
  while (i + 1 < robotArc_.size() && robotArc_[i] - robotArc_[i - 1] <= 1e-9) ++i;
  const SimPose& a = robotPath_[i - 1].pose;
  const SimPose& b = robotPath_[i].pose;
  const double length = robotArc_[i] - robotArc_[i - 1];
  const double f = length > 0.0 ? std::clamp((s - robotArc_[i - 1]) / length, 0.0, 1.0) : 0.0;
  x = a.x + f * (b.x - a.x);
  y = a.y + f * (b.y - a.y);
  heading = std::atan2(b.y - a.y, b.x - a.x);
  return true;
}

void WalkingPeople::addLegs(double x, double y, double heading, double walkedM, bool walking,
                            std::vector<Disc>& legs) const {
  const double c = std::cos(heading), s = std::sin(heading);
  // One stride (a leg forward and back again) per two strides' length walked.
  const double swing =
      walking ? 0.5 * options_.strideM * std::sin(M_PI * walkedM / std::max(options_.strideM, 1e-3))
              : 0.0;
  Disc pair[2];
  for (int k = 0; k < 2; ++k) {
    const int side = k == 0 ? -1 : 1;
    // The legs swing in opposite directions. With strideM 0.3, after 0.15 m walked one leg is 0.15
    // m ahead and the other 0.15 m behind; after 0.3 m they are level again.
    const double along = side * swing;
    const double across = side * 0.5 * options_.legSpacingM;
    pair[k] = Disc{x + c * along - s * across, y + s * along + c * across, options_.legRadiusM};
    // A person pressed against a wall (a route walker beside it) is left out.
    if (!freeAt(pair[k].x, pair[k].y)) return;
  }
  // Added only once both have passed the test, so a person has two legs in the list or none.
  legs.push_back(pair[0]);
  legs.push_back(pair[1]);
}

std::vector<Disc> WalkingPeople::legsAt(double time) const {
  std::vector<Disc> legs;
  const SimPose robot = robotAt(time);
  // Off the map, in a wall or where the robot stands, a person is not drawn.
  auto visible = [&](double x, double y) {
    return freeAt(x, y) && std::hypot(x - robot.x, y - robot.y) > options_.stepAsideM;
  };
  for (const Person& person : people_) {
    if (person.onRoute) {
      // Stints: every stintSeconds the person starts again ahead of the robot.
      const double shifted = time + person.stintOffset;
      // With an offset of 10 s and stints of 30 s, time 25 shifts to 35, which is stint 1, begun
      // at time 20. The offsets keep the walkers from all restarting at once.
      const double stint = std::floor(shifted / options_.stintSeconds);
      const double stintStart = stint * options_.stintSeconds - person.stintOffset;
      // Speed, side and distance are drawn anew for each stint yet come out the same for every
      // time within it. The added 1e6 keeps the number positive for slightly negative stints, as
      // converting a negative double to unsigned is undefined.
      uint64_t state = mix(person.seed, static_cast<uint64_t>(stint + 1e6));
      const double speed = uniform(state, options_.minSpeedMps, options_.maxSpeedMps);
      const double side =
          (nextRandom(state) & 1 ? 1.0 : -1.0) * uniform(state, kSideMinM, kSideMaxM);
      const double walked = speed * (time - stintStart);
      // The start is measured from where the robot was when the stint began, not where it is now.
      // From arc length 12, a walker 4 m ahead at 1 m/s is at 26 after 10 s; one coming from 10 m
      // ahead is at 12.
      double s = robotArcLengthAt(stintStart);
      s += person.towards ? uniform(state, kTowardsMinM, kTowardsMaxM) - walked
                          : uniform(state, kAheadMinM, kAheadMaxM) + walked;
      double x, y, heading;
      if (!routeAt(s, x, y, heading)) continue;
      // The shift is taken across the route's direction, positive to its left, so it has to come
      // before the heading is reversed for those walking towards the robot.
      x += -std::sin(heading) * side;
      y += std::cos(heading) * side;
      if (person.towards) heading = wrapAngle(heading + M_PI);
      if (visible(x, y)) addLegs(x, y, heading, walked, true, legs);
      continue;
    }
    if (person.waypoints.empty()) continue;
    // Finds the first waypoint not yet left at this time: the person is either on the way to it or
    // pausing there. Past the last leave time there is none, and the person is not drawn.
    const auto it = std::lower_bound(person.waypoints.begin(), person.waypoints.end(), time,
                                     [](const Waypoint& w, double t) { return w.leaveTime < t; });
    if (it == person.waypoints.end()) continue;
    const Waypoint& next = *it;
    double x = next.x, y = next.y, heading = 0.0, walked = 0.0;
    bool walking = false;
    if (it != person.waypoints.begin() && time < next.time) {
      const Waypoint& from = *(it - 1);
      // The previous waypoint was left before time and the next is not yet reached, so f lies
      // between 0 and 1.
      const double f = (time - from.leaveTime) / std::max(next.time - from.leaveTime, 1e-9);
      x = from.x + f * (next.x - from.x);
      y = from.y + f * (next.y - from.y);
      heading = std::atan2(next.y - from.y, next.x - from.x);
      walked = f * std::hypot(next.x - from.x, next.y - from.y);
      walking = true;
    } else if (it != person.waypoints.begin()) {
      // While pausing, the person keeps facing the way they came, with walking false so that the
      // legs stand level.
      const Waypoint& from = *(it - 1);
      heading = std::atan2(next.y - from.y, next.x - from.x);
    }
    if (visible(x, y)) addLegs(x, y, heading, walked, walking, legs);
  }
  return legs;
}

double rayToDiscs(const std::vector<Disc>& discs, double x, double y, double angle,
                  double maxRange) {
  const double dx = std::cos(angle), dy = std::sin(angle);
  double best = -1.0;
  for (const Disc& d : discs) {
    const double ox = d.x - x, oy = d.y - y;
    const double along = ox * dx + oy * dy;
    // Squared distance to the centre less the squared radius: zero or below means that the origin
    // lies in the disc. A centre level with the origin or behind it is skipped too.
    const double inside = ox * ox + oy * oy - d.radius * d.radius;
    if (inside <= 0.0 || along <= 0.0) continue;
    const double disc = along * along - inside;
    if (disc < 0.0) continue;
    // The smaller root is the point of entry. A disc of radius 0.07 centred 2 m straight ahead
    // gives along 2 and disc 0.0049, hence 2 - 0.07 = 1.93 m.
    const double t = along - std::sqrt(disc);
    if (t <= maxRange && (best < 0.0 || t < best)) best = t;
  }
  return best;
}

}  // namespace movo::sim
