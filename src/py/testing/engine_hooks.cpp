// Hooks on an engine made by _vantrel: attach a probe venue on the live connector
// frame to its connector table, and publish feed snapshots its scans and routing read.
#include "exchanges/live/probe_venue.h"
#include "py/engine/engine_py.h"
#include "py/testing/hooks.h"

namespace vt::py::testing {

namespace {

std::string attach_probe_venue(Loan<reg::EngineHolder> engine, std::string venue, std::optional<std::string> api_url,
                               std::string api_key) {
  const live::VenueTable* table = live::venue_table(venue);
  auto kind = vt::live_kind(venue);
  if (!table || !kind) throw vt::ValueError("unknown live venue: " + venue);
  vt::Engine& e = **engine;
  auto connector = std::make_unique<live::ProbeVenue>(*table, api_url, net::Secret(std::move(api_key)),
                                                      e.exchange_runtime());
  e.attach_connector(*kind, std::move(connector));
  return venue;
}

// Gives the scans exact feed values without a feed task.
void put_feed_snapshot(Loan<reg::EngineHolder> engine, std::string name, vt::FeedSnapshot snapshot) {
  (**engine).put_feed_snapshot(name, snapshot);
}

}  // namespace

void add_engine_hooks(Module& m) {
  m.def<&attach_probe_venue>(
      "attach_probe_venue", {arg("engine"), arg("venue"), arg_none("api_url"), arg("api_key", "")},
      "Registers a probe venue on the live connector frame under a live venue's name, using that venue's texts "
      "and retry policy and the engine's shared runtime.");
  m.def<&put_feed_snapshot>(
      "put_feed_snapshot", {arg("engine"), arg("name"), arg("snapshot")},
      "Publishes a FeedSnapshot under a feed name as if a feed had written it (building the engine's feed "
      "manager when it has none); a later start_feed of that name replaces it.");
}

}  // namespace vt::py::testing
