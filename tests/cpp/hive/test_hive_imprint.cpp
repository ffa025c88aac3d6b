// The imprint network's internals: feature encoding, initial weights, the forward
// pass, the choice and ranking rules, and the gradient of one training step.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hive/imprint.h"

using namespace vt::hive;

namespace {

// Builds a "kill" action with the given number of feeds, named f0, f1 and so on with values 123,
// 124 and up. Tests that need another type overwrite action_type afterwards.
ImprintAction action(std::string regime, double vol, double pnl, double tod, uint8_t dow, size_t feeds) {
  ImprintAction a;
  a.action_type = "kill";
  a.regime = std::move(regime);
  a.volatility = vol;
  a.pnl = pnl;
  a.time_of_day = tod;
  a.day_of_week = dow;
  for (size_t i = 0; i < feeds; ++i) a.feed_snapshots["f" + std::to_string(i)] = 123.0 + double(i);
  return a;
}

// Clears the random start, so that a test can set a few weights and work out the output by hand.
void zero(ImprintNetwork& net) {
  for (size_t l = 0; l < 3; ++l) {
    for (auto& w : net.layer(l).weights) w = 0.0;
    for (auto& b : net.layer(l).biases) b = 0.0;
  }
}

// Cross-entropy loss of one sample: minus the log of the probability given to its label. The
// gradient test differentiates this numerically, so it must stay the same loss that sgd_step
// reports.
double loss_of(const ImprintNetwork& net, const TrainingSample& s) {
  return -std::log(net.forward(s.features)[s.label]);
}

}  // namespace

TEST(HiveImprint, Vocabulary) {
  EXPECT_EQ(action_index("spawn"), 0u);
  EXPECT_EQ(action_index("observe"), 8u);
  EXPECT_EQ(action_index("evolve"), 7u);
  // Matching is exact: another case, a stray space, an empty string or an unknown word gives no
  // index.
  for (const char* bad : {"Spawn", " spawn", "spawn ", "", "OBSERVE", "wait"}) EXPECT_FALSE(action_index(bad)) << bad;
}

TEST(HiveImprint, EncodesTheWorkedExample) {
  // regime mean_reversion, volatility 0.3, pnl -5, noon, day 9, two feeds
  auto f = encode_action_features(action("mean_reversion", 0.3, -5.0, 43200.0, 9, 2));
  // Noon is 43200 / 86400 = 0.5 in slot 5. Day 9 is capped at 6 and so lands in slot 6 + 6 = 12.
  // The pnl of -5 appears unscaled in slots 4 and 14.
  ImprintFeatures want{};
  want[1] = want[12] = want[13] = want[15] = 1.0;
  want[3] = 0.3;
  want[4] = want[14] = -5.0;
  want[5] = 0.5;
  EXPECT_EQ(f, want);
}

TEST(HiveImprint, EncodingEdges) {
  // The day fraction is held within 0 to 1: 100000 / 86400 is about 1.157 and becomes 1, a
  // negative time becomes 0, and so does NaN, which would otherwise spread through the whole
  // forward pass.
  EXPECT_EQ(encode_action_features(action("", 0, 0, 100000.0, 0, 0))[5], 1.0);
  EXPECT_EQ(encode_action_features(action("", 0, 0, -5.0, 0, 0))[5], 0.0);
  EXPECT_EQ(encode_action_features(action("", 0, 0, NAN, 0, 0))[5], 0.0);
  struct Case { const char* regime; size_t slot; };
  // Slots 0 to 2 are one-hot. The names are matched exactly, and whatever is not recognised, the
  // empty string included, falls into slot 2.
  for (Case c : {Case{"trend", 0}, Case{"trending", 0}, Case{"mr", 1}, Case{"mean_reverting", 1},
                 Case{"mean_reversion", 1}, Case{"Trend", 2}, Case{"", 2}, Case{" mr", 2}, Case{"chop", 2}}) {
    auto f = encode_action_features(action(c.regime, 0, 0, 0, 0, 0));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(f[i], i == c.slot ? 1.0 : 0.0) << c.regime;
  }
  // Steps of 17 reach both ends of the byte: 0 sets slot 6, while 17 to 255 are all capped into
  // slot 12.
  for (int d = 0; d < 256; d += 17) {
    auto f = encode_action_features(action("", 0, 0, 0, uint8_t(d), 0));
    for (size_t i = 6; i <= 12; ++i) EXPECT_EQ(f[i], i == size_t(6 + std::min(d, 6)) ? 1.0 : 0.0) << d;
  }
  auto f = encode_action_features(action("", 0, 0, 0, 0, 1));
  EXPECT_EQ(f[13], 1.0);
  EXPECT_EQ(f[15], 1.0);
}

