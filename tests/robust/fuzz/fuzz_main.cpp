// libFuzzer driver of one entry of tests/robust/fuzz_entries.h; the entry is chosen
// at build time (ROBUST_FUZZ_ENTRY). Set ROBUST_FUZZ_VERBOSE=1 to keep the programs'
// own messages on the error stream.
#include <cstdlib>

#include "tests/robust/fuzz_entries.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* verbose = std::getenv("ROBUST_FUZZ_VERBOSE");
  if (!verbose || *verbose != '1') robust::silenceStandardStreams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  return robust::ROBUST_FUZZ_ENTRY(data, size);
}
