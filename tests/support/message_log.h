// The messages that the code under test writes to the stream it was given (the engine
// and its parts, placeParticles), read back in pieces: take() returns what was written
// since the last take().
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace movo::test {

class MessageLog {
 public:
  std::ostream& stream() { return out_; }
  std::string take() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

 private:
  std::ostringstream out_;
};

}  // namespace movo::test
