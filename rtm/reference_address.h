// Where an object reference says its object lives, and a readable explanation when a
// connection to that address fails. A reference (IOR) carries the IIOP addresses that
// the serving program published, which are the ones its corba.endpoints setting made
// it listen on (loopback by default). A program left on that default registers fine in
// a naming service on another host, but every other host that resolves its reference
// then tries 127.0.0.1 on itself: these helpers turn the bare ORB exception of that
// case into a message naming the object, the address and the setting.
//
// Only omniORB is used (no rtm classes), so tools that speak the standard protocol
// without the component framework can use it too.
#pragma once

#include <omniORB4/CORBA.h>

#include <string>
#include <vector>

namespace rtm {

struct ReferenceAddress {
  std::string host;  // as published: a dotted address or a host name
  unsigned port = 0;
};

// The IIOP addresses of a reference: each profile's own address, then its alternate
// addresses, in the order the ORB tries them. Empty for a nil reference, a reference
// without IIOP profiles or one whose profiles do not decode.
std::vector<ReferenceAddress> referenceAddresses(CORBA::Object_ptr object);

// "10.77.0.3:40100" or "127.0.0.1:40100, 10.77.0.3:40100"; "no IIOP address" if empty.
std::string addressesText(const std::vector<ReferenceAddress>& addresses);

// 127.0.0.0/8, "localhost" (any case, also "localhost.localdomain"), ::1.
bool isLoopbackHost(const std::string& host);

// True if the exception means no connection to the object's address could be made
// (refused, unreachable network or host, connect time-out, no usable profile), as
// opposed to a peer that answered with an error or hung in the middle of a call.
bool isConnectFailure(const CORBA::Exception& e);

// True if the call ended because its time-out passed (the peer did not answer in
// time: a cut or lossy link, a stalled peer), as opposed to a peer that refused or failed.
bool isCallTimeout(const CORBA::Exception& e);

// One line, without a trailing newline, for a failed connection to `object`:
//   "cannot connect to 127.0.0.1:40100, the address in its reference
//    (TRANSIENT_ConnectFailed): its program has ended, or runs on another host and
//    publishes a loopback address; the corba.endpoints setting of that program
//    decides the address it publishes"
// Non-loopback addresses say "... or this host cannot reach that address; ...".
std::string connectFailureText(CORBA::Object_ptr object, const CORBA::Exception& e);

}  // namespace rtm
