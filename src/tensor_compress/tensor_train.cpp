#include "tensor_compress/tensor_train.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace quorvel::tensor_compress {
namespace {

constexpr std::uint64_t kDefaultMaxRank = 8;
constexpr float kDefaultTolerance = 0.0001f;
constexpr std::uint64_t kMaxFactors = 6;
constexpr const char* kEmptyShape = "empty shape";

struct FixedShape {
  std::uint64_t d;
  std::vector<std::uint64_t> shape;
};

const std::vector<FixedShape>& fixed_shapes() {
  static const std::vector<FixedShape> table = {
      {1, {1}},
      {64, {4, 4, 4}},
      {128, {4, 4, 8}},
      {256, {4, 8, 8}},
      {384, {4, 8, 12}},
      {512, {8, 8, 8}},
      {768, {8, 8, 12}},
      {1024, {8, 8, 16}},
      {1536, {8, 12, 16}},
      {2048, {8, 16, 16}},
      {3072, {8, 16, 24}},
      {4096, {8, 8, 8, 8}},
      {8192, {8, 8, 8, 16}},
  };
  return table;
}

// The smallest divisor of r that is at least 2 (r itself for a prime), by trial division up
// to the square root: the same answer as counting up from 2, without walking to r.
std::uint64_t smallest_divisor(std::uint64_t r) {
  for (std::uint64_t u = 2; u <= r / u; ++u) {
    if (r % u == 0) return u;
  }
  return r;
}

// The product of `shape`, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> checked_product(std::span<const std::uint64_t> shape) {
  std::uint64_t product = 1;
  for (std::uint64_t n : shape) {
    if (__builtin_mul_overflow(product, n, &product)) return std::nullopt;
  }
  return product;
}

std::uint64_t wrapping_product(std::span<const std::uint64_t> shape) {
  std::uint64_t product = 1;
  for (std::uint64_t n : shape) product *= n;
  return product;
}

std::string bracketed(std::span<const std::uint64_t> shape) {
  return platform::text::debug_list(shape, [](std::uint64_t n) { return std::to_string(n); });
}

// w_out[b] = sum over a < min(r_left, |w_in|) of w_in[a] * G[a][b], G the core's slice at
// mode index i.
void contract(const TTCore& core, std::uint64_t i, const std::vector<float>& w_in,
              std::vector<float>& w_out) {
  const std::uint64_t n = core.n();
  const std::uint64_t r_right = core.r_right();
  const std::uint64_t rows = std::min<std::uint64_t>(core.r_left(), w_in.size());
  w_out.resize(r_right);
  for (std::uint64_t b = 0; b < r_right; ++b) {
    float sum = 0.0f;
    for (std::uint64_t a = 0; a < rows; ++a)
      sum += w_in[a] * core.data[a * n * r_right + i * r_right + b];
    w_out[b] = sum;
  }
}

}  // namespace

TTError TTError::shape_mismatch(std::uint64_t dim, std::vector<std::uint64_t> shape,
                                std::uint64_t product) {
  TTError e(Kind::ShapeMismatch);
  e.dim_ = dim;
  e.shape_ = std::move(shape);
  e.product_ = product;
  return e;
}

TTError TTError::invalid_shape(std::string text) {
  TTError e(Kind::InvalidShape);
  e.text_ = std::move(text);
  return e;
}

TTError TTError::invalid_tolerance(float tolerance) {
  TTError e(Kind::InvalidTolerance);
  e.tolerance_ = tolerance;
  return e;
}

TTError TTError::decompose(DecomposeError inner) {
  TTError e(Kind::Decompose);
  e.inner_ = inner;
  return e;
}

std::string TTError::message() const {
  switch (kind_) {
    case Kind::ShapeMismatch:
      return fmt::format("dimension {} cannot be reshaped to {} (product: {})", dim_,
                         bracketed(shape_), product_);
    case Kind::EmptyVector:
      return "empty vector";
    case Kind::InvalidRank:
      return "invalid TT-rank: must be >= 1";
    case Kind::IncompatibleShapes:
      return "incompatible TT shapes for operation";
    case Kind::InvalidShape:
      return "invalid shape: " + text_;
    case Kind::InvalidTolerance:
      return fmt::format("invalid tolerance: {} (must be 0 < tol <= 1)",
                         platform::text::float_plain(tolerance_));
    case Kind::Decompose:
      return "decomposition error: " + (inner_ ? inner_->message() : std::string());
  }
  return {};
}

