#pragma once
// Listed positions that a venue's account cannot hold. The engine refuses a listing
// holding a position that is no number, beyond its venue's bounds or below 0 where the
// account cannot be short; a connector refuses here what only its venue's rules tell,
// such as an entry price its markets cannot trade at.
#include <functional>
#include <string_view>
#include <vector>

#include "trading/types.h"

namespace vt::live {

// Why a position listed by a prediction venue (contracts each worth 0 to 1) is none its
// account can hold: "entry price is outside 0 to 1"; null otherwise. An entry price that
// is no number passes, and so does a size that is below 0 or no number (the engine
// refuses each as such).
const char* prediction_position_problem(const Position& p);

// The first of `listed` that `problem` names is logged at error under `log_target`
// ("venue listed an implausible position, positions left as they were", with the venue,
// market, side, reason, size and entry price, as the engine logs its own refusals) and
// thrown as EngineError::Exchange "<venue> listed an implausible position for market
// <market>: <reason>", the market id as net::body_excerpt quotes it; nothing otherwise.
void refuse_implausible(std::string_view venue, const char* log_target, const std::vector<Position>& listed,
                        const std::function<const char*(const Position&)>& problem);

}  // namespace vt::live
