#pragma once

// Small dense matrices of 32-bit floats and the truncated singular value decomposition that
// the tensor train is built from.
//
// Every result here is fixed bit for bit: all arithmetic is in 32-bit floats, every sum and
// dot product starts from zero and adds its terms in ascending index order, and the only
// randomness is a generator seeded from the matrix size. Equal inputs therefore give equal
// bits on every run and every machine (the tree builds without contraction into fused
// multiply-adds). The operations are pure: they keep no state, never change their arguments,
// and any thread may call them at any time.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace quorvel::tensor_compress {

class DecomposeError {
 public:
  enum class Kind { EmptyMatrix, DimensionMismatch, SvdNotConverged, InvalidShape };

  static DecomposeError empty_matrix() { return DecomposeError(Kind::EmptyMatrix, 0, 0); }
  // "dimension mismatch: expected {expected}, got {got}"
  static DecomposeError dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
    return DecomposeError(Kind::DimensionMismatch, expected, got);
  }
  // Kept for its message; the power iteration never fails for want of convergence.
  static DecomposeError svd_not_converged(std::uint64_t iterations) {
    return DecomposeError(Kind::SvdNotConverged, iterations, 0);
  }
  // "invalid shape: product {product} does not match length {length}"
  static DecomposeError invalid_shape(std::uint64_t product, std::uint64_t length) {
    return DecomposeError(Kind::InvalidShape, product, length);
  }

  Kind kind() const { return kind_; }
  // DimensionMismatch: expected and got. SvdNotConverged: iterations (first). InvalidShape:
  // product and length.
  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }

  std::string message() const;

  friend bool operator==(const DecomposeError&, const DecomposeError&) = default;

 private:
  DecomposeError(Kind kind, std::uint64_t first, std::uint64_t second)
      : kind_(kind), first_(first), second_(second) {}

  Kind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
};

// A row-major matrix: element (i, j) is data[i * cols + j]. The operations below expect
// data.size() == rows * cols and refuse a matrix that breaks it rather than read past it.
struct Matrix {
  std::vector<float> data;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;

  static Matrix zeros(std::uint64_t rows, std::uint64_t cols);

  float at(std::uint64_t i, std::uint64_t j) const { return data[i * cols + j]; }
  // The cols x rows matrix with element (j, i) equal to element (i, j) of this one. A matrix
  // whose data does not fill its shape gives zeros where it has no element.
  Matrix transpose() const;

  friend bool operator==(const Matrix&, const Matrix&) = default;
};

// A truncated SVD of a rows x cols matrix: `u` is rows x rank (left singular vectors as
// columns), `s` the rank singular values in the order found, `vt` rank x cols (right singular
// vectors as rows).
struct SvdResult {
  Matrix u;
  std::vector<float> s;
  Matrix vt;
  std::uint64_t rank = 0;

  // No component: u is rows x 0, vt is 0 x cols.
  static SvdResult empty(std::uint64_t rows, std::uint64_t cols);
};

// a x b, each element summed over ascending l from zero. DimensionMismatch (expected a.cols,
// got b.rows) when the inner sizes differ; InvalidShape when either matrix's data does not
// fill its shape.
platform::Result<Matrix, DecomposeError> matmul(const Matrix& a, const Matrix& b);

// At most `max_rank` components of `a`, dropping those whose singular value lies below
// `tolerance` times the Frobenius norm of the matrix they are taken from. Matrices with both
// sides above 32 and a rank limit under half the smaller side go through a randomised range
// finder first, so the power iteration runs on at most max_rank + 5 rows. EmptyMatrix for a
// matrix without data, InvalidShape when its data does not fill its shape.
platform::Result<SvdResult, DecomposeError> svd_truncated(const Matrix& a, std::uint64_t max_rank,
                                                          float tolerance);

// Power iteration with deflation: each component starts from the same fixed vector and runs
// at most 20 iterations; a component whose singular value falls below the threshold ends the
// search (one equal to it is kept, so an all-zero matrix keeps all its zero components). Never
// fails for want of convergence. Errors as for svd_truncated.
platform::Result<SvdResult, DecomposeError> svd_power_iteration(const Matrix& a,
                                                                std::uint64_t max_rank,
                                                                float tolerance);

}  // namespace quorvel::tensor_compress
