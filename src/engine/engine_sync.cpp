// sync_positions: a venue's listing of the account's positions replaces the engine's
// positions of that venue, so that each fill of the venue moves a size once, whether
// it is booked before or after the listing counted it.
//
// A venue lists a fill in its positions and in its fill listing; the engine books it
// from the latter. Taken while one of its fills is on its way (executed, not booked
// yet), the listing would count that fill once and its later booking again. So the
// sync books the venue's fills first, reads the listing, then polls again: the listing
// is taken only when that poll found nothing and no other thread took a fill of the
// venue meanwhile (each fill the venue had listed when it answered is then booked, none
// taken after is), else it is read again, a few times at most.
#include <algorithm>

#include "engine/engine.h"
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
  if (!venue.lists_positions()) {
    VT_DEBUG(kTarget, "the venue lists no positions: nothing to sync", log::kv("exchange", name));
    return 0;
  }
  // What the venue filled so far is booked first; a poll that falls short here is made
  // good by the one after the listing, which every listing waits for.
  std::optional<std::string> short_by;
  poll_for_sync(name, venue, short_by);
  for (int read = 1;; ++read) {
    const uint64_t taken = fills_taken(name);
    const std::vector<Position> listed = venue.fetch_positions();
    check_listing(name, listed);
    short_by.reset();
    const size_t arrived = poll_for_sync(name, venue, short_by);
    std::string why;
    if (short_by && arrived == 0) {
      why = "its fills could not be read (" + *short_by + ")";
    } else if (arrived == 0 && apply_listing_if_settled(name, taken, listed)) {
      return listed.size();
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

size_t Engine::poll_for_sync(const std::string& name, Exchange& exchange, std::optional<std::string>& short_by) {
  const uint64_t before = fills_taken(name);
  poll_and_book(name, exchange, &short_by);
  // Another thread's fills count too: the listing may hold them.
  return size_t(fills_taken(name) - before);
}

uint64_t Engine::fills_taken(const std::string& exchange) {
  std::lock_guard<std::mutex> lk(transit_mu_);
  auto it = venue_transit_.find(exchange);
  return it == venue_transit_.end() ? 0 : it->second.taken;
}

bool Engine::apply_listing_if_settled(const std::string& exchange, uint64_t taken, const std::vector<Position>& listed) {
  // A poll of the venue begun by now may hand over a fill the listing holds: it is waited
  // for, and so is the booking of every batch taken from the venue. A poll begun later
  // reads fills executed after this sync's own last poll, which the listing does not hold.
  uint64_t mark = 0;
  auto settling = [&] {
    const auto polls = polls_in_progress_.find(exchange);
    const bool polling = polls != polls_in_progress_.end() &&
                         std::any_of(polls->second.begin(), polls->second.end(), [&](uint64_t p) { return p <= mark; });
    const auto venue = venue_transit_.find(exchange);
    return polling || (venue != venue_transit_.end() && venue->second.unbooked > 0);
  };
  {
    std::lock_guard<std::mutex> lk(transit_mu_);
    mark = last_poll_;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(transit_mu_);
      const auto venue = venue_transit_.find(exchange);
      if ((venue == venue_transit_.end() ? 0 : venue->second.taken) != taken) return false;
      if (!settling()) {
        // Under the lock every poll ends with: no fill of the venue is handed over (nor
        // booked) until the listing is in place.
        apply_listing(exchange, listed);
        return true;
      }
    }
    await_transit(settling);
  }
}

}  // namespace vt