std::vector<std::uint64_t> optimal_shape(std::uint64_t d) {
  for (const FixedShape& fixed : fixed_shapes()) {
    if (fixed.d == d) return fixed.shape;
  }
  const double log = std::ceil(std::log2(static_cast<double>(d)));
  const std::uint64_t k = log <= 2.0 ? 2
                          : log >= static_cast<double>(kMaxFactors)
                              ? kMaxFactors
                              : static_cast<std::uint64_t>(log);
  const std::uint64_t t = std::max<std::uint64_t>(
      2,
      static_cast<std::uint64_t>(std::pow(static_cast<double>(d), 1.0 / static_cast<double>(k))));

  std::vector<std::uint64_t> factors;
  std::uint64_t r = d;
  // r = 0 (only for d = 0, which no configuration accepts) divides by anything; stop anyway.
  while (r != 1 && factors.size() < k - 1) {
    std::uint64_t u = 0;
    for (std::uint64_t candidate = t; candidate >= 2; --candidate) {
      if (r % candidate == 0) {
        u = candidate;
        break;
      }
    }
    if (u == 0) u = smallest_divisor(r);
    factors.push_back(u);
    r /= u;
  }
  if (r > 1) factors.push_back(r);
  std::sort(factors.begin(), factors.end());
  return factors;
}

platform::Result<TTConfig, TTError> TTConfig::for_dim(std::uint64_t d) {
  if (d == 0) return platform::fail(TTError::empty_vector());
  TTConfig config{optimal_shape(d), kDefaultMaxRank, kDefaultTolerance};
  QUORVEL_RETURN_IF_ERROR(config.validate());
  return config;
}

platform::Result<void, TTError> TTConfig::validate() const {
  if (shape.empty()) return platform::fail(TTError::invalid_shape(kEmptyShape));
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) {
    return platform::fail(TTError::invalid_shape("shape contains zero"));
  }
  if (max_rank == 0) return platform::fail(TTError::invalid_rank());
  if (!(std::isfinite(tolerance) && tolerance > 0.0f && tolerance <= 1.0f)) {
    return platform::fail(TTError::invalid_tolerance(tolerance));
  }
  return {};
}

platform::Result<TTVector, TTError> tt_decompose(std::span<const float> vector,
                                                 const TTConfig& config) {
  const std::uint64_t d = vector.size();
  if (d == 0) return platform::fail(TTError::empty_vector());
  const std::optional<std::uint64_t> product = checked_product(config.shape);
  if (product != d) {
    return platform::fail(TTError::shape_mismatch(d, config.shape, wrapping_product(config.shape)));
  }
  if (config.max_rank == 0) return platform::fail(TTError::invalid_rank());
  // A vector of one element matches the empty product, but there is no mode to hold it.
  if (config.shape.empty()) return platform::fail(TTError::invalid_shape(kEmptyShape));

  const std::size_t modes = config.shape.size();
  TTVector train{{}, d, config.shape, {1}};
  train.cores.reserve(modes);
  std::vector<float> remainder(vector.begin(), vector.end());
  std::uint64_t r_prev = 1;
  for (std::size_t j = 0; j + 1 < modes; ++j) {
    const std::uint64_t n = config.shape[j];
    Matrix m;
    if (!remainder.empty()) {
      m.rows = r_prev * n;
      m.cols = remainder.size() / m.rows;
      m.data = std::move(remainder);
    }
    auto svd = svd_truncated(m, config.max_rank, config.tolerance);
    if (!svd) return platform::fail(TTError::decompose(svd.error()));
    const std::uint64_t r = std::min(config.max_rank, svd->rank);
    train.ranks.push_back(r);

    TTCore core{std::vector<float>(r_prev * n * r), {r_prev, n, r}};
    for (std::uint64_t row = 0; row < r_prev * n; ++row) {
      for (std::uint64_t b = 0; b < r; ++b) core.data[row * r + b] = svd->u.at(row, b);
    }
    train.cores.push_back(std::move(core));

    const std::uint64_t cols = m.cols;
    remainder.assign(r * cols, 0.0f);
    for (std::uint64_t b = 0; b < r; ++b) {
      for (std::uint64_t c = 0; c < cols; ++c)
        remainder[b * cols + c] = svd->s[b] * svd->vt.at(b, c);
    }
    r_prev = r;
  }
  train.ranks.push_back(1);
  train.cores.push_back(TTCore{std::move(remainder), {r_prev, config.shape.back(), 1}});
  return train;
}

