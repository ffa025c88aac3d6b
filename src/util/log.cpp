#include "util/log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/numtext.h"
#include "util/unicase.h"

namespace vt::log {

std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(Level::Warn)};

namespace {

struct Directive {
  std::optional<std::string> target;
  Level level;
};

struct Config {
  std::vector<Directive> directives;  // later duplicates already replaced
  bool color = true;
};

Config* g_config = nullptr;
std::once_flag g_once;

bool valid_utf8(const char* s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    unsigned c = *p;
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0) return false;
    if (n == 1 && c < 0xC2) return false;
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    ++p;
    for (int i = 0; i < n; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::optional<Level> parse_level(const std::string& s) {
  std::string l;
  for (char c : s) l += char(std::tolower(static_cast<unsigned char>(c)));
  if (l == "off" || l == "0") return Level::Off;
  if (l == "error" || l == "1") return Level::Error;
  if (l == "warn" || l == "2") return Level::Warn;
  if (l == "info" || l == "3") return Level::Info;
  if (l == "debug" || l == "4") return Level::Debug;
  if (l == "trace" || l == "5") return Level::Trace;
  return std::nullopt;
}

bool valid_target(const std::string& t) {
  if (t.empty()) return false;
  unsigned char c = t[0];
  if (!(std::isalnum(c) || c == '_' || c == '-' || c == ':')) return false;
  for (char ch : t)
    if (ch == '[' || ch == ']' || ch == '{' || ch == '}' || ch == '=') return false;
  return true;
}

std::optional<Directive> parse_directive(const std::string& piece) {
  auto eq = piece.find('=');
  if (eq == std::string::npos) {
    if (auto lv = parse_level(piece)) return Directive{std::nullopt, *lv};
    if (!valid_target(piece)) return std::nullopt;
    return Directive{piece, Level::Trace};
  }
  std::string target = piece.substr(0, eq);
  std::string level = piece.substr(eq + 1);
  auto lv = parse_level(level);
  if (!lv || !valid_target(target)) return std::nullopt;
  return Directive{target, *lv};
}

Config build_config(const char* log_env, const char* no_color) {
  Config cfg;
  std::string text = "warn";
  bool empty = false;
  if (log_env != nullptr && valid_utf8(log_env)) {
    text = log_env;
    empty = text.empty();
  }
  if (!empty) {
    std::vector<Directive> ds;
    bool bad = false;
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      std::string piece = trim(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) {
        auto d = parse_directive(piece);
        if (!d) { bad = true; break; }
        ds.push_back(*d);
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (bad) ds = {Directive{std::nullopt, Level::Warn}};
    // A later directive with the same target replaces the earlier one.
    for (auto& d : ds) {
      bool replaced = false;
      for (auto& e : cfg.directives)
        if (e.target == d.target) { e.level = d.level; replaced = true; }
      if (!replaced) cfg.directives.push_back(d);
    }
  }
  // NO_COLOR set to any value but the empty one turns colour off, whatever its bytes.
  cfg.color = !(no_color != nullptr && no_color[0] != '\0');
  return cfg;
}

void install(Config cfg) {
  uint8_t maxl = 0;
  for (auto& d : cfg.directives) maxl = std::max<uint8_t>(maxl, static_cast<uint8_t>(d.level));
  g_config = new Config(std::move(cfg));
  g_max_level.store(maxl, std::memory_order_relaxed);
}

void open_sink(bool stdout_open);

void ensure_init(bool stdout_open = true) {
  std::call_once(g_once, [stdout_open] {
    install(build_config(std::getenv("VANTREL_LOG"), std::getenv("NO_COLOR")));
    open_sink(stdout_open);
  });
}

}  // namespace

void escape_controls(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '\t': out += char(c); continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0x07: out += "\\x07"; continue;
      case 0x08: out += "\\x08"; continue;
      case 0x0c: out += "\\x0c"; continue;
      case 0x1b: out += "\\x1b"; continue;
      case 0x7f: out += "\\x7f"; continue;
      default: break;
    }
    if (c < 0x20) {  // the other C0 controls
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      continue;
    }
    // C1 controls U+0080..U+009F arrive as C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = s[i + 1];
      if (d >= 0x80 && d <= 0x9F) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", d);
        out += buf;
        ++i;
        continue;
      }
    }
    out += char(c);
  }
}

