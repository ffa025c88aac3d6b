/*
 * Makes short hexadecimal ids by hashing the current time together with a number for the calling
 * thread. make_id gathers both and passes them to make_id_at, whose result depends on its
 * arguments alone and can be reproduced.
 */
#include "hive/ids.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "util/error.h"
#include "util/siphash.h"

namespace vt::hive {

double now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) return 0.0;
  // Whole seconds and remainder are converted separately because a present-day nanosecond count is
  // too large for a double to hold exactly.
  return double(ns / 1000000000) + double(ns % 1000000000) / 1e9;
}

uint64_t thread_number() {
  static std::atomic<uint64_t> next{1};
  // Constant-initialised (no guard variable): the library's static TLS stays small.
  constinit thread_local uint64_t mine = 0;
  // Zero marks a thread without a number, which is why the counter starts at 1. Relaxed order is
  // enough, as only the uniqueness of the number matters.
  if (mine == 0) mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

std::string make_id_at(std::string_view prefix, unsigned digits, double t, uint64_t thread) {
  // The buffer below holds 16 digits and a terminator, so a larger count would read past it.
  if (digits < 1 || digits > 16) throw vt::Panic("make_id: digit count must be 1 to 16");
  unsigned char msg[16];
  uint64_t bits;
  std::memcpy(&bits, &t, 8);
  // Shifting out the bytes fixes their order, so the same inputs hash alike on any host.
  for (int i = 0; i < 8; ++i) {
    msg[i] = static_cast<unsigned char>(bits >> (8 * i));
    msg[8 + i] = static_cast<unsigned char>(thread >> (8 * i));
  }
  uint64_t h = vt::siphash13_zero(msg, sizeof msg);
  char hex[17];
  // Zero padding keeps leading zeros, so the first 12 digits are the top 48 bits of the hash.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  std::string out(prefix);
  out.append(hex, digits);
  return out;
}

std::string make_id(std::string_view prefix, unsigned digits) {
  return make_id_at(prefix, digits, now_secs(), thread_number());
}

}  // namespace vt::hive
