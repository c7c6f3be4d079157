/*
 * Answers a map request by having the other service read its configuration and map together,
 * judging whether the result can be sent, and filling a reply either way. The checks run in order:
 * an image is held, the cell size is usable, the cells fit one ORB message. A refusal still yields
 * a complete reply, built from an empty image.
 */
#include "mapserver/og_map_server_svc_impl.h"

#include <omniORB4/CORBA.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>

#include "mapserver/community_map.h"
#include "rtm/clock.h"

namespace {

// Bytes a reply carries besides its cells, rounded up generously.
constexpr uint64_t kReplyOverheadBytes = 1024;

}  // namespace

OGMapServerSVC_impl::OGMapServerSVC_impl(AbsoluteMapServiceSVC_impl& maps) : maps_(maps) {}

OGMapServerSVC_impl::~OGMapServerSVC_impl() = default;

// The lock covers only the comparison and the store; printing happens outside it. An empty message
// prints nothing but clears the memory, so a problem that returns after a good reply is said
// again.
void OGMapServerSVC_impl::sayOnce(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (said_ == message) return;
    said_ = message;
  }
  if (!message.empty()) std::cerr << ("requestCurrentBuiltMap: " + message + "\n") << std::flush;
}

RTC::RETURN_VALUE OGMapServerSVC_impl::requestCurrentBuiltMap(RTC::OGMap_out map) {
  auto reply = std::make_unique<RTC::OGMap>();
  const uint32_t ms = rtm::millisecondClock();
  // A count of 1234567 ms becomes 1234 s and 567000000 ns.
  reply->tm.sec = ms / 1000;
  reply->tm.nsec = (ms % 1000) * 1000000u;
  // A configuration request reads the map file again, as for the other service; the
  // cell size and the map come from one read.
  LoadedMap held;
  const RTC::OGMapConfig config = maps_.configAndHeldMap(held);
  held.cell_m = config.xScale;
  RTC::RETURN_VALUE answer = RTC::RETVAL_OK;
  // One byte per cell, widened to 64 bits before multiplying so the product cannot overflow int.
  const uint64_t bytes =
      held.grey.empty() ? 0 : uint64_t(held.grey.cols) * uint64_t(held.grey.rows);
  if (held.grey.empty()) {
    answer = RTC::RETVAL_EMPTY_MAP;  // the other service has said why
  } else if (!(std::isfinite(held.cell_m) && held.cell_m > 0.0)) {
    sayOnce("InputMapScale is not a positive cell size in metres; no map is sent.");
    answer = RTC::RETVAL_INVALID_PRECONDITION;
  } else if (bytes + kReplyOverheadBytes > omniORB::giopMaxMsgSize()) {
    sayOnce("the map of " + std::to_string(held.grey.cols) + " x " +
            std::to_string(held.grey.rows) +
            " cells is larger than the largest message the ORB sends (" +
            std::to_string(omniORB::giopMaxMsgSize()) +
            " bytes, corba.giop_max_msg_size); no map is sent.");
    answer = RTC::RETVAL_UNKNOWN_ERROR;
  } else {
    sayOnce("");
  }
  if (answer != RTC::RETVAL_OK) held.grey = cv::Mat();
  const mapserver::MapCorner corner{held.frame.origin_x_m, held.frame.origin_y_m,
                                    held.frame.origin_yaw_rad};
  mapserver::fillCommunityMap(held.grey, answer == RTC::RETVAL_OK ? held.cell_m : 0.0,
                              answer == RTC::RETVAL_OK ? corner : mapserver::MapCorner(), *reply);
  // Ownership passes to the caller here; until then the unique_ptr frees the reply if a step
  // throws.
  map = reply.release();
  return answer;
}
