// LocalizationViewComp: hosts one LocalizationView component. The default execution
// rate (1000 Hz) passes a record on within a millisecond of its arrival.

#include "rtm/component_program.h"
#include "tools/view/localization_view.h"

namespace {

// clang-format off
const char* const kLocalizationViewSpec[] = {
  "implementation_id", "LocalizationView",
  "type_name",         "LocalizationView",
  "description",       "Shows the localizer in a browser",
  "version",           "1.0.0",
  "vendor",            "movo.example.org",
  "category",          "Viewer",
  "activity_type",     "PERIODIC",
  "kind",              "DataFlowComponent",
  "max_instance",      "1",
  "language",          "C++",
  "lang_type",         "compile",
  "conf.default.address",     "127.0.0.1",
  "conf.default.port",        "8090",
  "conf.default.max_clients", "4",
  "conf.default.max_rate",    "20",
  ""};
// clang-format on

}  // namespace

int main(int argc, char** argv) {
  return rtm::runComponentProgram<movo::view::LocalizationView>(argc, argv, kLocalizationViewSpec);
}
