#pragma once
// Reading Hyperliquid's info answers: the account's fills (userFillsByTime), its open
// positions (clearinghouseState, spotClearinghouseState), its open orders, one order's
// status (orderStatus) and the account a signing key trades for (userRole), with the
// request bodies that ask for them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/answer_json_fwd.h"

#include "exchanges/exchange.h"
#include "exchanges/hyperliquid/directory.h"
#include "exchanges/live/eip712.h"
#include "exchanges/live/fill_pages.h"
#include "trading/types.h"

namespace vt::hyperliquid {

// {"type":"userFillsByTime","user":"0x…","startTime":start_ms}.
nlohmann::ordered_json fills_request(const Address& user, uint64_t start_ms);
// {"type":"clearinghouseState","user":"0x…"}.
nlohmann::ordered_json positions_request(const Address& user);
// {"type":"spotClearinghouseState","user":"0x…"}.
nlohmann::ordered_json spot_state_request(const Address& user);

// {"type":"frontendOpenOrders","user":"0x…"}.
nlohmann::ordered_json open_orders_request(const Address& user);
// {"type":"userRole","user":"0x…"}.
nlohmann::ordered_json role_request(const Address& user);
// {"type":"orderStatus","user":"0x…","oid":cloid}: an order sought by its client order id.
nlohmann::ordered_json order_status_request(const Address& user, std::string_view cloid);
// The same for an order sought by its oid (sent as a number).
nlohmann::ordered_json order_status_request(const Address& user, uint64_t oid);

// An address as the venue writes it: "0x" and 40 hexadecimal digits (either case);
// nothing for any other text.
std::optional<Address> address_of_text(std::string_view text);

// What a userRole answer says of the account that `signer`, the signing key's address,
// trades for: its own for the roles "user", "vault" and "subAccount" (an address whose
// state the venue holds under it); for "agent" (an API wallet) the account its "data"
// names ("user"). Nothing, with `why` saying so, for "missing" (the venue knows no
// account of the address), an agent whose account is not named or is the zero address
// (0x000…0, no account), or an answer that does not read.
struct AccountOfSigner {
  std::optional<Address> account;
  std::string why;  // when no account: why not, for the refusal's text
};
AccountOfSigner account_of_role(const net::AnswerJson& answer, const Address& signer);

// What an orderStatus answer says of the order sought by its client order id `cloid`:
// {"status":"unknownOid"}: the venue holds no such order (`order_id` absent); {"status":
// "order","order":{"order":{"coin","oid","sz","origSz","cloid",...},"status":...}}: the
// order under its oid, in its coin, open ("open") or ended there ("filled", "canceled"
// and every "...Canceled" or "scheduledCancel" status, "triggered"); `filled` is its
// "origSz" less its "sz" (what is left of it), 0 when they do not read. An order the
// venue "rejected" (or "...Rejected") when it was sent was never placed: absent, unless
// it filled some of its size. Throws EngineError::Exchange "hyperliquid: order status of
// {cloid} does not read: {}" for any other answer (a status the connector does not
// know, an order without its oid or coin, one that names another cloid).
// What it says of the order (its `order_id` the oid in decimal), and where it trades.
struct CloidStatus : UnansweredLookup {
  std::string coin;
  double remaining = 0.0;  // its "sz" when open (infinite when it does not read)
};
CloidStatus read_order_status(const net::AnswerJson& answer, std::string_view cloid);
// The same for an order sought by its oid (`key`, in decimal) when `by_oid`: an answer
// naming another oid does not read.
CloidStatus read_order_status(const net::AnswerJson& answer, std::string_view key, bool by_oid);

// One open order the venue lists for the account.
struct OpenOrder {
  std::string order_id;              // its "oid" in decimal
  std::string coin;                  // its market ("coin")
  std::optional<std::string> cloid;  // its client order id ("cloid"), when it has one
};
struct OpenOrders {
  std::vector<OpenOrder> orders;
  bool whole = true;  // every element of the listing was read
};
// The orders of an open-order answer (frontendOpenOrders or openOrders: an array of
// orders): each element with a non-negative integer "oid" and a non-empty string
// "coin"; an element without them is left out and the listing is not whole. Nothing for
// an answer that is not an array.
std::optional<OpenOrders> parse_open_orders(const net::AnswerJson& answer);

// The start of the fill window: the newest fill time seen (fraction dropped) once
// there is one, else one hour before now (0 within the epoch's first hour).
uint64_t fill_start_time(double last_fill_ms, uint64_t now_ms);

// A fill's time in milliseconds: a non-negative JSON integer as it is; a string read as
// a number, taken as milliseconds above 1e12 and as seconds otherwise; else nothing.
std::optional<double> fill_time_ms(const net::AnswerJson& fill);
// Whether that time, where it reads, names a whole second (Fill::whole_second): only text of
// whole seconds does; milliseconds name their millisecond, a second's start included.
bool time_to_second(const net::AnswerJson& fill);

// When the venue took a state answer (clearinghouseState's "time": milliseconds of the
// clock that stamps the fills' "time", read as fill_time_ms reads a fill's), in seconds
// since the Unix epoch; nothing when the answer gives none that reads as a plausible time
// (live::plausible_fill_time), `missing` then saying what it lacked ("time", or "time " and
// the value that did not read).
std::optional<double> state_time(const net::AnswerJson& answer, std::string* missing = nullptr);

// The id of a fill: its "tid" (a non-negative integer in decimal, or a string), else
// "hl_fill_" and 16 hex digits of a hash of the fill's content, so a fill that the venue
// lists again gets the same id.
std::string fill_id(const net::AnswerJson& fill);

// One fill object as a Fill record (the id from fill_id), its fee as listed.
Fill fill_from_object(const net::AnswerJson& fill);

// The token a fill's fee is paid in ("feeToken"); nothing when the fill names none (the
// quote, as before the venue named it).
std::optional<std::string> fee_token(const net::AnswerJson& fill);

// How a fee paid in `token` is booked on a fill of a market of `tokens`: in the quote,
// as the venue lists it; in the base, converted to the quote at the fill's price;
// otherwise (a third token) kept as the venue lists it, in that token.
enum class FeeIn { Quote, Base, Other };
FeeIn fee_in(const std::string& token, const MarketTokens& tokens);

// One element of a userFillsByTime answer. `first_seen` is asked once with its id,
// before the fill is checked, and a fill it refuses is passed over; a fill without a
// positive, finite price and size is unreadable after its id was offered. The time of
// a new fill raises `newest_ms` when greater.
live::EntryFill fill_entry(const net::AnswerJson& fill, double& newest_ms,
                           const std::function<bool(const std::string&)>& first_seen);

struct FillPage {
  std::vector<Fill> fills;  // new fills with a positive, finite price and size, in answer order
  double newest_ms = 0.0;   // the greatest fill time among them, or the value passed in
};

// fill_entry over a userFillsByTime answer (anything but an array gives no fills).
FillPage parse_fills(const net::AnswerJson& answer, double newest_ms,
                     const std::function<bool(const std::string&)>& first_seen);

// Maps a clearinghouseState answer: every "assetPositions" element (or its "position"
// member) whose "szi" text is not a size of magnitude 1e-10 or less. A row without its
// "coin" (a non-empty text) or its "szi" text (missing, null, a number, another name)
// cannot be read whole and refuses the listing (live::position_row_unreadable): skipped,
// it would wipe the position it holds. A "szi" or "entryPx" text that is no number (NaN,
// infinite, garbage) reads as NaN, for the engine to refuse the listing; a position
// without "entryPx" text has cost_listed false (entry price 0). A short keeps its
// negative size (a perpetual may be held short: nothing to warn of).
std::vector<Position> parse_positions(const net::AnswerJson& answer);

// One balance of a spotClearinghouseState answer ("balances").
struct SpotBalance {
  std::optional<uint64_t> token;  // "token": the token's index in the spot list
  std::string coin;               // "coin": the token's name
  double total = 0.0;             // "total", held in all (on hold for orders included)
  double entry_notional = 0.0;    // "entryNtl": what it cost, in USDC; 0.0 when not listed
};
// The balances of a spotClearinghouseState answer whose "total" text is not a size of
// magnitude 1e-10 or less. A balance without its "coin" or its "total" text refuses the
// listing, as a position row does. A "total" or "entryNtl" text that is no number reads
// as NaN, as a position's size does.
std::vector<SpotBalance> parse_spot_balances(const net::AnswerJson& answer);

}  // namespace vt::hyperliquid
