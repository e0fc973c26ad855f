#pragma once

// The forms in which the HNSW index keeps a node's vector, and the per-form arithmetic the
// index's distances rest on: the dense vector, its magnitude, and its dot product with a dense
// query.
//
// Seven forms: Dense, Sparse, Delta (differences from an archetype the system does not keep),
// TensorTrain (with its magnitude stored beside it), Quantized (8-bit codes with a scale and
// an offset), ProductQuantized (codes into a codebook the system does not keep) and Binary
// (one bit a component). Delta and ProductQuantized forms cannot be rebuilt here: every try_
// operation refuses them with its error.
//
// Dense sums follow the eight-lane order of simd.hpp, so results are fixed bit for bit (a NaN
// only as a NaN, its sign and payload unspecified). A query shorter than the stored vector is
// refused with DimensionMismatch instead of being read past. All types are plain values
// (copies are deep) and every operation is pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "tensor_compress/tensor_train.hpp"
#include "tensor_store/vector_index/binary_quantization.hpp"
#include "tensor_store/vector_index/delta_vector.hpp"
#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::tensor_store {

class EmbeddingStorageError {
 public:
  enum class Kind {
    ArchetypeRegistryRequired,
    ArchetypeNotFound,
    ReconstructionFailed,
    CapacityExceeded,
    DeltaNotSupported,
    // A second operand shorter than the first: refused rather than read past its end.
    DimensionMismatch,
  };

  static EmbeddingStorageError archetype_registry_required() {
    return EmbeddingStorageError(Kind::ArchetypeRegistryRequired);
  }
  // "Archetype {id} not found in registry"
  static EmbeddingStorageError archetype_not_found(std::uint64_t id);
  // "Reconstruction failed: {text}"
  static EmbeddingStorageError reconstruction_failed(std::string text);
  // "HNSW index at capacity: {count} nodes (limit: {limit})"
  static EmbeddingStorageError capacity_exceeded(std::uint64_t limit, std::uint64_t count);
  static EmbeddingStorageError delta_not_supported() {
    return EmbeddingStorageError(Kind::DeltaNotSupported);
  }
  // "dimension mismatch: expected {expected}, got {got}": the first operand's length and the
  // shorter second operand's.
  static EmbeddingStorageError dimension_mismatch(std::uint64_t expected, std::uint64_t got);

  Kind kind() const { return kind_; }
  // ArchetypeNotFound: the id (first). CapacityExceeded: limit (first) and count (second).
  // DimensionMismatch: expected (first) and got (second).
  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }
  const std::string& text() const { return text_; }

  std::string message() const;

  friend bool operator==(const EmbeddingStorageError&, const EmbeddingStorageError&) = default;

 private:
  explicit EmbeddingStorageError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::string text_;
};

// 8-bit codes standing for fma(code, scale, offset) each (one rounding).
struct ScalarQuantizedVector {
  std::vector<std::uint8_t> codes;
  float scale = 0.0f;
  float offset = 0.0f;
  // When present it is the magnitude, whatever the codes say.
  std::optional<float> magnitude;

  // fma(code, scale, offset) for every code.
  std::vector<float> dequantize() const;
  // The squared norm of the dequantized vector from the code sums alone (ignores the cache).
  float squared_magnitude() const;
  // The cached magnitude, else the norm of the dequantized vector; never fills the cache.
  float magnitude_immutable() const;
  // fma(scale, sum of code * query, offset * sum of query); 0.0 when the query's length
  // differs from the number of codes.
  float dot_dense(std::span<const float> query) const;
  // 1 - dot / (magnitude * query norm); 1.0 when either norm is below 1e-10.
  float cosine_distance_dense(std::span<const float> query) const;
  // sqrt(max(squared_magnitude + |query|^2 - 2 dot, 0)); a NaN radicand gives 0.0.
  float euclidean_distance_dense(std::span<const float> query) const;

  friend bool operator==(const ScalarQuantizedVector&, const ScalarQuantizedVector&) = default;
};

class EmbeddingStorage {
 public:
  enum class Kind : std::uint8_t {
    Dense,
    Sparse,
    Delta,
    TensorTrain,
    Quantized,
    ProductQuantized,
    Binary
  };

