/*
 * Turns each stored vector form into dense values, a norm, a dot product or a distance to a dense
 * query. The try_ methods switch on the form and return a value or an error; to_dense, magnitude
 * and dot_with_dense wrap them through reported, which logs the error and returns a fallback.
 * distance_dense builds on the same try_ methods but logs nothing and turns an error into
 * kFarthest, so a search can rank the result. Quantized vectors mostly work from sums over their
 * codes without decoding them.
 */
#include "tensor_store/vector_index/embedding_storage.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/logging.hpp"
#include "tensor_store/vector_index/distance.hpp"
#include "tensor_store/vector_index/measure.hpp"
#include "tensor_store/vector_index/simd.hpp"

namespace quorvel::tensor_store {
namespace {

using Error = EmbeddingStorageError;
using Kind = EmbeddingStorage::Kind;

constexpr std::string_view kLogTarget = "tensor_store::hnsw";
// The {} receives the error's own message in reported.
constexpr const char* kRegistryRequiredFailure = "Delta storage requires archetype registry: {}";
constexpr const char* kArchetypeRequiredFailure = "Delta storage requires archetype: {}";
constexpr const char* kCodebookForMagnitude = "ProductQuantized requires codebook for magnitude";
constexpr const char* kCodebookForDotProduct = "ProductQuantized requires codebook for dot product";

// The code sums of a quantized vector, in the eight-lane order.
float code_sum(const std::vector<std::uint8_t>& codes) {
  return simd::eight_lane_sum(codes.size(),
                              [&](std::size_t i) { return static_cast<float>(codes[i]); });
}
// Each square is at most 255 * 255 = 65025, so the float total is exact for up to 258 codes (258 *
// 65025 is below 2^24); longer vectors may round, and then the order of summation matters.
float code_square_sum(const std::vector<std::uint8_t>& codes) {
  return simd::eight_lane_sum(codes.size(), [&](std::size_t i) {
    const float c = static_cast<float>(codes[i]);
    return c * c;
  });
}

// Unwraps a result, or logs its error and returns the fallback. It takes the result by value so
// that a dense vector can be moved out instead of copied.
template <typename T>
T reported(platform::Result<T, Error> result, const char* failure, T fallback) {
  if (result) return std::move(*result);
  // fmt::runtime turns off the compile-time check of the format string, so a template that does
  // not fit its single argument would throw here, on the error path.
  platform::log::warn(kLogTarget, fmt::format(fmt::runtime(failure), result.error().message()));
  return fallback;
}

}  // namespace

// Inside this class's members Kind means the class's own enum, which hides the file-level alias
// for EmbeddingStorage::Kind.
Error Error::archetype_not_found(std::uint64_t id) {
  Error e(Kind::ArchetypeNotFound);
  e.first_ = id;
  return e;
}

Error Error::reconstruction_failed(std::string text) {
  Error e(Kind::ReconstructionFailed);
  e.text_ = std::move(text);
  return e;
}

// The limit goes into first_ and the count into second_, the reverse of the order in which
// message() prints them: (1000, 1001) reads "1001 nodes (limit: 1000)".
Error Error::capacity_exceeded(std::uint64_t limit, std::uint64_t count) {
  Error e(Kind::CapacityExceeded);
  e.first_ = limit;
  e.second_ = count;
  return e;
}

Error Error::dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
  Error e(Kind::DimensionMismatch);
  e.first_ = expected;
  e.second_ = got;
  return e;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::ArchetypeRegistryRequired:
      return "Delta storage requires archetype registry";
    case Kind::ArchetypeNotFound:
      return fmt::format("Archetype {} not found in registry", first_);
    case Kind::ReconstructionFailed:
      return "Reconstruction failed: " + text_;
    case Kind::CapacityExceeded:
      return fmt::format("HNSW index at capacity: {} nodes (limit: {})", second_, first_);
    case Kind::DeltaNotSupported:
      return "Delta vectors not supported - convert to Dense or use archetype-aware index";
    case Kind::DimensionMismatch:
      return fmt::format("dimension mismatch: expected {}, got {}", first_, second_);
  }
  // Reached only if kind_ holds none of the enumerators. With no default case above, compilers can
  // warn when a new kind lacks its text.
  return {};
}

std::vector<float> ScalarQuantizedVector::dequantize() const {
  std::vector<float> out;
  out.reserve(codes.size());
  for (std::uint8_t code : codes) out.push_back(std::fma(static_cast<float>(code), scale, offset));
  return out;
}

