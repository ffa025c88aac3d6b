/*
 * Builds the hive's records and derives counts and name-to-number maps from them. The make
 * functions move the caller's strings and vectors into place and stamp a new id, the current time
 * or both, without checking the values they are given. Channel access on MarketPheromones goes
 * through a single switch, which get_channel and as_dict reuse, so the link between channel and
 * field is kept in one place.
 */
#include "hive/records.h"

#include "hive/ids.h"

namespace vt::hive {

HiveDecision HiveDecision::make(DecisionType decision_type, std::string action_taken, std::string reasoning,
                                double confidence, AutonomyMode autonomy_mode) {
  HiveDecision d;
  // The id is made on each call, so two decisions with identical contents remain separate records.
  d.decision_id = make_id("", 16);
  d.timestamp = now_secs();
  d.decision_type = decision_type;
  d.action_taken = std::move(action_taken);
  d.reasoning = std::move(reasoning);
  d.confidence = confidence;
  d.autonomy_mode = autonomy_mode;
  return d;
}

// The cast lets the const reader share the switch in channel(); the value is only copied out, so
// the record is not modified.
double MarketPheromones::get_channel(PheromoneChannel c) const {
  return const_cast<MarketPheromones*>(this)->channel(c);
}

// The reference points into this record, so assigning through it changes the field, and it must
// not outlive the record.
double& MarketPheromones::channel(PheromoneChannel c) {
  switch (c) {
    case PheromoneChannel::Bullish: return bullish;
    case PheromoneChannel::Bearish: return bearish;
    case PheromoneChannel::Volatility: return volatility;
    case PheromoneChannel::Crowding: return crowding;
    case PheromoneChannel::Opportunity: return opportunity;
    case PheromoneChannel::Toxicity: return toxicity;
    case PheromoneChannel::Liquidity: return liquidity;
    case PheromoneChannel::RegimeTrend: return regime_trend;
    case PheromoneChannel::RegimeMR: return regime_mr;
  }
  // Reached only by a value outside the enumerators, which therefore reads and writes regime_mr.
  return regime_mr;
}

FloatMap MarketPheromones::as_dict() const {
  FloatMap m;
  // The bound is the last channel number. A further channel needs this bound and the switch in
  // channel() extended together.
  for (uint8_t i = 0; i <= 8; ++i) {
    auto c = static_cast<PheromoneChannel>(i);
    m.emplace(value_text(c), get_channel(c));
  }
  return m;
}

InternalMarket InternalMarket::make(std::string question, double deadline) {
  InternalMarket m;
  m.question = std::move(question);
  m.deadline = deadline;
  m.market_id = make_id("", 12);
  m.created_at = now_secs();
  return m;
}

CriticalityReport CriticalityReport::make() {
  // Only the time is stamped here; the measurements keep their defaults until the caller fills
  // them in.
  CriticalityReport r;
  r.timestamp = now_secs();
  return r;
}

// Adds one for each of fifteen conditions that holds, so the result runs from 0 to 15 with equal
// weight for each signal.
uint32_t CriticalityReport::warning_count() const {
  // Strict comparisons: a NaN never warns.
  uint32_t n = 0;
  n += correlation_convergence > 0.7;
  n += contagion_score > 0.7;
  n += regime_shift_detected;
  n += hurst_exponent > 0.7;
  n += vol_signature_noise > 0.5;
  n += two_scale_vol_ratio > 2.0;
  // Entropy and liquidity warn when low, unlike the other measures; a value of exactly 0.3 does
  // not count.
  n += market_entropy < 0.3;
  n += transfer_entropy_surge > 0.7;
  n += vpin_aggregate > 0.7;
  n += liquidity_score < 0.3;
  n += spread_widening > 0.5;
  n += amihud_ratio > 0.7;
  n += bocpd_probability > 0.7;
  // The count must pass 5, so 6 is the first value that warns.
  n += cusum_trigger_count > 5;
  n += vine_tail_risk > 0.1;
  return n;
}

// The map holds only numbers, so the flag becomes 1.0 or 0.0 and the trigger count is widened to
// double.
FloatMap CriticalityReport::to_dict() const {
  return FloatMap{
      {"correlation_convergence", correlation_convergence},
      {"contagion_score", contagion_score},
      {"regime_shift_detected", regime_shift_detected ? 1.0 : 0.0},
      {"hurst_exponent", hurst_exponent},
      {"vol_signature_noise", vol_signature_noise},
      {"two_scale_vol_ratio", two_scale_vol_ratio},
      {"market_entropy", market_entropy},
      {"transfer_entropy_surge", transfer_entropy_surge},
      {"vpin_aggregate", vpin_aggregate},
      {"liquidity_score", liquidity_score},
      {"spread_widening", spread_widening},
      {"amihud_ratio", amihud_ratio},
      {"bocpd_probability", bocpd_probability},
      {"cusum_trigger_count", double(cusum_trigger_count)},
      {"vine_tail_risk", vine_tail_risk},
  };
}

// Edges are not matched against the market list, so keeping the two consistent is up to the
// caller.
CausalGraph CausalGraph::make(std::vector<CausalEdge> edges, std::vector<std::string> markets) {
  CausalGraph g;
  g.edges = std::move(edges);
  g.markets = std::move(markets);
  g.built_at = now_secs();
  return g;
}

ExecutionSlice ExecutionSlice::make(double size, double delay_seconds, double aggression, std::string venue,
                                    double price_offset, bool is_decoy) {
  ExecutionSlice s;
  s.size = size;
  s.delay_seconds = delay_seconds;
  s.aggression = aggression;
  s.venue = std::move(venue);
  s.price_offset = price_offset;
  s.is_decoy = is_decoy;
  s.slice_id = make_id("sl-", 8);
  return s;
}

// total_size is stored as given and not summed from the slices, whose sizes can add up to more
// when decoys are included.
ExecutionPlan ExecutionPlan::make(std::string market_id, std::string side, double total_size, double urgency,
                                  std::vector<ExecutionSlice> slices) {
  ExecutionPlan p;
  p.market_id = std::move(market_id);
  p.side = std::move(side);
  p.total_size = total_size;
  p.urgency = urgency;
  p.slices = std::move(slices);
  p.plan_id = make_id("ep-", 8);
  return p;
}

// Counts real slices only: a plan of 10 slices and 2 decoys reports 10, while slices.size() is 12.
uint64_t ExecutionPlan::n_slices() const {
  uint64_t n = 0;
  for (const auto& s : slices)
    if (!s.is_decoy) ++n;
  return n;
}

// Affected agents are kept in the order given, duplicates included.
Incident Incident::make(Severity severity, std::string trigger, std::vector<std::string> affected_agents,
                        double pnl_impact) {
  Incident i;
  i.incident_id = make_id("", 12);
  i.severity = severity;
  i.trigger = std::move(trigger);
  i.affected_agents = std::move(affected_agents);
  i.pnl_impact = pnl_impact;
  i.created_at = now_secs();
  return i;
}

}  // namespace vt::hive
