// The Coinbase key leaves nothing behind: reading its PEM text once and signing many
// tokens puts no copy of the private scalar or of the PEM body into memory that is given
// back, and while the connector's requests hold the key, the process holds the scalar
// once and the PEM text not at all, so signing cannot read the PEM again.
//
// Every block given back to the allocator is searched just before it goes: this file
// wraps free() and realloc() of the test program, and the search runs only while a test
// arms it. The key is one that no other test reads (tests/oracles/coinbase_jwt.py,
// MEMORY_SCALAR); the scalar to look for is kept complemented, so that the needle
// itself is never a copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "exchanges/coinbase/api.h"
#include "net/http.h"
#include "net/runtime.h"
#include "net/secret.h"

extern "C" void __libc_free(void*);
extern "C" void* __libc_realloc(void*, size_t);

namespace {

const char* kPkcs8 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgHy49TFtqeYgBI0Vn\n"
    "iavN7/7cuph2VDIQDx4tPEtaaXihRANCAAReJHYTuo7QHKR//gNgRu36WWUX22fQ\n"
    "TniJ4r07OXh92pCH1iavfwcTU6f7chlojTslmwFpPzIuh9/lgN7oPwAn\n"
    "-----END PRIVATE KEY-----\n";

const char* kSec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIB8uPUxbanmIASNFZ4mrze/+3LqYdlQyEA8eLTxLWml4oAoGCCqGSM49\n"
    "AwEHoUQDQgAEXiR2E7qO0Bykf/4DYEbt+lllF9tn0E54ieK9Ozl4fdqQh9Ymr38H\n"
    "E1On+3IZaI07JZsBaT8yLoff5YDe6D8AJw==\n"
    "-----END EC PRIVATE KEY-----\n";

// Another key in the same two forms (TEST_SCALAR): the pieces of text that every P-256
// key's PEM shares, the structure around the key's own bytes, are not looked for, since
// other tests leave them about.
const char* kOtherPkcs8 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbDo7LR4PSltsfY6f\n"
    "oLHC0+T1BhcoOUpbbH2On6CxwtOhRANCAAQ1iLPchNLfrXL1YRXzQurd1rj2kms4\n"
    "6yu3mg52B1d7E2vonu99ZAgrgCl2rBai3KMrwjJja0JmqHFk6HmFv8R6\n"
    "-----END PRIVATE KEY-----\n";

const char* kOtherSec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIGw6Oy0eD0pbbH2On6CxwtPk9QYXKDlKW2x9jp+gscLToAoGCCqGSM49\n"
    "AwEHoUQDQgAENYiz3ITS361y9WEV80Lq3da49pJrOOsrt5oOdgdXexNr6J7vfWQI\n"
    "K4ApdqwWotyjK8IyY2tCZqhxZOh5hb/Eeg==\n"
    "-----END EC PRIVATE KEY-----\n";

// ~MEMORY_SCALAR, byte by byte.
constexpr std::array<uint8_t, 32> kScalarComplement = {
    0xE0, 0xD1, 0xC2, 0xB3, 0xA4, 0x95, 0x86, 0x77, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};

// Every 12-character run of the PEM body (a piece of 9 key bytes) is a piece of the text.
constexpr size_t kPiece = 12;

struct Finds {
  int scalar = 0;  // copies of the private scalar
  int text = 0;    // pieces of the PEM body (in memory still held, a piece may count more than once)
};

const char* g_pem = nullptr;  // the PEM whose pieces are looked for, set before arming
std::array<bool, 512> g_shared{};  // by offset from g_pem: a piece the other key's PEM has too
std::atomic<bool> g_armed{false};
std::atomic<int> g_freed_scalar{0}, g_freed_text{0};  // in blocks given back while armed
thread_local bool t_searching = false;                // a search frees nothing, but stays out of its own way

bool scalar_at(const uint8_t* p) {
  for (size_t k = 0; k < kScalarComplement.size(); ++k)
    if (static_cast<uint8_t>(~p[k]) != kScalarComplement[k]) return false;
  return true;
}

// Adds what the bytes [p, p + n) hold to `into`. Allocates nothing.
void search(const uint8_t* p, size_t n, Finds& into) {
  for (size_t i = 0; i + kScalarComplement.size() <= n; ++i)
    if (scalar_at(p + i)) ++into.scalar;
  const char* body = std::strchr(g_pem, '\n') + 1;
  const char* end = std::strstr(body, "-----END");
  for (const char* w = body; w + kPiece <= end; ++w)
    if (!g_shared[w - g_pem] && !std::memchr(w, '\n', kPiece) && memmem(p, n, w, kPiece)) ++into.text;
}

// What a block about to be given back holds, when a test is looking.
Finds search_block(void* block) {
  Finds found;
  if (!block || !g_armed.load(std::memory_order_relaxed) || t_searching) return found;
  t_searching = true;
  search(static_cast<const uint8_t*>(block), malloc_usable_size(block), found);
  t_searching = false;
  return found;
}

void count_freed(const Finds& found) {
  g_freed_scalar += found.scalar;
  g_freed_text += found.text;
}

// The process's writable anonymous memory (heap, thread arenas, mappings), without the
// main thread's stack, where the test's own locals live (the read buffer among them).
//
// The regions are read through /proc/self/mem, never dereferenced: the listing itself
// allocates and frees, so a region may shrink or go between the listing and the read,
// and a read of memory that is gone fails with an error instead of a signal.
Finds search_live_memory() {
  std::vector<std::pair<uintptr_t, uintptr_t>> regions;
  {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields, path);
      path.erase(0, path.find_first_not_of(' '));
      if (perms.compare(0, 2, "rw") != 0 || !(path.empty() || path == "[heap]")) continue;
      const size_t dash = range.find('-');
      regions.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16));
    }
  }
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    ADD_FAILURE() << "cannot open /proc/self/mem: " << std::strerror(errno);
    return {};
  }
  // Each chunk is searched with the last bytes of the one before it in front, one byte
  // short of the scalar, so a scalar that spans two chunks is found, and found once.
  constexpr size_t kCarry = kScalarComplement.size() - 1;
  constexpr size_t kChunk = 64 * 1024;
  alignas(16) uint8_t buffer[kCarry + kChunk];
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  Finds found;
  for (const auto& [from, to] : regions) {
    size_t carried = 0;
    for (uintptr_t at = from; at < to;) {
      const size_t want = std::min<uintptr_t>(kChunk, to - at);
      const ssize_t got = ::pread(mem, buffer + carried, want, static_cast<off_t>(at));
      if (got <= 0) {  // gone since the listing: skip the page, and carry nothing over the gap
        carried = 0;
        at = (at / page + 1) * page;
        continue;
      }
      const size_t held = carried + static_cast<size_t>(got);
      search(buffer, held, found);
      carried = std::min(kCarry, held);
      std::memmove(buffer, buffer + held - carried, carried);
      at += static_cast<uintptr_t>(got);
    }
  }
  explicit_bzero(buffer, sizeof buffer);
  ::close(mem);
  return found;
}

