#pragma once

// The tensor train: a compact, lossy form of a dense vector of 32-bit floats.
//
// A vector of d floats is read as a tensor whose mode sizes n_1 ... n_k multiply to d and is
// factored into k small three-way cores by a chain of truncated SVDs (decompose.hpp); it is
// rebuilt by multiplying the cores out, one element at a time. At each split the rank is
// capped by `max_rank` and cut where singular values fall below `tolerance` times the norm of
// that split's matrix.
//
// Results are fixed bit for bit (32-bit floats, sums in ascending index order, no fused
// multiply-adds). Everything here is a pure function: no state, no I/O, never changes its
// arguments; any thread may call it at any time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "tensor_compress/decompose.hpp"
#include "tensor_compress/limits.hpp"

namespace quorvel::tensor_compress {

class TTError {
 public:
  enum class Kind {
    ShapeMismatch,
    EmptyVector,
    InvalidRank,
    IncompatibleShapes,
    InvalidShape,
    InvalidTolerance,
    Decompose
  };

  // "dimension {dim} cannot be reshaped to [n1, n2, ...] (product: {product})"
  static TTError shape_mismatch(std::uint64_t dim, std::vector<std::uint64_t> shape,
                                std::uint64_t product);
  static TTError empty_vector() { return TTError(Kind::EmptyVector); }
  static TTError invalid_rank() { return TTError(Kind::InvalidRank); }
  static TTError incompatible_shapes() { return TTError(Kind::IncompatibleShapes); }
  // "invalid shape: {text}"
  static TTError invalid_shape(std::string text);
  // "invalid tolerance: {tolerance} (must be 0 < tol <= 1)"
  static TTError invalid_tolerance(float tolerance);
  // "decomposition error: {inner message}"
  static TTError decompose(DecomposeError inner);

  Kind kind() const { return kind_; }
  std::uint64_t dim() const { return dim_; }
  const std::vector<std::uint64_t>& shape() const { return shape_; }
  std::uint64_t product() const { return product_; }
  const std::string& text() const { return text_; }
  float tolerance() const { return tolerance_; }
  // The inner error of kind Decompose.
  const std::optional<DecomposeError>& inner() const { return inner_; }

  std::string message() const;

  friend bool operator==(const TTError&, const TTError&) = default;

 private:
  explicit TTError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t dim_ = 0;
  std::vector<std::uint64_t> shape_;
  std::uint64_t product_ = 0;
  std::string text_;
  float tolerance_ = 0.0f;
  std::optional<DecomposeError> inner_;
};

// How a vector is decomposed. Valid when `shape` is non-empty without a zero, `max_rank` is at
// least 1, and `tolerance` is finite with 0 < tolerance <= 1.
struct TTConfig {
  std::vector<std::uint64_t> shape;
  std::uint64_t max_rank = 0;
  float tolerance = 0.0f;

  // The system's setting for dimension d: optimal_shape(d), rank limit 8, tolerance 0.0001.
  // EmptyVector for d = 0.
  static platform::Result<TTConfig, TTError> for_dim(std::uint64_t d);

  // The first broken rule, checked in this order: InvalidShape "empty shape", InvalidShape
  // "shape contains zero", InvalidRank, InvalidTolerance.
  platform::Result<void, TTError> validate() const;

  friend bool operator==(const TTConfig&, const TTConfig&) = default;
};

// One core: element (a, i, b) of its r_left x n x r_right values is at
// a * n * r_right + i * r_right + b.
struct TTCore {
  std::vector<float> data;
  std::array<std::uint64_t, 3> shape{};  // (r_left, n, r_right)

  std::uint64_t r_left() const { return shape[0]; }
  std::uint64_t n() const { return shape[1]; }
  std::uint64_t r_right() const { return shape[2]; }

  friend bool operator==(const TTCore&, const TTCore&) = default;
};

// A vector in tensor-train form. Made by tt_decompose: core j is (ranks[j], shape[j],
// ranks[j + 1]) with exactly that many values, the shape multiplies to `dimension`, and
// ranks = 1, r_1, ..., r_(k-1), 1. One read back from stored bytes may break any of this;
// tt_check tells.
struct TTVector {
  std::vector<TTCore> cores;
  std::uint64_t dimension = 0;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> ranks;

  friend bool operator==(const TTVector&, const TTVector&) = default;
};

// The smallest relative L2 error a faithful tensor train may have (see tt_decompose_faithful).
inline constexpr double kFaithfulRelativeError = 1e-3;

// Mode sizes for dimension d (at least 1), ascending, multiplying to d: a fixed table for the
// common embedding sizes (384 -> [4, 8, 12], 768 -> [8, 8, 12], ...), else at most six
// factors near the k-th root of d; a prime gives a one-mode shape.
std::vector<std::uint64_t> optimal_shape(std::uint64_t d);

// The tensor train of `vector` under `config`. Makes only these checks, in order:
// EmptyVector, ShapeMismatch, InvalidRank, InvalidShape "empty shape" (a one-element vector
// matches the empty product); the tolerance is not examined, so a hand-built configuration
// is validated first. An SVD failure at some split is returned as Decompose
// (in practice EmptyMatrix, after a split that kept no component).
platform::Result<TTVector, TTError> tt_decompose(std::span<const float> vector,
                                                 const TTConfig& config);

// The dense vector: for every flat index (last mode fastest) the chain of vector-matrix
// products through the cores, each summed in ascending rank index from zero. Its length is
// the product of `shape`; no cores give the empty list. A train that tt_check refuses also
// gives the empty list: nothing is read outside a core.
std::vector<float> tt_reconstruct(const TTVector& train);

// Whether tt_reconstruct can rebuild `train` from its cores: one core per mode, each holding
// exactly r_left * n * r_right values with n its mode size, and a shape that multiplies to at
// most kMaxDecodedLength. Refused with InvalidShape naming the first fault.
platform::Result<void, TTError> tt_check(const TTVector& train);

// The tensor train of `vector` only when it gives the vector back: decomposed under `config`,
// rebuilt, and within a relative L2 error of max(kFaithfulRelativeError, config.tolerance)
// (an all-zero vector must come back as zeros). Nothing when decomposition fails (a length
// that does not fit the shape included) or the rebuilt vector is further off, as random
// high-dimensional vectors are under the rank limit: the caller keeps such a vector dense.
// Vectors holding NaN or infinities never qualify.
std::optional<TTVector> tt_decompose_faithful(std::span<const float> vector,
                                              const TTConfig& config);

}  // namespace quorvel::tensor_compress
