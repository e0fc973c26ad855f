#include "tensor_compress/decompose.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tensor_compress/testing.hpp"

namespace quorvel::tensor_compress {
namespace {

using test::random_vector;

// u * diag(s) * vt, in doubles.
std::vector<double> product_of(const SvdResult& svd) {
  std::vector<double> out(svd.u.rows * svd.vt.cols, 0.0);
  for (std::uint64_t i = 0; i < svd.u.rows; ++i) {
    for (std::uint64_t j = 0; j < svd.vt.cols; ++j) {
      for (std::uint64_t c = 0; c < svd.rank; ++c) {
        out[i * svd.vt.cols + j] +=
            static_cast<double>(svd.u.at(i, c)) * svd.s[c] * svd.vt.at(c, j);
      }
    }
  }
  return out;
}

double relative_error(const std::vector<double>& got, const std::vector<float>& want) {
  double error = 0.0;
  double norm = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    error += (got[i] - want[i]) * (got[i] - want[i]);
    norm += static_cast<double>(want[i]) * want[i];
  }
  return std::sqrt(error / norm);
}

// A sum of `rank` outer products of falling weight, plus `noise` times a random matrix.
Matrix low_rank(std::uint64_t rows, std::uint64_t cols, std::uint64_t rank, float noise = 0.0f) {
  Matrix m{random_vector(rows * cols, 99), rows, cols};
  for (float& x : m.data) x *= noise;
  for (std::uint64_t c = 0; c < rank; ++c) {
    const std::vector<float> left = random_vector(rows, 10 + c);
    const std::vector<float> right = random_vector(cols, 20 + c);
    for (std::uint64_t i = 0; i < rows; ++i) {
      for (std::uint64_t j = 0; j < cols; ++j)
        m.data[i * cols + j] += left[i] * right[j] * static_cast<float>(rank - c);
    }
  }
  return m;
}

TEST(DecomposeError, Messages) {
  EXPECT_EQ(DecomposeError::empty_matrix().message(), "empty matrix");
  EXPECT_EQ(DecomposeError::dimension_mismatch(3, 2).message(),
            "dimension mismatch: expected 3, got 2");
  EXPECT_EQ(DecomposeError::svd_not_converged(20).message(),
            "SVD failed to converge after 20 iterations");
  EXPECT_EQ(DecomposeError::invalid_shape(6, 5).message(),
            "invalid shape: product 6 does not match length 5");
}

TEST(Matrix, ProductAndTranspose) {
  const Matrix a{{1, 2, 3, 4, 5, 6}, 2, 3};
  const Matrix b{{7, 8, 9, 10, 11, 12}, 3, 2};
  EXPECT_EQ(matmul(a, b).value(), (Matrix{{58, 64, 139, 154}, 2, 2}));
  EXPECT_EQ(a.transpose(), (Matrix{{1, 4, 2, 5, 3, 6}, 3, 2}));
  EXPECT_EQ(matmul(a, Matrix{{}, 3, 0}).value(), (Matrix{{}, 2, 0}));

  auto mismatch = matmul(a, a);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), DecomposeError::dimension_mismatch(3, 2));
  // Data that does not fill the shape is refused, not read past.
  EXPECT_EQ(matmul(Matrix{{1, 2, 3, 4, 5}, 2, 3}, b).error(), DecomposeError::invalid_shape(6, 5));
}

TEST(Svd, RefusesEmptyAndMisshapenMatrices) {
  for (auto svd : {&svd_truncated, &svd_power_iteration}) {
    EXPECT_EQ(svd(Matrix{}, 8, 0.1f).error(), DecomposeError::empty_matrix());
    EXPECT_EQ(svd(Matrix{{}, 4, 0}, 8, 0.1f).error(), DecomposeError::empty_matrix());
    EXPECT_EQ(svd(Matrix{{1, 2, 3, 4, 5}, 2, 3}, 8, 0.1f).error(),
              DecomposeError::invalid_shape(6, 5));
  }
  // Large enough for the randomised path, one element short.
  Matrix big = Matrix::zeros(40, 40);
  big.data.pop_back();
  EXPECT_EQ(svd_truncated(big, 4, 0.1f).error(), DecomposeError::invalid_shape(1600, 1599));
}