TEST(HiveImprint, InitialWeightsFollowTheStream) {
  const uint64_t seed = 987654321;
  vt::rng::Lcg64 stream(seed);
  ImprintNetwork net(stream);

  // The stream was stepped exactly 2 * (16*64 + 64*32 + 32*9) times.
  vt::rng::Lcg64 replay(seed);
  for (int i = 0; i < 6720; ++i) replay.next_u64();
  EXPECT_EQ(stream.state, replay.state);

  // Hand recomputation of the first weight of hidden 1 and the last weight of the output layer.
  auto uniform = [](uint64_t s) { return double(s >> 11) * 0x1.0p-53; };
  uint64_t s = seed;
  auto step = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s;
  };
  double u1 = uniform(step()), u2 = uniform(step());
  // Two uniforms make one normal value by the cosine half of Box-Muller, which is why each weight
  // costs two draws. The first layer scales it by the square root of 2 over its 16 inputs.
  EXPECT_EQ(net.layer(0).weights[0],
            std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2) * std::sqrt(2.0 / 16.0));
  // Draws 0 and 1 are used above, so skipping 2 to 6717 leaves the last two of the 6720 for the
  // final weight.
  for (int i = 2; i < 6718; ++i) step();
  u1 = uniform(step());
  u2 = uniform(step());
  // The output layer scales by inputs plus outputs, 32 + 9 = 41, unlike the first layer, which
  // uses its inputs alone.
  EXPECT_EQ(net.layer(2).weights.back(),
            std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2) * std::sqrt(2.0 / 41.0));

  EXPECT_EQ(net.layer(0).weights.size(), 64u * 16u);
  EXPECT_EQ(net.layer(1).weights.size(), 32u * 64u);
  EXPECT_EQ(net.layer(2).weights.size(), 9u * 32u);
  for (size_t l = 0; l < 3; ++l)
    for (double b : net.layer(l).biases) EXPECT_EQ(b, 0.0);

  vt::rng::Lcg64 again(seed);
  ImprintNetwork twin(again);
  for (size_t l = 0; l < 3; ++l) EXPECT_EQ(twin.layer(l).weights, net.layer(l).weights);
}

TEST(HiveImprint, ForwardPassByHand) {
  vt::rng::Lcg64 stream(1);
  ImprintNetwork net(stream);
  zero(net);
  ImprintFeatures x{};
  x[3] = 2.0;
  // Weights are stored row by row, one row for each output unit, so the index is output * inputs +
  // input.
  net.layer(0).weights[0 * 16 + 3] = 1.5;   // z1[0] = 3
  net.layer(0).weights[1 * 16 + 3] = -1.0;  // z1[1] = -2, cut by the ReLU
  net.layer(1).weights[0 * 64 + 0] = 2.0;   // z2[0] = 6
  net.layer(1).weights[0 * 64 + 1] = 100.0; // sees h1[1] = 0
  net.layer(2).weights[4 * 32 + 0] = 1.0;   // z3[4] = 6
  auto p = net.forward(x);
  const double e6 = std::exp(6.0);
  // Softmax over one logit of 6 and eight of 0: slot 4 gets 403.43 / 411.43, about 0.981, and the
  // others share the rest equally.
  for (size_t k = 0; k < 9; ++k) EXPECT_NEAR(p[k], (k == 4 ? e6 : 1.0) / (e6 + 8.0), 1e-15) << k;
  auto [idx, prob] = net.predict(x);
  EXPECT_EQ(idx, 4u);
  EXPECT_EQ(prob, p[4]);
}

// With equal probabilities predict takes the highest index, 8, while rank keeps ascending index
// order. The first ranked entry can therefore differ from the predicted one.
TEST(HiveImprint, EqualLogitsTieTowardsObserveButRankStartsAtSpawn) {
  vt::rng::Lcg64 stream(7);
  ImprintNetwork net(stream);
  zero(net);
  auto p = net.forward(ImprintFeatures{});
  for (double v : p) EXPECT_EQ(v, 1.0 / 9.0);
  EXPECT_EQ(net.predict(ImprintFeatures{}).first, 8u);
  auto r = rank(p);
  for (size_t k = 0; k < 9; ++k) EXPECT_EQ(r[k], k);
}

TEST(HiveImprint, ChoiceAndRankingRules) {
  ImprintProbs p{0.05, 0.3, 0.05, 0.3, 0.1, 0.05, 0.05, 0.05, 0.05};
  auto [k, v] = predict_choice(p);
  // Indices 1 and 3 tie at 0.3 and the later one wins the choice. In the ranking below, 1 still
  // comes before 3, then 4 with 0.1, then the 0.05 entries by index.
  EXPECT_EQ(k, 3u);
  EXPECT_EQ(v, 0.3);
  auto r = rank(p);
  std::array<size_t, 9> want{1, 3, 4, 0, 2, 5, 6, 7, 8};
  EXPECT_EQ(r, want);
}

