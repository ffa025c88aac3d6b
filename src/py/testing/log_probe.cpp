// Emits one record of each level under two targets, so the logging tests can check
// the filter and the line format from a subprocess; a burst of records emitted with
// the interpreter lock held; and the log's flush and redirection, for tests that
// read their own process's log. The records go through the process's one logger,
// which importing _vantrel set up.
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

// As a call that logs while it holds the interpreter lock (a fill batch with one
// warning per refused fill): the lock stays held throughout.
void log_burst(int64_t count, std::string tag) {
  for (int64_t i = 0; i < count; ++i) VT_WARN("_vantrel::probe", "burst record", log::kv("tag", tag), log::kv("i", i));
}

void log_flush() { log::flush(); }

void log_redirect(int64_t fd) { log::redirect(static_cast<int>(fd)); }
}  // namespace

void add_log_probe(Module& m) {
  m.def<&log_probe>("log_probe", {}, "Emits one record of each level under two targets.");
  m.def<&log_burst>("log_burst", {arg("count"), arg("tag")},
                    "Emits `count` WARN records of _vantrel::probe (\"burst record\" tag=... i=0, 1, ...) "
                    "with the interpreter lock held.");
  m.def<&log_flush>("log_flush", {}, "Waits until the records emitted so far are written (at most about 1 s).");
  m.def<&log_redirect>("log_redirect", {arg("fd")},
                       "Points the log at a copy of `fd`, or back at the stdout of the set-up when `fd` is -1.");
}

}  // namespace vt::py::testing
