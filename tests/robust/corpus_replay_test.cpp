// The fuzz corpus as a regression test: every file under corpus/<target>/ goes
// through the same entry function the fuzzer drives. An input that once crashed,
// hung or broke an invariant is kept there, so the fault cannot come back unseen.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/robust/fuzz_entries.h"

namespace {

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name[0] != '.') names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

class CorpusReplay : public testing::TestWithParam<robust::FuzzTarget> {};

TEST_P(CorpusReplay, EveryKeptInputPassesItsEntry) {
  const robust::FuzzTarget target = GetParam();
  const std::string folder = std::string(ROBUST_CORPUS_DIR) + "/" + target.name;
  const std::vector<std::string> files = filesIn(folder);
  ASSERT_FALSE(files.empty()) << "no corpus in " << folder;
  // The programs' own messages about refused inputs are expected; keep them out of
  // the test log.
  std::ostringstream swallowed;
  std::streambuf* const err = std::cerr.rdbuf(swallowed.rdbuf());
  for (const std::string& name : files) {
    SCOPED_TRACE(folder + "/" + name);
    const std::vector<uint8_t> bytes = readBytes(folder + "/" + name);
    EXPECT_EQ(target.entry(bytes.data(), bytes.size()), 0);
    swallowed.str("");
  }
  std::cerr.rdbuf(err);
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, testing::ValuesIn(robust::fuzzTargets()),
                         [](const testing::TestParamInfo<robust::FuzzTarget>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
