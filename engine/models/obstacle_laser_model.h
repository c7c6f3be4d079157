// The likelihood-field laser model with an unexpected-obstacle term: a reading that ends
// in front of the wall the map shows along its beam (a person, furniture the map lacks,
// a closed door) is explained by an obstacle, and its beam term is at least
//   log(shortShare + 1 - zHit)
// instead of the floor log(1 - zHit) of a reading that ends far from every wall.
// Readings that pass through a map wall before their end (or over unknown ground) keep
// the field's term: they contradict the pose.
//
// Why: with the field alone, the end points on unmapped obstacles are no evidence where
// the robot is, but at a pose where they happen to land on walls they count fully, so
// a room full of unmapped boxes pulls the set toward such poses. With the obstacle term
// a short reading scores about the same at every pose whose beam is free up to it, and
// the poses are told apart by the readings the map explains and by those that pass
// through its walls.
//
// Per particle and beam the beam is traced from the sensor over the map's cells (steps
// of the distance to the nearest wall, at least half a cell) up to tolerance before its
// end point; the rest is the likelihood-field model.
#pragma once

#include "engine/models/likelihood_field_laser_model.h"

namespace movo::engine {

struct ObstacleTermOptions {
  double shortShare = 0.3;     // level of a short reading, as a share of the hit term's peak
  double toleranceMm = 200.0;  // a wall this close before the end point is the one it hit
};

class ObstacleLaserModel : public LikelihoodFieldLaserModel {
 public:
  ObstacleLaserModel(const LikelihoodFieldOptions& field, const ObstacleTermOptions& obstacle);
  void setMap(const FloatMap& map) override;
  double evidenceFactor(const std::vector<EndPointMm>& points, double xMm, double yMm,
                        double headingRad) const override;

  // Whether the beam from the sensor pose (world mm) to its end point, over the map's
  // cells, stays on free ground without a wall up to toleranceMm before the end.
  bool freeUpToEnd(double xMm, double yMm, double endXMm, double endYMm) const;

 private:
  ObstacleTermOptions obstacle_;
  double logShort_ = 0.0;
};

}  // namespace movo::engine
