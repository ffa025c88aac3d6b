#pragma once
// A stable merge sort by a float key, highest first. An element moves ahead of
// an earlier one only when its key is strictly greater, so equal keys and NaN
// (never greater, never smaller) keep their incoming order. Unlike std::stable_sort
// it needs no strict weak ordering, which NaN keys would break.
#include <cstddef>
#include <utility>
#include <vector>

namespace vt::hive {

template <class T, class Key>
void stable_sort_desc(std::vector<T>& v, Key key) {
  const size_t n = v.size();
  if (n < 2) return;
  std::vector<T> buf;
  buf.reserve(n);
  for (size_t width = 1; width < n; width *= 2) {
    buf.clear();
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = lo + width < n ? lo + width : n;
      size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t i = lo, j = mid;
      while (i < mid && j < hi) {
        if (key(v[j]) > key(v[i])) buf.push_back(std::move(v[j++]));
        else buf.push_back(std::move(v[i++]));
      }
      while (i < mid) buf.push_back(std::move(v[i++]));
      while (j < hi) buf.push_back(std::move(v[j++]));
    }
    v.swap(buf);
  }
}

}  // namespace vt::hive
