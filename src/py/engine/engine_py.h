#pragma once
// The engine's Python class is assembled from several files, one per group of
// methods; each adds its methods to the same class builder.
#include "engine/engine.h"
#include "py/registry.h"

namespace vt::py::reg {

struct EngineHolder {
  std::unique_ptr<vt::Engine> engine;
  vt::Engine& operator*() const { return *engine; }

  EngineHolder() = default;
  explicit EngineHolder(std::unique_ptr<vt::Engine> e) : engine(std::move(e)) {}
  EngineHolder(EngineHolder&&) noexcept = default;
  EngineHolder& operator=(EngineHolder&&) noexcept = default;
  // A dropped engine cancels its orders at the venues: those requests run without
  // the interpreter lock, like every other venue call, so other Python threads go on.
  ~EngineHolder() {
    if (engine) {
      AllowThreads nogil;
      engine.reset();
    }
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
