// PoseRecorderComp: hosts one PoseRecorder component. Its execution context must run
// well above the frame rate (the default of 1000 Hz does), so no in-port buffer (8
// samples) overflows between two reads.

#include "rtm/component_program.h"
#include "tools/recorder/pose_recorder.h"

namespace {

// Keys and values alternate, so an entry is added or removed as a pair; one dropped string would
// shift the later keys into the places of values. PERIODIC matters here because rows are written
// from onExecute(). Two instances with the default output_file in one directory would both
// truncate and write the same poses.csv.
const char* const kPoseRecorderSpec[] = {"implementation_id",
                                         "PoseRecorder",
                                         "type_name",
                                         "PoseRecorder",
                                         "description",
                                         "Writes estimated, paired and true poses to a CSV file",
                                         "version",
                                         "1.0.0",
                                         "vendor",
                                         "movo.example.org",
                                         "category",
                                         "Logger",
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

// The template argument selects the component class to host and the table above describes it; the
// exit status is whatever runComponentProgram() returns.
int main(int argc, char** argv) {
  return rtm::runComponentProgram<movo::recorder::PoseRecorder>(argc, argv, kPoseRecorderSpec);
}
