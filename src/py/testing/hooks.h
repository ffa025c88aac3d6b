#pragma once
// The test-only module _vantrel_testing: each file of this folder adds its hooks.
// The module is built by the test build only and never installed; it links
// libvantrel.so, so its hooks act on the loaded _vantrel's state and objects.
#include "py/bind.h"

namespace vt::py::testing {

void add_net_hooks(Module& m);         // HTTPS client probe, wait scale, status text
void add_ws_hooks(Module& m);          // WebSocket client probe
void add_engine_hooks(Module& m);      // probe venue, feed snapshots
void add_polymarket_hooks(Module& m);  // level-2 headers and signed order bodies
void add_call_probe(Module& m);        // the binding layer's call path alone
void add_log_probe(Module& m);         // records of each level, bursts, flush and redirection
void add_simd_hooks(Module& m);        // the vector kernels' baseline build
void add_store_hooks(Module& m);       // files planted as SQLite opens the store's

}  // namespace vt::py::testing
