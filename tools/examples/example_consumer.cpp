// ExampleConsumer: records what arrives on its in-ports "Long", "DoubleSeq" and
// "Sample", one line per sample, and with CallService non-zero calls
// Example::EchoService through its service port "Service" once per cycle and
// records the reply. Configuration:
//   OutputFile  - file the lines are appended to (default: standard output)
//   CallService - non-zero: call the service every cycle (default 0)
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "BasicDataType.hh"
#include "ExampleService.hh"
#include "rtm/rtm.h"

namespace {

// This name/value table becomes the component's profile: ExampleConsumerInit turns it into
// Properties and registers the factory, moduleInit creates the instance by its implementation_id,
// and the manager then drives the callbacks. Entries are taken in pairs, so inserting a single
// string would shift the later names and values against each other.
const char* const kConsumerSpec[] = {"implementation_id",
                                     "ExampleConsumer",
                                     "type_name",
                                     "ExampleConsumer",
                                     "description",
                                     "Example data consumer",
                                     "version",
                                     "1.0.0",
                                     "vendor",
                                     "movo.example",
                                     "category",
                                     "Example",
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
                                     "conf.default.OutputFile",
                                     "",
                                     "conf.default.CallService",
                                     "0",
                                     ""};

class ExampleConsumer : public RTC::DataFlowComponentBase {
 public:
  // The ports keep references to long_, seq_ and sample_, so a read() on a port fills the member
  // that onExecute then prints.
  explicit ExampleConsumer(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        long_in_("Long", long_),
        seq_in_("DoubleSeq", seq_),
        sample_in_("Sample", sample_),
        service_port_("Service") {}

  RTC::ReturnCode_t onInitialize() override {
    addInPort("Long", long_in_);
    addInPort("DoubleSeq", seq_in_);
    addInPort("Sample", sample_in_);
    service_port_.registerConsumer("EchoService", "Example::EchoService", echo_);
    addPort(service_port_);
    // Names and defaults repeat the conf.default entries of kConsumerSpec, so a change belongs in
    // both places. The text is converted to the member's type: "0" becomes the integer 0, which
    // leaves the service call off.
    bindParameter("OutputFile", output_file_, "");
    bindParameter("CallService", call_service_, "0");
    return RTC::RTC_OK;
  }

  RTC::ReturnCode_t onActivated(RTC::UniqueId) override {
    // Closing a stream that is not open sets its failbit, as on the first activation, so clear()
    // follows before the file is opened. Reopening here lets a changed OutputFile take effect at
    // the next activation, and append mode keeps the lines of earlier runs.
    out_.close();
    out_.clear();
    if (!output_file_.empty()) out_.open(output_file_, std::ios::app);
    record("Activated");
    return RTC::RTC_OK;
  }

  RTC::ReturnCode_t onDeactivated(RTC::UniqueId) override {
    // The file stays open after this line; the next activation or the destructor closes it.
    record("Deactivated");
    return RTC::RTC_OK;
  }

  RTC::ReturnCode_t onExecute(RTC::UniqueId) override {
    // Looping until the port is empty gives each queued sample its own line instead of one per
    // cycle. The ports are drained one after another, so the order of lines from different ports
    // says nothing about the order of arrival.
    while (long_in_.isNew()) {
      long_in_.read();
      std::ostringstream line;
      line << "Long " << long_.tm.sec << "." << long_.tm.nsec << " " << long_.data;
      record(line.str());
    }
    while (seq_in_.isNew()) {
      seq_in_.read();
      std::ostringstream line;
      line << "DoubleSeq " << seq_.data.length();
      // The first three values and the last one stand for the sequence.
      for (CORBA::ULong i = 0; i < seq_.data.length() && i < 3; ++i) line << " " << seq_.data[i];
      // Values 1 to 5 give "DoubleSeq 5 1 2 3 ... 5". Up to three values are already printed in
      // full, and the test also keeps the unsigned length() - 1 from wrapping round on an empty
      // sequence.
      if (seq_.data.length() > 3) line << " ... " << seq_.data[seq_.data.length() - 1];
      record(line.str());
    }
    while (sample_in_.isNew()) {
      sample_in_.read();
      std::ostringstream line;
      line << "Sample name=\"" << sample_.name.in() << "\" tags=" << sample_.tags.length();
      for (CORBA::ULong i = 0; i < sample_.tags.length(); ++i)
        line << " \"" << sample_.tags[i].in() << "\"";
      line << " readings=" << sample_.readings.length();
      // With Step 1 the producer's first sample ends in "readings=2 first[1,-1.5] second[]": a
      // reading without values still prints its label and brackets.
      for (CORBA::ULong i = 0; i < sample_.readings.length(); ++i) {
        line << " " << sample_.readings[i].label.in() << "[";
        for (CORBA::ULong j = 0; j < sample_.readings[i].values.length(); ++j) {
          line << (j ? "," : "") << sample_.readings[i].values[j];
        }
        line << "]";
      }
      record(line.str());
    }
    if (call_service_ != 0) {
      Example::EchoService_ptr echo = echo_._ptr();
      // With a nil reference there is no object to call, so the cycle records nothing about the
      // service and the next one tries again.
      if (!CORBA::is_nil(echo)) {
        try {
          // String_var frees the returned string at the end of the block. With the producer's
          // default label the line reads "Service producer:ping 5".
          CORBA::String_var reply = echo->echo("ping");
          // add() runs before record() is entered, so if it throws after a good echo() the cycle
          // leaves a ServiceError line and no Service line.
          record(std::string("Service ") + reply.in() + " " + std::to_string(echo->add(2, 3)));
        } catch (const CORBA::Exception& e) {
          // A failed remote call ends as a line of output and onExecute still returns RTC_OK;
          // uncaught, the exception would leave the callback.
          record(std::string("ServiceError ") + e._name());
        }
      }
    }
    return RTC::RTC_OK;
  }

 private:
  void record(const std::string& line) {
    // Standard output takes the lines both when no file is configured and when opening it failed,
    // since is_open() is false in either case. std::endl flushes, so lines can be followed while
    // the component runs.
    if (out_.is_open()) {
      out_ << line << std::endl;
    } else {
      std::cout << line << std::endl;
    }
  }

  // The samples are declared ahead of the ports that refer to them, so they are built first and
  // destroyed last.
  RTC::TimedLong long_;
  RTC::TimedDoubleSeq seq_;
  Example::TimedSample sample_;
  RTC::InPort<RTC::TimedLong> long_in_;
  RTC::InPort<RTC::TimedDoubleSeq> seq_in_;
  RTC::InPort<Example::TimedSample> sample_in_;
  RTC::CorbaPort service_port_;
  RTC::CorbaConsumer<Example::EchoService> echo_;
  std::string output_file_;
  int call_service_ = 0;
  std::ofstream out_;
};

}  // namespace

// C linkage keeps the symbol unmangled, so a module loader can look it up by name; the standalone
// program gets here through moduleInit.
extern "C" void ExampleConsumerInit(RTC::Manager* manager) {
  coil::Properties profile(kConsumerSpec);
  manager->registerFactory(profile, RTC::Create<ExampleConsumer>, RTC::Delete<ExampleConsumer>);
}

static void moduleInit(RTC::Manager* manager) {
  ExampleConsumerInit(manager);
  // The factory is looked up by name, so it has to be registered before this call.
  if (manager->createComponent("ExampleConsumer") == nullptr) {
    std::cerr << "Component create failed." << std::endl;
    std::abort();
  }
}

int main(int argc, char** argv) {
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  // The callback must be set before activateManager(), which runs it. runManager() then blocks
  // until the manager shuts down.
  manager->setModuleInitProc(moduleInit);
  if (!manager->activateManager()) return 1;
  manager->runManager();
  return 0;
}