TEST(HiveImprint, OneStepFollowsTheLossGradient) {
  vt::rng::Lcg64 stream(424242);
  ImprintNetwork net(stream);
  TrainingSample smp{encode_action_features(action("trend", 0.4, 1.5, 30000.0, 2, 1)), 5};
  // Biases start at zero; move them off it so their gradients are exercised too.
  for (size_t l = 0; l < 3; ++l)
    for (size_t i = 0; i < net.layer(l).biases.size(); ++i) net.layer(l).biases[i] = 0.01 * double(i % 5) - 0.02;

  // The step is taken on a copy; net keeps the old parameters, at which the numerical gradient has
  // to be measured.
  ImprintNetwork stepped = net;
  const double loss = stepped.sgd_step(smp);
  EXPECT_EQ(loss, loss_of(net, smp));  // measured before the update

  const double h = 1e-6;
  int checked = 0;
  for (size_t l = 0; l < 3; ++l) {
    auto& layer = net.layer(l);
    // Every seventh weight keeps the run short and still checks 147 + 293 + 42 = 482 of them,
    // above the 400 demanded at the end.
    for (size_t i = 0; i < layer.weights.size(); i += 7) {
      ImprintNetwork plus = net, minus = net;
      plus.layer(l).weights[i] += h;
      minus.layer(l).weights[i] -= h;
      // Central difference: the loss is measured on both sides of the weight, which cancels the
      // second-order error term.
      const double g = (loss_of(plus, smp) - loss_of(minus, smp)) / (2 * h);
      const double step = stepped.layer(l).weights[i] - layer.weights[i];
      // The update is minus the gradient times a learning rate of 0.001. The tolerance has a fixed
      // part for rounding noise near zero and a part that grows with the gradient.
      EXPECT_NEAR(step, -0.001 * g, 1e-11 + 1e-5 * std::fabs(g)) << "layer " << l << " weight " << i;
      ++checked;
    }
    for (size_t i = 0; i < layer.biases.size(); ++i) {
      ImprintNetwork plus = net, minus = net;
      plus.layer(l).biases[i] += h;
      minus.layer(l).biases[i] -= h;
      const double g = (loss_of(plus, smp) - loss_of(minus, smp)) / (2 * h);
      const double step = stepped.layer(l).biases[i] - layer.biases[i];
      EXPECT_NEAR(step, -0.001 * g, 1e-11 + 1e-5 * std::fabs(g)) << "layer " << l << " bias " << i;
    }
  }
  EXPECT_GT(checked, 400);
}

TEST(HiveImprint, OneSampleRunMakesTenUpdatesAndNoDraws) {
  vt::rng::Lcg64 stream(99);
  ImprintNetwork net(stream);
  ImprintNetwork replay = net;
  const uint64_t state = stream.state;
  std::vector<TrainingSample> one{{encode_action_features(action("mr", 0.1, -2.0, 50000.0, 3, 0)), 2}};
  TrainResult r = net.train_run(one, stream);
  // A shuffle of one element has nothing to swap, so the stream must not move.
  EXPECT_EQ(stream.state, state);
  double sum = 0.0, last = 0.0;
  for (int e = 0; e < 10; ++e) {
    last = replay.sgd_step(one[0]);
    sum += last;
  }
  // final_loss belongs to the last epoch alone, whereas avg_loss covers all ten.
  EXPECT_EQ(r.final_loss, last);
  EXPECT_DOUBLE_EQ(r.avg_loss, sum / 10.0);
  EXPECT_EQ(net.layer(2).weights, replay.layer(2).weights);
}

TEST(HiveImprint, EachEpochReshufflesInPlace) {
  vt::rng::Lcg64 stream(2024);
  ImprintNetwork net(stream);
  std::vector<TrainingSample> samples;
  for (size_t k = 0; k < 6; ++k) {
    TrainingSample s{};
    s.features[3] = double(k);
    s.label = k;
    samples.push_back(s);
  }
  std::vector<size_t> order{0, 1, 2, 3, 4, 5};
  // Starts where the weight draws ended, since training goes on with the same stream.
  vt::rng::Lcg64 replay(stream.state);
  net.train_run(samples, stream);
  // Fisher-Yates from the top: position v - 1 swaps with a draw modulo v, for v from 6 down to 2.
  // The order is not reset, so each epoch shuffles the result of the one before.
  for (int e = 0; e < 10; ++e)
    for (size_t v = 6; v >= 2; --v) std::swap(order[v - 1], order[replay.next_u64() % v]);
  EXPECT_EQ(stream.state, replay.state);  // five draws per epoch
  // The caller's own vector is reordered, so code that relies on sample order must pass a copy.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(samples[i].label, order[i]);
}

TEST(HiveImprint, SystemsFromOneSeedAgree) {
  ImprintSystem a(true, 1, 555), b(true, 1, 555);
  for (size_t l = 0; l < 3; ++l) EXPECT_EQ(a.network().layer(l).weights, b.network().layer(l).weights);
  ImprintAction x = action("trend", 0.2, 1.0, 1000.0, 1, 1);
  for (auto* s : {&a, &b}) {
    for (const char* n : {"kill", "pause", "kill", "evolve"}) {
      x.action_type = n;
      s->observe(x);
    }
    s->record_correction(x, "spawn");
  }
  auto ra = a.train(false), rb = b.train(false);
  EXPECT_EQ(ra, rb);
  // Four observations and one correction give 7, which fits a correction counting as three
  // samples.
  EXPECT_EQ(ra.at("samples"), 7.0);
  // Equal states show that both runs drew equally often, so later training would agree too.
  EXPECT_EQ(a.stream_state(), b.stream_state());
  EXPECT_EQ(a.predict_action(x), b.predict_action(x));
}
