// Log lines stay one line each and bounded, whatever the message and fields hold.
#include <gtest/gtest.h>

#include <string>

#include "util/log.h"

using namespace vt;

namespace {
// The line after its timestamp.
std::string body(const std::string& line) { return line.substr(27); }
}  // namespace

TEST(LogCaps, LineBreaksAreEscapedEverywhere) {
  // The text after the line feed is shaped like a complete log line, so one break left raw would
  // read as a separate entry. The trailing carriage return covers the other character that could
  // start a line over.
  const std::string forged = "x\n2025-01-01T00:00:00.000000Z ERROR _vantrel::engine: FORGED\r";
  auto line = log::format_line(log::Level::Warn, "_vantrel::x", "feed '" + forged + "'",
                               {log::disp("d", forged), log::kv("t", forged), log::peer_disp("p", forged)}, false);
  const std::string escaped = "x\\n2025-01-01T00:00:00.000000Z ERROR _vantrel::engine: FORGED\\r";
  EXPECT_EQ(body(line), "  WARN _vantrel::x: feed '" + escaped + "' d=" + escaped + " t=\"" + escaped + "\" p=" +
                            escaped + "\n");
  // The one line feed left is the terminator that format_line itself appends.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(LogCaps, OtherControlsAreEscapedTabsKept) {
  // The explicit length 7 keeps the embedded NUL, at which a plain literal would end. The literal
  // is split before c because a hex escape takes in all hex digits that follow it.
  auto line = log::format_line(log::Level::Warn, "_vantrel::x", std::string("a\tb\x0b" "c\0d", 7),
                               {log::disp("d", std::string("\x01\x1f", 2))}, false);
  EXPECT_EQ(body(line), "  WARN _vantrel::x: a\tb\\u{b}c\\u{0}d d=\\u{1}\\u{1f}\n");
}

TEST(LogCaps, PeerTextIsCutWithItsLengthNoted) {
  const std::string big(1 << 20, 'a');
  auto line = log::format_line(log::Level::Warn, "_vantrel::x", "m",
                               {log::peer_disp("raw", big), log::peer("body", big), log::peer("short", "ok")}, false);
  const std::string kept(log::kPeerBytes, 'a');
  // The note gives the uncut size, 1 << 20 = 1048576, and stands outside the closing quote, so it
  // can't be taken for part of the value. A value under the limit gets no note.
  EXPECT_EQ(body(line), "  WARN _vantrel::x: m raw=" + kept + "...[1048576 bytes] body=\"" + kept +
                            "\"...[1048576 bytes] short=\"ok\"\n");
}

TEST(LogCaps, PeerTextIsCutOnACharacterBoundary) {
  // 511 ASCII bytes and a two-byte character across the limit: the character goes whole.
  std::string text(log::kPeerBytes - 1, 'a');
  text += "\xc3\xa9tail";
  // The lead byte c3 is the last byte within the limit and a9 the first beyond it, so a cut by
  // bytes alone would leave half a character.
  auto f = log::peer_disp("raw", text);
  EXPECT_EQ(f.text, std::string(log::kPeerBytes - 1, 'a'));
  // whole keeps the length before the cut, here 511 + 6 = 517 bytes.
  EXPECT_EQ(f.whole, text.size());
  // The same for a C1 control (C2 9B): never half an escape.
  std::string c1(log::kPeerBytes - 1, 'b');
  c1 += "\xc2\x9b";
  EXPECT_EQ(log::peer("raw", c1).text, std::string(log::kPeerBytes - 1, 'b'));
}

TEST(LogCaps, EveryOtherValueAndTheMessageHaveACeiling) {
  const std::string big(log::kTextBytes + 100, 'z');
  auto line = log::format_line(log::Level::Error, "_vantrel::x", big, {log::kv("t", big), log::disp("d", big)}, false);
  const std::string kept(log::kTextBytes, 'z');
  const std::string n = std::to_string(big.size());
  // Message, quoted value and display value are each cut on their own at the same ceiling, so one
  // long part doesn't use up the room of the next.
  EXPECT_EQ(body(line), " ERROR _vantrel::x: " + kept + "...[" + n + " bytes] t=\"" + kept + "\"...[" + n +
                            " bytes] d=" + kept + "...[" + n + " bytes]\n");
  // At the ceiling exactly nothing is cut.
  const std::string edge(log::kTextBytes, 'y');
  auto whole = log::format_line(log::Level::Error, "_vantrel::x", "m", {log::disp("d", edge)}, false);
  EXPECT_EQ(body(whole), " ERROR _vantrel::x: m d=" + edge + "\n");
}
