#include "tensor_compress/decompose.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

namespace quorvel::tensor_compress {
namespace {

constexpr float kLengthFloor = 1e-10f;  // below this a vector is left unnormalised
constexpr int kMaxIterations = 20;
constexpr float kConvergence = 1e-6f;
constexpr std::uint64_t kRandomisedMinSide = 32;  // both sides above this
constexpr std::uint64_t kOversampling = 5;
constexpr float kTwoPi = 6.2831855f;

// rows * cols, or nothing when the product does not fit.
bool fills_shape(const Matrix& m) {
  std::uint64_t product;
  return !__builtin_mul_overflow(m.rows, m.cols, &product) && product == m.data.size();
}

std::uint64_t wrapping_product(std::uint64_t a, std::uint64_t b) { return a * b; }

float sum_of_squares(std::span<const float> values) {
  float sum = 0.0f;
  for (float x : values) sum += x * x;
  return sum;
}

float length(std::span<const float> values) { return std::sqrt(sum_of_squares(values)); }

void divide(std::vector<float>& values, float by) {
  for (float& x : values) x = x / by;
}

// The generator behind the Gaussian test matrix of the range finder: a 64-bit linear
// congruential step, the top 24 bits taken as a fraction in [0, 1).
class Uniform {
 public:
  explicit Uniform(std::uint64_t seed) : state_(seed) {}
  float next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>(state_ >> 40) * 0x1p-24f;
  }

 private:
  std::uint64_t state_;
};

// A cols x width matrix of standard normal samples, row-major, by the Box-Muller transform
// in 32-bit floats; each pair of uniforms gives a cosine sample and then a sine sample.
Matrix gaussian(std::uint64_t rows, std::uint64_t cols, std::uint64_t width) {
  Matrix g = Matrix::zeros(cols, width);
  Uniform uniform(wrapping_product(rows, 31) + cols + 1);
  const std::size_t n = g.data.size();
  for (std::size_t i = 0; i < n; i += 2) {
    const float u1 = uniform.next();
    const float u2 = uniform.next();
    const float rho = std::sqrt(-2.0f * std::log(std::fmax(u1, 1e-10f)));
    const float theta = kTwoPi * u2;
    g.data[i] = rho * std::cos(theta);
    if (i + 1 < n) g.data[i + 1] = rho * std::sin(theta);
  }
  return g;
}

// Orthonormal basis of the columns of y, in column order, by modified Gram-Schmidt; columns
// left with no length of their own are dropped.
std::vector<std::vector<float>> orthonormal_columns(const Matrix& y) {
  std::vector<std::vector<float>> basis;
  std::vector<float> q(y.rows);
  for (std::uint64_t j = 0; j < y.cols; ++j) {
    for (std::uint64_t i = 0; i < y.rows; ++i) q[i] = y.at(i, j);
    for (const std::vector<float>& b : basis) {
      float dot = 0.0f;
      for (std::uint64_t i = 0; i < y.rows; ++i) dot += q[i] * b[i];
      for (std::uint64_t i = 0; i < y.rows; ++i) q[i] = q[i] - dot * b[i];
    }
    const float norm = length(q);
    if (norm > kLengthFloor) {
      divide(q, norm);
      basis.push_back(q);
    }
  }
  return basis;
}

platform::Result<SvdResult, DecomposeError> randomised(const Matrix& a, std::uint64_t k,
                                                       float tolerance) {
  const std::uint64_t smaller = std::min(a.rows, a.cols);
  const std::uint64_t width = k + std::min(smaller - k, kOversampling);
  QUORVEL_ASSIGN_OR_RETURN(const Matrix y, matmul(a, gaussian(a.rows, a.cols, width)));

  const std::vector<std::vector<float>> basis = orthonormal_columns(y);
  if (basis.empty()) return SvdResult::empty(a.rows, a.cols);

  Matrix q = Matrix::zeros(a.rows, basis.size());
  for (std::uint64_t c = 0; c < basis.size(); ++c) {
    for (std::uint64_t i = 0; i < a.rows; ++i) q.data[i * q.cols + c] = basis[c][i];
  }
  QUORVEL_ASSIGN_OR_RETURN(const Matrix b, matmul(q.transpose(), a));
  QUORVEL_ASSIGN_OR_RETURN(SvdResult small, svd_power_iteration(b, k, tolerance));
  if (small.rank == 0) return SvdResult::empty(a.rows, a.cols);
  QUORVEL_ASSIGN_OR_RETURN(Matrix u, matmul(q, small.u));
  small.u = std::move(u);
  return small;
}

}  // namespace

std::string DecomposeError::message() const {
  switch (kind_) {
    case Kind::EmptyMatrix:
      return "empty matrix";
    case Kind::DimensionMismatch:
      return fmt::format("dimension mismatch: expected {}, got {}", first_, second_);
    case Kind::SvdNotConverged:
      return fmt::format("SVD failed to converge after {} iterations", first_);
    case Kind::InvalidShape:
      return fmt::format("invalid shape: product {} does not match length {}", first_, second_);
  }
  return {};
}

Matrix Matrix::zeros(std::uint64_t rows, std::uint64_t cols) {
  return Matrix{std::vector<float>(rows * cols, 0.0f), rows, cols};
}

Matrix Matrix::transpose() const {
  Matrix t = zeros(cols, rows);
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t j = 0; j < cols; ++j) {
      const std::uint64_t from = i * cols + j;
      if (from < data.size()) t.data[j * rows + i] = data[from];
    }
  }
  return t;
}

