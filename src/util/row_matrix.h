#pragma once
// A dense row-major matrix of doubles held in one allocation. Models return their
// matrix results in it (probabilities per step, simulated paths, covariances); the
// binding layer hands it to Python as a list of row lists.
#include <cstddef>
#include <memory>
#include <new>
#include <span>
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

// A list of float rows taken from Python as one row-major block: row i is
// row(i)[0 .. cols), rows `stride` values apart. A float64 array whose rows each lie
// contiguous in memory (C order, or rows cut from a wider array) is read where it lies,
// for the duration of the call (`keep` holds it); anything else is copied in. When a
// row's length differs from the first row's, every value is still read (a bad entry
// anywhere is reported as for any list of rows), `ragged` is set and no values are kept:
// the models refuse such input with their own message.
struct FloatRows {
  size_t rows = 0, cols = 0, stride = 0;  // cols: the length of the first row
  bool ragged = false;
  const double* values = nullptr;
  std::vector<double, UninitAllocator<double>> own;  // the values when copied
  std::shared_ptr<const void> keep;                   // what lends them otherwise

  FloatRows() = default;
  FloatRows(FloatRows&&) = default;
  FloatRows& operator=(FloatRows&&) = default;
  FloatRows(const FloatRows&) = delete;
  FloatRows& operator=(const FloatRows&) = delete;

  const double* row(size_t i) const { return values + i * stride; }
  double operator()(size_t i, size_t j) const { return values[i * stride + j]; }
};

// A list of float rows of any lengths taken from Python: row i is (*this)[i], a span of
// its values. A float64 array whose rows each lie contiguous and aligned in memory is
// read where it lies, for the duration of the call (`keep` holds it); anything else is
// copied into one block.
struct FloatRowList {
  std::vector<const double*> starts;
  std::vector<size_t> lengths;
  std::vector<double, UninitAllocator<double>> own;  // the values when copied
  std::shared_ptr<const void> keep;                   // what lends them otherwise

  FloatRowList() = default;
  FloatRowList(FloatRowList&&) = default;
  FloatRowList& operator=(FloatRowList&&) = default;
  FloatRowList(const FloatRowList&) = delete;
  FloatRowList& operator=(const FloatRowList&) = delete;

  size_t size() const { return starts.size(); }
  bool empty() const { return starts.empty(); }
  std::span<const double> operator[](size_t i) const { return {starts[i], lengths[i]}; }
};

}  // namespace vt
