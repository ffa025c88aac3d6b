#pragma once
// Python helpers for the hive's base records, shared by the hive's Python faces.
#include "hive/agent.h"
#include "hive/records.h"
#include "py/bind.h"

namespace vt::py {

// The summary dict of an agent (HiveAgent.to_dict), with "age_days" read now.
Ref hive_agent_dict(const vt::hive::HiveAgent& a);

}  // namespace vt::py
