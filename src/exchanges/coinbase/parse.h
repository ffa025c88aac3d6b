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

// The id of a fill: its non-empty "trade_id", else "coinbase_fill_" and 16 hex digits of
// a hash of the fill's content, so a fill that a re-read page carries again keeps its id.
std::string fill_id(const net::AnswerJson& fill);

// One element of "fills" as a Fill record.
Fill fill_from_object(const net::AnswerJson& fill);

// One element of "fills": unreadable without a finite price and size above 0; else a
// new fill when `first_seen` accepts its id (asked once), passed over when not.
live::EntryFill fill_entry(const net::AnswerJson& fill,
                           const std::function<bool(const std::string&)>& first_seen);

// The new fills of a page (fill_entry of each element of "fills"), in page order.
std::vector<Fill> parse_fills(const net::AnswerJson& page,
                              const std::function<bool(const std::string&)>& first_seen);

// The page's non-empty string "cursor", if any.
std::optional<std::string> page_cursor(const net::AnswerJson& page);

// One Position per element of "accounts" whose available plus held balance is not 0
// and whose currency is not "USD". A balance that is there but no number (NaN,
// infinite, garbage text) makes the size NaN, for the engine to refuse the listing.
std::vector<Position> parse_accounts(const net::AnswerJson& answer);

}  // namespace vt::coinbase
