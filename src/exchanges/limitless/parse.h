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

#include "trading/types.h"

namespace vt::limitless {

// A JSON number, or decimal text (0.0 when it does not read); anything else 0.0.
double number_or_zero(const net::AnswerJson& record, std::initializer_list<const char*> keys);

// How far behind the newest trade time already seen a trade may arrive and still be
// read: ten minutes, in the unit the venue's times use (milliseconds when the mark is
// at least 1e11, else seconds). Older trades are left out without a look-up; later
// ones pass through the de-duplicator.
double overlap_window(double mark);
// A trade time as a mark: no later than the local clock (plus live::kFillClockToleranceSecs),
// in the time's own unit (milliseconds past 1e11, else seconds).
double clamp_to_clock(double time);

struct TradePoll {
  std::vector<Fill> fills;
  double newest = 0.0;  // the largest time among the trades that passed de-duplication (or the mark)
};

// Converts the trade list (the body itself when it is an array, else its "trades").
// `mark` is the newest time of earlier polls. The de-duplication key is the trade's
// fill id: the trade id, or for a trade without one "limitless_fill_" and a digest of
// its record (identical records of one answer told apart by their order), so the same
// trade gives the same id on every poll, and after a restart. `side_of` gives the side
// recorded for an order id.
TradePoll parse_trades(const net::AnswerJson& body, double mark,
                       const std::function<bool(const std::string&)>& first_seen,
                       const std::function<Side(const std::string&)>& side_of);

// Converts the position list (the body itself when it is an array, else its
// "positions"); an unknown outcome is logged and read as Yes. A size of 0 (or none)
// is skipped; a size or entry price that is there but no number (NaN, infinite,
// garbage text) reads as NaN, for the engine to refuse the listing.
std::vector<Position> parse_positions(const net::AnswerJson& body);

// What an account's profile answer tells about its orders: the account's numeric "id"
// (a JSON integer or decimal digits), and "rank"."feeRateBps", the fee rate its orders
// are signed with: 300 when the profile names none (no "rank" or no "feeRateBps"), and
// nothing when it names one that is not a whole number from 0 up.
struct Profile {
  std::optional<uint64_t> id;
  std::optional<uint64_t> fee_rate_bps;
};
Profile read_profile(const net::AnswerJson& body);

// Whether a market answer's venue charges its fee in collateral through a fee module
// ("venue"."feeModuleType" is "COLLATERAL"): its orders are signed with fee rate 0.
bool collateral_fee_venue(const net::AnswerJson& market);

// Text of decimal digits only (no sign, no blank) within the signed 64-bit range.
std::optional<uint64_t> decimal_digits(std::string_view text);
// A JSON integer from 0 up, or decimal_digits text.
std::optional<uint64_t> whole_number(const net::AnswerJson* value);

// "canceled" of a per-market cancel answer: a JSON integer from 0 to 2^64 - 1, else 0.
uint64_t canceled_count(const net::AnswerJson& body);

}  // namespace vt::limitless
