#include "util/log.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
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
  cfg.color = !(no_color != nullptr && no_color[0] != '\0' && valid_utf8(no_color));
  return cfg;
}

void install(Config cfg) {
  uint8_t maxl = 0;
  for (auto& d : cfg.directives) maxl = std::max<uint8_t>(maxl, static_cast<uint8_t>(d.level));
  g_config = new Config(std::move(cfg));
  g_max_level.store(maxl, std::memory_order_relaxed);
}

void ensure_init() {
  std::call_once(g_once, [] { install(build_config(std::getenv("VANTREL_LOG"), std::getenv("NO_COLOR"))); });
}

// Plain text with its control characters escaped: a value can neither start a line
// of its own (CR, LF) nor carry a terminal sequence. Tabs stay as they are.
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

void init_logging() { ensure_init(); }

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

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  ensure_init();
  std::string line;
  try {
    line = format_line(level, target, message, fields, g_config->color);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel: log record dropped: %s\n", e.what());
    return;
  }
  static std::mutex out_mu;
  std::lock_guard<std::mutex> lk(out_mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vantrel: failed to write a log line\n");
      return;
    }
    p += n;
    left -= size_t(n);
  }
}

}  // namespace vt::log
