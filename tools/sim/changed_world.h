// A world that differs from the served map the way real buildings do after they were
// mapped: furniture moved, removed and added, doors closed and opened, and people
// walking. The simulated sensors see this world; the localizer still gets the map.
//
// The static changes are drawn once into a copy of the map, in this order: furniture
// removed and moved (pieces of furniture are the small occupied blobs of the map that
// touch no wall), doors closed (gaps of 0.5-1.5 m in a thin wall between two free
// sides), openings cut into thin walls (doors open that the map shows shut), boxes
// added. Nothing is drawn within routeClearanceM of the robot's route, and a door the
// route passes through is never closed, so the robot can still drive it. Everything is
// a pure function of the map, the route and the options (seed included).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/sim/sim_map.h"
#include "tools/sim/sim_pose.h"
#include "tools/sim/walking_people.h"

namespace movo::sim {

struct WorldOptions {
  int furnitureAdded = 0;          // boxes added
  double furnitureMinSizeM = 0.4;  // side lengths of an added box, drawn per side
  double furnitureMaxSizeM = 1.2;
  double routeClearanceM = 0.4;    // no change this close to the route
  double furnitureMoved = 0.0;     // share of the map's furniture moved elsewhere ...
  double furnitureMoveMinM = 0.5;  // ... by this far at least
  double furnitureMoveMaxM = 2.0;  // ... and at most
  double furnitureRemoved = 0.0;   // share of the map's furniture taken away
  double doorsClosed = 0.0;        // share of the map's doors (off the route) closed
  int doorsOpened = 0;             // openings of openingWidthM cut into thin walls
  double openingWidthM = 0.9;
  PeopleOptions people;
  uint64_t seed = 1;

  bool changesMap() const {
    return furnitureAdded > 0 || furnitureMoved > 0.0 || furnitureRemoved > 0.0 ||
           doorsClosed > 0.0 || doorsOpened > 0;
  }
};

// The options as named parameters (the simulated robot's configuration, the log
// writer's options): name, default and meaning.
struct WorldParameter {
  const char* name;
  const char* defaultValue;
  const char* meaning;
};
const std::vector<WorldParameter>& worldParameterList();
// Sets the option `name` of the list; false and a message in *error for an unknown name
// or a value out of range.
bool setWorldParameter(WorldOptions& options, const std::string& name, double value,
                       std::string* error);

// A rectangle of cells, inclusive (map cells, cell (0, 0) bottom-left).
struct CellBox {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

// Gaps of 0.5-1.5 m in thin walls with free space on both sides (a door frame), each
// as the box of free cells that closes it.
std::vector<CellBox> findDoors(const SimMap& map);

struct WorldChanges {
  int furniture = 0;  // pieces of furniture found in the map
  int moved = 0;
  int removed = 0;
  int added = 0;
  int doors = 0;  // doors found in the map
  int doorsClosed = 0;
  int doorsOpened = 0;
};

class ChangedWorld {
 public:
  ChangedWorld() = default;
  // `route` holds the robot's poses (the ground truth of every frame), `frameTimes` the
  // time of each (s); people walk along and towards it.
  ChangedWorld(const SimMap& map, const std::vector<SimPose>& route,
               const std::vector<double>& frameTimes, const WorldOptions& options);

  // The world without its people, as the sensors see it.
  const SimMap& staticWorld() const { return world_; }
  const WalkingPeople& people() const { return people_; }
  const WorldChanges& changes() const { return changes_; }

 private:
  SimMap world_;
  WalkingPeople people_;
  WorldChanges changes_;
};

}  // namespace movo::sim
