#pragma once
// The engine's Python class is assembled from several files, one per group of
// methods; each adds its methods to the same class builder.
#include "engine/engine.h"
#include "py/registry.h"

namespace vt::py::reg {

// The engines alive, for their shutdown at interpreter exit (engine_exit.cpp).
void track_engine(vt::Engine* e);
void untrack_engine(vt::Engine* e);
// Registers that shutdown with the interpreter's atexit (module initialisation).
void install_exit_shutdown();

struct EngineHolder {
  std::unique_ptr<vt::Engine> engine;
  vt::Engine& operator*() const { return *engine; }

  EngineHolder() = default;
  explicit EngineHolder(std::unique_ptr<vt::Engine> e) : engine(std::move(e)) {
    if (engine) track_engine(engine.get());
  }
  EngineHolder(EngineHolder&&) noexcept = default;
  EngineHolder& operator=(EngineHolder&& o) noexcept {
    if (this != &o) {
      release();
      engine = std::move(o.engine);
    }
    return *this;
  }
  ~EngineHolder() { release(); }

 private:
  // A dropped engine cancels its orders at the venues: those requests run without
  // the interpreter lock, like every other venue call, so other Python threads go on.
  void release() {
    if (!engine) return;
    untrack_engine(engine.get());
    without_gil([&] { engine.reset(); });
  }
};

using EngineClass = Class<EngineHolder>;

void add_engine_core_methods(EngineClass& c);       // orders, fills, cancels, status, ticks
void add_engine_control_methods(EngineClass& c);    // positions, kill switch, contingent, events, params, amend
void add_engine_persistence_methods(EngineClass& c);  // runs, feed ticks, recovery
void add_engine_feed_methods(EngineClass& c);         // feed control and feed readers
void add_engine_venue_methods(EngineClass& c);        // venue-specific services (account, scoring, registries)
void add_engine_arb_methods(EngineClass& c);          // parity checks, arbitrage scans, smart routing, execution

}  // namespace vt::py::reg
