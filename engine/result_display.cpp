// The engine's result window and per-cycle result drawing.
// Placeholder: no window and no drawing until the result display lands.
#include "engine/localization_engine.h"

void LocalizationEngine::createResultWindow() {}

void LocalizationEngine::destroyResultWindow() {}

void LocalizationEngine::drawResult(int, const cv::Mat&, int, const std::vector<SiftFeature>&,
                                    const std::vector<bool>&, const StereoGrid&,
                                    const std::vector<VisualObservation>&) {}
