// Where the engine and its parts write what they have to say (progress lines, dropped
// input, recovery events): the error stream unless their owner gives another stream,
// such as a string stream a test reads or a sink a tool that keeps standard error
// quiet. The stream is not owned and must outlive the writer; it is written from the
// engine's thread only.
#pragma once

#include <iostream>

namespace movo::engine {

class MessageWriter {
 public:
  void setMessageStream(std::ostream& stream) { messages_ = &stream; }
  std::ostream& messages() const { return *messages_; }

 private:
  std::ostream* messages_ = &std::cerr;
};

}  // namespace movo::engine
