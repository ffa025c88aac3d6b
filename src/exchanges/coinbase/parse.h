#pragma once
// Reading Coinbase Advanced Trade answers: historical fills into Fill records, account
// balances into Position records.
#include <functional>
#include <optional>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/live/fill_pages.h"
#include "trading/types.h"
#include "util/siphash.h"

namespace vt::coinbase {

// A JSON number, or a string holding a decimal number (no blanks); 0.0 otherwise.
double number_of(const net::AnswerJson& obj, const char* name);

// The id of a listed entry: its non-empty "entry_id" (each entry has its own; an
// adjustment may repeat the "trade_id" of the fill it adjusts), else its non-empty
// "trade_id", else "coinbase_fill_" and 16 hex digits of a hash of the entry's content,
// so an entry that a re-read page carries again keeps its id.
std::string fill_id(const net::AnswerJson& fill);

// When the venue listed the entry: its "sequence_timestamp" (what the listing's time
// filters read), else its "trade_time"; nothing when neither reads as a time.
std::optional<double> listing_time(const net::AnswerJson& fill);

// One element of "fills" as a Fill record, as the venue states it: a size given in the
// quote currency ("size_in_quote") converted to the base at the fill's price, the maker
// flag from "liquidity_indicator".
Fill fill_from_object(const net::AnswerJson& fill);

// What an entry's "trade_type" makes of it. A missing or empty type is a fill.
enum class EntryKind { Fill, Reversal, Other };
EntryKind entry_kind(const net::AnswerJson& fill);

// One element of "fills": unreadable without a finite price and size above 0. A FILL is
// a new fill when `first_seen` accepts its id (asked once), passed over when not. A
// REVERSAL takes back the fill it reverses: a fill on the other side, of its size at its
// price, under no order (it fills none). The venue may write a reversal's size negative:
// the sign says it takes back, as the positive form does, so both book the same fill.
// A reversal is known by the trade and order it takes back (reversal_id), so two
// reversals of one trade under different entry ids are booked once. Any other entry (a
// CORRECTION, a SYNTHETIC one, an unknown type) is not booked: the first time its id is
// seen it is logged at warn, for sync_positions to set the position right. A FILL known
// by its entry id carries its "trade_id" (when another) as its former id, the id earlier
// versions of this connector gave it; a REVERSAL known by its trade carries its entry id.
live::EntryFill fill_entry(const net::AnswerJson& fill,
                           const std::function<bool(const std::string&)>& first_seen);

// The id a REVERSAL is booked under: "reversal:<trade_id>:<order_id>" (the trade and our
// order whose fill it takes back; a trade between two of our orders has two), or its own
// entry id (fill_id) when it names no trade.
std::string reversal_id(const net::AnswerJson& fill);

// The page's non-empty string "cursor", if any.
std::optional<std::string> page_cursor(const net::AnswerJson& page);

// The product a currency's holding is booked under ("BTC" -> "BTC-USD", or the product
// the connector trades it in).
using ProductOf = std::function<std::string(const std::string& currency)>;

// The base currency of a product id: the text before its first "-" (the whole id when
// it has none).
std::string base_currency(const std::string& product_id);

// The accounts of a listing read page after page, each account once: one listed again
// (its "uuid" named twice, on a later page or the same one) is read as listed last. An
// account without a uuid is an account of its own.
class AccountListing {
 public:
  // Reads the "accounts" of a page (`page_no`, counted from 1), each under
  // product_of(its currency). A balance (available plus held) that is there but no number
  // (NaN, infinite, garbage text) makes the size NaN, for the engine to refuse the
  // listing. An account that cannot be read whole refuses the listing
  // (live::position_row_unreadable): its "available_balance" or "hold" without a "value"
  // that is a number or a string (missing, null, of another kind, under another name), or
  // a balance other than 0 without a "currency". False, reading nothing, for a page
  // without an "accounts" array: no listing, not an empty one.
  bool add_page(const net::AnswerJson& page, const ProductOf& product_of, int page_no = 0);
  // One Position per market, in the order of their first account: a currency held in two
  // accounts is one position of their sum. Accounts holding 0 and the "USD" cash account
  // are left out. The venue lists no cost: cost_listed is false, the entry price 0. An
  // account holding less than 0 is listed on its own, never netted against the others of
  // its currency, for the engine to refuse the listing (a spot account cannot be short).
  std::vector<Position> positions() const;
  std::size_t size() const { return accounts_.size(); }

 private:
  std::vector<Position> accounts_;  // one per account, in the order of first listing
  std::unordered_map<std::string, std::size_t, PeerTextHash, std::equal_to<>> by_uuid_;  // its place
};

// The page after this one of an account listing: its non-empty "cursor" while its
// "has_next" is true; nothing at the end. `more` tells whether a page follows
// ("has_next" true).
std::optional<std::string> next_account_page(const net::AnswerJson& page, bool& more);

}  // namespace vt::coinbase
