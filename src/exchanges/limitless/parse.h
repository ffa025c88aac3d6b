#pragma once
// Reading Limitless answers: the account's trades into fills, its positions, and the
// count of a per-market cancel.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/exchange.h"
#include "exchanges/live/content_id.h"
#include "exchanges/live/fill_pages.h"
#include "trading/types.h"

namespace vt::limitless {

// A JSON number, or decimal text (0.0 when it does not read); anything else 0.0.
double number_or_zero(const net::AnswerJson& record, std::initializer_list<const char*> keys);

// A trade's time in seconds since the Unix epoch: the first of "matchTime", "timestamp",
// "blockTimestamp" (the chain's block time, as the venue's client models it) and
// "createdAt" that reads, as a number (or decimal text) or as ISO 8601 text. The venue
// writes milliseconds: a number below 1e11 (3 March 1973 in milliseconds, the year 5138
// in seconds) is taken as seconds already. Nothing when none reads as a finite time.
// `whole_second`, where given, is set to whether the time names a whole second
// (Fill::whole_second).
std::optional<double> trade_time(const net::AnswerJson& record, bool* whole_second = nullptr);
// trade_time, 0 for none.
double trade_seconds(const net::AnswerJson& record);

// How far behind the newest trade time already seen a trade may arrive and still be
// read: ten minutes. Older trades are left out without a look-up; later ones pass
// through the de-duplicator.
inline constexpr double kTradeOverlapSecs = 600.0;

struct TradePoll {
  std::vector<Fill> fills;
  double newest = 0.0;  // the largest time among the trades that passed de-duplication (or the mark)
};

// Where the trade list is: the body itself when it is an array, else its "trades".
extern const live::FillPageShape kTradeList;

// One trade of the list. `mark` is the newest time (seconds) of earlier polls: a trade
// older than the overlap before it is passed over without a look-up (never one whose
// time does not read: its fill's time is 0, which the frame books at its receive time,
// logged at warn). The de-duplication
// key is the trade's fill id: the trade id, or for a trade without one "limitless_fill_"
// and a digest of its record (`content_ids`, one per answer: identical records of one
// answer told apart by their order), so the same trade gives the same id on every poll,
// and after a restart; a trade seen before is passed over. The fill's time is in seconds
// (trade_seconds). The time of a trade past de-duplication raises `newest` when greater;
// such a trade without a positive, finite price and size is unreadable. The fill's
// outcome is the trade's "outcomeIndex" (0 Yes, 1 No; FillDirection::Stated); a trade
// without one (or with another value) names none: the side `side_of` gives for its
// order id, else Yes (FillDirection::Recorded).
live::EntryFill trade_entry(const net::AnswerJson& record, double mark, double& newest, live::ContentIds& content_ids,
                            const std::function<bool(const std::string&)>& first_seen,
                            const std::function<std::optional<Side>(const std::string&)>& side_of);

// trade_entry over the whole trade list of a body, the fills in the list's order.
TradePoll parse_trades(const net::AnswerJson& body, double mark,
                       const std::function<bool(const std::string&)>& first_seen,
                       const std::function<std::optional<Side>(const std::string&)>& side_of);

// The account's order signed with `salt` (and `signature`, where a row names one) in an
// answer to GET /markets/{slug}/user-orders (a list, or an object with "orders"): nothing
// when the listing names no such order; else its "id" and state by its "status" (any
// case): LIVE, OPEN or PARTIALLY_FILLED rests at the venue (open); MATCHED or FILLED ended
// "filled"; CANCELLED or CANCELED "canceled at the venue"; EXPIRED "expired at the venue".
// `filled` stays 0 (the listing names no matched amount). A row's salt is a JSON integer
// or decimal text. Throws EngineError::Exchange "limitless: order look-up in market
// '<slug>' failed: <why>" for an answer without a list, and for the order's row without
// an id or with another status.
std::optional<UnansweredLookup> find_user_order(const net::AnswerJson& body, uint64_t salt,
                                                std::string_view signature, std::string_view slug);

// The ids ("id", else "orderId") of the orders an answer to GET /markets/{slug}/user-orders
// lists (none for an answer without a list).
std::vector<std::string> user_order_ids(const net::AnswerJson& body);

// Whether the trade list of a GET /portfolio/trades answer holds a trade in `slug` made at
// `since` or later (or whose time does not read) by an order that `known` does not name:
// an order the connector did not place, which may be one whose answer never came. Throws
// EngineError::Exchange "limitless: trade listing unreadable" for an answer without a list.
bool unknown_order_traded(const net::AnswerJson& body, std::string_view slug, double since,
                          const std::function<bool(const std::string&)>& known);

// The account's positions as the venue lists them, {"clob": [...], "amm": [...], ...}:
// - a clob entry names its market ("market"."slug") and holds both outcomes, each with
//   its shares ("tokensBalance"."yes" / "no") and what they cost ("positions"."yes" /
//   "no"."cost"); its token ids are "market"."tokens"."yes" / "no" when listed;
// - an amm entry holds one outcome of its market ("outcomeIndex" 0 Yes, 1 No) with its
//   shares ("outcomeTokenAmount") and cost ("collateralAmount").
// Amounts are whole numbers of the collateral's smallest unit (decimal text or a JSON
// number): divided by 10^decimals ("market"."collateral"."decimals", else
// "market"."collateralToken"."decimals", else 6, USDC's). One Position per outcome held:
// entry price = cost / shares (0 without a cost above 0), no P&L. An outcome of 0 shares
// (or none listed) is no position; a share count or cost that is there but no number
// reads as NaN, for the engine to refuse the listing. The listing is read whole or not
// at all: throws EngineError::Exchange "limitless: position parse error: {}" for a body
// with neither list, or one holding shares whose collateral names no usable decimals; and
// live::position_row_unreadable (rows counted over "clob", then "amm", from 1) for an
// entry that is no object, or whose market ("market"."slug"), shares (a clob entry's
// "tokensBalance"."yes" and "no", an amm entry's "outcomeTokenAmount") or, amm, outcome
// ("outcomeIndex" 0 or 1) is missing, null or of another kind.
std::vector<Position> parse_positions(const net::AnswerJson& body);

// The largest fee rate an order is signed with: 1,000 basis points (10 %). The venue
// documents no maximum; a rate above this is no rate a venue charges, and a signed
// order would let it take that share of every fill.
inline constexpr uint64_t kMaxFeeRateBps = 1000;
// Owner ids are sent as JSON numbers: from 1 to 2^53 - 1, which every JSON reader
// holds exactly.
inline constexpr uint64_t kMaxOwnerId = (uint64_t(1) << 53) - 1;

// An owner id as text (decimal digits only, no sign or blank) within 1 to kMaxOwnerId.
std::optional<uint64_t> owner_id_text(std::string_view text);

// What an account's profile answer tells about its orders: the account's numeric "id"
// (a JSON integer, or decimal digits as text, from 1 to kMaxOwnerId; nothing when the
// profile names none), and "rank"."feeRateBps", the fee rate its orders are signed
// with (a JSON integer from 0 to kMaxFeeRateBps; 300 when the profile names none: no
// "rank", no or a null "feeRateBps"). Throws EngineError::Exchange, so that nothing is
// signed with them, for a profile that names either outside its bounds or of another
// type: "limitless: the account's profile names a fee rate (rank.feeRateBps) of {},
// not a whole number of basis points from 0 to 1000" / "limitless: the account's
// profile names an id of {}, not a whole number from 1 to 9007199254740991" (the
// value as compact JSON, cut to 64 bytes).
struct Profile {
  std::optional<uint64_t> id;
  uint64_t fee_rate_bps = 300;
};
Profile read_profile(const net::AnswerJson& body);

// Whether a market answer's venue charges its fee in collateral through a fee module
// ("venue"."feeModuleType" is "COLLATERAL"): its orders are signed with fee rate 0.
bool collateral_fee_venue(const net::AnswerJson& market);

// "canceled" of a per-market cancel answer: a JSON integer from 0 to 2^64 - 1, else 0.
uint64_t canceled_count(const net::AnswerJson& body);

}  // namespace vt::limitless
