/*
 * Defines the codes by which hive agents, decisions, events and signals are classified, with
 * conversions to text or number. Six of the enums count up from 0 without gaps, because value_text
 * uses their codes as table positions. HiveEventType leaves gaps between groups and Severity
 * starts at 1, so neither could index such a table directly. All are stored in one byte, which
 * limits codes to 255.
 */
#pragma once
// The hive's eight enumerations: codes and value texts.
#include <cstdint>

namespace vt::hive {

enum class AgentLifecycle : uint8_t {
  Spawned = 0, Initializing = 1, Paper = 2, Shadow = 3, Live = 4, Paused = 5, Dying = 6, Mutating = 7,
  Terminated = 8
};

enum class SpawnSource : uint8_t { Evolution = 0, Template = 1, Clone = 2, User = 3, Imprint = 4, Opportunistic = 5 };

enum class StrategyArchetype : uint8_t {
  Momentum = 0, MeanReversion = 1, MarketMaker = 2, Arbitrage = 3, Volatility = 4, EventDriven = 5, Macro = 6,
  Copy = 7, Liquidation = 8
};

enum class AutonomyMode : uint8_t { Observe = 0, Suggest = 1, Supervised = 2, Autonomous = 3, Skynet = 4 };

// A new decision needs the next free code and a text at the same position in the table of
// value_text; without the text it reads as an empty string.
enum class DecisionType : uint8_t {
  SpawnAgent = 0, KillAgent = 1, PauseAgent = 2, ResumeAgent = 3, ScaleAgent = 4, PromoteAgent = 5,
  MutateAgent = 6, AllocateCapital = 7, RegimePosture = 8, EvolveGeneration = 9, DreamCycle = 10, RiskOff = 11,
  RiskOn = 12, Graduation = 13, InternalCross = 14
};

// Codes are grouped by tens with room left in each group. InternalCross is 13 here but 14 in
// DecisionType, so codes of the two enums can't be exchanged.
enum class HiveEventType : uint8_t {
  AgentSpawned = 0, AgentTerminated = 1, AgentPromoted = 2, AgentPaused = 3, AgentMutated = 4, AgentScaled = 5,
  TradeSubmitted = 10, TradeFilled = 11, TradeCanceled = 12, InternalCross = 13,
  RegimeChanged = 20, RegimeApproaching = 21,
  DrawdownBreach = 30, KillSwitch = 31, VvarExceeded = 32, CriticalityWarning = 33, AvalancheDeploy = 34,
  FactAdded = 40, OpportunitySurfaced = 41, CausalBreak = 42,
  CrowdingAlert = 50, OpportunityDetected = 51,
  GenerationComplete = 60, NewSpecies = 61, DreamComplete = 62,
  Suggestion = 70, ModelUpdated = 71, GraduationProposed = 72,
  MarketResolved = 80, ViewShift = 81,
  ModeChanged = 90, GraduationApproved = 91,
  IncidentDetected = 100, IncidentContained = 101, IncidentResolved = 102
};

enum class PheromoneChannel : uint8_t {
  Bullish = 0, Bearish = 1, Volatility = 2, Crowding = 3, Opportunity = 4, Toxicity = 5, Liquidity = 6,
  RegimeTrend = 7, RegimeMR = 8
};

// A smaller number is more severe, so a test for "at least Sev2High" has to be <= 2.
enum class Severity : uint8_t { Sev1Critical = 1, Sev2High = 2, Sev3Medium = 3, Sev4Low = 4 };

// The `value` texts ("spawned", "mean_reversion", ...). HiveEventType has none;
// the value of a Severity is its code.
const char* value_text(AgentLifecycle v);
const char* value_text(SpawnSource v);
const char* value_text(StrategyArchetype v);
const char* value_text(AutonomyMode v);
const char* value_text(DecisionType v);
const char* value_text(PheromoneChannel v);
inline int severity_value(Severity v) { return static_cast<int>(v); }

// Lifecycles in which an agent counts as active (Paper, Shadow, Live).
inline bool is_active(AgentLifecycle v) {
  // Paused, Dying and Mutating agents don't count, although their codes lie above Live. A new
  // lifecycle is inactive until it is added here.
  return v == AgentLifecycle::Paper || v == AgentLifecycle::Shadow || v == AgentLifecycle::Live;
}

}  // namespace vt::hive
