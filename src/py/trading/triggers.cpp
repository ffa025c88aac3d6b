// Python surface of the trigger rules.
#include "py/registry.h"
#include "trading/triggers.h"

namespace vt::py::reg {

// Registers the trigger enums, then the rule and result classes whose fields use them, then the
// functions that build and evaluate a rule. A rule holds settings only. Evaluation keeps nothing
// between calls, so the Python caller has to carry the previous value, the last fire time and the
// armed flag from one call to the next.
void triggers(Module& m) {
  using namespace vt::triggers;
  // Each Python name is a string paired by hand with its enumerator, so a mismatched pair would
  // still compile.
  Enum<TriggerCondition>("TriggerCondition", "Condition type for trigger evaluation.")
      .value("Above", TriggerCondition::Above)
      .value("Below", TriggerCondition::Below)
      .value("CrossAbove", TriggerCondition::CrossAbove)
      .value("CrossBelow", TriggerCondition::CrossBelow)
      .value("PercentChange", TriggerCondition::PercentChange)
      .value("AbsoluteChange", TriggerCondition::AbsoluteChange)
      .value("Between", TriggerCondition::Between)
      .value("Outside", TriggerCondition::Outside)
      .finish(m);
  Enum<TriggerActionType>("TriggerActionType", "Action type when trigger fires.")
      .value("Alert", TriggerActionType::Alert)
      .value("Webhook", TriggerActionType::Webhook)
      .value("Order", TriggerActionType::Order)
      .value("Hedge", TriggerActionType::Hedge)
      .value("KillSwitch", TriggerActionType::KillSwitch)
      .finish(m);

  // One source for the parameters of both the constructor and create_trigger, so their names and
  // defaults cannot drift apart; each call builds a fresh list. The order is the one make_rule
  // takes, with action_type ahead of threshold_upper, which differs from the field order below.
  // Giving only the four required arguments yields an upper threshold of 0.0, a cooldown of 60
  // seconds and a hysteresis of 0.0.
  auto rule_args = [] {
    return std::vector<ArgSpec>{arg("name"),
                                arg("condition"),
                                arg("threshold"),
                                arg("action_type"),
                                arg("threshold_upper", 0.0),
                                arg("cooldown_secs", 60.0),
                                arg("hysteresis", 0.0)};
  };
  Class<TriggerRule>("TriggerRule", "A trigger rule definition.")
      .ctor<&make_rule>(rule_args())
      .field<&TriggerRule::name>("name")
      .field<&TriggerRule::condition>("condition")
      .field<&TriggerRule::threshold>("threshold")
      .field<&TriggerRule::threshold_upper>("threshold_upper")
      .field<&TriggerRule::action_type>("action_type")
      .field<&TriggerRule::cooldown_secs>("cooldown_secs")
      .field<&TriggerRule::hysteresis>("hysteresis")
      .repr<&TriggerRule::repr>()
      .finish(m);
  // Has no constructor registered, unlike TriggerRule: it is an output type.
  Class<TriggerResult>("TriggerResult", "Result of trigger evaluation.")
      .field<&TriggerResult::rule_name>("rule_name")
      .field<&TriggerResult::fired>("fired")
      .field<&TriggerResult::action_type>("action_type")
      .field<&TriggerResult::current_value>("current_value")
      .field<&TriggerResult::threshold>("threshold")
      .field<&TriggerResult::reason>("reason")
      .repr<&TriggerResult::repr>()
      .finish(m);

  // For the cooldown to mean anything, last_fire_time and now must come from the same clock, in
  // seconds. With a cooldown of 60, a last fire at 1000 and now at 1030, only 30 seconds have
  // passed and the rule is still cooling down. Left at their defaults, both times are 0.0.
  m.def<&evaluate>("evaluate_trigger",
                   {arg("rule"), arg("current_value"), arg("previous_value", 0.0), arg("last_fire_time", 0.0),
                    arg("now", 0.0), arg("armed", true)},
                   "Evaluate a trigger condition (pure, stateless).\n"
                   "\n"
                   "`current_value`: the current feed/metric value.\n"
                   "`previous_value`: the previous value (for cross/change conditions).\n"
                   "`last_fire_time`: Unix timestamp of last fire (for cooldown).\n"
                   "`now`: current Unix timestamp.\n"
                   "`armed`: whether the trigger is currently armed (for hysteresis).");
  // Same builder as the constructor, offered as a module function.
  m.def<&make_rule>("create_trigger", rule_args(), "Convenience: create a TriggerRule from parameters.");
}

}  // namespace vt::py::reg
