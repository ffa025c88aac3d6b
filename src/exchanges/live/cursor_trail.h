#pragma once
// The pages one walk of a cursor-paged listing has asked for. A venue whose next cursor
// names a page the walk has read already (A -> A, A -> B -> A) would hold the walk in
// that loop until a bound stops it, poll after poll. The walk ends at the repeat
// instead: a fill poll keeps its mark and reads the listing again from its first page
// at the next poll; a listing that is taken whole (positions) is not taken.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "util/siphash.h"

namespace vt::live {

class CursorTrail {
 public:
  // A walk from the first page, or from `start`: a cursor an earlier poll stopped at.
  explicit CursorTrail(const std::optional<std::string>& start = std::nullopt);

  // Whether the walk may go on to the page `next` names: false when it asked for that
  // page already. `next` is remembered either way.
  bool follow(std::string_view next);

 private:
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> asked_;
};

}  // namespace vt::live
