// sync_positions: a venue's listing of the account's positions replaces the engine's
// positions of that venue, so that each fill of the venue moves a size once, whether
// it is booked before or after the listing counted it.
//
// A venue lists a fill in its positions and in its fill listing; the engine books it
// from the latter. Taken while one of its fills is on its way (executed, not booked
// yet), the listing would count that fill once and its later booking again. So the
// sync books the venue's fills first, reads the listing, then polls again: the listing
// is taken only when that poll read all the venue listed and found nothing, and no other
// thread took a fill of the venue meanwhile. It then rides in the venue's fill line with
// that poll: it replaces the positions right after the fills taken before it are booked
// and before any taken after, whichever thread books them (each fill the venue had
// listed when it answered is then booked, none taken after is). Else it is read again, a
// few times at most.
//
// What holds for the venue's fill listing need not hold for its position listing: the two
// may stand a few seconds apart, the positions behind the fills booked or ahead of those
// listed. The listing is read for what it could have counted: by the venue's own stamp of
// it where it gives one, else by its window (when it was asked for and answered, widened by
// what the venue's clock is known to be off and its listing's lag), against the venue's own
// fill times (timeline.h).
#include <algorithm>

#include "engine/engine.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::engine";
// How many times a listing is read while fills of its venue keep arriving.
constexpr int kSyncReads = 4;
}  // namespace

uint64_t Engine::sync_positions(const std::optional<std::string>& exchange) {
  auto [name, backend] = resolve_exchange(exchange);
  Exchange& venue = backend->as_exchange();
  // While the kill switch is up, the orders whose answer never came are looked up first
  // (those due), as a poll_fills looks them up: one its venue took late is canceled.
  if (risk_->kill_switch_active()) settle_and_book();
  if (!venue.lists_positions()) {
    VT_DEBUG(kTarget, "the venue lists no positions: nothing to sync", log::kv("exchange", name));
    return 0;
  }
  // What the venue filled so far is booked first; a poll that falls short here is made
  // good by the one after the listing, which every listing waits for.
  std::optional<std::string> short_by;
  poll_for_sync(name, venue, short_by);
  for (int read = 1;; ++read) {
    SyncListing listing;
    listing.taken = fills_taken(name);
    listing.asked_at = clock::now_secs();
    const PositionListing listed = venue.fetch_position_listing();
    listing.answered_at = clock::now_secs();
    // What the venue's clock is known to be as of that answer (its Date header counts).
    listing.clock = venue.listing_clock();
    check_listing(name, listed.positions);
    listing.listing = &listed;
    short_by.reset();
    const size_t arrived = poll_for_sync(name, venue, short_by, &listing);
    if (listing.attached) return listed.positions.size();
    std::string why;
    if (short_by && arrived == 0) {
      why = "its fills could not be read (" + *short_by + ")";
    } else if (read == kSyncReads) {
      why = short_by ? "its fills could not be read to their end (" + *short_by + ")"
                     : "fills kept arriving while its positions were listed (" + std::to_string(kSyncReads) + " reads)";
    } else {
      VT_INFO(kTarget, "fills arrived while the venue's positions were listed, listing again",
              log::kv("exchange", name), log::kv("read", int64_t(read)));
      continue;
    }
    VT_WARN(kTarget, "positions not synced, left as they were", log::kv("exchange", name), log::kv("reason", why));
    throw EngineError::exchange(name + ": positions not synced: " + why);
  }
}

size_t Engine::poll_for_sync(const std::string& name, Exchange& exchange, std::optional<std::string>& short_by,
                             SyncListing* listing) {
  const uint64_t before = listing ? listing->taken : fills_taken(name);
  const uint64_t poll = take_fills(name, exchange, &short_by, listing);
  // Another thread's fills count too: the listing may hold them.
  const uint64_t arrived = fills_taken(name) - before;
  JournalCall journal(*this);
  book_line(name, poll);
  return size_t(arrived);
}

}  // namespace vt