SvdResult SvdResult::empty(std::uint64_t rows, std::uint64_t cols) {
  return SvdResult{Matrix{{}, rows, 0}, {}, Matrix{{}, 0, cols}, 0};
}

platform::Result<Matrix, DecomposeError> matmul(const Matrix& a, const Matrix& b) {
  if (a.cols != b.rows) return platform::fail(DecomposeError::dimension_mismatch(a.cols, b.rows));
  for (const Matrix* m : {&a, &b}) {
    if (!fills_shape(*m)) {
      return platform::fail(
          DecomposeError::invalid_shape(wrapping_product(m->rows, m->cols), m->data.size()));
    }
  }
  // Row i of the product gathers a[i][l] * b[l][.] for ascending l: every element still sums
  // its own terms from zero in ascending l, and the inner loop runs along contiguous rows.
  Matrix c = Matrix::zeros(a.rows, b.cols);
  for (std::uint64_t i = 0; i < a.rows; ++i) {
    float* out = c.data.data() + i * c.cols;
    for (std::uint64_t l = 0; l < a.cols; ++l) {
      const float factor = a.data[i * a.cols + l];
      const float* row = b.data.data() + l * b.cols;
      for (std::uint64_t j = 0; j < b.cols; ++j) out[j] += factor * row[j];
    }
  }
  return c;
}

platform::Result<SvdResult, DecomposeError> svd_truncated(const Matrix& a, std::uint64_t max_rank,
                                                          float tolerance) {
  if (a.data.empty()) return platform::fail(DecomposeError::empty_matrix());
  // The range finder multiplies before the power iteration would look at the shape.
  if (!fills_shape(a)) {
    return platform::fail(
        DecomposeError::invalid_shape(wrapping_product(a.rows, a.cols), a.data.size()));
  }
  const std::uint64_t smaller = std::min(a.rows, a.cols);
  const std::uint64_t k = std::min(max_rank, smaller);
  if (a.rows > kRandomisedMinSide && a.cols > kRandomisedMinSide && 2 * k < smaller) {
    return randomised(a, k, tolerance);
  }
  return svd_power_iteration(a, max_rank, tolerance);
}

platform::Result<SvdResult, DecomposeError> svd_power_iteration(const Matrix& a,
                                                                std::uint64_t max_rank,
                                                                float tolerance) {
  if (a.data.empty()) return platform::fail(DecomposeError::empty_matrix());
  const std::uint64_t k = std::min({max_rank, a.rows, a.cols});
  if (!fills_shape(a)) {
    return platform::fail(
        DecomposeError::invalid_shape(wrapping_product(a.rows, a.cols), a.data.size()));
  }
  const std::uint64_t rows = a.rows;
  const std::uint64_t cols = a.cols;
  const float threshold = tolerance * length(a.data);

  std::vector<float> start(cols);
  for (std::uint64_t i = 0; i < cols; ++i) {
    start[i] = static_cast<float>((7 * i + 3) % 13) / 13.0f - 0.5f;
  }
  if (const float norm = length(start); norm > kLengthFloor) divide(start, norm);

  // The residual is kept in both orientations so that both products walk contiguous memory
  // while each element still sums its terms from zero in ascending index order.
  Matrix e = a;
  Matrix et = a.transpose();
  std::vector<float> sigmas;
  std::vector<std::vector<float>> us;
  std::vector<std::vector<float>> vs;
  std::vector<float> u(rows);
  for (std::uint64_t component = 0; component < k; ++component) {
    std::vector<float> v = start;
    float sigma = 0.0f;
    float sigma_prev = 0.0f;
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
      std::fill(u.begin(), u.end(), 0.0f);
      for (std::uint64_t j = 0; j < cols; ++j) {
        const float vj = v[j];
        const float* column = et.data.data() + j * rows;
        for (std::uint64_t i = 0; i < rows; ++i) u[i] += column[i] * vj;
      }
      sigma = length(u);
      if (sigma > kLengthFloor) divide(u, sigma);
      std::fill(v.begin(), v.end(), 0.0f);
      for (std::uint64_t i = 0; i < rows; ++i) {
        const float ui = u[i];
        const float* row = e.data.data() + i * cols;
        for (std::uint64_t j = 0; j < cols; ++j) v[j] += row[j] * ui;
      }
      if (const float norm = length(v); norm > kLengthFloor) divide(v, norm);
      // fmax, not std::max: a NaN sigma must not turn the bound into NaN.
      if (std::fabs(sigma - sigma_prev) < kConvergence * std::fmax(sigma_prev, 1.0f)) break;
      sigma_prev = sigma;
    }
    if (sigma < threshold) break;
    for (std::uint64_t i = 0; i < rows; ++i) {
      const float scaled = u[i] * sigma;
      float* row = e.data.data() + i * cols;
      for (std::uint64_t j = 0; j < cols; ++j) {
        row[j] = row[j] - v[j] * scaled;
        et.data[j * rows + i] = row[j];
      }
    }
    sigmas.push_back(sigma);
    us.push_back(u);
    vs.push_back(std::move(v));
  }

  const std::uint64_t r = sigmas.size();
  if (r == 0) return SvdResult::empty(rows, cols);
  SvdResult result{Matrix::zeros(rows, r), std::move(sigmas), Matrix::zeros(r, cols), r};
  for (std::uint64_t c = 0; c < r; ++c) {
    for (std::uint64_t i = 0; i < rows; ++i) result.u.data[i * r + c] = us[c][i];
    std::copy(vs[c].begin(), vs[c].end(),
              result.vt.data.begin() + static_cast<std::ptrdiff_t>(c * cols));
  }
  return result;
}

}  // namespace quorvel::tensor_compress
