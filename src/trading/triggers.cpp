/*
 * Evaluates a trigger rule against the current and previous value and reports whether it fired,
 * with a text saying why. evaluate copies the rule's identifying fields into the result, then lets
 * the cooldown and the armed flag each stop the test before test_condition compares the numbers.
 * No state is kept between calls, so the caller must record a firing itself and pass its time and
 * the armed flag back in next time.
 */
#include "trading/triggers.h"

#include <cmath>

#include "util/numtext.h"

namespace vt::triggers {

using num::fixed;

const char* name(TriggerCondition c) {
  switch (c) {
    case TriggerCondition::Above: return "Above";
    case TriggerCondition::Below: return "Below";
    case TriggerCondition::CrossAbove: return "CrossAbove";
    case TriggerCondition::CrossBelow: return "CrossBelow";
    case TriggerCondition::PercentChange: return "PercentChange";
    case TriggerCondition::AbsoluteChange: return "AbsoluteChange";
    case TriggerCondition::Between: return "Between";
    case TriggerCondition::Outside: return "Outside";
  }
  // Reached only by a value cast from outside the enumerators.
  return "?";
}

std::string TriggerRule::repr() const {
  // The member called name hides the free function inside this struct, so the call has to be
  // qualified.
  return "TriggerRule(name='" + name + "', condition=" + triggers::name(condition) +
         ", threshold=" + fixed(threshold, 4) + ")";
}

std::string TriggerResult::repr() const {
  return "TriggerResult(rule='" + rule_name + "', fired=" + num::boolean(fired) + ", reason='" + reason + "')";
}

TriggerRule make_rule(std::string name, TriggerCondition condition, double threshold, TriggerActionType action_type,
                      double threshold_upper, double cooldown_secs, double hysteresis) {
  // Every field is overwritten, so the struct's defaults, such as the 60-second cooldown, do not
  // apply to rules built here.
  TriggerRule r;
  r.name = std::move(name);
  r.condition = condition;
  r.threshold = threshold;
  r.threshold_upper = threshold_upper;
  r.action_type = action_type;
  r.cooldown_secs = cooldown_secs;
  r.hysteresis = hysteresis;
  return r;
}

namespace {

// Tests the rule's condition; returns whether it holds and sets the reason.
bool test_condition(const TriggerRule& rule, double cur, double prev, std::string& reason) {
  const double thr = rule.threshold;
  const double upper = rule.threshold_upper;
  const double hyst = rule.hysteresis;
  switch (rule.condition) {
    case TriggerCondition::Above: {
      double eff = (hyst > 0 && cur > thr) ? thr - hyst : thr;
      reason = fixed(cur, 4) + " > " + fixed(eff, 4);
      return cur > eff;
    }
    case TriggerCondition::Below: {
      double eff = (hyst > 0 && cur < thr) ? thr + hyst : thr;
      reason = fixed(cur, 4) + " < " + fixed(eff, 4);
      return cur < eff;
    }
    case TriggerCondition::CrossAbove:
      reason = fixed(cur, 4) + " crossed above " + fixed(thr, 4);
      // A previous value equal to the threshold counts as not yet crossed: with a threshold of
      // 0.50, 0.50 then 0.51 fires, while 0.51 then 0.52 does not.
      return prev <= thr && cur > thr;
    case TriggerCondition::CrossBelow:
      reason = fixed(cur, 4) + " crossed below " + fixed(thr, 4);
      return prev >= thr && cur < thr;
    case TriggerCondition::PercentChange: {
      // A previous value of nearly zero would blow up the division, so it counts as no change. The
      // threshold is a fraction: 0.50 to 0.53 is a change of 0.06, which exceeds 0.05 and reads as
      // 6% against 5%.
      double change = std::fabs(prev) > 1e-10 ? std::fabs((cur - prev) / prev) : 0.0;
      reason = fixed(change * 100.0, 2) + "% change > " + fixed(thr * 100.0, 2) + "%";
      return change > thr;
    }
    case TriggerCondition::AbsoluteChange: {
      double change = std::fabs(cur - prev);
      reason = fixed(change, 4) + " abs change > " + fixed(thr, 4);
      return change > thr;
    }
    case TriggerCondition::Between:
      reason = fixed(cur, 4) + " in [" + fixed(thr, 4) + ", " + fixed(upper, 4) + "]";
      // Both bounds belong to the range, so a value equal to either one is Between and not
      // Outside.
      return thr <= cur && cur <= upper;
    case TriggerCondition::Outside:
      reason = fixed(cur, 4) + " outside [" + fixed(thr, 4) + ", " + fixed(upper, 4) + "]";
      return cur < thr || cur > upper;
  }
  reason.clear();
  return false;
}

}  // namespace

TriggerResult evaluate(const TriggerRule& rule, double current_value, double previous_value, double last_fire_time,
                       double now, bool armed) {
  TriggerResult r;
  r.rule_name = rule.name;
  r.action_type = rule.action_type;
  r.current_value = current_value;
  r.threshold = rule.threshold;
  // With a 60-second cooldown and a firing at 1000, a call at 1030 is held back (60 > 30) and one
  // at 1060 is tested. If now lies before the last firing, the difference is negative and the rule
  // stays held.
  if (last_fire_time > 0 && now > 0 && rule.cooldown_secs > now - last_fire_time) {
    r.reason = "cooldown active";
  } else if (!armed) {
    r.reason = "not armed";
  } else {
    // The reason is filled in whether or not the condition holds, so it must be read together with
    // fired.
    r.fired = test_condition(rule, current_value, previous_value, r.reason);
  }
  return r;
}

}  // namespace vt::triggers
