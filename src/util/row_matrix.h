#pragma once
// A dense row-major matrix of doubles held in one allocation. Models return their
// matrix results in it (probabilities per step, simulated paths, covariances); the
// binding layer hands it to Python as a list of row lists.
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vt {

struct RowMatrix {
  size_t rows = 0, cols = 0;
  std::vector<double> data;  // rows * cols values, row after row

  RowMatrix() = default;
  RowMatrix(size_t r, size_t c) : rows(r), cols(c), data(r * c) {}

  double* row(size_t i) { return data.data() + i * cols; }
  const double* row(size_t i) const { return data.data() + i * cols; }
  double& operator()(size_t i, size_t j) { return data[i * cols + j]; }
  double operator()(size_t i, size_t j) const { return data[i * cols + j]; }
};

// An allocator whose containers leave new elements of a trivial type unset (a buffer
// about to be written whole is not cleared first).
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// A list of float rows taken from Python into one block held column after column (the
// layout of a design matrix whose columns are swept one at a time). When a row's length
// differs from the first row's, every value is still read (so a bad entry anywhere is
// reported as for any list of rows), `ragged` is set and no values are kept: the models
// refuse such input with their own message.
struct FloatColumns {
  size_t rows = 0, cols = 0;  // cols: the length of the first row
  bool ragged = false;
  std::vector<double, UninitAllocator<double>> data;  // column j: data[j * rows .. (j + 1) * rows) unless ragged

  const double* col(size_t j) const { return data.data() + j * rows; }
  double operator()(size_t i, size_t j) const { return data[j * rows + i]; }
};

}  // namespace vt
