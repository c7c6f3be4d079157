// Decoding the addresses of object references, and the message for a connection that
// cannot be made: references built byte by byte (a profile with alternate addresses),
// the test's own POA, and a real refused connection.
#include "rtm/reference_address.h"

#include <gtest/gtest.h>
#include <omniORB4/minorCode.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/client_orb.h"
#include "tests/support/free_port.h"

namespace {

// Little-endian CDR encapsulation (byte-order octet first, alignment counted from it).
class Encapsulation {
 public:
  // The first byte, 1, marks little-endian order. It counts towards the size, so the padding in
  // align is measured from it as CDR requires.
  Encapsulation() : bytes_{1} {}
  void octet(std::uint8_t v) { bytes_.push_back(v); }
  // Pads to an even offset, then writes the low byte first: 2809 is 0x0AF9 and becomes f9 0a.
  void ushort(std::uint16_t v) {
    align(2);
    bytes_.push_back(static_cast<std::uint8_t>(v & 0xff));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void ulong(std::uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
  }
  // A CDR string's length includes its closing zero. For "robot" in a fresh encapsulation, three
  // padding bytes bring the offset to 4, the length is written as 6, and the text with its zero
  // ends at offset 14.
  void string(const std::string& s) {
    ulong(static_cast<std::uint32_t>(s.size() + 1));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0);
  }
  // A counted byte sequence without a terminator. It carries nested encapsulations, whose own
  // padding was worked out from their own first byte and must not change here.
  void octets(const std::vector<std::uint8_t>& o) {
    ulong(static_cast<std::uint32_t>(o.size()));
    bytes_.insert(bytes_.end(), o.begin(), o.end());
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  // Adds zero bytes until the size is a multiple of n; an aligned size gets none. At size 1 with n
  // = 4 it adds three.
  void align(std::size_t n) {
    while (bytes_.size() % n) bytes_.push_back(0);
  }
  std::vector<std::uint8_t> bytes_;
};

constexpr std::uint32_t kTagInternetIop = 0;
constexpr std::uint32_t kTagAlternateIiopAddress = 3;

std::vector<std::uint8_t> alternateAddress(const std::string& host, std::uint16_t port) {
  Encapsulation a;
  a.string(host);
  a.ushort(port);
  return a.bytes();
}

// "IOR:..." of one IIOP 1.2 profile at host:port with the given address components.
std::string iorText(const std::string& host, std::uint16_t port,
                    const std::vector<std::vector<std::uint8_t>>& alternates) {
  // The profile is built apart from the outer reference because its alignment starts afresh at its
  // own byte-order octet.
  Encapsulation profile;
  // Major and minor version, 1.2. Tagged components such as the alternate addresses below exist
  // from IIOP 1.1 on.
  profile.octet(1);
  profile.octet(2);
  profile.string(host);
  profile.ushort(port);
  profile.octets({'k', 'e', 'y'});
  // The component count must match the number of tag and data pairs that follow, and is written
  // even when it is 0.
  profile.ulong(static_cast<std::uint32_t>(alternates.size()));
  for (const auto& data : alternates) {
    profile.ulong(kTagAlternateIiopAddress);
    profile.octets(data);
  }
  Encapsulation ior;
  // The outer part holds the type id, a count of one profile, then the profile's tag and its
  // bytes.
  ior.string("IDL:omg.org/CORBA/Object:1.0");
  ior.ulong(1);
  ior.ulong(kTagInternetIop);
  ior.octets(profile.bytes());
  static const char* const kHex = "0123456789abcdef";
  std::string text = "IOR:";
  // Two hex digits per byte, high half first. The text begins IOR:010000001d000000: the byte-order
  // octet, three padding bytes, then 29, the length of the type id with its zero.
  for (std::uint8_t b : ior.bytes()) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// Returns a reference that the caller owns and should hold in a _var.
CORBA::Object_ptr reference(const std::string& text) {
  return movo::test::clientOrb()->string_to_object(text.c_str());
}

std::string addressesOf(const std::string& text) {
  CORBA::Object_var object = reference(text);
  return rtm::addressesText(rtm::referenceAddresses(object.in()));
}

}  // namespace

// The order matters as well as the content: the profile's own address comes first, then the
// alternates as they stand in the profile. An IPv6 host is put in brackets so that its colons
// cannot be confused with the one before the port.
TEST(ReferenceAddress, DecodesTheProfileAddressThenItsAlternates) {
  struct Case {
    std::string ior;
    std::string expected;
  };
  const Case cases[] = {
      {iorText("10.77.0.3", 4100, {}), "10.77.0.3:4100"},
      {iorText("10.77.0.3", 4100, {alternateAddress("127.0.0.1", 4100)}),
       "10.77.0.3:4100, 127.0.0.1:4100"},
      {iorText("robot", 2809,
               {alternateAddress("10.0.0.9", 1), alternateAddress("fe80::1", 65535)}),
       "robot:2809, 10.0.0.9:1, [fe80::1]:65535"},
      {"corbaloc::127.0.0.1:2809/NameService", "127.0.0.1:2809"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressesOf(c.ior), c.expected) << c.ior;
  // A nil reference yields no addresses, and the text says so instead of being empty.
  EXPECT_EQ(rtm::addressesText(rtm::referenceAddresses(CORBA::Object::_nil())), "no IIOP address");
}

// Checks a reference made by a real ORB, not by iorText. The port is chosen at run time, so the
// test asks just for a non-zero one.
TEST(ReferenceAddress, OwnReferenceCarriesTheAddressTheOrbListensOn) {
  CORBA::Object_var poa_object = movo::test::clientOrb()->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(poa_object.in());
  CORBA::Object_var own = poa->create_reference("IDL:omg.org/CORBA/Object:1.0");
  const auto addresses = rtm::referenceAddresses(own.in());
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].host, "127.0.0.1");
  EXPECT_GT(addresses[0].port, 0u);
}

TEST(ReferenceAddress, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.localdomain", true},
      {"::1", true},
      {"10.77.0.1", false},
      {"128.0.0.1", false},
      {"localhostx", false},
      {"robot", false},
      {"", false},
      {"::2", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(rtm::isLoopbackHost(host), loopback) << host;
}

TEST(ReferenceAddress, OnlyAConnectionNotMadeIsAConnectFailure) {
  // The minor code decides, not the exception class: these two codes and the timed-out call below
  // are all TRANSIENT, yet a call that timed out is not a failure to connect.
  EXPECT_TRUE(
      rtm::isConnectFailure(CORBA::TRANSIENT(omni::TRANSIENT_ConnectFailed, CORBA::COMPLETED_NO)));
  EXPECT_TRUE(rtm::isConnectFailure(
      CORBA::TRANSIENT(omni::TRANSIENT_NoUsableProfile, CORBA::COMPLETED_NO)));
  EXPECT_FALSE(
      rtm::isConnectFailure(CORBA::TRANSIENT(omni::TRANSIENT_CallTimedout, CORBA::COMPLETED_NO)));
  EXPECT_FALSE(rtm::isConnectFailure(CORBA::COMM_FAILURE(0, CORBA::COMPLETED_MAYBE)));
  EXPECT_FALSE(rtm::isConnectFailure(CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO)));
  EXPECT_FALSE(rtm::isConnectFailure(CORBA::TIMEOUT(0, CORBA::COMPLETED_MAYBE)));

  // A real refused connection is one.
  const std::string text =
      "corbaloc::127.0.0.1:" + std::to_string(movo::test::findFreeTcpPort()) + "/Nobody";
  CORBA::Object_var nobody = reference(text);
  try {
    // Making the reference does not connect; this call does. It has to throw, and the handler then
    // checks a genuine exception in place of one built by hand.
    nobody->_non_existent();
    FAIL() << "a call to a port nobody listens on returned";
  } catch (const CORBA::Exception& e) {
    EXPECT_TRUE(rtm::isConnectFailure(e)) << e._name();
    // The address in the message comes from the reference, while the reason comes from the
    // exception.
    const std::string message = rtm::connectFailureText(nobody.in(), e);
    EXPECT_NE(message.find("cannot connect to 127.0.0.1:"), std::string::npos) << message;
    EXPECT_NE(message.find("TRANSIENT_ConnectFailed"), std::string::npos) << message;
  }
}

TEST(ReferenceAddress, MessageNamesTheAddressAndTheSetting) {
  const CORBA::TRANSIENT refused(omni::TRANSIENT_ConnectFailed, CORBA::COMPLETED_NO);
  CORBA::Object_var loopback = reference(iorText("127.0.0.1", 4100, {}));
  const std::string on_loopback = rtm::connectFailureText(loopback.in(), refused);
  // The full text is compared here because a loopback address has its own explanation: the program
  // has ended, or it runs on another host.
  EXPECT_EQ(on_loopback,
            "cannot connect to 127.0.0.1:4100, the address in its reference "
            "(TRANSIENT_ConnectFailed): its program has ended, or runs on another host and "
            "publishes a loopback address; the corba.endpoints setting of that program decides "
            "the address it publishes");
  // With two addresses the message lists both and uses the plural. Neither is loopback, so the
  // explanation is about reaching the host, and corba.endpoints is still named.
  CORBA::Object_var remote =
      reference(iorText("10.77.0.9", 4100, {alternateAddress("10.77.1.9", 4100)}));
  const std::string elsewhere = rtm::connectFailureText(remote.in(), refused);
  EXPECT_NE(elsewhere.find("cannot connect to 10.77.0.9:4100, 10.77.1.9:4100, the addresses"),
            std::string::npos)
      << elsewhere;
  EXPECT_NE(elsewhere.find("this host cannot reach that address"), std::string::npos) << elsewhere;
  EXPECT_NE(elsewhere.find("corba.endpoints"), std::string::npos) << elsewhere;
}
