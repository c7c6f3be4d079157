// LogPlayerComp: hosts one LogPlayer component.

#include "rtm/component_program.h"
#include "tools/player/log_player.h"

namespace {

// Keys and values alternate, so a new property must be added as a pair, ahead of the closing
// element.
const char* const kLogPlayerSpec[] = {
    "implementation_id",
    "LogPlayer",
    "type_name",
    "LogPlayer",
    "description",
    "Replays a recorded log folder onto the localizer's sensor ports",
    "version",
    "1.0.0",
    "vendor",
    "movo.example.org",
    "category",
    "Player",
    "activity_type",
    "PERIODIC",
    "kind",
    "DataFlowComponent",
    "max_instance",
    "1",
    "language",
    "C++",
    "lang_type",
    "compile",
    ""};

}  // namespace

int main(int argc, char** argv) {
  // The result becomes the exit code of the process.
  return rtm::runComponentProgram<movo::player::LogPlayer>(argc, argv, kLogPlayerSpec);
}