TEST(SvdPowerIteration, WorkedCases) {
  // [[3]]: the start vector (3/13 - 0.5) normalises to -1; u = -3, sigma 3, u = -1, v = -1;
  // the second iteration repeats sigma exactly and stops.
  const SvdResult one = svd_power_iteration(Matrix{{3}, 1, 1}, 8, 0.1f).value();
  EXPECT_EQ(one.rank, 1u);
  EXPECT_EQ(one.s, std::vector<float>{3});
  EXPECT_EQ(one.u, (Matrix{{-1}, 1, 1}));
  EXPECT_EQ(one.vt, (Matrix{{-1}, 1, 1}));

  const SvdResult none = svd_power_iteration(Matrix{{1, 2, 3, 4}, 2, 2}, 0, 0.1f).value();
  EXPECT_EQ(none.rank, 0u);
  EXPECT_TRUE(none.s.empty());
  EXPECT_EQ(none.u, (Matrix{{}, 2, 0}));
  EXPECT_EQ(none.vt, (Matrix{{}, 0, 2}));

  // Threshold 0 and every sigma 0: all min(R, rows, cols) components are kept.
  const SvdResult zeros = svd_power_iteration(Matrix::zeros(3, 5), 8, 0.1f).value();
  EXPECT_EQ(zeros.rank, 3u);
  EXPECT_EQ(zeros.s, std::vector<float>(3, 0.0f));
}

TEST(SvdTruncated, FindsLowRankStructureOnBothPaths) {
  struct Case {
    const char* name;
    std::uint64_t rows, cols, rank, limit;
    float noise;
    double error;
  };
  // The range finder's basis keeps every column longer than 1e-10, rounding residue included,
  // so it needs a sample matrix of full column rank to stay orthonormal: a little noise.
  const Case cases[] = {
      {"power iteration (small side)", 8, 96, 2, 8, 0.0f, 1e-4},
      {"power iteration (2k not below the smaller side)", 40, 40, 3, 20, 0.0f, 1e-4},
      {"randomised range finder", 64, 48, 3, 8, 1e-3f, 1e-2},
  };
  for (const Case& c : cases) {
    const Matrix m = low_rank(c.rows, c.cols, c.rank, c.noise);
    const SvdResult svd = svd_truncated(m, c.limit, 1e-4f).value();
    EXPECT_GE(svd.rank, c.rank) << c.name;
    EXPECT_LE(svd.rank, c.limit) << c.name;
    EXPECT_EQ(svd.u.rows, c.rows);
    EXPECT_EQ(svd.u.cols, svd.rank);
    EXPECT_EQ(svd.vt.cols, c.cols);
    EXPECT_LT(relative_error(product_of(svd), m.data), c.error) << c.name;
  }
  // A zero matrix on the randomised path has no basis: the empty result.
  const SvdResult zero = svd_truncated(Matrix::zeros(64, 128), 8, 1e-4f).value();
  EXPECT_EQ(zero.rank, 0u);
  EXPECT_EQ(zero.u, (Matrix{{}, 64, 0}));
  EXPECT_EQ(zero.vt, (Matrix{{}, 0, 128}));
}

TEST(SvdTruncated, RunsAgreeBitForBit) {
  const Matrix m{random_vector(64 * 80, 5), 64, 80};
  const SvdResult a = svd_truncated(m, 8, 1e-4f).value();
  const SvdResult b = svd_truncated(m, 8, 1e-4f).value();
  ASSERT_EQ(a.rank, b.rank);
  EXPECT_EQ(std::memcmp(a.u.data.data(), b.u.data.data(), a.u.data.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(a.s.data(), b.s.data(), a.s.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(a.vt.data.data(), b.vt.data.data(), a.vt.data.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace quorvel::tensor_compress