platform::Result<void, TTError> tt_check(const TTVector& train) {
  if (train.cores.empty()) return {};
  if (train.cores.size() != train.shape.size()) {
    return platform::fail(TTError::invalid_shape(
        fmt::format("{} cores for {} modes", train.cores.size(), train.shape.size())));
  }
  for (std::size_t j = 0; j < train.cores.size(); ++j) {
    const TTCore& core = train.cores[j];
    if (core.n() != train.shape[j]) {
      return platform::fail(TTError::invalid_shape(
          fmt::format("core {} has mode size {}, not {}", j, core.n(), train.shape[j])));
    }
    if (checked_product(core.shape) != core.data.size()) {
      return platform::fail(TTError::invalid_shape(fmt::format(
          "core {} holds {} values, not {}", j, core.data.size(), bracketed(core.shape))));
    }
  }
  const std::optional<std::uint64_t> length = checked_product(train.shape);
  if (!length || *length > kMaxDecodedLength) {
    return platform::fail(TTError::invalid_shape(
        fmt::format("{} holds more than {} elements", bracketed(train.shape), kMaxDecodedLength)));
  }
  return {};
}

std::vector<float> tt_reconstruct(const TTVector& train) {
  if (train.cores.empty() || !tt_check(train)) return {};
  const std::size_t k = train.cores.size();
  const std::uint64_t length = *checked_product(train.shape);
  std::vector<float> out(length, 0.0f);

  // The partial product after core j depends only on the first j + 1 mode indices, so each
  // is kept until one of those indices moves. Every element still goes through exactly the
  // operations of its own chain, so the bits are those of rebuilding it from scratch.
  std::vector<std::vector<float>> partial(k + 1);
  partial[0] = {1.0f};
  std::vector<std::uint64_t> index(k, 0);
  std::size_t stale = 0;
  for (std::uint64_t x = 0; x < length; ++x) {
    for (std::size_t j = stale; j < k; ++j)
      contract(train.cores[j], index[j], partial[j], partial[j + 1]);
    out[x] = partial[k].empty() ? 0.0f : partial[k][0];
    std::size_t j = k;
    while (j > 0) {
      --j;
      if (++index[j] < train.shape[j]) break;
      index[j] = 0;
    }
    stale = j;
  }
  return out;
}

namespace {

// The largest shorter side of an unfolding whose Gram matrix the quick refusal forms.
constexpr std::uint64_t kMaxGramSide = 64;

// The eigenvalues of the symmetric n x n matrix `a` (row-major, destroyed) by cyclic Jacobi
// rotations, largest first; nothing when the sweeps do not settle.
std::optional<std::vector<double>> symmetric_eigenvalues(std::vector<double>& a, std::size_t n) {
  constexpr int kMaxSweeps = 60;
  double scale = 0.0;
  for (double x : a) scale += x * x;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double off = 0.0;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
    if (off <= 1e-30 * scale) {
      std::vector<double> values(n);
      for (std::size_t i = 0; i < n; ++i) values[i] = a[i * n + i];
      std::sort(values.begin(), values.end(), std::greater<>());
      return values;
    }
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (apq == 0.0) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::hypot(theta, 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const double kp = a[k * n + p];
          const double kq = a[k * n + q];
          a[k * n + p] = c * kp - s * kq;
          a[k * n + q] = s * kp + c * kq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double pk = a[p * n + k];
          const double qk = a[q * n + k];
          a[p * n + k] = c * pk - s * qk;
          a[q * n + k] = s * pk + c * qk;
        }
      }
    }
  }
  return std::nullopt;
}

