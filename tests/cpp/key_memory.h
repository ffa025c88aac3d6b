#pragma once
// Looking for a private key's bytes in the test process's memory: in every block given
// back to the allocator while a test is looking, and in the memory the process still
// holds. The key tests read a key once, sign with it often, release it, and check that
// no copy of its secret and no piece of the text it was read from was left behind.
//
// key_memory.cpp wraps free() and realloc() of the test program; the search of a block
// runs only while an Armed object lives. The secret to look for is given complemented,
// so that the needle itself is never a copy.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace vt::test_support::key_memory {

struct Finds {
  int secret = 0;  // copies of the secret bytes
  int text = 0;    // pieces of the key's text (in memory still held, a piece may count more than once)
};

// Every run of this many characters of the key's text is a piece of it (12 characters
// of base64: 9 bytes of the key).
inline constexpr std::size_t kPiece = 12;

// Searches each block given back between its construction and its end for
// `secret_complement` (each byte of the secret, complemented) and for the pieces of
// `text` (pieces without a line break, and that `shared` does not hold too: the
// structure every key of a form has, which other tests leave about). One at a time.
// `text` must stay where it is while armed, outside the memory searched (a literal).
class Armed {
 public:
  Armed(std::span<const uint8_t> secret_complement, std::string_view text, std::string_view shared = {});
  ~Armed();
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

// What the blocks given back since the Armed object was made held.
Finds freed();

// What the process's writable anonymous memory (heap, thread arenas, mappings) holds
// now, the main thread's stack (the test's own locals) left out, for what the latest
// Armed object looked for (also once it is gone).
Finds search_live_memory();

// What a key test does with its key: `read` makes what holds it (reading the key once),
// `use` signs with it once, `release` lets it go.
struct KeyLife {
  std::function<void()> read;
  std::function<void()> use;
  std::function<void()> release;
};

// Reads the key, uses it 20 times and releases it with the search armed (Armed's
// arguments), expecting that no block given back held the secret or a piece of the text;
// that while held, the process holds the secret once and the text not at all (so using
// the key cannot read the text again), also after the uses; and that once released, the
// process holds the secret nowhere.
void expect_nothing_left_behind(std::span<const uint8_t> secret_complement, std::string_view text,
                                std::string_view shared, const KeyLife& life);

}  // namespace vt::test_support::key_memory
