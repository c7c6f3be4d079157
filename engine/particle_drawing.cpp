// Drawing of one particle's map, position, path and landmarks into the result view.
// Placeholder: draws nothing until the result display lands.
#include "engine/particle.h"

void Particle::drawMap(cv::Mat&) const {}

void Particle::drawPosition(cv::Mat&, int, int, int) const {}

void Particle::drawPath(cv::Mat&, int, int, int) const {}

void Particle::drawLandmarks(cv::Mat&, const std::vector<VisualObservation>&, double) const {}

void drawArrow(cv::Mat&, int, int, int, int, const cv::Scalar&, int, int, int, int) {}

void pasteImage(cv::Mat&, const cv::Mat&, int, int) {}
