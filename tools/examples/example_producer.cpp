// ExampleProducer: every cycle writes a counter on "Long", a short sequence on
// "DoubleSeq" and a struct with strings and nested sequences on "Sample"; provides
// Example::EchoService on the service port "Service". Configuration:
//   Step    - counter increment per cycle (default 1)
//   Label   - prefix of the service's echo replies (default "producer")
//   SeqLength - number of values on "DoubleSeq" (default 3; large values show that
//               big payloads pass)
//   ThrowIn - name of a callback that throws ("onExecute", "onActivated"), to show
//             the error state; empty for none
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "BasicDataType.hh"
#include "ExampleService.hh"
#include "rtm/rtm.h"

namespace {

// ExampleProducerInit registers the factory with this profile, and moduleInit creates the instance
// from it. Each cycle then advances one counter and derives all three samples from it, while the
// service answers calls independently of the cycle and shares only the Label with the component.
// The conf.default names and values are repeated in onInitialize and have to agree with it.
const char* const kProducerSpec[] = {"implementation_id",
                                     "ExampleProducer",
                                     "type_name",
                                     "ExampleProducer",
                                     "description",
                                     "Example data producer",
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
                                     "conf.default.Step",
                                     "1",
                                     "conf.default.Label",
                                     "producer",
                                     "conf.default.ThrowIn",
                                     "",
                                     "conf.default.SeqLength",
                                     "3",
                                     "conf.__widget__.Step",
                                     "text",
                                     ""};

// The service reads the component's Label at every call, from an ORB thread.
class EchoServiceImpl : public virtual POA_Example::EchoService {
 public:
  // Only references are stored, so the owner and its label must outlive this object. That also
  // makes it fine to pass *this while the component is still under construction.
  EchoServiceImpl(RTC::RTObject_impl& owner, std::string& label) : owner_(owner), label_(label) {}
  char* echo(const char* text) override {
    // The lock is held until the reply has been built, so a configuration update cannot change
    // label_ halfway through the concatenation.
    auto lock = owner_.lockConfiguration();
    // The caller takes ownership of the returned string under the CORBA mapping, hence string_dup
    // rather than a pointer into the temporary. Label "producer" and text "ping" give
    // "producer:ping".
    return CORBA::string_dup((label_ + ":" + text).c_str());
  }
  // Needs no lock, as it touches no member.
  CORBA::Long add(CORBA::Long a, CORBA::Long b) override { return a + b; }

 private:
  RTC::RTObject_impl& owner_;
  std::string& label_;
};

class ExampleProducer : public RTC::DataFlowComponentBase {
 public:
  explicit ExampleProducer(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        long_out_("Long", long_),
        seq_out_("DoubleSeq", seq_),
        sample_out_("Sample", sample_),
        service_port_("Service"),
        service_(*this, label_) {}

  RTC::ReturnCode_t onInitialize() override {
    addOutPort("Long", long_out_);
    addOutPort("DoubleSeq", seq_out_);
    addOutPort("Sample", sample_out_);
    // The port is given the member service_ itself, so remote calls reach the same object that
    // refers to label_.
    service_port_.registerProvider("EchoService", "Example::EchoService", service_);
    addPort(service_port_);
    bindParameter("Step", step_, "1");
    // Binds the very string that EchoServiceImpl reads, so a new Label shows in the next echo
    // without telling the service.
    bindParameter("Label", label_, "producer");
    bindParameter("ThrowIn", throw_in_, "");
    bindParameter("SeqLength", seq_length_, "3");
    return RTC::RTC_OK;
  }

  RTC::ReturnCode_t onActivated(RTC::UniqueId) override {
    // The name must match exactly; other text makes no callback throw.
    if (throw_in_ == "onActivated") throw std::runtime_error("requested failure in onActivated");
    return RTC::RTC_OK;
  }

  RTC::ReturnCode_t onExecute(RTC::UniqueId) override {
    // Thrown before the counter moves or a port is written, so a failing cycle sends nothing and
    // skips no counter value.
    if (throw_in_ == "onExecute") throw std::runtime_error("requested failure in onExecute");
    // Incremented before use: with Step 5 the first cycles send 5, 10 and 15, not 0. Activation
    // does not reset the counter, so a restarted component carries on from its last value.
    counter_ += step_;
    // One time stamp serves all three samples, so a receiver can match those of the same cycle.
    RTC::Time now = rtm::timeNow();

    long_.tm = now;
    long_.data = counter_;
    long_out_.write();

    seq_.tm = now;
    // The length is set before the elements are written, because indexing does not grow a CORBA
    // sequence. At counter 4 and the default length the values are 4, 4.25 and 4.5; a SeqLength of
    // 0 sends an empty sequence.
    seq_.data.length(seq_length_);
    for (CORBA::ULong i = 0; i < seq_length_; ++i) seq_.data[i] = counter_ + 0.25 * i;
    seq_out_.write();

    sample_.tm = now;
    // The struct adopts the duplicated string and frees it at the next assignment. The text behind
    // c_str() belongs to a temporary that is gone after this statement, so it needs a copy.
    sample_.name = CORBA::string_dup(("sample " + std::to_string(counter_)).c_str());
    sample_.tags.length(2);
    sample_.tags[0] = CORBA::string_dup("alpha");
    sample_.tags[1] = CORBA::string_dup("");
    sample_.readings.length(2);
    sample_.readings[0].label = CORBA::string_dup("first");
    sample_.readings[0].values.length(2);
    sample_.readings[0].values[0] = counter_;
    sample_.readings[0].values[1] = -1.5;
    sample_.readings[1].label = CORBA::string_dup("second");
    // A reading with no values exercises the empty nested sequence; the consumer prints it as
    // "second[]".
    sample_.readings[1].values.length(0);
    sample_out_.write();
    return RTC::RTC_OK;
  }

 private:
  // The out-ports refer to these members, and write() sends what they hold, so onExecute fills a
  // member completely before writing its port.
  RTC::TimedLong long_;
  RTC::TimedDoubleSeq seq_;
  Example::TimedSample sample_;
  RTC::OutPort<RTC::TimedLong> long_out_;
  RTC::OutPort<RTC::TimedDoubleSeq> seq_out_;
  RTC::OutPort<Example::TimedSample> sample_out_;
  RTC::CorbaPort service_port_;
  int step_ = 1;
  std::string label_;
  std::string throw_in_;
  // Unsigned like the sequence's own length type, so the loop in onExecute compares equal types.
  CORBA::ULong seq_length_ = 3;
  // Declared after label_, so the string exists before the service refers to it and is destroyed
  // after it.
  EchoServiceImpl service_;
  CORBA::Long counter_ = 0;
};

}  // namespace

// Unmangled for lookup by a module loader, and called directly by moduleInit when the program runs
// standalone.
extern "C" void ExampleProducerInit(RTC::Manager* manager) {
  coil::Properties profile(kProducerSpec);
  manager->registerFactory(profile, RTC::Create<ExampleProducer>, RTC::Delete<ExampleProducer>);
}

static void moduleInit(RTC::Manager* manager) {
  ExampleProducerInit(manager);
  // Without its component the process would have nothing to run, so a failed creation ends it at
  // once.
  if (manager->createComponent("ExampleProducer") == nullptr) {
    std::cerr << "Component create failed." << std::endl;
    std::abort();
  }
}

int main(int argc, char** argv) {
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  // Set ahead of activateManager(), which calls moduleInit; if activation fails, the program exits
  // with 1 and never enters the manager's loop.
  manager->setModuleInitProc(moduleInit);
  if (!manager->activateManager()) return 1;
  manager->runManager();
  return 0;
}
