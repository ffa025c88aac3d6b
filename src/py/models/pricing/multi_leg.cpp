/*
 * Exposes the multi-leg order types and helpers of vt::multi_leg to Python by describing them to
 * the module it is given. Nothing is computed here: a Python name is tied to a C++ member or free
 * function passed as a template argument. Scripts build Leg objects, hand a list of them to the
 * module-level functions, and read back a message, a tuple of metrics or a MultiLegResult. A type
 * description is one chain that ends in finish(m), the link that receives the module.
 */
#include "models/pricing/multi_leg.h"
#include "py/registry.h"

namespace vt::py::reg {

void multi_leg(Module& m) {
  namespace l = vt::multi_leg;
  Enum<l::FillPolicy>("FillPolicy", "Fill policy for multi-leg execution.")
      .value("AllOrNone", l::FillPolicy::AllOrNone)
      .value("BestEffort", l::FillPolicy::BestEffort)
      .value("DeltaNeutral", l::FillPolicy::DeltaNeutral)
      .finish(m);
  Enum<l::LegStatus>("LegStatus", "Status of an individual leg.")
      .value("Pending", l::LegStatus::Pending)
      .value("Submitted", l::LegStatus::Submitted)
      .value("Filled", l::LegStatus::Filled)
      .value("PartiallyFilled", l::LegStatus::PartiallyFilled)
      .value("Canceled", l::LegStatus::Canceled)
      .value("Failed", l::LegStatus::Failed)
      .finish(m);
  // make_leg stands in for a constructor, so the arg list must follow its parameter order. The
  // exchange argument alone has a default: Leg(market_id, side, size, price) gives a leg on
  // "paper". leg_notional is a free function taking the leg, bound as a method; size 10 at price
  // 0.4 gives 4.0.
  Class<l::Leg>("Leg", "A single leg in a multi-leg order.")
      .ctor<&l::make_leg>({arg("market_id"), arg("side"), arg("size"), arg("price"), arg("exchange", "paper")})
      .field<&l::Leg::market_id>("market_id")
      .field<&l::Leg::side>("side")
      .field<&l::Leg::size>("size")
      .field<&l::Leg::price>("price")
      .field<&l::Leg::exchange>("exchange")
      .method<&l::leg_notional>("notional", {}, "size * price.")
      .repr<&l::leg_repr>()
      .finish(m);
  Class<l::LegResult>("LegResult", "Result of a single leg execution.")
      .field<&l::LegResult::leg_index>("leg_index")
      .field<&l::LegResult::market_id>("market_id")
      .field<&l::LegResult::status>("status")
      .field<&l::LegResult::order_id>("order_id")
      .field<&l::LegResult::filled_size>("filled_size")
      .field<&l::LegResult::filled_price>("filled_price")
      .field<&l::LegResult::error>("error")
      .repr<&l::leg_result_repr>()
      .finish(m);
  // fill_rate is derived on demand from the two counters rather than stored: 3 filled out of 4
  // legs gives 0.75, and a result without legs gives 0.0 instead of a division by zero.
  Class<l::MultiLegResult>("MultiLegResult", "Result of multi-leg execution.")
      .field<&l::MultiLegResult::policy>("policy")
      .field<&l::MultiLegResult::legs>("legs")
      .field<&l::MultiLegResult::total_filled>("total_filled")
      .field<&l::MultiLegResult::total_legs>("total_legs")
      .field<&l::MultiLegResult::total_notional>("total_notional")
      .field<&l::MultiLegResult::success>("success")
      .field<&l::MultiLegResult::error>("error")
      .method<&l::fill_rate>("fill_rate", {}, "total_filled / total_legs (0.0 without legs).")
      .repr<&l::multi_leg_result_repr>()
      .finish(m);
  // The outcome is carried by the returned text, so callers must test for an empty string rather
  // than wait for an exception.
  m.def<&l::validate_legs>("validate_legs", {arg("legs")},
                           "Validate legs before execution. Returns error message or empty string.");
  m.def<&l::aggregate_leg_risk>("aggregate_leg_risk", {arg("legs")},
                                "Compute aggregate risk metrics for a set of legs.\n\n"
                                "Returns (total_notional, max_single_leg, num_exchanges).");
  m.def<&l::build_mock_result>("build_mock_result", {arg("legs"), arg("policy"), arg("success")},
                               "Build a mock MultiLegResult (for testing / paper execution).");
}

}  // namespace vt::py::reg
