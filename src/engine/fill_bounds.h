#pragma once

namespace vt {

// The bounds of a plausible fill and position. The fill road refuses a fill whose
// notional (size x price x multiplier) reaches kMaxFillNotional, whose size reaches
// kMaxSize (on a prediction market kMaxPredictionFillSize), or whose fee is larger
// in magnitude than its notional plus 1 (in the unit of its price), as it refuses a
// fill priced worse than its order's limit; recovery skips a journalled fill or
// snapshot position beyond them, and sync_positions refuses a venue's listing that
// holds such a position. No account trades or holds that much: such a number is a
// venue's error, and booking it would freeze every later order behind the risk
// limits, or open them all.
inline constexpr double kMaxFillNotional = 1e12;
inline constexpr double kMaxPredictionFillSize = 1e9;
// 2^53: past it a double no longer counts whole units. It bounds the sizes that carry
// no price to bound them (a venue's balance, a position listed without its entry price).
inline constexpr double kMaxSize = 9007199254740992.0;

}  // namespace vt
