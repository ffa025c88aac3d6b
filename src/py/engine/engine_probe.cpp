// Test-only hooks on the engine's connector table (not in __all__): attach a probe
// venue on the live connector frame to an engine; shorten the cancel-all deadline.
#include "exchanges/live/probe_venue.h"
#include "py/engine/engine_py.h"

namespace vt::py {

namespace {

// Both lookups and the check come before anything is built, so an unknown name throws and leaves
// the engine as it was.
std::string attach_probe_venue(Loan<reg::EngineHolder> engine, std::string venue, std::optional<std::string> api_url,
                               std::string api_key) {
  const live::VenueTable* table = live::venue_table(venue);
  auto kind = vt::live_kind(venue);
  if (!table || !kind) throw vt::ValueError("unknown live venue: " + venue);
  vt::Engine& e = **engine;
  // The double dereference above goes from the loan to the holder and from there to the engine.
  // The key is moved into the Secret, so api_key must not be read afterwards.
  auto connector = std::make_unique<live::ProbeVenue>(*table, api_url, net::Secret(std::move(api_key)),
                                                      e.exchange_runtime());
  e.attach_connector(*kind, std::move(connector));
  return venue;
}

void set_cancel_all_deadline(double seconds) {
  // Written as a negated comparison so that NaN is refused too. The range check also has to
  // precede the cast to int64_t, which is undefined for values that do not fit.
  if (!(seconds >= 0.0) || seconds > 3600.0) throw vt::ValueError("seconds must be in [0, 3600]");
  // Fractions of a millisecond are cut off: 1.5 gives 1500 ms, while 0.0004 gives 0, the value
  // that restores the default.
  vt::set_cancel_all_deadline(std::chrono::milliseconds(int64_t(seconds * 1000.0)));
}
double get_cancel_all_deadline() { return double(vt::cancel_all_deadline().count()) / 1000.0; }

void install(Module& m) {
  m.def_private<&set_cancel_all_deadline>(
      "_set_cancel_all_deadline", {arg("seconds")},
      "Test-only: the overall deadline of cancel-all and of an engine's release, for every engine of the "
      "process (0 restores the default).");
  m.def_private<&get_cancel_all_deadline>("_cancel_all_deadline", {}, "Test-only: the current cancel-all deadline.");
  m.def_private<&attach_probe_venue>(
      "_attach_probe_venue", {arg("engine"), arg("venue"), arg_none("api_url"), arg("api_key", "")},
      "Test-only: registers a probe venue on the live connector frame under a live venue's name, using that "
      "venue's texts and retry policy and the engine's shared runtime.");
}

// Constructing this static object hands install to the hook list; nothing else in the file refers
// to it.
const PrivateHooks::Add hook(&install);

}  // namespace
}  // namespace vt::py
