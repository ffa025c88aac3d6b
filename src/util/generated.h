#pragma once
// A result list made one element at a time: `count` elements, each returned by a call of
// `next`, in order. A function returns it in place of a vector when its elements are
// many and cheap to make from state it already holds (a table of pair figures): the
// binding layer turns each element into its Python object as it is made, so the whole
// list never exists twice.
#include <cstddef>
#include <functional>

namespace vt {

template <class T>
struct Generated {
  size_t count = 0;
  std::function<T()> next;
};

}  // namespace vt
