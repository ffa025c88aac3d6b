#pragma once
// Trigger rules: a threshold test on a stream of values, evaluated statelessly.
// The caller keeps the previous value, the last firing time and the armed flag.
#include <cstdint>
#include <string>

namespace vt::triggers {

enum class TriggerCondition : uint8_t {
  Above = 0,
  Below = 1,
  CrossAbove = 2,
  CrossBelow = 3,
  PercentChange = 4,
  AbsoluteChange = 5,
  Between = 6,
  Outside = 7,
};

enum class TriggerActionType : uint8_t { Alert = 0, Webhook = 1, Order = 2, Hedge = 3, KillSwitch = 4 };

// "Above", "CrossBelow", ...
const char* name(TriggerCondition c);

struct TriggerRule {
  std::string name;
  TriggerCondition condition = TriggerCondition::Above;
  double threshold = 0.0;
  double threshold_upper = 0.0;  // upper bound of Between / Outside
  TriggerActionType action_type = TriggerActionType::Alert;
  double cooldown_secs = 60.0;
  double hysteresis = 0.0;

  std::string repr() const;
};

struct TriggerResult {
  std::string rule_name;
  bool fired = false;
  TriggerActionType action_type = TriggerActionType::Alert;
  double current_value = 0.0;
  double threshold = 0.0;  // the rule's threshold as stored
  std::string reason;

  std::string repr() const;
};

// Builds a rule; no value is validated.
TriggerRule make_rule(std::string name, TriggerCondition condition, double threshold, TriggerActionType action_type,
                      double threshold_upper, double cooldown_secs, double hysteresis);

// Cooldown first, then the armed flag, then the rule's condition. Times are Unix seconds;
// a zero last_fire_time or now disables the cooldown.
TriggerResult evaluate(const TriggerRule& rule, double current_value, double previous_value, double last_fire_time,
                       double now, bool armed);

}  // namespace vt::triggers
