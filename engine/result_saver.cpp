// The engine's saved result files.
// Placeholder: writes nothing until the saved outputs land.
#include "engine/localization_engine.h"

void LocalizationEngine::saveResults() {}
