#pragma once
// The process-wide structured logger: level, target, message and named fields,
// filtered by VANTREL_LOG and written to the standard output the process had when
// logging was set up.
//
// The emitting thread formats its line. With nothing queued before it, the line goes
// straight out if the output takes it without waiting (a pipe or socket with room);
// otherwise it joins a bounded queue that one writer thread writes out, in order. A
// full queue drops the record (and counts it): a stdout nobody reads never blocks
// the caller. A line the output refuses
// (ENOSPC, EPIPE, EIO) is counted the same way; the next line that goes out is
// preceded by one saying how many were dropped. The output's failure is reported on
// standard error once when it starts and once when it ends.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vt::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named field. Text values are quoted with escapes; display values are plain
// text (control characters, line breaks included, escaped); numbers and bools are
// written as they are.
//
// Text from a peer (a body, a raw message, a reply: anything a venue, a feed or a
// data source sent) is logged as its excerpt (net::body_excerpt, net/http.h), the text
// that errors quote too. peer() and peer_disp() keep a value to its first kPeerBytes
// bytes, followed by "...[N bytes]" with the length it had. Every other text value,
// and the message, is cut the same way past kTextBytes, so that no value can flood the
// log whatever its source.
inline constexpr std::size_t kPeerBytes = 512;
inline constexpr std::size_t kTextBytes = 8192;

struct Field {
  enum class Kind { Text, Display, F64, I64, U64, Bool } kind;
  std::string_view name;
  std::string text;
  double f = 0;
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  std::size_t whole = 0;  // the length of a text value cut before it was stored (0: not cut)
};
inline Field kv(std::string_view n, std::string_view v) { return {Field::Kind::Text, n, std::string(v)}; }
inline Field kv(std::string_view n, const std::string& v) { return {Field::Kind::Text, n, v}; }
inline Field kv(std::string_view n, const char* v) { return {Field::Kind::Text, n, std::string(v)}; }
inline Field kv(std::string_view n, double v) { Field f{Field::Kind::F64, n, {}}; f.f = v; return f; }
inline Field kv(std::string_view n, int v) { Field f{Field::Kind::I64, n, {}}; f.i = v; return f; }
inline Field kv(std::string_view n, long v) { Field f{Field::Kind::I64, n, {}}; f.i = v; return f; }
inline Field kv(std::string_view n, long long v) { Field f{Field::Kind::I64, n, {}}; f.i = v; return f; }
inline Field kv(std::string_view n, unsigned v) { Field f{Field::Kind::U64, n, {}}; f.u = v; return f; }
inline Field kv(std::string_view n, unsigned long v) { Field f{Field::Kind::U64, n, {}}; f.u = v; return f; }
inline Field kv(std::string_view n, unsigned long long v) { Field f{Field::Kind::U64, n, {}}; f.u = v; return f; }
inline Field kv(std::string_view n, bool v) { Field f{Field::Kind::Bool, n, {}}; f.b = v; return f; }
inline Field disp(std::string_view n, std::string v) { return {Field::Kind::Display, n, std::move(v)}; }
// Peer text, quoted like kv() or plain like disp(), kept to kPeerBytes.
Field peer(std::string_view n, std::string_view v);
Field peer_disp(std::string_view n, std::string_view v);

// Appends `s` with its control characters escaped as a display value writes them: a
// line break as "\n", a carriage return as "\r", ESC as "\x1b", the other C0 and C1
// controls as "\u{..}"; a tab and every other character as they are. Escaped so, a
// text can neither start a line of its own nor carry a terminal sequence.
void escape_controls(std::string& out, std::string_view s);

// The queue's bound: a record that finds this many records, or this many bytes of
// lines, waiting is dropped.
inline constexpr std::size_t kQueueRecords = 8192;
inline constexpr std::size_t kQueueBytes = std::size_t(8) << 20;

// Reads VANTREL_LOG and NO_COLOR, installs the filter and takes a descriptor of its own
// on file descriptor 1 (none when fd 1 is closed, or when `stdout_open` says it was
// closed at the process's start: logging then writes nowhere, never into a descriptor
// opened later). Lines carry colour codes only where that descriptor is a terminal and
// NO_COLOR is unset or empty. Runs once per process; the first call decides.
void init_logging(bool stdout_open = true);
// Waits until the records emitted before the call are written (or refused by the
// output), and writes the count of dropped records not yet reported. Gives up after
// about 1 s, or once the writer has made no progress for 250 ms (a pipe nobody
// reads), so that it never holds up an exit for long. `at_exit`: the last word, so a
// count the output refuses goes to standard error instead; and when the wait gives up,
// the records still queued (which the process's end would lose) are counted with the
// drops not yet reported, that count is written once on standard error as the drop
// line, and later records are only counted (a later exit flush reports them).
void flush(bool at_exit = false);
// Points the log at a descriptor of its own on `fd` (after the lines already queued
// went out), or back at the output of the set-up when `fd` is negative; colour as that
// descriptor calls for. For tests that read the log of their own process.
void redirect(int fd);
// The most verbose level any directive enables (the cheap early check).
extern std::atomic<uint8_t> g_max_level;
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
// Formats one line without writing it (used by tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

}  // namespace vt::log

#define VT_LOG(LEVEL, TARGET, MSG, ...)                                                   \
  do {                                                                                    \
    if (static_cast<uint8_t>(LEVEL) <= ::vt::log::g_max_level.load(std::memory_order_relaxed) && \
        ::vt::log::enabled(LEVEL, TARGET))                                                \
      ::vt::log::emit(LEVEL, TARGET, MSG, {__VA_ARGS__});                                 \
  } while (0)
#define VT_ERROR(T, M, ...) VT_LOG(::vt::log::Level::Error, T, M, ##__VA_ARGS__)
#define VT_WARN(T, M, ...) VT_LOG(::vt::log::Level::Warn, T, M, ##__VA_ARGS__)
#define VT_INFO(T, M, ...) VT_LOG(::vt::log::Level::Info, T, M, ##__VA_ARGS__)
#define VT_DEBUG(T, M, ...) VT_LOG(::vt::log::Level::Debug, T, M, ##__VA_ARGS__)
#define VT_TRACE(T, M, ...) VT_LOG(::vt::log::Level::Trace, T, M, ##__VA_ARGS__)