  // The tensor-train form with the magnitude of the vector it stands for.
  struct TensorTrainForm {
    tensor_compress::TTVector train;
    float norm = 0.0f;
    friend bool operator==(const TensorTrainForm&, const TensorTrainForm&) = default;
  };
  // Codes into a codebook the system does not hold.
  struct ProductQuantizedForm {
    std::vector<std::uint8_t> codes;
    friend bool operator==(const ProductQuantizedForm&, const ProductQuantizedForm&) = default;
  };
  using Payload = std::variant<std::vector<float>, SparseVector, DeltaVector, TensorTrainForm,
                               ScalarQuantizedVector, ProductQuantizedForm, BinaryVector>;

  explicit EmbeddingStorage(Payload payload) : payload_(std::move(payload)) {}

  static EmbeddingStorage dense(std::vector<float> vector) {
    return EmbeddingStorage(Payload(std::in_place_index<0>, std::move(vector)));
  }
  static EmbeddingStorage sparse(SparseVector vector) {
    return EmbeddingStorage(Payload(std::in_place_index<1>, std::move(vector)));
  }
  static EmbeddingStorage delta(DeltaVector vector) {
    return EmbeddingStorage(Payload(std::in_place_index<2>, std::move(vector)));
  }
  static EmbeddingStorage tensor_train(tensor_compress::TTVector train, float norm) {
    return EmbeddingStorage(
        Payload(std::in_place_index<3>, TensorTrainForm{std::move(train), norm}));
  }
  static EmbeddingStorage quantized(ScalarQuantizedVector vector) {
    return EmbeddingStorage(Payload(std::in_place_index<4>, std::move(vector)));
  }
  static EmbeddingStorage product_quantized(std::vector<std::uint8_t> codes) {
    return EmbeddingStorage(
        Payload(std::in_place_index<5>, ProductQuantizedForm{std::move(codes)}));
  }
  static EmbeddingStorage binary(BinaryVector vector) {
    return EmbeddingStorage(Payload(std::in_place_index<6>, std::move(vector)));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  // The dense vector. Delta: ArchetypeRegistryRequired; ProductQuantized:
  // ReconstructionFailed "ProductQuantized requires codebook for reconstruction".
  platform::Result<std::vector<float>, EmbeddingStorageError> try_to_dense() const;
  // The Euclidean norm: a tensor train's stored norm, a quantized form's
  // magnitude_immutable, sqrt(dimension) for a binary form. Errors as try_to_dense (text
  // "... for magnitude").
  platform::Result<float, EmbeddingStorageError> try_magnitude() const;
  // The dot product with `query`, walking the stored vector. Errors as try_to_dense (text
  // "... for dot product"), and DimensionMismatch for a query shorter than the stored vector
  // (for a sparse form: than its dimension). A quantized form answers 0.0 for a query of
  // another length instead.
  platform::Result<float, EmbeddingStorageError> try_dot_with_dense(
      std::span<const float> query) const;

  // The same for forms known to be neither Delta nor ProductQuantized. Should that not hold,
  // or the query be too short, a WARN event carries the internal failure and the result is
  // the empty vector or 0.0.
  std::vector<float> to_dense() const;
  float magnitude() const;
  float dot_with_dense(std::span<const float> query) const;

  // The distance of this form to a dense query under an index metric byte (0 cosine distance,
  // 1 Euclidean distance, anything else the negated dot product); smaller is closer. Never
  // fails: a form that cannot be measured (Delta, ProductQuantized) or a query shorter than
  // the stored vector is at kFarthest, so it ranks last. Dense and Sparse forms are measured
  // as distance.hpp's dense measures are, finite for any finite vectors, and so are the
  // Euclidean distance and dot product of TensorTrain and Binary forms; a Quantized form, and
  // the cosine of the lossy forms, keep their own 32-bit formulas.
  float distance_dense(std::span<const float> query, std::uint8_t metric) const;

  friend bool operator==(const EmbeddingStorage&, const EmbeddingStorage&) = default;

 private:
  Payload payload_;
};

// The largest finite 32-bit float: the distance of what cannot be measured.
inline constexpr float kFarthest = 3.4028235e38f;

// Below this norm a vector counts as zero: its cosine distance to anything is 1.
inline constexpr float kNormFloor = 1e-10f;

// What a product-quantized form without its codebook reports when asked for its values.
inline constexpr const char* kCodebookForReconstruction =
    "ProductQuantized requires codebook for reconstruction";

// The index metric bytes.
inline constexpr std::uint8_t kMetricCosine = 0;
inline constexpr std::uint8_t kMetricEuclidean = 1;

}  // namespace quorvel::tensor_store