namespace {

void quote(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    // C1 controls (C2 80..C2 9F) are escaped as in plain text, so a quoted value
    // cannot carry a terminal sequence either.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = s[i + 1];
      if (d >= 0x80 && d <= 0x9F) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", d);
        out += buf;
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

// A value cut to `limit` bytes (on a character boundary); `whole` receives the length
// it had, or 0 when it was not cut.
std::string_view capped(std::string_view text, size_t limit, size_t& whole) {
  if (text.size() <= limit) {
    whole = 0;
    return text;
  }
  whole = text.size();
  return utf8_prefix(text, limit);
}

void note_cut(std::string& out, size_t whole) {
  if (whole == 0) return;
  out += "...[";
  out += std::to_string(whole);
  out += " bytes]";
}

Field peer_field(Field::Kind kind, std::string_view n, std::string_view v) {
  size_t whole = 0;
  std::string_view kept = capped(v, kPeerBytes, whole);
  Field f{kind, n, std::string(kept)};
  f.whole = whole;
  return f;
}

const char* level_text(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    default: return "  OFF";
  }
}
const char* level_color(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

}  // namespace

void init_logging(bool stdout_open) { ensure_init(stdout_open); }

Field peer(std::string_view n, std::string_view v) { return peer_field(Field::Kind::Text, n, v); }
Field peer_disp(std::string_view n, std::string_view v) { return peer_field(Field::Kind::Display, n, v); }

bool enabled(Level level, std::string_view target) {
  ensure_init();
  const Directive* best = nullptr;
  const Directive* global = nullptr;
  for (auto& d : g_config->directives) {
    if (!d.target) { global = &d; continue; }
    if (target.substr(0, d.target->size()) == *d.target) {
      if (!best || d.target->size() > best->target->size()) best = &d;
    }
  }
  const Directive* decide = best ? best : global;
  if (!decide) return false;
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(decide->level) && decide->level != Level::Off;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  std::string out;
  out.reserve(128);
  // Timestamp.
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::string ts;
  if (us >= 0) {
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
    ts = buf;
  } else {
    ts = "<unknown time>";
  }
  if (color) { out += "\x1b[2m"; out += ts; out += "\x1b[0m"; } else out += ts;
  out += ' ';
  if (color) { out += level_color(level); out += level_text(level); out += "\x1b[0m"; } else out += level_text(level);
  out += ' ';
  if (color) out += "\x1b[2m";
  out += target;
  out += ':';
  if (color) out += "\x1b[0m";
  out += ' ';
  size_t whole = 0;
  escape_controls(out, capped(message, kTextBytes, whole));
  note_cut(out, whole);
  for (auto& f : fields) {
    out += ' ';
    if (color) { out += "\x1b[3m"; out += f.name; out += "\x1b[0m\x1b[2m=\x1b[0m"; }
    else { out += f.name; out += '='; }
    const bool text = f.kind == Field::Kind::Text || f.kind == Field::Kind::Display;
    std::string_view value = text ? capped(f.text, kTextBytes, whole) : std::string_view();
    if (text && f.whole != 0) whole = f.whole;  // cut already (peer text): its own length
    switch (f.kind) {
      case Field::Kind::Text: quote(out, value); break;
      case Field::Kind::Display: escape_controls(out, value); break;
      case Field::Kind::F64: out += num::debug(f.f); break;
      case Field::Kind::I64: out += std::to_string(f.i); break;
      case Field::Kind::U64: out += std::to_string(f.u); break;
      case Field::Kind::Bool: out += num::boolean(f.b); break;
    }
    if (text) note_cut(out, whole);
  }
  out += '\n';
  return out;
}


// ---------------------------------------------------------------------------
// The output: a line goes straight out when nothing waits before it and the output
// takes it at once; otherwise it waits in a bounded queue for the one thread that
// writes the queue out.

namespace {

struct Record {
  // Line: a whole line. Rest: what the output did not take at once of a line begun
  // by the emitting thread. Flush, ExitFlush: a flush's marker, with no line, only
  // the drop count still unsaid.
  enum class Kind : uint8_t { Line, Rest, Flush, ExitFlush };
  std::string line;
  uint64_t dropped_before = 0;  // records dropped between the previous record queued and this one
  Kind kind = Kind::Line;
};

// The fields are guarded by `mu`, except `fd` and `color` (atomic: emit reads them
// unlocked), `start_fd` (fixed at set-up) and those the writer thread alone touches
// (marked), which one writer at a time uses: a new writer starts only after the last
// one has said, under `mu`, that it is gone.
struct Sink {
  std::mutex mu;
  std::condition_variable wake;  // the writer waits here for records
  std::condition_variable done;  // flush and redirect wait here for the writer's progress
  std::deque<Record> queue;
  size_t bytes = 0;              // the lengths of the queued lines
  uint64_t dropped = 0;          // records that found the queue full since the last one queued
  uint64_t pushed = 0;           // records queued so far
  uint64_t finished = 0;         // records written, or refused by the output, so far
  bool writer = false;           // a writer thread runs
  bool busy = false;             // the writer holds a record it took from the queue
  bool clean = true;             // no count is unsaid, the output is not failing, no line is torn
  bool direct = true;            // the output takes writes that never wait (a pipe, a socket)
  bool abandoned = false;        // an exit gave up on the queue: records are counted, never queued
  std::optional<uint64_t> stuck; // `finished` when a flush last gave up on a writer that made no progress
  int start_fd = -1;             // the descriptor taken at set-up (-1: stdout was closed)
  std::atomic<int> fd{-1};       // the descriptor written to (start_fd, or a test's)
  std::atomic<bool> color{false};  // colour codes are written (colour_for)
  // Shared by the writer and an exit that gives up on it, under write_mu (taken after
  // mu where both are held): on a pipe or a socket the writer writes only under it, a
  // write at a time that never waits, so the exit knows what went out.
  std::mutex write_mu;
  bool cut_off = false;          // an exit gave up: the writer writes nothing more
  bool hand_line = false;        // the writer holds a whole line (Kind::Line)...
  bool hand_out = false;         // ...and some of it went out
  uint64_t unsaid = 0;           // dropped records that no line has reported yet (writer's, and the exit's)
  // The writer's own.
  bool failing = false;          // the last write failed (reported on stderr)
  bool torn = false;             // a line was cut off by a failing write: the next starts afresh
};

Sink* g_sink = nullptr;

// How long an idle writer waits for records before it ends (the next record starts
// another): a process that has stopped logging keeps no thread for it, so forking it
// is as safe as forking a process without the logger.
constexpr auto kWriterIdle = std::chrono::seconds(2);
// A flush waits at most this long, and gives up sooner when the writer makes no
// progress for kFlushStall (it is blocked on a pipe nobody reads).
constexpr auto kFlushBudget = std::chrono::milliseconds(1000);
constexpr auto kFlushStall = std::chrono::milliseconds(250);

// Writes `text` whole to `fd`, through interrupted and would-block writes. Returns 0,
// or the error that stopped it; `wrote` tells whether any byte went out.
int write_all(int fd, std::string_view text, bool& wrote) {
  wrote = false;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a descriptor someone made non-blocking
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return errno;
    }
    wrote = wrote || n > 0;
    text.remove_prefix(size_t(n));
  }
  return 0;
}

