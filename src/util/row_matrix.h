#pragma once
// A dense row-major matrix of doubles held in one allocation. Models return their
// matrix results in it (probabilities per step, simulated paths, covariances); the
// binding layer hands it to Python as a list of row lists.
#include <cstddef>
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

}  // namespace vt