// Expands the sum of (scale * c + offset)^2 into scale^2 * s2 + 2 * scale * offset * s1 + n *
// offset^2. Codes {0, 2} with scale 0.5 and offset 1 give s1 = 2, s2 = 4 and t = 2 + 2 = 4, then
// 0.25 * 4 + 4 = 5, which is 1^2 + 2^2. Regrouping the terms can change the last bits.
float ScalarQuantizedVector::squared_magnitude() const {
  const float s1 = code_sum(codes);
  const float s2 = code_square_sum(codes);
  const float n = static_cast<float>(codes.size());
  const float t = std::fma((scale + scale) * offset, s1, (offset * offset) * n);
  return std::fma(scale * scale, s2, t);
}

// Without a cached value this decodes every code into a temporary vector, and the result may
// differ in its last bits from the root of squared_magnitude(), which rounds differently.
float ScalarQuantizedVector::magnitude_immutable() const {
  if (magnitude) return *magnitude;
  return std::sqrt(simd::sum_of_squares(dequantize()));
}

// Uses the identity sum of (scale * c + offset) * q = scale * sum(c * q) + offset * sum(q). Codes
// {0, 2}, scale 0.5, offset 1 and query [1, 2] give 0.5 * 4 + 1 * 3 = 5.
float ScalarQuantizedVector::dot_dense(std::span<const float> query) const {
  // Must come first: the sum of products runs over the number of codes and indexes the query with
  // the same i.
  if (query.size() != codes.size()) return 0.0f;
  const float sq = simd::eight_lane_sum(query.size(), [&](std::size_t i) { return query[i]; });
  const float scq = simd::eight_lane_sum(
      codes.size(), [&](std::size_t i) { return static_cast<float>(codes[i]) * query[i]; });
  return std::fma(scale, scq, offset * sq);
}

float ScalarQuantizedVector::cosine_distance_dense(std::span<const float> query) const {
  const float d = dot_dense(query);
  // Takes the norm from the code sums, so a cached magnitude has no effect here, unlike in
  // magnitude_immutable().
  const float m = std::sqrt(squared_magnitude());
  const float qn = std::sqrt(simd::sum_of_squares(query));
  // Keeps the division below away from zero or tiny norms.
  if (qn < kNormFloor || m < kNormFloor) return 1.0f;
  return 1.0f - d / (m * qn);
}

// Expands |v - q|^2 into |v|^2 + |q|^2 - 2 * dot. For v = q = [1, 2] that is 5 + 5 - 10 = 0.
float ScalarQuantizedVector::euclidean_distance_dense(std::span<const float> query) const {
  const float s = squared_magnitude() + simd::sum_of_squares(query);
  const float r = std::fma(dot_dense(query), -2.0f, s);
  // Rounding can push r slightly below zero for nearly equal vectors; the comparison is also false
  // for NaN, so neither reaches sqrt.
  return r > 0.0f ? std::sqrt(r) : 0.0f;
}

platform::Result<std::vector<float>, Error> EmbeddingStorage::try_to_dense() const {
  // kind() is the variant's index cast to the enum, so the enumerators and the Payload
  // alternatives must keep the same order; otherwise std::get throws on a mismatched alternative.
  switch (kind()) {
    case Kind::Dense:
      return std::get<std::vector<float>>(payload_);
    case Kind::Sparse:
      return std::get<SparseVector>(payload_).to_dense();
    case Kind::Delta:
      return platform::fail(Error::archetype_registry_required());
    case Kind::TensorTrain:
      return tensor_compress::tt_reconstruct(std::get<TensorTrainForm>(payload_).train);
    case Kind::Quantized:
      return std::get<ScalarQuantizedVector>(payload_).dequantize();
    case Kind::ProductQuantized:
      return platform::fail(Error::reconstruction_failed(kCodebookForReconstruction));
    case Kind::Binary:
      return std::get<BinaryVector>(payload_).to_dense();
  }
  return std::vector<float>{};
}

platform::Result<float, Error> EmbeddingStorage::try_magnitude() const {
  switch (kind()) {
    case Kind::Dense:
      return std::sqrt(simd::sum_of_squares(std::get<std::vector<float>>(payload_)));
    case Kind::Sparse: {
      double sum = -0.0;  // so that no values give -0.0
      // Squares are summed as doubles because a float square overflows early: 3e38 squared is
      // 9e76.
      for (float v : std::get<SparseVector>(payload_).values())
        sum += static_cast<double>(v) * static_cast<double>(v);
      return static_cast<float>(std::sqrt(sum));
    }
    case Kind::Delta:
      return platform::fail(Error::archetype_registry_required());
    case Kind::TensorTrain:
      // Returned as stored, never recomputed from the cores, so whoever builds the form must
      // supply the right norm.
      return std::get<TensorTrainForm>(payload_).norm;
    case Kind::Quantized:
      return std::get<ScalarQuantizedVector>(payload_).magnitude_immutable();
    case Kind::ProductQuantized:
      return platform::fail(Error::reconstruction_failed(kCodebookForMagnitude));
    case Kind::Binary:
      // Every component is +1 or -1 and its square is 1, so four components give sqrt(4) = 2.
      return std::sqrt(static_cast<float>(std::get<BinaryVector>(payload_).dimension));
  }
  return 0.0f;
}