void notice(const std::string& text) {
  bool wrote = false;
  write_all(2, text, wrote);
}

// A broken pipe's SIGPIPE, blocked on the writer thread (where it was raised), is
// taken off so that it is never delivered later.
void discard_sigpipe() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  timespec zero{0, 0};
  while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
  }
}

#ifdef RWF_NOWAIT
// One write of what the output takes of `text` at once (RWF_NOWAIT), through
// interruptions: the bytes written, or -1 with errno (EAGAIN: no room now).
ssize_t pwrite_nowait(int fd, std::string_view text) {
  iovec v{const_cast<char*>(text.data()), text.size()};
  ssize_t n;
  do {
    n = ::pwritev2(fd, &v, 1, -1, RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Whether a failed pwrite_nowait says the output cannot be written that way (a
// terminal, a regular file, a kernel without RWF_NOWAIT for it).
bool nowait_unsupported(int err) { return err == EOPNOTSUPP || err == EINVAL || err == ENOSYS || err == ESPIPE; }
#endif

// Whether writes to `fd` can be made never to wait (RWF_NOWAIT): a pipe or a socket.
bool nowait_output(int fd) {
#ifdef RWF_NOWAIT
  struct stat st;
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
#else
  (void)fd;
  return false;
#endif
}

// The writer's write of `text` (whose first `lead` bytes precede the line it holds; a
// drop line reports `reports` of the unsaid drops): as write_all, but stopped between
// two writes once an exit has given up on the writer (ECANCELED). On a pipe or a socket
// each write takes what fits at once, under write_mu, and the wait for room is a poll
// outside it; the drops it reports are said with its last byte. Elsewhere (a terminal,
// a file) the writes may wait: the line counts as gone out, and the drops as said, once
// they begin (said again when the write fails).
int write_out(Sink& s, int fd, std::string_view text, std::size_t lead, uint64_t reports, bool& wrote) {
  wrote = false;
#ifdef RWF_NOWAIT
  if (nowait_output(fd)) {
    std::size_t out = 0;
    bool unsupported = false;
    while (!text.empty() && !unsupported) {
      {
        std::lock_guard<std::mutex> lk(s.write_mu);
        if (s.cut_off) return ECANCELED;
        const ssize_t n = pwrite_nowait(fd, text);
        if (n > 0) {
          wrote = true;
          out += std::size_t(n);
          text.remove_prefix(std::size_t(n));
          if (out > lead) s.hand_out = true;
          if (text.empty()) s.unsaid -= std::min(s.unsaid, reports);
          continue;
        }
        if (n < 0 && nowait_unsupported(errno)) {
          unsupported = true;  // a kernel without it for this output: the waiting writes below
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);  // a slice at most, so that a cut-off is seen
    }
    if (text.empty()) return 0;
    lead = out > lead ? 0 : lead - out;
  }
#endif
  {
    std::lock_guard<std::mutex> lk(s.write_mu);
    if (s.cut_off) return ECANCELED;
    s.hand_out = true;
    s.unsaid -= std::min(s.unsaid, reports);
  }
  (void)lead;
  bool more = false;
  const int err = write_all(fd, text, more);
  wrote = wrote || more;
  if (err != 0 && reports > 0) {
    std::lock_guard<std::mutex> lk(s.write_mu);
    if (!s.cut_off) s.unsaid += reports;
  }
  return err;
}

// One line to the output, with the failure and recovery notices. Writer thread only.
// False when it did not go out whole; `cut` tells that an exit gave up on it.
bool put(Sink& s, int fd, std::string_view line, bool& cut, uint64_t reports = 0) {
  cut = false;
  if (fd < 0) return false;
  bool wrote = false;
  int err = s.torn ? write_out(s, fd, "\n" + std::string(line), 1, reports, wrote)
                   : write_out(s, fd, line, 0, reports, wrote);
  if (err == ECANCELED) {
    cut = true;
    s.torn = s.torn || wrote;
    return false;
  }
  if (err != 0) {
    if (err == EPIPE) discard_sigpipe();
    s.torn = s.torn || wrote;
    if (!s.failing) {
      s.failing = true;
      notice(std::string("vantrel: log output failed (") + std::strerror(err) +
             "): log lines are lost until it takes them again\n");
    }
    return false;
  }
  s.torn = false;
  if (s.failing) {
    s.failing = false;
    notice("vantrel: log output works again\n");
  }
  return true;
}

std::string dropped_line(const Sink& s, uint64_t count) {
  return format_line(Level::Warn, "_vantrel::log", "log records dropped", {kv("count", count)}, s.color);
}

// Writer thread only. The record's drops are in `unsaid` already (writer_main). Once an
// exit has given up on the writer (a put comes back cut), the exit has counted what
// this record leaves unwritten.
void write_record(Sink& s, int fd, const Record& r) {
  uint64_t unsaid;
  {
    std::lock_guard<std::mutex> lk(s.write_mu);
    unsaid = s.unsaid;
  }
  bool cut = false;
  if (unsaid > 0) {
    const std::string line = dropped_line(s, unsaid);
    const bool said = put(s, fd, line, cut, unsaid);
    if (cut) return;
    if (!said && r.kind == Record::Kind::ExitFlush) {  // the last word: on stderr when the output takes nothing
      bool wrote = false;
      if (write_all(2, line, wrote) == 0) {
        std::lock_guard<std::mutex> lk(s.write_mu);
        s.unsaid -= std::min(s.unsaid, unsaid);
      }
    }
  }
  if ((r.kind == Record::Kind::Line || r.kind == Record::Kind::Rest) && !put(s, fd, r.line, cut)) {
    if (cut) return;
    std::lock_guard<std::mutex> lk(s.write_mu);
    ++s.unsaid;
    if (r.kind == Record::Kind::Rest) s.torn = true;  // its beginning went out
  }
}

void writer_main(Sink* s) {
  std::unique_lock<std::mutex> lk(s->mu);
  for (;;) {
    if (s->queue.empty() && !s->wake.wait_for(lk, kWriterIdle, [s] { return !s->queue.empty(); })) {
      s->writer = false;
      return;
    }
    Record r = std::move(s->queue.front());
    s->queue.pop_front();
    s->bytes -= r.line.size();
    s->busy = true;
    {
      // Taken from the queue and into the writer's hand at once, for an exit's count.
      std::lock_guard<std::mutex> wl(s->write_mu);
      s->unsaid += r.dropped_before;
      s->hand_line = r.kind == Record::Kind::Line;
      s->hand_out = false;
    }
    const int fd = s->fd.load(std::memory_order_relaxed);
    lk.unlock();
    write_record(*s, fd, r);
    lk.lock();
    s->busy = false;
    bool unsaid;
    {
      std::lock_guard<std::mutex> wl(s->write_mu);
      s->hand_line = false;
      unsaid = s->unsaid != 0;
    }
    s->clean = !unsaid && !s->failing && !s->torn;
    ++s->finished;
    s->done.notify_all();
  }
}

// Starts the writer when none runs (under s.mu). It blocks every signal, so that
// Ctrl-C and the like keep going to the threads that handle them, and a broken
// pipe's SIGPIPE stays on it (discard_sigpipe). A thread that cannot be started
// leaves the records queued; the next record tries again.
void ensure_writer(Sink& s) {
  if (s.writer) return;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(writer_main, &s).detach();
    s.writer = true;
  } catch (const std::exception&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Waits (under `lk`) until `finished` reaches `target`, within `budget` and while the
// writer makes progress at least every `stall`. Returns whether it got there.
bool wait_finished(Sink& s, std::unique_lock<std::mutex>& lk, uint64_t target, std::chrono::milliseconds budget,
                   std::chrono::milliseconds stall) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + budget;
  uint64_t seen = s.finished;
  auto moved = clock::now();
  while (s.finished < target) {
    const auto now = clock::now();
    if (s.finished != seen) {
      seen = s.finished;
      moved = now;
    }
    const auto until = std::min(end, moved + stall);
    if (now >= until) return false;
    s.done.wait_until(lk, until);
  }
  return true;
}

// A forked child has no writer thread, and the parent's queue is the parent's to
// write: the child starts afresh with the same output and an empty queue (its first
// record starts its own writer). The parent's lock is held across the fork, so the
// child never copies the queue half-changed.
void before_fork() { g_sink->mu.lock(); }
void after_fork_in_parent() { g_sink->mu.unlock(); }
void after_fork_in_child() {
  Sink* old = g_sink;  // left as it is: its lock and condition variables belong to the parent's threads
  Sink* fresh = new Sink();
  fresh->start_fd = old->start_fd;
  fresh->fd.store(old->fd.load(std::memory_order_relaxed), std::memory_order_relaxed);
  fresh->color.store(old->color.load(std::memory_order_relaxed), std::memory_order_relaxed);
  g_sink = fresh;
}

void exit_flush() {
  try {
    flush(true);
  } catch (...) {  // no memory left at exit: nothing more to say
  }
}

// The exit gave up waiting for the writer (its output takes nothing, or too slowly):
// the lines still queued would end with the process unwritten. The writer is stopped
// between two writes (cut_off), the queue is emptied, and what is lost is counted: the
// lines queued, the line the writer holds when none of it went out (one that went out
// in part shows as a cut line), and the drops no line has reported yet; from then on
// records are only counted. Under s.mu. Returns the line that reports the count, to be
// written on standard error once the lock is let go (empty: nothing lost). A later exit
// flush reports only what was dropped after.
std::string abandon_queue(Sink& s) {
  uint64_t lost = s.dropped;
  for (const Record& r : s.queue) {
    lost += r.dropped_before;
    if (r.kind == Record::Kind::Line) ++lost;
  }
  {
    std::lock_guard<std::mutex> wl(s.write_mu);
    s.cut_off = true;
    if (s.busy && s.hand_line && !s.hand_out) ++lost;
    lost += s.unsaid;
    s.unsaid = 0;
    s.hand_line = false;
  }
  s.queue.clear();
  s.bytes = 0;
  s.dropped = 0;
  s.abandoned = true;
  return lost > 0 ? dropped_line(s, lost) : std::string();
}

// Writes what the output takes of `text` without waiting: a pipe or a socket with no
// room refuses the write instead of blocking (RWF_NOWAIT), and the descriptor's own
// flags, shared with the rest of the process, stay as they are. Returns the bytes
// written (0: none now, or the output fails and the writer will say so), or -1 when
// the output cannot be written to this way (a terminal, a regular file: they go
// through the queue).
ssize_t write_now(int fd, std::string_view text) {
#ifdef RWF_NOWAIT
  const ssize_t n = pwrite_nowait(fd, text);
  if (n >= 0) return n;
  return nowait_unsupported(errno) ? -1 : 0;
#else
  (void)fd;
  (void)text;
  return -1;
#endif
}

// Whether lines written to `fd` carry colour codes: only on a terminal, and only when
// NO_COLOR does not turn them off. A file or a pipe gets the plain text, so that a search
// of a redirected log for "wait_secs=" finds the field.
bool colour_for(int fd) { return g_config->color && fd >= 0 && ::isatty(fd) == 1; }

void open_sink(bool stdout_open) {
  auto* s = new Sink();
  // A descriptor of our own, so that fd 1 closed or reused later (a runtime's eventfd,
  // a socket) never receives a line.
  if (stdout_open && ::fcntl(1, F_GETFD) != -1) s->start_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  s->fd.store(s->start_fd, std::memory_order_relaxed);
  s->color.store(colour_for(s->start_fd), std::memory_order_relaxed);
  g_sink = s;
  pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  // Whatever is still queued when the process exits normally goes out first.
  std::atexit(&exit_flush);
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  ensure_init();
  Sink& s = *g_sink;
  if (s.fd.load(std::memory_order_relaxed) < 0) return;  // no output: nothing to format
  std::string line;
  try {
    line = format_line(level, target, message, fields, s.color.load(std::memory_order_relaxed));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel: log record dropped: %s\n", e.what());
    return;
  }
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.abandoned) {  // past the exit's last flush: counted, never written
      ++s.dropped;
      return;
    }
    Record::Kind kind = Record::Kind::Line;
    // Nothing waits before this line: it goes straight out if the output takes it now,
    // so that while the output keeps up, lines come in order with whatever else the
    // program writes to it.
    if (s.direct && s.clean && !s.busy && s.dropped == 0 && s.queue.empty()) {
      const ssize_t n = write_now(s.fd.load(std::memory_order_relaxed), line);
      if (n < 0) {
        s.direct = false;
      } else if (size_t(n) == line.size()) {
        return;
      } else if (n > 0) {
        line.erase(0, size_t(n));
        kind = Record::Kind::Rest;
      }
    }
    if (kind == Record::Kind::Line && (s.queue.size() >= kQueueRecords || s.bytes + line.size() > kQueueBytes)) {
      ++s.dropped;
      return;
    }
    s.bytes += line.size();
    s.queue.push_back(Record{std::move(line), s.dropped, kind});
    s.dropped = 0;
    ++s.pushed;
    ensure_writer(s);
  }
  s.wake.notify_one();
}

void flush(bool at_exit) {
  ensure_init();
  Sink& s = *g_sink;
  std::string lost;  // the count of what an exit gave up on, for standard error
  {
    std::unique_lock<std::mutex> lk(s.mu);
    if (s.abandoned) {
      if (at_exit) lost = abandon_queue(s);
    } else if (s.queue.empty() && !s.busy && s.dropped == 0 && s.clean) {
      return;  // all out, nothing to report
    } else if (s.stuck == s.finished) {
      // Still stuck since the last flush: waiting again is no use.
      if (at_exit) lost = abandon_queue(s);
    } else {
      s.queue.push_back(Record{{}, s.dropped, at_exit ? Record::Kind::ExitFlush : Record::Kind::Flush});
      s.dropped = 0;
      const uint64_t target = ++s.pushed;
      ensure_writer(s);
      s.wake.notify_one();
      if (wait_finished(s, lk, target, kFlushBudget, kFlushStall)) {
        s.stuck.reset();
      } else {
        s.stuck = s.finished;
        if (at_exit) lost = abandon_queue(s);
      }
    }
  }
  if (!lost.empty()) notice(lost);
}

void redirect(int fd) {
  ensure_init();
  flush();
  Sink& s = *g_sink;
  std::unique_lock<std::mutex> lk(s.mu);
  // With nothing queued or in the writer's hands, the old descriptor can be closed.
  const bool idle = wait_finished(s, lk, s.pushed, kFlushBudget, kFlushBudget);
  const int old = s.fd.load(std::memory_order_relaxed);
  const int next = fd < 0 ? s.start_fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  s.fd.store(next, std::memory_order_relaxed);
  s.color.store(colour_for(next), std::memory_order_relaxed);
  s.direct = true;
  if (idle && old >= 0 && old != s.start_fd) ::close(old);
}

}  // namespace vt::log
