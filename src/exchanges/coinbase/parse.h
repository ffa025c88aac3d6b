#pragma once
// Reading Coinbase Advanced Trade answers: historical fills into Fill records, account
// balances into Position records.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/live/fill_pages.h"
#include "trading/types.h"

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
// price, once (by its own id), under no order (it fills none). Any other entry (a
// CORRECTION, a SYNTHETIC one, an unknown type) is not booked: the first time its id is
// seen it is logged at warn, for sync_positions to set the position right. A FILL known
// by its entry id carries its "trade_id" (when another) as its former id, the id earlier
// versions of this connector gave it; a REVERSAL carries none.
live::EntryFill fill_entry(const net::AnswerJson& fill,
                           const std::function<bool(const std::string&)>& first_seen);

// The page's non-empty string "cursor", if any.
std::optional<std::string> page_cursor(const net::AnswerJson& page);

// The product a currency's holding is booked under ("BTC" -> "BTC-USD", or the product
// the connector trades it in).
using ProductOf = std::function<std::string(const std::string& currency)>;

// The base currency of a product id: the text before its first "-" (the whole id when
// it has none).
std::string base_currency(const std::string& product_id);

// One Position per element of "accounts" whose available plus held balance is not 0 and
// whose currency is not "USD", under product_of(currency), appended to `out`. A balance
// that is there but no number (NaN, infinite, garbage text) makes the size NaN, for the
// engine to refuse the listing.
void add_accounts(const net::AnswerJson& page, const ProductOf& product_of, std::vector<Position>& out);

// One position per market, in the order of their first: a market listed again (a
// currency in two accounts) adds its size to the first.
void merge_positions(std::vector<Position>& positions);

// The page after this one of an account listing: its non-empty "cursor" while its
// "has_next" is true; nothing at the end. `more` tells whether a page follows
// ("has_next" true).
std::optional<std::string> next_account_page(const net::AnswerJson& page, bool& more);

}  // namespace vt::coinbase
