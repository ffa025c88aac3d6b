#pragma once
// Reading Kalshi's answers: fills and positions from the portfolio endpoints, with
// the venue's alternative keys, text-or-number values and RFC 3339 times.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/live/content_id.h"
#include "exchanges/live/fill_pages.h"
#include "trading/types.h"

namespace vt::kalshi {

// A JSON number of any kind, or a string that reads as a decimal float; else nothing.
std::optional<double> json_number(const net::AnswerJson& value);

// "2024-05-17T14:03:09.250Z" to Unix seconds. Trailing "Z"s are dropped; an offset,
// an impossible date (30 February, 29 February outside leap years) or an
// out-of-range clock time gives nothing.
std::optional<double> parse_rfc3339_seconds(std::string_view text);

// The outcome and direction of a fill: the side of the contract and buy or sell, and
// how the record gave them (a fill keeps it as its Fill::direction).
struct Direction {
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Buy;
  FillDirection form = FillDirection::Stated;
};

// The direction a fill record states. The venue's "outcome_side" (yes / no) and
// "book_side" (bid / ask) name the position the fill adds to: a buy of yes and a sell
// of no are long yes ("yes", "bid"), read as a yes buy; a buy of no and a sell of yes
// are long no ("no", "ask"), read as a no buy (FillDirection::Position). When neither
// names one (the two
// contradicting each other included), the older "side" and "action": side yes in any
// letter case gives Yes, other text No, none Yes; action buy in any letter case gives
// Buy, other text Sell, none Buy. Nothing when the record states no direction at all.
std::optional<Direction> stated_direction(const net::AnswerJson& record);

// One fill record's conversion; the id is empty when the record has none. `placed` is
// the direction of the order the fill belongs to, when the connector placed it: the
// fill keeps it whatever the record states (FillDirection::Recorded). The price is the one of the fill's side, in
// dollars: its dollar text ("<side>_price_dollars", else "<side>_price_fixed"), else its
// cents ("<side>_price"), else 1 less the other side's price, else the deprecated
// "price" of the side the record names (dollars below 1, cents from 1 on).
// A fill with no direction from either has side Long: no outcome, which the engine
// refuses for a prediction market.
Fill fill_from_record(const net::AnswerJson& record, const std::optional<Direction>& placed = std::nullopt);

// Whose a listed fill or order is, by its "subaccount_number": the primary subaccount's
// (0, or none stated, null included: the listings are asked for that one), another
// subaccount's (a whole number above 0, as a number or a text), or nobody can say (any
// other value: a fraction, a word, an object).
enum class Subaccount { Primary, Other, Unreadable };
Subaccount subaccount_of(const net::AnswerJson& record);

// One record of the "fills" array. A fill of another subaccount is passed over (the
// connector trades the primary one only), and one whose subaccount cannot be read is an
// unreadable entry. `first_seen` is asked once with the fill's id and a fill it refuses
// is passed over; `placed` gives the direction of an order the
// connector placed. A fill without an id of its own is named by a content id of its
// record (`content_ids`, "kalshi_fill_" and a digest, one per answer: identical records
// of one answer told apart by their order), so the same fill listed again, by this poll
// or after a restart, has the same id.
live::EntryFill fill_of_record(const net::AnswerJson& record, live::ContentIds& content_ids,
                               const std::function<bool(const std::string&)>& first_seen,
                               const std::function<std::optional<Direction>(const std::string&)>& placed);

// fill_of_record over a whole "fills" array (an answer's content ids shared), the fills
// in order.
std::vector<Fill> parse_fills(const net::AnswerJson& fills, const std::function<bool(const std::string&)>& first_seen,
                              const std::function<std::optional<Direction>(const std::string&)>& placed);

// The prefix of the id a settlement is booked under: "settlement:<ticker>:<settled_time>",
// the settled time as the venue writes it, so that the same settlement listed again, by
// this run or after a restart, has the same id.
inline constexpr std::string_view kSettlementIdPrefix = "settlement:";

// One record of the "settlements" array (the venue's Settlement), as the engine books it
// (Fill::settlement): a sale, with no order and no fee, of the contracts the account held
// when the market settled, at what the venue paid for each, stamped `settled_time`.
// Kalshi holds one position per market, so the sale is of the net count: "yes_count_fp"
// less "no_count_fp" (else the older "yes_count" / "no_count"), YES above 0 and NO below.
// What one YES contract paid is read from "revenue" (cents, the whole payout) and the
// counts: revenue = yes x paid + no x (1 - paid); without a revenue, from "market_result"
// ("yes": 1, "no": 0, "scalar": "value", cents a YES contract). A NO contract paid one less
// it. Nothing (passed over) for a settlement of no net count (nothing held, or as many NO
// as YES), of another subaccount, or refused by `first_seen`; an unreadable entry for one
// without its market, settled time or counts, or whose payout is no price from 0 to 1. Its
// fee is 0: the fees of the market's trades are on their fills, and the record's
// "fee_cost" is not booked again.
live::EntryFill settlement_of_record(const net::AnswerJson& record,
                                     const std::function<bool(const std::string&)>& first_seen);

// One row of a page of the positions endpoint ("market_positions", else "positions"),
// by its ticker: its position, or none when the row holds none (a position of 0). The
// signed position is "position_fp" (below 0: NO contracts) wherever the row gives it with a
// value (its "0" too: flat), else the older "position". The entry price is the position's cost ("market_exposure_dollars",
// else "market_exposure" in cents) over its size, 0 without a cost; the unrealized P&L
// is 0 (the listing names no price). A position or cost that is there but no number
// (NaN, infinite, garbage text) gives a NaN size or entry price, for the engine to refuse
// the listing. A row without its market ("ticker" missing, null, empty or no text) or
// without its size (neither "position_fp" nor "position" there with a value) throws
// live::position_row_unreadable (rows counted from 1, `page` as that takes it): the whole
// listing is refused. Nothing when the page holds no such list (no array under either
// name): no listing, not an empty one. A position's listed_at is the row's
// "last_updated_ts" (the last time the venue changed it, read as a fill's "created_time"
// is: the same clock); a row without one that reads as a plausible time
// (live::plausible_fill_time) leaves its position unstamped (NaN), `unstamped` saying what
// it lacked ("last_updated_ts", or that name and the value that did not read).
struct PositionRow {
  std::string ticker;
  std::optional<Position> position;
  std::string unstamped;
};
std::optional<std::vector<PositionRow>> position_rows(const net::AnswerJson& body, int page);

// The positions of position_rows of a listing of one page, in their order (nothing
// without a list).
std::optional<std::vector<Position>> parse_positions(const net::AnswerJson& body);

}  // namespace vt::kalshi