// Whether no train of `config`'s rank cap can rebuild `vector` within twice `limit`, so that
// the decomposition would surely fail the fidelity check and need not be paid for.
//
// Any train whose rank at split k is at most r has an unfolding k (the vector read as a
// row-major matrix of n_1 ... n_k rows) of rank at most r, so its squared error is at least
// what the best rank-r approximation of that unfolding leaves: |v|^2 minus the r largest
// eigenvalues of the unfolding's Gram matrix G. First a bound that costs only G: those r
// eigenvalues sum to at most sqrt(r) |G|_F (Cauchy-Schwarz); when that settles nothing, the
// eigenvalues themselves. The factor of two absorbs the rounding of the rebuilt floats and of
// the eigenvalues many times over; anything closer goes to the full check.
bool surely_unfaithful(std::span<const float> vector, const TTConfig& config, double limit) {
  double norm = 0.0;
  for (float x : vector) norm += static_cast<double>(x) * x;
  if (!std::isfinite(norm) || norm == 0.0) return false;
  const std::uint64_t d = vector.size();
  const std::uint64_t r = config.max_rank;
  const double refused = 4.0 * limit * limit * norm;
  std::uint64_t rows = 1;
  std::vector<double> side_major;
  std::vector<double> gram;
  for (std::size_t j = 0; j + 1 < config.shape.size(); ++j) {
    rows *= config.shape[j];
    const std::uint64_t cols = d / rows;
    const std::uint64_t side = std::min(rows, cols);
    if (side <= r || side > kMaxGramSide) continue;
    const std::uint64_t length = d / side;
    // The unfolding with its shorter side as rows.
    side_major.resize(d);
    for (std::uint64_t a = 0; a < side; ++a) {
      for (std::uint64_t c = 0; c < length; ++c)
        side_major[a * length + c] = rows == side ? vector[a * cols + c] : vector[c * cols + a];
    }
    gram.assign(side * side, 0.0);
    double gram_squares = 0.0;
    for (std::uint64_t a = 0; a < side; ++a) {
      const double* x = &side_major[a * length];
      for (std::uint64_t b = a; b < side; ++b) {
        const double* y = &side_major[b * length];
        double g = 0.0;
        for (std::uint64_t c = 0; c < length; ++c) g += x[c] * y[c];
        gram[a * side + b] = g;
        gram[b * side + a] = g;
        gram_squares += (a == b ? 1.0 : 2.0) * g * g;
      }
    }
    if (norm - std::sqrt(static_cast<double>(r)) * std::sqrt(gram_squares) > refused) return true;
    const std::optional<std::vector<double>> values = symmetric_eigenvalues(gram, side);
    if (!values) continue;
    double kept = 0.0;
    for (std::uint64_t i = 0; i < r; ++i) kept += std::max(0.0, (*values)[i]);
    if (norm - kept > refused) return true;
  }
  return false;
}

}  // namespace

std::optional<TTVector> tt_decompose_faithful(std::span<const float> vector,
                                              const TTConfig& config) {
  const double limit = std::fmax(kFaithfulRelativeError, static_cast<double>(config.tolerance));
  if (checked_product(config.shape) == vector.size() && config.max_rank > 0 &&
      surely_unfaithful(vector, config, limit))
    return std::nullopt;
  auto train = tt_decompose(vector, config);
  if (!train) return std::nullopt;
  const std::vector<float> rebuilt = tt_reconstruct(*train);
  if (rebuilt.size() != vector.size()) return std::nullopt;
  double error = 0.0;
  double norm = 0.0;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const double x = vector[i];
    const double difference = static_cast<double>(rebuilt[i]) - x;
    error += difference * difference;
    norm += x * x;
  }
  // Written so that NaN anywhere refuses the train.
  if (!std::isfinite(norm) || !(error <= limit * limit * norm)) return std::nullopt;
  return std::move(*train);
}

}  // namespace quorvel::tensor_compress
