// Failure paths of the hive's archive and kill chain that Python cannot reach:
// a failure inside a locked section, and a phase callback that throws.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hive/kill_chain.h"
#include "hive/map_elites.h"
#include "util/error.h"

namespace {

using namespace vt::hive;

TEST(HiveArchive, FailureUnderTheLockMakesTheArchiveUnusable) {
  MAPElitesArchive a;
  StrategyGenome g = StrategyGenome::make();
  g.fitness = 1.0;
  // The walk below calls its visitor once per elite, so without this entry nothing would throw.
  ASSERT_TRUE(a.add(g));
  EXPECT_THROW(a.for_each_elite([](const BehaviorCell&, const StrategyGenome&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The visitor's own exception came out unchanged above; from here reading, adding and clearing
  // all throw vt::Panic, so clear() does not bring the archive back.
  EXPECT_THROW(a.cells_filled(), vt::Panic);
  EXPECT_THROW(a.add(g), vt::Panic);
  EXPECT_THROW(a.clear(), vt::Panic);
}

TEST(HiveArchive, RestoredEntryParsesKeys) {
  EXPECT_TRUE(MAPElitesArchive::restored_entry("+004_0_2_3", {}).has_value());
  EXPECT_FALSE(MAPElitesArchive::restored_entry("0_0_0_0_", {}).has_value());
  // This splits into four parts, the right number, but the first is empty, so counting parts alone
  // would not refuse it.
  EXPECT_FALSE(MAPElitesArchive::restored_entry("_0_0_0", {}).has_value());
  EXPECT_FALSE(MAPElitesArchive::restored_entry("0_0_0_++0", {}).has_value());
  // The last two bytes are a UTF-8 superscript one, which is not accepted as a digit.
  EXPECT_FALSE(MAPElitesArchive::restored_entry("0_0_0_0\xc2\xb9", {}).has_value());
}

struct Recorder : PhaseCallback {
  // Not owned, so the vector must outlive the recorder; two recorders can share it to show the
  // order of their calls.
  std::vector<std::string>* states;
  bool fail_with_error = false;
  explicit Recorder(std::vector<std::string>* s) : states(s) {}
  // The state is stored before a failure is returned, so a failing call still leaves its entry.
  std::optional<std::string> invoke(const Incident& incident) override {
    states->push_back(incident.state);
    if (fail_with_error) return std::string("ValueError: no");
    return std::nullopt;
  }
};

struct Thrower : PhaseCallback {
  std::optional<std::string> invoke(const Incident&) override { throw std::runtime_error("broken"); }
};

TEST(HiveKillChain, ReportedFailuresAreSwallowed) {
  KillChain k;
  std::vector<std::string> states;
  auto failing = std::make_shared<Recorder>(&states);
  failing->fail_with_error = true;
  k.set_callback(Phase::Contain, failing);
  k.set_callback(Phase::Learn, std::make_shared<Recorder>(&states));
  Incident inc = k.trigger(Severity::Sev1Critical, "t", {"a"}, 2.0);
  // The Contain callback reported an error, yet the chain went on to Learn and resolved the
  // incident.
  EXPECT_EQ(states, (std::vector<std::string>{"contained", "resolved"}));
  EXPECT_EQ(inc.state, "resolved");
  EXPECT_EQ(k.status().at("resolved_count"), 1u);
}

TEST(HiveKillChain, ThrowingCallbackLeavesNoActiveIncidentAndTheChainUsable) {
  KillChain k;
  k.set_callback(Phase::Diagnose, std::make_shared<Thrower>());
  EXPECT_THROW(k.trigger(Severity::Sev2High, "t", {}, 0.0), std::runtime_error);
  EXPECT_TRUE(k.active_incidents().empty());
  EXPECT_EQ(k.status().at("active_count"), 0u);
  // The abandoned incident is dropped, counted neither as active nor as resolved.
  EXPECT_EQ(k.status().at("resolved_count"), 0u);
  k.set_callback(Phase::Diagnose, nullptr);
  EXPECT_EQ(k.trigger(Severity::Sev2High, "t", {}, 0.0).state, "resolved");
}

}  // namespace
