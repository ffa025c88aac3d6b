#pragma once
// A result list made one element at a time: `count` elements, each made, in order, by a
// call of `next`, which constructs it in the uninitialised storage it is given. A
// function returns it in place of a vector when its elements are many and cheap to make
// from state it already holds (a table of pair figures): the binding layer makes each
// element right inside its Python object, so the list never exists twice and no element
// is copied.
#include <cstddef>
#include <functional>

namespace vt {

template <class T>
struct Generated {
  size_t count = 0;
  std::function<void(T* place)> next;
};

}  // namespace vt