// The stored vector is the first operand of dense_dot, which makes a short query the refused side
// while a longer query's tail is ignored.
platform::Result<float, Error> EmbeddingStorage::try_dot_with_dense(
    std::span<const float> query) const {
  switch (kind()) {
    case Kind::Dense:
      return dense_dot(std::get<std::vector<float>>(payload_), query);
    case Kind::Sparse: {
      const SparseVector& s = std::get<SparseVector>(payload_);
      // Compares with the dimension, not the highest stored position: a vector of dimension 8 with
      // values up to position 3 still refuses a query of length 4.
      if (query.size() < s.dimension())
        return platform::fail(Error::dimension_mismatch(s.dimension(), query.size()));
      return s.dot_dense(query);
    }
    case Kind::Delta:
      return platform::fail(Error::archetype_registry_required());
    case Kind::TensorTrain:
      // The reconstructed vector is a temporary that lives until the call returns, long enough for
      // the span that views it.
      return dense_dot(tensor_compress::tt_reconstruct(std::get<TensorTrainForm>(payload_).train),
                       query);
    case Kind::Quantized:
      return std::get<ScalarQuantizedVector>(payload_).dot_dense(query);
    case Kind::ProductQuantized:
      return platform::fail(Error::reconstruction_failed(kCodebookForDotProduct));
    case Kind::Binary:
      return dense_dot(std::get<BinaryVector>(payload_).to_dense(), query);
  }
  return 0.0f;
}

std::vector<float> EmbeddingStorage::to_dense() const {
  return reported(try_to_dense(), kRegistryRequiredFailure, std::vector<float>{});
}

float EmbeddingStorage::magnitude() const {
  return reported(try_magnitude(), kArchetypeRequiredFailure, 0.0f);
}

float EmbeddingStorage::dot_with_dense(std::span<const float> query) const {
  return reported(try_dot_with_dense(query), kArchetypeRequiredFailure, 0.0f);
}

float EmbeddingStorage::distance_dense(std::span<const float> query, std::uint8_t metric) const {
  if (metric == kMetricCosine) {
    if (kind() == Kind::Dense)
      return dense_cosine_distance(std::get<std::vector<float>>(payload_), query)
          .value_or(kFarthest);
    const auto d = try_dot_with_dense(query);
    const auto m = try_magnitude();
    // Delta and product-quantized forms fail both calls; a sparse, tensor-train or binary form
    // with a short query fails only the dot product.
    if (!d || !m) return kFarthest;
    const float qq = simd::sum_of_squares(query);
    if (kind() == Kind::Sparse) {
      const SparseVector& s = std::get<SparseVector>(payload_);
      // The wide sums are passed as a callable, so these extra passes over the vectors run only if
      // measure::cosine asks for them.
      const std::optional<float> cosine = measure::cosine(*d, *m, std::sqrt(qq), [&] {
        return measure::WideSums{s.wide_dot(query), s.wide_sum_of_squares(),
                                 simd::wide_sum_of_squares(query)};
      });
      return cosine ? 1.0f - *cosine : 1.0f;
    }
    // Only tensor-train, quantized and binary forms get here. The test is for exact zero, so
    // kNormFloor plays no part and a tiny norm is still divided by.
    if (*m == 0.0f || qq == 0.0f) return 1.0f;
    return 1.0f - *d / (*m * std::sqrt(qq));
  }
  if (metric == kMetricEuclidean) {
    // Starts at kFarthest, which the Delta and product-quantized cases keep by doing nothing.
    platform::Result<float, Error> distance = kFarthest;
    switch (kind()) {
      case Kind::Dense:
        distance = dense_euclidean(std::get<std::vector<float>>(payload_), query);
        break;
      case Kind::Sparse:
      case Kind::TensorTrain:
      case Kind::Binary:
        // value() cannot meet an error here, since try_to_dense returns a vector for each of these
        // three kinds.
        distance = dense_euclidean(try_to_dense().value(), query);
        break;
      case Kind::Quantized:
        distance = std::get<ScalarQuantizedVector>(payload_).euclidean_distance_dense(query);
        break;
      case Kind::Delta:
      case Kind::ProductQuantized:
        break;
    }
    return distance.value_or(kFarthest);
  }
  const auto dot = try_dot_with_dense(query);
  // Negated so that a larger dot product ranks as closer: 11 becomes -11.
  return dot ? -*dot : kFarthest;
}

}  // namespace quorvel::tensor_store
