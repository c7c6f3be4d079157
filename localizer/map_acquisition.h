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
#include "engine/compact_cells.h"
#include "engine/world_grid.h"

// Returns true when the current wait must end now.
using CancelCheck = std::function<bool()>;
// The service reference as the consumer holds it at this moment (nil when the port is
// not connected). Asked again on every retry: the port may be connected while waiting.
using MapServiceSource = std::function<Movo::AbsoluteMapService_var()>;

constexpr unsigned kRetryIntervalMs = 1000;
// The only map cell size the engine's 100 mm world grid accepts, metres.
constexpr double kSupportedMapScaleM = 0.1;
// Map columns and rows from this index on lie outside the engine's world grid (map
// cell c is world cell c + 1275 of 2500); a profile that reads only the world grid
// neither fetches nor uses them.
constexpr unsigned kUsableMapCells = movo::engine::kWorldGridMapCells;
// No cut: the whole map (a profile whose parts read the map beyond the world grid).
constexpr unsigned long long kWholeMap = ~0ULL;
// Largest map window asked for in one call, bytes of float cells: half of omniORB's
// default message limit (2 MB), so any map server can send it.
constexpr unsigned long kMapWindowBytes = 1UL << 20;

// Sleeps ms milliseconds in short steps; returns false at once when cancelled() turns
// true (an empty check never cancels).
bool sleepUnlessCancelled(unsigned ms, const CancelCheck& cancelled);

// True when the reference is not nil and the provider answers the non-existence query
// with "exists" within 2 s. Writes "Service port is not conected with service provider." for a
// nil reference and "Service provider is not activated." for a provider that does not
// exist or cannot be reached.
bool checkMapService(CORBA::Object_ptr service, std::ostream& err);

// A fetched global map: the reply's time and configuration (width and height of the
// part fetched) and its cells bottom row first, a byte per cell while the map has at
// most 256 distinct values (CompactCells; the float reply would take four). A cell that
// is not a finite number is kept as -1 (unknown).
struct GlobalMapData {
  RTC::Time tm;
  RTC::OGMapConfig mapconfig;
  movo::engine::CompactCells cells;
};

enum class MapFetch {
  kMap,       // map holds the usable part of the map
  kNotYet,    // the service has no map (yet), or it changed while being fetched
  kUnusable,  // the service's map cannot be used (one line on err says why)
};
struct FetchedMap {
  MapFetch outcome = MapFetch::kNotYet;
  std::unique_ptr<GlobalMapData> map;
};

// getAbsoluteOGMapConfig, then the part of the configured map below maxSide columns and
// rows (the world grid's kUsableMapCells, or kWholeMap) with getFloatAbsoluteOGMap: in one
// call over the whole map (at the configured origin) when it fits in windowBytes,
// otherwise in bands of whole rows of at most windowBytes each. The result reads as
// the whole-map reply cut to that part: width and height of the part, cell i at
// column i mod width, row i div width counted from the bottom row of the map. Each
// reply is turned into compact cells as it arrives, so at most one window of floats
// is held beside the map.
// A cell size that is no positive number, or not 0.1 m, makes the map unusable (one
// line on err, no map request). A window reply without cells, or one that describes
// another map than the configuration, is kNotYet; one whose cells do not fill the
// window is unusable, and so is a whole-map reply whose cells do not fill the map
// (checkMapReply's line). A communication failure throws the ORB's CORBA::SystemException.
FetchedMap fetchGlobalMapInWindows(Movo::AbsoluteMapService_ptr service, std::ostream& err,
                                   unsigned long windowBytes = kMapWindowBytes,
                                   unsigned long long maxSide = kUsableMapCells);

// fetchGlobalMapInWindows with the messages on the error stream; null unless a map
// arrived.
std::unique_ptr<GlobalMapData> fetchGlobalMap(Movo::AbsoluteMapService_ptr service);

// True for a cell size of exactly 0.1 m on both axes; otherwise writes the scale
// message and returns false.
bool checkMapScale(const RTC::OGMapConfig& config, std::ostream& err);

// True when the reply's cells fill its width x height exactly (a reply from a peer is
// checked before anything indexes it); otherwise one line on err.
bool checkMapReply(const Movo::TimedFloatAbsoluteOGMapData& map, std::ostream& err);
bool checkMapReply(const GlobalMapData& map, std::ostream& err);

enum class MapAcquisition {
  kReady,          // map holds a non-empty reply
  kCancelled,      // the wait was called off
  kServiceFailed,  // a remote call failed (provider vanished, reply too large, ...)
  kUnusable,       // the service's map cannot be used (bad cell size, wrong reply)
};

struct GlobalMapResult {
  MapAcquisition status = MapAcquisition::kCancelled;
  std::unique_ptr<GlobalMapData> map;
};

// True if a remote call ended because its time-out passed (omniORB raises
// TRANSIENT_CallTimedout, other ORBs TIMEOUT): a cut or lossy link, a stalled server.
bool isCallTimeout(const CORBA::Exception& e);

// The wait both map ports share: asks service() for the reference until checkMapService
// accepts it, then fetch(reference) once per retryMs until it gives kMap or kUnusable;
// after each kNotYet one line on err (firstWait the first time, laterWait after). A
// remote call that timed out starts it again after retryMs, port check first, with one
// line on err; any other failed remote call ends it with kServiceFailed and one line;
// cancelled() (looked at between tries and while sleeping) with kCancelled.
template <class Reference, class Fetch>
MapAcquisition waitForMap(const std::function<Reference()>& service, Fetch fetch,
                          const CancelCheck& cancelled, std::ostream& err, unsigned retryMs,
                          const char* firstWait, const char* laterWait) {
  bool saidWhy = false;
  for (;;) {
    try {
      if (cancelled && cancelled()) return MapAcquisition::kCancelled;
      Reference ref = service();
      if (checkMapService(ref.in(), err)) {
        for (;;) {
          const MapFetch outcome = fetch(ref.in());
          if (outcome == MapFetch::kMap) return MapAcquisition::kReady;
          if (outcome == MapFetch::kUnusable) return MapAcquisition::kUnusable;
          err << (saidWhy ? laterWait : firstWait);
          saidWhy = true;
          if (!sleepUnlessCancelled(retryMs, cancelled)) return MapAcquisition::kCancelled;
        }
      }
    } catch (const CORBA::Exception& e) {
      if (!isCallTimeout(e)) {
        err << "Map service call failed (" << e._name() << "); the map could not be fetched.\n";
        return MapAcquisition::kServiceFailed;
      }
      err << "Map service call timed out (" << e._name() << "); the map is fetched again in "
          << retryMs << " ms.\n";
    }
    if (!sleepUnlessCancelled(retryMs, cancelled)) return MapAcquisition::kCancelled;
  }
}

// Repeats checkMapService once per second until it succeeds, then
// fetchGlobalMapInWindows once per second ("GlobalMapData is not completed.") until a
// map with cells arrives; the port check is not repeated in the second loop. A remote
// call that timed out starts it again (waitForMap); any other failed remote call, and a
// map that cannot be used, end the acquisition with one line on err.
GlobalMapResult acquireGlobalMap(const MapServiceSource& service, const CancelCheck& cancelled,
                                 std::ostream& err, unsigned retryMs = kRetryIntervalMs,
                                 unsigned long long maxSide = kUsableMapCells);
