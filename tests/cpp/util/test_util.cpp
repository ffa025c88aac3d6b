/*
 * Pins the exact output of small utilities: number text, SipHash, random generators, UUIDs, the
 * clock, the poisoning mutex and log lines. Most cases compare a result with a literal, so a
 * change of format or algorithm shows up as a failure here. Where values differ from run to run,
 * as with UUIDs, the clock and the process-keyed hash, the tests check shape, distinctness or
 * agreement between two calls instead. The tests share no state of their own and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <thread>

#include "util/clock.h"
#include "util/log.h"
#include "util/numtext.h"
#include "util/poison_lock.h"
#include "util/rng.h"
#include "util/siphash.h"
#include "util/hex.h"
#include "util/uuid.h"

using namespace vt;

// Display text never takes an exponent, however large or small the number, and has just enough
// digits to read back as the same double: 0.1 + 0.2 shows its last digit, 0.5 stays short.
// Negative zero keeps its sign.
TEST(NumText, Display) {
  EXPECT_EQ(num::display(1e21), "1000000000000000000000");
  EXPECT_EQ(num::display(std::nan("")), "NaN");
  EXPECT_EQ(num::display(-1.0), "-1");
  EXPECT_EQ(num::display(0.5), "0.5");
  EXPECT_EQ(num::display(-0.0), "-0");
  EXPECT_EQ(num::display(1.0 / 0.0), "inf");
  EXPECT_EQ(num::display(-1.0 / 0.0), "-inf");
  EXPECT_EQ(num::display(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(num::display(1e-7), "0.0000001");
}

// Debug text marks a whole number with .0 and switches to an exponent at the ends of the scale:
// 1e15 is still written out while 1e16 is not, and 0.0001 is while 0.00001 is not.
TEST(NumText, Debug) {
  EXPECT_EQ(num::debug(1e16), "1e16");
  EXPECT_EQ(num::debug(5.0), "5.0");
  EXPECT_EQ(num::debug(1e15), "1000000000000000.0");
  EXPECT_EQ(num::debug(0.0001), "0.0001");
  EXPECT_EQ(num::debug(0.00001), "1e-5");
  EXPECT_EQ(num::debug(1.5e-7), "1.5e-7");
  EXPECT_EQ(num::debug(-0.0), "-0.0");
  EXPECT_EQ(num::debug(0.0), "0.0");
}

TEST(NumText, Fixed) {
  // 2.25, 2.5 and 0.125 are exact in binary and so true ties, which go to the even digit: 2.2, 2
  // and 0.12.
  EXPECT_EQ(num::fixed(2.25, 1), "2.2");
  EXPECT_EQ(num::fixed(0.123456, 4), "0.1235");
  EXPECT_EQ(num::fixed(2.5, 0), "2");
  EXPECT_EQ(num::fixed(0.125, 2), "0.12");
  EXPECT_EQ(num::fixed(std::nan(""), 2), "NaN");
  EXPECT_EQ(num::fixed(-1.0 / 0.0, 2), "-inf");
}

TEST(SipHash, MatchesCPythonBytesHash) {
  // Expected values: CPython's hash(bytes) under PYTHONHASHSEED=0, which is
  // SipHash-1-3 with zero keys (an independent implementation).
  uint64_t zero = 0;
  // CPython's hash is signed, hence the cast. The inputs cover whole 8-byte words (8 and 16 bytes)
  // as well as lengths that leave a partial last word (1, 11 and 100 bytes).
  EXPECT_EQ(int64_t(siphash13_zero(&zero, 8)), -4800647303603446203LL);
  EXPECT_EQ(int64_t(siphash13_zero(std::string_view("a"))), 4644417185603328019LL);
  EXPECT_EQ(int64_t(siphash13_zero(std::string_view("hello world"))), -5642461784034726774LL);
  unsigned char seq[16];
  for (int i = 0; i < 16; ++i) seq[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(int64_t(siphash13_zero(seq, 16)), -8542738587087157833LL);
  std::string xs(100, 'x');
  EXPECT_EQ(int64_t(siphash13_zero(xs)), 1359644457043326220LL);
}

// The hash of tables keyed by peers' text: under a key drawn for the process (not the
// zero key: that would fail by chance once in 2^64), the same key on every thread.
TEST(SipHash, ProcessKeyedIsKeyedOnceForAllThreads) {
  for (std::string_view s : {std::string_view(""), std::string_view("a"), std::string_view("hello world")}) {
    const uint64_t here = siphash13_process_keyed(s);
    EXPECT_NE(here, siphash13_zero(s)) << s;
    EXPECT_EQ(here, siphash13_process_keyed(s.data(), s.size())) << s;
    uint64_t there = 0;
    // The join comes before the comparison, so the other thread's write to there is finished when
    // it is read.
    std::thread([&] { there = siphash13_process_keyed(s); }).join();
    EXPECT_EQ(there, here) << s;
  }
}

TEST(Rng, XoshiroSeeding) {
  rng::Xoshiro256pp r(12345);
  // The state is compared before the first draw, since drawing advances it. A mismatch here points
  // to the seeding, one further down to the generator's step or its conversion to double.
  EXPECT_EQ(r.s[0], 0x22118258a9d111a0ULL);
  EXPECT_EQ(r.s[1], 0x346edce5f713f8edULL);
  EXPECT_EQ(r.s[2], 0x1e9a57bc80e6721dULL);
  EXPECT_EQ(r.s[3], 0x2d160e7e5c3f42caULL);
  EXPECT_DOUBLE_EQ(r.next_f64(), 0.5530478066930038);
  EXPECT_DOUBLE_EQ(r.next_f64(), 0.20495565689034478);
}

TEST(Rng, LcgStep) {
  rng::Lcg64 g(0);
  // From state 0 the multiplication contributes nothing, so the first output is the increment
  // itself.
  EXPECT_EQ(g.next_u64(), 1442695040888963407ULL);
  uint64_t s = 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL;
  // The next state wraps modulo 2^64. Its top 53 bits, as many as a double's significand holds,
  // are scaled by 2^-53 into the range from 0 up to but not including 1.
  EXPECT_DOUBLE_EQ(g.next_f64(), double(s >> 11) * 0x1.0p-53);
}

TEST(Uuid, Version4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    // Position 19 opens the fourth group. Its digit's top two bits are fixed at 10, which leaves
    // 8, 9, a and b.
    EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, TextOfBytes) {
  // Every digit value in both halves of a byte, at every position.
  const std::array<std::array<uint8_t, 16>, 3> cases = {{
      {0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32},
      {0x9a, 0xa9, 0x0f, 0xf0, 0x10, 0x01, 0x5c, 0xc5, 0x3e, 0xe3, 0x7b, 0xb7, 0xd2, 0x2d, 0x86, 0x68},
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
  }};
  // The expected text is cut from hex_lower into groups of 8, 4, 4, 4 and 12 digits. The literal
  // after the loop doesn't depend on hex_lower, so an error common to both functions would still
  // show.
  for (const auto& b : cases) {
    const std::string hex = hex_lower(b);
    const std::string want = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                             hex.substr(16, 4) + "-" + hex.substr(20);
    EXPECT_EQ(uuid_text(b), want);
  }
  EXPECT_EQ(uuid_text(cases[0]), "00012345-6789-abcd-effe-dcba98765432");
}

TEST(Clock, EpochSeconds) {
  double t = clock::now_secs();
  EXPECT_GT(t, 1.7e9);
  // The two readings are taken at different moments, so they may differ by up to 5 seconds.
  EXPECT_NEAR(double(clock::now_millis()) / 1000.0, t, 5.0);
}

TEST(PoisonLock, PoisonedAfterThrow) {
  PoisonMutex<> m;
  try {
    auto g = m.lock();
    // The guard is destroyed while this exception unwinds, and that is what poisons the mutex.
    // From then on lock() throws until clear_poison() is called.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.poisoned());
  EXPECT_THROW(m.lock(), vt::RuntimeError);
  m.clear_poison();
  EXPECT_NO_THROW(m.lock());
}

TEST(Log, LineFormatWithoutColor) {
  auto line = log::format_line(log::Level::Warn, "_vantrel::x", "msg\x1b", {log::kv("k", "v"), log::kv("n", 2.0)}, false);
  // timestamp, two blanks before WARN, escaped control character, quoted text field.
  EXPECT_EQ(line.substr(27), "  WARN _vantrel::x: msg\\x1b k=\"v\" n=2.0\n");
  // T at 10 and Z at 26 fix the timestamp at 27 characters with six fraction digits, which is why
  // the tests compare from offset 27.
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[26], 'Z');
}

TEST(Log, LineFormatWithColor) {
  auto line = log::format_line(log::Level::Error, "_vantrel::db", "m", {log::kv("a", true)}, true);
  // The codes are dim (2), red (31) for the level and italic (3) for the field name. Each is reset
  // before the next piece, so the value itself is unstyled.
  EXPECT_NE(line.find("\x1b[2m"), std::string::npos);
  EXPECT_NE(line.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_NE(line.find("\x1b[3ma\x1b[0m\x1b[2m=\x1b[0mtrue"), std::string::npos);
}

TEST(Log, ControlCharactersNeverReachTheTerminalRaw) {
  // U+009B (CSI) in the message, a display value and a quoted text value.
  auto line = log::format_line(log::Level::Warn, "_vantrel::x", "a\xc2\x9b" "b",
                               {log::disp("d", "\xc2\x9b[31m"), log::kv("t", "\xc2\x9b\x1b")}, false);
  // Terminals may take U+009B as the two characters ESC [, so it must be escaped even though it is
  // valid UTF-8. The [31m after it is then plain text.
  EXPECT_EQ(line.substr(27), "  WARN _vantrel::x: a\\u{9b}b d=\\u{9b}[31m t=\"\\u{9b}\\u{1b}\"\n");
  // Other non-ASCII text is written as it is.
  auto plain = log::format_line(log::Level::Warn, "_vantrel::x", "caf\xc3\xa9", {log::kv("t", "\xc3\xa9")}, false);
  EXPECT_EQ(plain.substr(27), "  WARN _vantrel::x: caf\xc3\xa9 t=\"\xc3\xa9\"\n");
}

TEST(NumText, FixedWithManyDecimals) {
  // The text grows with the precision asked for; nothing is cut or overrun.
  std::string s = num::fixed(-1.7976931348623157e308, 300);
  // Sign, 309 integer digits, point and 300 decimals make 611 characters, so a fixed-size buffer
  // chosen for ordinary numbers would not hold them.
  EXPECT_EQ(s.size(), 1u + 309u + 1u + 300u);
  EXPECT_EQ(s.substr(0, 5), "-1797");
  EXPECT_EQ(s.substr(s.size() - 3), "000");
  // Beyond 17 significant digits the text goes on with the exact binary value of 0.1, not with
  // padded zeros.
  EXPECT_EQ(num::fixed(0.1, 30), "0.100000000000000005551115123126");
}
