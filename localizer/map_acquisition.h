// Fetching the global map from the map service at activation.
//
// The localizer's "AbsoluteMapService" consumer may be unconnected, or connected to a
// provider that is gone, when the component is activated; the map may not be ready.
// These routines wait once per second, with the progress messages the operators know,
// until a usable map arrives. Every wait can be called off (deactivation, program
// shutdown) so that an activation never blocks the process for good.
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "Movo.hh"

// Returns true when the current wait must end now.
using CancelCheck = std::function<bool()>;
// The service reference as the consumer holds it at this moment (nil when the port is
// not connected). Asked again on every retry: the port may be connected while waiting.
using MapServiceSource = std::function<Movo::AbsoluteMapService_var()>;

constexpr unsigned kRetryIntervalMs = 1000;
// The only map cell size the engine's 100 mm world grid accepts, metres.
constexpr double kSupportedMapScaleM = 0.1;

// Sleeps ms milliseconds in short steps; returns false at once when cancelled() turns
// true (an empty check never cancels).
bool sleepUnlessCancelled(unsigned ms, const CancelCheck& cancelled);

// True when the reference is not nil and the provider answers the non-existence query
// with "exists". Writes "Service port is not conected with service provider." for a
// nil reference and "Service provider is not activated." for a provider that does not
// exist or cannot be reached.
bool checkMapService(Movo::AbsoluteMapService_ptr service, std::ostream& err);

// getAbsoluteOGMapConfig, then getFloatAbsoluteOGMap over the whole configured map.
// Null when the reply has no cells. A communication failure throws the ORB's
// CORBA::SystemException.
std::unique_ptr<Movo::TimedFloatAbsoluteOGMapData> fetchGlobalMap(
    Movo::AbsoluteMapService_ptr service);

// True for a cell size of exactly 0.1 m on both axes; otherwise writes the scale
// message and returns false.
bool checkMapScale(const RTC::OGMapConfig& config, std::ostream& err);

// True when the reply's cells fill its width x height exactly (a reply from a peer is
// checked before anything indexes it); otherwise one line on err.
bool checkMapReply(const Movo::TimedFloatAbsoluteOGMapData& map, std::ostream& err);

enum class MapAcquisition {
  kReady,          // map holds a non-empty reply
  kCancelled,      // the wait was called off
  kServiceFailed,  // a remote call failed (provider vanished, reply too large, ...)
};

struct GlobalMapResult {
  MapAcquisition status = MapAcquisition::kCancelled;
  std::unique_ptr<Movo::TimedFloatAbsoluteOGMapData> map;
};

// Repeats checkMapService once per second until it succeeds, then fetchGlobalMap once
// per second ("GlobalMapData is not completed.") until a map with cells arrives; the
// port check is not repeated in the second loop. A failed remote call ends the
// acquisition with one line on err.
GlobalMapResult acquireGlobalMap(const MapServiceSource& service, const CancelCheck& cancelled,
                                 std::ostream& err, unsigned retryMs = kRetryIntervalMs);