// Searches each block given back between its construction and its end.
struct Armed {
  Armed(const char* pem, const char* other) {
    g_pem = pem;
    for (size_t at = 0; at + kPiece <= std::strlen(pem); ++at)
      g_shared.at(at) = memmem(other, std::strlen(other), pem + at, kPiece) != nullptr;
    g_freed_scalar = 0;
    g_freed_text = 0;
    g_armed = true;
  }
  ~Armed() { g_armed = false; }
};

}  // namespace

extern "C" void free(void* block) {
  count_freed(search_block(block));
  __libc_free(block);
}

extern "C" void* realloc(void* block, size_t size) {
  const Finds old = search_block(block);
  void* moved = __libc_realloc(block, size);
  if (block && moved != block) count_freed(old);  // the old block was given back as it was
  return moved;
}

using namespace vt;

// The form is chosen by number, so that the test framework keeps no copy of the text.
class CoinbaseKeyMemory : public ::testing::TestWithParam<int> {
 protected:
  const char* pem() const { return GetParam() == 0 ? kPkcs8 : kSec1; }
  const char* other() const { return GetParam() == 0 ? kOtherPkcs8 : kOtherSec1; }
};

TEST_P(CoinbaseKeyMemory, ReadOnceSignedOftenLeavesNothingBehind) {
  // No request is sent: the test only builds signed requests.
  net::HttpClient client(net::Runtime::create(2));
  std::unique_ptr<coinbase::Api> api;
  {
    Armed armed(pem(), other());
    api = std::make_unique<coinbase::Api>("http://127.0.0.1:9/api/v3/brokerage", client,
                                          net::Secret("organizations/o/apiKeys/k"), net::Secret(pem()));
    // Reading the key gave back nothing of it.
    EXPECT_EQ(g_freed_scalar, 0);
    EXPECT_EQ(g_freed_text, 0);
    // The key is held once, as its scalar; its text is gone, so signing cannot read it again.
    const Finds held = search_live_memory();
    EXPECT_EQ(held.scalar, 1);
    EXPECT_EQ(held.text, 0);

    std::string previous;
    for (int i = 0; i < 20; ++i) {
      const net::HttpRequest request = api->request("GET", "/accounts");
      ASSERT_EQ(request.headers.at(0).name, "authorization");
      EXPECT_NE(request.headers.at(0).value, previous);
      previous = request.headers.at(0).value;
    }
    EXPECT_EQ(g_freed_scalar, 0);
    EXPECT_EQ(g_freed_text, 0);
    EXPECT_EQ(search_live_memory().scalar, 1) << "signing keeps no copy of its own";

    api.reset();
    EXPECT_EQ(g_freed_scalar, 0);
    EXPECT_EQ(g_freed_text, 0);
  }
  // Released: the scalar is gone from the process.
  EXPECT_EQ(search_live_memory().scalar, 0);
}

INSTANTIATE_TEST_SUITE_P(Pkcs8AndSec1, CoinbaseKeyMemory, ::testing::Values(0, 1));
