#pragma once
// The hive's registration step adds its 37 classes in a fixed order; each class
// is registered by its own function, defined with the class's Python face. A
// class whose module is not built yet is skipped.
#include "py/registry.h"

#define VT_HIVE_CLASSES(X)                                                                                 \
  X(AutonomyMode) X(AgentLifecycle) X(SpawnSource) X(PheromoneChannel) X(Severity) X(StrategyArchetype)    \
  X(DecisionType) X(HiveEventType) X(ChannelConfig) X(MarketPheromones) X(HiveConfig) X(StrategyGenome)    \
  X(HiveAgent) X(CriticalityReport) X(HiveDecision) X(ConsensusView) X(InternalMarket) X(ImprintAction)    \
  X(Incident) X(SwarmStatus) X(ExecutionSlice) X(ExecutionPlan) X(CausalEdge) X(CausalGraph)                \
  X(PheromoneField) X(ReputationSystem) X(ConsensusEngine) X(CriticalityMonitor) X(SelfImpactModel)         \
  X(ImprintSystem) X(CausalEngine) X(MAPElitesArchive) X(MetamorphicExecutor) X(AutonomyController)        \
  X(KillChain) X(AgentFactory) X(SwarmCoordinator)

namespace vt::py::reg::hive_classes {
#define VT_DECLARE_HIVE_CLASS(name) void name(Module&) __attribute__((weak));
VT_HIVE_CLASSES(VT_DECLARE_HIVE_CLASS)
#undef VT_DECLARE_HIVE_CLASS
}  // namespace vt::py::reg::hive_classes
