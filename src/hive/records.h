#pragma once
// Plain records of the hive: decisions, pheromone and consensus records,
// criticality and causal records, execution and imprint records, incidents
// and the swarm status snapshot. Each holds values only.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hive/enums.h"
#include "hive/genome.h"

namespace vt::hive {

// ---------------------------------------------------------------------------
// Audit record of one hive decision.

struct HiveDecision {
  std::string decision_id;  // 16 hex digits
  double timestamp = 0.0;
  DecisionType decision_type = DecisionType::SpawnAgent;
  std::string action_taken;
  std::string reasoning;
  double confidence = 0.0;
  std::string regime;
  AutonomyMode autonomy_mode = AutonomyMode::Observe;
  std::optional<bool> user_approved;
  std::optional<std::string> outcome;
  std::optional<bool> was_correct;

  // Fresh id, then the clock for the time stamp; regime empty, optionals absent.
  static HiveDecision make(DecisionType decision_type = DecisionType::SpawnAgent, std::string action_taken = "",
                           std::string reasoning = "", double confidence = 0.0,
                           AutonomyMode autonomy_mode = AutonomyMode::Observe);
};

// ---------------------------------------------------------------------------
// Pheromone and consensus records.

struct ChannelConfig {
  double evaporation_rate = 0.0;
  int32_t diffusion_radius = 0;
  double saturation = 0.0;
  double deposit_weight = 0.0;
};

// The nine readings of one market, in PheromoneChannel code order.
struct MarketPheromones {
  double bullish = 0.0;
  double bearish = 0.0;
  double volatility = 0.0;
  double crowding = 0.0;
  double opportunity = 0.0;
  double toxicity = 0.0;
  double liquidity = 0.0;
  double regime_trend = 0.0;
  double regime_mr = 0.0;

  double get_channel(PheromoneChannel c) const;
  double& channel(PheromoneChannel c);
  // The nine readings keyed by the channels' value texts.
  FloatMap as_dict() const;
};

struct ConsensusView {
  std::string agent_id;
  double probability = 0.0;
  double confidence = 0.0;
  double stake = 0.0;
};

struct InternalMarket {
  std::string market_id;  // 12 hex digits
  std::string question;
  double deadline = 0.0;
  double created_at = 0.0;
  double consensus_probability = 0.5;
  bool resolved = false;
  std::optional<bool> outcome;

  // Fresh id, then the clock for `created_at`.
  static InternalMarket make(std::string question, double deadline);
};

// ---------------------------------------------------------------------------
// Criticality and causal records.

struct CriticalityReport {
  double correlation_convergence = 0.0;
  double contagion_score = 0.0;
  bool regime_shift_detected = false;
  double hurst_exponent = 0.5;
  double vol_signature_noise = 0.0;
  double two_scale_vol_ratio = 1.0;
  double market_entropy = 1.0;
  double transfer_entropy_surge = 0.0;
  double vpin_aggregate = 0.0;
  double liquidity_score = 1.0;
  double spread_widening = 0.0;
  double amihud_ratio = 0.0;
  double bocpd_probability = 0.0;
  uint32_t cusum_trigger_count = 0;
  double vine_tail_risk = 0.0;
  double timestamp = 0.0;

  // The neutral report, stamped now.
  static CriticalityReport make();
  // Number of the fifteen warning conditions that hold (0..15).
  uint32_t warning_count() const;
  bool is_critical(uint32_t threshold) const { return warning_count() >= threshold; }
  // The fifteen indicators as floats (the flag as 1.0/0.0), without the time stamp.
  FloatMap to_dict() const;
};

struct CausalEdge {
  std::string source;
  std::string target;
  double granger_pvalue = 0.0;
  double transfer_entropy = 0.0;
  int32_t lag = 0;
  double weight = 0.0;
};

struct CausalGraph {
  std::vector<CausalEdge> edges;
  std::vector<std::string> markets;
  double built_at = 0.0;

  // Stamped now.
  static CausalGraph make(std::vector<CausalEdge> edges, std::vector<std::string> markets);
};

// ---------------------------------------------------------------------------
// Execution and imprint records.

struct ExecutionSlice {
  std::string slice_id;  // "sl-" + 8 hex digits
  double size = 0.0;
  double delay_seconds = 0.0;
  double aggression = 0.0;
  std::string venue;
  double price_offset = 0.0;
  bool is_decoy = false;

  static ExecutionSlice make(double size, double delay_seconds, double aggression, std::string venue,
                             double price_offset, bool is_decoy);
};

struct ExecutionPlan {
  std::string plan_id;  // "ep-" + 8 hex digits
  std::string market_id;
  std::string side;
  double total_size = 0.0;
  double urgency = 0.0;
  std::vector<ExecutionSlice> slices;

  static ExecutionPlan make(std::string market_id, std::string side, double total_size, double urgency,
                            std::vector<ExecutionSlice> slices);
  // Slices that are not decoys.
  uint64_t n_slices() const;
};

struct ImprintAction {
  double timestamp = 0.0;
  std::string action_type;
  TextMap action_params;
  FloatMap feed_snapshots;
  double pnl = 0.0;
  std::string regime;
  double volatility = 0.0;
  double time_of_day = 0.0;
  uint8_t day_of_week = 0;
};

// ---------------------------------------------------------------------------
// Incident record of the kill chain.

struct Incident {
  std::string incident_id;  // 12 hex digits
  Severity severity = Severity::Sev4Low;
  std::string trigger;
  std::vector<std::string> affected_agents;
  std::string state = "detected";
  std::optional<std::string> root_cause;
  double pnl_impact = 0.0;
  double created_at = 0.0;
  std::optional<double> resolved_at;

  // Fresh id, state "detected", created now, no root cause, unresolved.
  static Incident make(Severity severity, std::string trigger, std::vector<std::string> affected_agents,
                       double pnl_impact);
  // Deep copy.
  Incident clone() const { return *this; }
};

// ---------------------------------------------------------------------------
// Snapshot of the swarm coordinator.

struct SwarmStatus {
  uint64_t total_agents = 0;
  uint64_t active_agents = 0;
  uint64_t paper_agents = 0;
  uint64_t shadow_agents = 0;
  uint64_t live_agents = 0;
  double total_capital = 0.0;
  double allocated_capital = 0.0;
  double reserve_capital = 0.0;
  double total_pnl = 0.0;
  double aggregate_sharpe = 0.0;
  double aggregate_drawdown = 0.0;
  AutonomyMode autonomy_mode = AutonomyMode::Observe;
};

}  // namespace vt::hive
