// Python faces of the autonomy controller and the imprint system.
#include "hive/autonomy.h"
#include "hive/imprint.h"
#include "py/hive/registry.h"

namespace vt::py::reg::hive_classes {

namespace {

using vt::hive::AutonomyController;
using vt::hive::AutonomyMode;
using vt::hive::ImprintAction;
using vt::hive::ImprintSystem;

// Puts one value into a status dict under a text key. It takes over the caller's reference to
// value, so callers hand in a fresh Conv result, or a released Ref as imprint_status does, and
// must not touch the pointer afterwards.
void put(PyObject* d, const char* key, PyObject* value) {
  Ref v(value);
  // After release() nothing in this function owns the value, and the new key string is never held
  // in a Ref at all, so the ownership of both passes to dict_set with this call.
  dict_set(d, Conv<std::string>::to(key), v.release());
}

// Constructor body for the Python class. The controller is returned as a temporary, so it is built
// straight into the caller's result and this return needs no copy or move constructor.
AutonomyController make_controller(AutonomyMode initial_mode) { return AutonomyController(initial_mode); }

// Flattens the controller's status struct into a new dict. The key strings are what Python callers
// look up, so renaming one breaks them even though the C++ still compiles.
Ref controller_status(AutonomyController& c) {
  // One snapshot feeds all the keys. Calling c.status() again for each field could mix values from
  // different moments, for example time_in_mode.
  const auto s = c.status();
  // Ref owns the dict while it is being filled, so an exception from a later put releases the
  // partly filled dict during unwinding.
  Ref d(checked(PyDict_New()));
  // The mode leaves as the text that value_text gives for it, not as an AutonomyMode object, so
  // Python code compares this entry with a string.
  put(d.get(), "mode", Conv<std::string>::to(vt::hive::value_text(s.mode)));
  put(d.get(), "time_in_mode", Conv<double>::to(s.time_in_mode));
  put(d.get(), "pending_count", Conv<uint64_t>::to(s.pending_count));
  put(d.get(), "total_suggestions", Conv<uint64_t>::to(s.total_suggestions));
  put(d.get(), "total_approvals", Conv<uint64_t>::to(s.total_approvals));
  // Each windowed figure is split over two keys with unlike names: acceptance_14d gives
  // acceptance_rate_14d and resolved_14d, approval_28d gives approval_rate_28d and decisions_28d.
  // Keep rate and count together, because a rate of 0.5 over 2 items says far less than the same
  // rate over 200.
  put(d.get(), "acceptance_rate_14d", Conv<double>::to(s.acceptance_14d.rate));
  put(d.get(), "resolved_14d", Conv<uint64_t>::to(s.acceptance_14d.count));
  put(d.get(), "approval_rate_28d", Conv<double>::to(s.approval_28d.rate));
  put(d.get(), "decisions_28d", Conv<uint64_t>::to(s.approval_28d.count));
  return d;
}

// Takes its arguments in the order in which the registration lists them. The defaults, True and
// 100, live in that list and not here, so C++ callers must pass both.
ImprintSystem make_imprint(bool enabled, uint64_t min_actions) { return ImprintSystem(enabled, min_actions); }

// The action is lent by its Python object for the length of the call. Dereferencing the Loan gives
// observe the object itself, and nothing is moved out of it. The three wrappers below borrow their
// action in the same way.
void imprint_observe(ImprintSystem& s, Loan<ImprintAction> action) { s.observe(*action); }
std::pair<std::string, double> imprint_predict(ImprintSystem& s, Loan<ImprintAction> action) {
  return s.predict_action(*action);
}
// An empty optional means that there is no suggestion, which is a different result from a map
// without entries. Callers should test for None before they read any key.
std::optional<std::unordered_map<std::string, std::string>> imprint_suggest(ImprintSystem& s,
                                                                           Loan<ImprintAction> action) {
  return s.suggest(*action);
}
// Pairs the action as it was observed with the name of the action that should have been taken. The
// name goes on as plain text and is not compared here with the known action names.
void imprint_correction(ImprintSystem& s, Loan<ImprintAction> action, std::string correct_action) {
  s.record_correction(*action, correct_action);
}

// Builds the status dict from one snapshot, as controller_status does, with a second dict nested
// under action_distribution.
Ref imprint_status(ImprintSystem& sys) {
  const auto s = sys.status();
  Ref d(checked(PyDict_New()));
  put(d.get(), "enabled", Conv<bool>::to(s.enabled));
  put(d.get(), "actions_observed", Conv<uint64_t>::to(s.actions_observed));
  put(d.get(), "action_buffer_size", Conv<uint64_t>::to(s.action_buffer_size));
  put(d.get(), "correction_buffer_size", Conv<uint64_t>::to(s.correction_buffer_size));
  put(d.get(), "model_trained", Conv<bool>::to(s.model_trained));
  put(d.get(), "total_trained", Conv<uint64_t>::to(s.total_trained));
  put(d.get(), "train_epochs", Conv<uint32_t>::to(s.train_epochs));
  put(d.get(), "min_actions", Conv<uint64_t>::to(s.min_actions));
  // The nested dict gets a Ref of its own because it does not belong to d until the loop is done.
  // If a put in the loop throws, both dicts are released separately.
  Ref dist(checked(PyDict_New()));
  // Names and counts are matched by index alone, so IMPRINT_ACTIONS and action_distribution must
  // use the same order and hold at least kImprintClasses entries. Classes with a count of zero are
  // written too, so Python finds a key for each class.
  for (size_t k = 0; k < vt::hive::kImprintClasses; ++k)
    put(dist.get(), vt::hive::IMPRINT_ACTIONS[k], Conv<uint64_t>::to(s.action_distribution[k]));
  // release() passes the finished inner dict on to put. Without it, dist would drop a reference on
  // return that it had already given away.
  put(d.get(), "action_distribution", dist.release());
  return d;
}

}  // namespace

// This function has the same name as the C++ class it registers, so inside it the class must be
// written with its full namespace.
void AutonomyController(Module& m) {
  // Methods whose C++ signature already suits Python are bound straight to the class, and only
  // status goes through a wrapper, to turn the struct into a dict. Argument names can't be read
  // from a member pointer, so each list must follow the parameter order of its method.
  Class<vt::hive::AutonomyController>(
      "AutonomyController",
      "Five-mode progressive autonomy state machine.\n\n"
      "Observe -> Suggest -> Supervised -> Autonomous -> Skynet.\n"
      "Each transition is earned by meeting objective graduation criteria\n"
      "(acceptance rate, Sharpe ratio, profitable months, etc.).")
      .ctor<&make_controller>({arg("initial_mode")})
      .method<&vt::hive::AutonomyController::check_permission>(
          "check_permission", {arg("decision_type"), arg("capital_pct")},
          "Check whether the current mode allows a decision of the given type\n"
          "that may affect `capital_pct` of total capital.\n\n"
          "Returns `(allowed, reason)`.")
      .method<&vt::hive::AutonomyController::request_approval>(
          "request_approval", {arg("decision")},
          "Store a decision in the pending queue for human review.\nReturns the decision_id.")
      .method<&vt::hive::AutonomyController::approve>("approve", {arg("decision_id")},
                                                      "Approve a pending decision, returning it if found.")
      .method<&vt::hive::AutonomyController::reject>("reject", {arg("decision_id"), arg("reason")},
                                                     "Reject a pending decision, returning it if found.")
      .method<&vt::hive::AutonomyController::pending>("pending", {}, "All currently pending decisions.")
      .method<&vt::hive::AutonomyController::expire_stale>(
          "expire_stale", {arg("max_age_seconds")},
          "Remove pending decisions older than `max_age_seconds`.\nReturns the number removed.")
      .method<&vt::hive::AutonomyController::evaluate_graduation>(
          "evaluate_graduation",
          {arg("imprint_actions"), arg("hive_sharpe"), arg("user_sharpe"), arg("critical_count_90d"),
           arg("months_profitable")},
          "Evaluate whether graduation to the next autonomy mode is warranted.\n\n"
          "Returns `Some(next_mode)` if criteria are met, `None` otherwise.")
      .method<&vt::hive::AutonomyController::set_mode>("set_mode", {arg("mode")},
                                                       "Set the autonomy mode (with timestamp update).")
      .method<&vt::hive::AutonomyController::record_suggestion>("record_suggestion", {arg("suggestion_id")},
                                                                "Record that a suggestion was generated.")
      .method<&vt::hive::AutonomyController::record_suggestion_accepted>(
          "record_suggestion_accepted", {arg("suggestion_id")}, "Record that a suggestion was accepted by the user.")
      .method<&vt::hive::AutonomyController::record_suggestion_rejected>(
          "record_suggestion_rejected", {arg("suggestion_id")}, "Record that a suggestion was rejected by the user.")
      .method<&controller_status>("status", {}, "Status snapshot.")
      .finish(m);
}

void ImprintSystem(Module& m) {
  // The methods that take an ImprintAction are bound to the wrappers above, because they borrow
  // the argument through a Loan, while train binds directly. The cast on the default of 100 gives
  // it the uint64_t type that make_imprint expects.
  Class<vt::hive::ImprintSystem>("ImprintSystem",
        "Learns an operator's habits: records ImprintActions, trains a small neural network on them (after\n"
        "min_actions, default 100, unless forced) and suggests the likely next action. Off when enabled is\n"
        "False.")
      .ctor<&make_imprint>({arg("enabled", true), arg("min_actions", uint64_t(100))})
      .method<&imprint_observe>("observe", {arg("action")}, "Record an operator action for training.")
      .method<&vt::hive::ImprintSystem::train>(
          "train", {arg("force", false)},
          "Train the MLP on recorded actions. Returns training stats.\n"
          "If force=false, requires at least min_actions observations.")
      .method<&imprint_predict>("predict_action", {arg("action")},
                                "Predict the most likely action given the current context.\n"
                                "Returns (action_name, confidence).")
      .method<&imprint_suggest>("suggest", {arg("action")},
                                "Suggest an action if model confidence exceeds 0.7.\n"
                                "Returns None if confidence is too low or model is untrained.")
      .method<&imprint_correction>("record_correction", {arg("action"), arg("correct_action")},
                                   "Record a DAgger-style correction: what the operator *should* have done.")
      .method<&imprint_status>("status", {}, "Return system status.")
      .finish(m);
}

}  // namespace vt::py::reg::hive_classes
