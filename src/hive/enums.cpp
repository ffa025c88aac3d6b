/*
 * Turns hive enumeration codes into their text names. Each value_text overload owns a static table
 * whose position is the enumerator's code, and hands it to pick, which does the bounds check and
 * the lookup. The tables therefore have to stay in the numeric order of the enums in enums.h. The
 * pointers returned refer to string literals and stay valid for the life of the program.
 */
#include "hive/enums.h"

namespace vt::hive {

namespace {
template <unsigned N>
const char* pick(const char* const (&texts)[N], uint8_t code) {
  // A code past the end of the table, as a cast from a raw integer can produce, gives an empty
  // text instead of an out-of-bounds read.
  return code < N ? texts[code] : "";
}
}  // namespace

const char* value_text(AgentLifecycle v) {
  static const char* const t[] = {"spawned", "initializing", "paper",    "shadow",    "live",
                                  "paused",  "dying",        "mutating", "terminated"};
  return pick(t, static_cast<uint8_t>(v));
}

const char* value_text(SpawnSource v) {
  static const char* const t[] = {"evolution", "template", "clone", "user", "imprint", "opportunistic"};
  return pick(t, static_cast<uint8_t>(v));
}

const char* value_text(StrategyArchetype v) {
  // AgentFactory compares these texts with its template names to find an archetype, so a changed
  // spelling here must be matched in build_template_table.
  static const char* const t[] = {"momentum",     "mean_reversion", "market_maker", "arbitrage",  "volatility",
                                  "event_driven", "macro",          "copy",         "liquidation"};
  return pick(t, static_cast<uint8_t>(v));
}

const char* value_text(AutonomyMode v) {
  static const char* const t[] = {"observe", "suggest", "supervised", "autonomous", "skynet"};
  return pick(t, static_cast<uint8_t>(v));
}

const char* value_text(DecisionType v) {
  static const char* const t[] = {"spawn_agent",      "kill_agent",     "pause_agent",      "resume_agent",
                                  "scale_agent",      "promote_agent",  "mutate_agent",     "allocate_capital",
                                  "regime_posture",   "evolve_generation", "dream_cycle",   "risk_off",
                                  "risk_on",          "graduation",     "internal_cross"};
  return pick(t, static_cast<uint8_t>(v));
}

const char* value_text(PheromoneChannel v) {
  static const char* const t[] = {"bullish",  "bearish",   "volatility",   "crowding", "opportunity",
                                  "toxicity", "liquidity", "regime_trend", "regime_mr"};
  return pick(t, static_cast<uint8_t>(v));
}

}  // namespace vt::hive
