/*
 * Declares functions that take a covariance matrix as nested rows and return either weights with
 * an index order and linkage list, or another covariance matrix. The eigen helpers exchange an
 * EigenDecomposition, which sort_eigenpairs takes by non-const reference and so can reorder in
 * place.
 */
#pragma once
// Hierarchical risk parity, and covariance denoising and detoning.
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

namespace vt::hrp {

using Matrix = std::vector<std::vector<double>>;

struct HRPResult {
  std::vector<double> weights;
  std::vector<uint64_t> sorted_indices;
  std::vector<std::tuple<uint64_t, uint64_t, double>> linkage;
};

struct DenoisedCov {
  Matrix covariance;
  std::vector<double> eigenvalues;
  uint64_t n_signals = 0;
  uint64_t n_noise = 0;
};

struct EigenDecomposition {
  // Entry k belongs to column k of eigenvectors, so any reordering must move both together.
  std::vector<double> eigenvalues;
  Matrix eigenvectors;  // column k is the eigenvector of eigenvalue k
};

size_t validate_square_matrix(const Matrix& m);
void validate_covariance_diagonal(const Matrix& m, size_t n);

HRPResult hrp_weights(const Matrix& covariance);
DenoisedCov denoise_covariance(const Matrix& covariance, uint64_t n_observations);
Matrix detone_covariance(const Matrix& covariance);

EigenDecomposition jacobi_eigen(const Matrix& a, size_t n);
void sort_eigenpairs(EigenDecomposition& d, size_t n);
Matrix reconstruct_from_eigen(const std::vector<double>& eigenvalues, const Matrix& v, size_t n);

}  // namespace vt::hrp
