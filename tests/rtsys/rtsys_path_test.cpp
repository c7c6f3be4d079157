// Path forms users type: with and without the naming-service address, '/' leading,
// ports, escapes, and the texts that must be refused.
#include "tools/rtsys/rtsys_path.h"

#include <gtest/gtest.h>

using rtsys::parseObjectPath;

namespace {

// Feeds path texts to parseObjectPath() and compares the naming-service address, the name segments
// and the port it returns. Each PathCase row holds a text and the expected parts, with joined()
// flattening the parsed segments so that a row can give them as one literal. Refused texts and the
// way back from a parsed path to text and to a CosNaming name have tests of their own.
struct PathCase {
  const char* text;
  const char* address;
  const char* segments;  // "id|kind;id|kind"
  const char* port;
};

// A segment without a kind keeps its bar, as in "context|;Comp0|rtc", and a path without segments
// gives an empty string.
std::string joined(const rtsys::ObjectPath& path) {
  std::string out;
  for (const auto& s : path.segments) out += (out.empty() ? "" : ";") + s.id + "|" + s.kind;
  return out;
}

}  // namespace

TEST(RtsysPath, ParsesTheFormsUsersWrite) {
  // The rows pin down how the first part is read: "vm.host_cxt/Comp0.rtc" starts with a name and
  // gets the default address localhost:2809, while in "robot/context/Comp0.rtc" the first part is
  // the host. Only the last unescaped dot splits off the kind, so "vm.example.com.host_cxt" has
  // the id "vm.example.com".
  const PathCase cases[] = {
      {"localhost:2809/vm.host_cxt/Localization0.rtc", "localhost:2809",
       "vm|host_cxt;Localization0|rtc", ""},
      {"localhost:2809/vm.host_cxt/Localization0.rtc:EstimatedPose", "localhost:2809",
       "vm|host_cxt;Localization0|rtc", "EstimatedPose"},
      {"/localhost/vm.host_cxt/Comp0.rtc", "localhost:2809", "vm|host_cxt;Comp0|rtc", ""},
      {"vm.host_cxt/Comp0.rtc:out", "localhost:2809", "vm|host_cxt;Comp0|rtc", "out"},
      {"/vm.host_cxt/Comp0.rtc", "localhost:2809", "vm|host_cxt;Comp0|rtc", ""},
      {"robot:3000/vm.example.com.host_cxt/Comp0.rtc", "robot:3000",
       "vm.example.com|host_cxt;Comp0|rtc", ""},
      {"127.0.0.1/a.host_cxt/B.rtc", "127.0.0.1:2809", "a|host_cxt;B|rtc", ""},
      {"robot/context/Comp0.rtc", "robot:2809", "context|;Comp0|rtc", ""},
      {"localhost:2809", "localhost:2809", "", ""},
      {"localhost:2809/", "localhost:2809", "", ""},
      {"localhost", "localhost:2809", "", ""},
      {"localhost:2809//vm.host_cxt//Comp0.rtc", "localhost:2809", "vm|host_cxt;Comp0|rtc", ""},
      {"localhost:2809/a\\.b.host_cxt/C\\:1.rtc", "localhost:2809", "a.b|host_cxt;C:1|rtc", ""},
  };
  for (const auto& c : cases) {
    std::string error;
    auto path = parseObjectPath(c.text, &error);
    // Fatal, because the lines below dereference the path.
    ASSERT_TRUE(path) << c.text << ": " << error;
    EXPECT_EQ(path->address, c.address) << c.text;
    EXPECT_EQ(joined(*path), c.segments) << c.text;
    EXPECT_EQ(path->port, c.port) << c.text;
  }
}

TEST(RtsysPath, RefusesTextsThatAreNoPath) {
  for (const char* text : {"", "/", "localhost:2809/vm.host_cxt/Comp0.rtc:", "localhost:abc/x.rtc",
                           ":2809/x.host_cxt/y.rtc", "localhost:2809/.rtc"}) {
    std::string error;
    EXPECT_FALSE(parseObjectPath(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  std::string error;
  // The same text is accepted with a port allowed, so the refusal here comes from allow_port
  // alone.
  EXPECT_FALSE(parseObjectPath("vm.host_cxt/Comp0.rtc:out", &error, /*allow_port=*/false));
}

TEST(RtsysPath, PrintsBackWhatItParsed) {
  // The error text is optional; null is passed when nobody reads it.
  auto path = parseObjectPath("vm.host_cxt/a\\.b.rtc:out", nullptr);
  ASSERT_TRUE(path);
  // The text form fills in the default address, restores the escape and leaves out the port,
  // whereas the CosNaming name below carries the plain "a.b".
  EXPECT_EQ(path->objectText(), "localhost:2809/vm.host_cxt/a\\.b.rtc");
  CosNaming::Name name = path->cosName();
  ASSERT_EQ(name.length(), 2u);
  EXPECT_STREQ(name[1].id, "a.b");
  EXPECT_STREQ(name[1].kind, "rtc");
}
