/*
 * Stamps a new agent with an id and birth time, from which its age is later computed afresh on
 * each call.
 */
#include "hive/agent.h"

#include "hive/ids.h"

namespace vt::hive {

HiveAgent HiveAgent::make(StrategyGenome genome, AgentLifecycle lifecycle) {
  HiveAgent a;
  a.genome = std::move(genome);
  a.lifecycle = lifecycle;
  a.agent_id = make_id("hv-", 8);
  a.birth_time = now_secs();
  return a;
}

double HiveAgent::age_seconds() const { return now_secs() - birth_time; }

// 129600 seconds after birth gives 1.5, since fractions of a day are kept.
double HiveAgent::age_days() const { return (now_secs() - birth_time) / 86400.0; }

}  // namespace vt::hive
