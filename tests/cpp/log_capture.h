#pragma once
// The log lines emitted between capture_log() and captured_log(), read back from a
// temporary file the logger is pointed at: the logger writes to a descriptor of its
// own, so a capture of fd 1 begun later (gtest's CaptureStdout) sees none of them.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "util/log.h"

namespace vt::test_support {

inline FILE*& log_capture_file() {
  static FILE* f = nullptr;
  return f;
}

inline void capture_log() {
  FILE*& f = log_capture_file();
  if (f) fclose(f);
  f = tmpfile();
  vt::log::redirect(f ? fileno(f) : -1);
}

// What was logged since capture_log(); the log goes back to its own output.
inline std::string captured_log() {
  vt::log::flush();
  FILE*& f = log_capture_file();
  vt::log::redirect(-1);
  std::string out;
  if (!f) return out;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  f = nullptr;
  return out;
}

// `log` with its colour codes (ESC ... m) taken out.
inline std::string without_colours(const std::string& log) {
  std::string out;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\x1b') {
      while (i < log.size() && log[i] != 'm') ++i;
      continue;
    }
    out += log[i];
  }
  return out;
}

}  // namespace vt::test_support
