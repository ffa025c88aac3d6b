// Emits one record of each level under two targets, so the logging tests can check
// the filter and the line format from a subprocess. The records go through the
// process's one logger, which importing _vantrel set up.
#include "py/testing/hooks.h"
#include "util/log.h"

namespace vt::py::testing {

namespace {
void log_probe() {
  VT_TRACE("_vantrel::probe", "trace record");
  VT_DEBUG("_vantrel::probe", "debug record");
  VT_INFO("_vantrel::probe", "info record");
  VT_WARN("_vantrel::probe", "warn record", log::kv("k", "v"));
  VT_ERROR("_vantrel::probe", "error record bell\x07");
  VT_DEBUG("_vantrel::other", "debug record");
  VT_INFO("_vantrel::other", "info record");
  VT_WARN("_vantrel::other", "warn record");
}
}  // namespace

void add_log_probe(Module& m) {
  m.def<&log_probe>("log_probe", {}, "Emits one record of each level under two targets.");
}

}  // namespace vt::py::testing
