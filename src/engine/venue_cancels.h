#pragma once
// What a cancel across the connectors reports to the engine, and its deadline.
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <optional>
#include <vector>

#include "exchanges/exchange.h"

namespace vt {

// What a venue said of an order whose answer never came, asked for it by what named it
// when it was sent (Exchange::lookup_unanswered), and, where the engine wanted it canceled
// and it rested there, what the cancel of it by the venue's id did.
struct UnansweredSettlement {
  std::string id;        // its provisional id
  std::string exchange;
  // The look-up left once no request for the order could still reach the venue: "no such
  // order" then says it was never placed.
  bool conclusive = false;
  // It would have been, but the kill switch is up: a venue that takes an order later than
  // any request for it should reach it still finds it canceled, so "no such order" says
  // nothing yet.
  bool held_by_switch = false;
  std::optional<UnansweredLookup> found;  // absent: the venue could not say (`error`)
  std::string error;
  enum class Cancel : uint8_t { NotAsked, Canceled, NotOpen, Failed };
  Cancel cancel = Cancel::NotAsked;
  std::string cancel_error;
  // The reason of the cancel that asked for it (none: it was only looked up).
  std::optional<std::string> wanted;
  // The venue named the order it found by an id the engine cannot use (a path, a control
  // character, an id past the length bound; an excerpt of it here): `found` says its state,
  // without an id. Ended there, it ends as the venue says; open, it stays listed.
  std::string unusable_id;
  // The venue's id names another order the engine holds (open or ended, of this run or in
  // the journal): the venue has not said which order it placed, and nothing was canceled.
  bool taken = false;
  // The journal holds rows of an order under the venue's id (read before the cancel).
  bool journalled = false;
  // The venue cannot seek it at all (EngineError::unseekable): nothing was asked, and only
  // a cancel of its whole market or account reaches it.
  bool unseekable = false;
  // Found under the venue's id (open there, or ended).
  const std::string* venue_id() const { return found && found->order_id ? &*found->order_id : nullptr; }
  // Found ended under an id the engine cannot use.
  bool ended_unusable() const { return found && !unusable_id.empty() && !found->open; }
  // The venue said what became of it: found (under a usable id, or ended), or never placed.
  bool settles() const {
    return found && (found->order_id || ended_unusable() || (conclusive && unusable_id.empty()));
  }
};

// One connector's answer to a cancel across connectors: its report, what it said of each
// order whose answer never came that it was asked to cancel by client id (a venue that
// does not look such orders up), and what it said of those it looked up.
struct VenueSweep {
  CancelAllReport report;
  std::vector<std::pair<std::string, UnansweredCancel>> unanswered;
  std::vector<UnansweredSettlement> settled;
};

// What a cancel across connectors covered: the engine's open orders known before the
// venue calls (id and connector), the summed count, the connectors whose cancel failed,
// the orders a venue left open, and per connector the ids a venue said it canceled
// (when it says exactly which).
struct VenueCancels {
  std::vector<std::pair<std::string, std::string>> known;
  // Per connector, the orders known before the venue calls under their venue ids (this
  // run's open orders, an earlier run's the journal holds open), each with its market: a
  // venue that cancels by listing cancels them at once, beside its listing.
  std::unordered_map<std::string, std::vector<OrderRef>> known_refs;
  uint64_t total = 0;
  std::unordered_set<std::string> failed;
  std::unordered_set<std::string> left_open;
  std::unordered_map<std::string, std::vector<std::string>> confirmed;
  // The orders whose answer never came, known before the venue calls (id and connector);
  // the connectors whose cancel reached the whole account (or market) and left nothing
  // open; and what a venue said of such orders asked for by client id.
  std::vector<std::pair<std::string, std::string>> unanswered;
  std::unordered_set<std::string> whole;
  std::vector<std::pair<std::string, UnansweredCancel>> unanswered_found;
  // When the venue calls began (wall-clock seconds): a cancel of a whole account (or
  // market) reached an order whose answer never came only if no request for it could
  // still arrive by then.
  double asked_at = 0.0;
  // The cancel's reason ("cancel_all", "cancel_market", ...), for what it finds open.
  std::string reason = "cancel_all";
  // What the venues that look such orders up said of them, and the orders found that
  // ended there (each with its venue's reason), per connector: they end once its fills
  // are booked.
  std::vector<UnansweredSettlement> settled;
  std::unordered_map<std::string, std::vector<OrderEnd>> ended;
  // Per connector, the orders it said it no longer holds open (CancelAllReport::not_open).
  std::unordered_map<std::string, std::vector<std::string>> not_open;
};

// The overall deadline of a cancel-all across the connectors (Engine.cancel_all, the
// kill switch, the engine's release): the venues are asked at once and every request
// of theirs ends by then, whatever the number of orders.
inline constexpr std::chrono::milliseconds kCancelAllDeadline{10000};
std::chrono::milliseconds cancel_all_deadline();
// Test-only: another deadline for every engine of the process; 0 restores the default.
void set_cancel_all_deadline(std::chrono::milliseconds deadline);

// The most a call that must end within its bound keeps, of that bound, for its own steps
// after its venue requests (booking what they answered, the journal's rows): a twentieth
// of the bound, at most this.
inline constexpr std::chrono::milliseconds kCallFinishMax{500};
// When the venue requests and waits of a call that must end within `bound` of now end:
// the bound less its finish (kCallFinishMax), so that the call itself ends within it.
std::chrono::steady_clock::time_point venue_deadline(std::chrono::milliseconds bound);

}  // namespace vt
