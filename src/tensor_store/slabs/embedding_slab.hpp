#pragma once

// Dense vectors of 32-bit floats, one per entity id, all of one fixed dimension, packed side
// by side in large zero-filled chunks instead of one allocation per vector.
//
// A chunk holds `chunk_size` slots of `dimension` floats (up to 4,194,304 floats, 16 MiB,
// per chunk). A new id takes the most recently freed slot, else the next fresh slot, adding
// a chunk when the fresh slots run out; a stored id keeps its slot when overwritten. `clear`
// keeps the chunks and starts again from the first slot.
//
// In a snapshot every vector takes the most compact form that gives it back
// (CompressedEmbedding): sparse when at most half its entries are non-zero and the rest are
// zero, a tensor train when that rebuilds it within a relative error of 1e-3, dense
// otherwise.
//
// Thread safety: any thread may call any operation. The id-to-slot map and the chunks each
// have a readers-writer lock, always taken in that order. Reads share both; overwriting a
// stored vector takes the chunks exclusively, so no reader sees it half written; storing a
// new id or removing one takes the map exclusively, so no slot is freed or handed out while
// it is read, and a new slot is filled before its id becomes visible.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/btree_map.h>

#include "binary_codec/shape.hpp"
#include "platform/error.hpp"
#include "tensor_compress/codec_shapes.hpp"
#include "tensor_compress/tensor_train.hpp"
#include "tensor_store/slabs/codec_shapes.hpp"
#include "tensor_store/slabs/entity_index.hpp"
#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::tensor_store {

class EmbeddingSlabError {
 public:
  enum class Kind { DimensionMismatch, EntityNotFound, OutOfMemory };

  // "dimension mismatch: expected 384, got 383"
  static EmbeddingSlabError dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
    return EmbeddingSlabError(Kind::DimensionMismatch, expected, got);
  }
  // "entity 7 not found"
  static EmbeddingSlabError entity_not_found(EntityId entity) {
    return EmbeddingSlabError(Kind::EntityNotFound, entity, 0);
  }
  // "out of memory"
  static EmbeddingSlabError out_of_memory() { return EmbeddingSlabError(Kind::OutOfMemory, 0, 0); }

  Kind kind() const { return kind_; }
  // DimensionMismatch: the slab's dimension and the refused length.
  std::uint64_t expected() const { return first_; }
  std::uint64_t got() const { return second_; }
  // EntityNotFound: the id.
  EntityId entity() const { return first_; }

  std::string message() const;

  friend bool operator==(const EmbeddingSlabError&, const EmbeddingSlabError&) = default;

 private:
  EmbeddingSlabError(Kind kind, std::uint64_t first, std::uint64_t second)
      : kind_(kind), first_(first), second_(second) {}

  Kind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
};

// A vector in its stored form: the dense list itself, its non-zero entries, or its tensor
// train.
class CompressedEmbedding {
 public:
  enum class Kind : std::uint8_t { Dense, Sparse, TensorTrain };
  using Payload = std::variant<std::vector<float>, SparseVector, tensor_compress::TTVector>;

  CompressedEmbedding() = default;  // Dense, empty
  explicit CompressedEmbedding(Payload payload) : payload_(std::move(payload)) {}

  // The most compact form that gives `vector` back:
  //   - empty: Dense;
  //   - at most half the entries of magnitude above 1e-6 (NaN counts as zero), and every
  //     other entry zero: Sparse, with the entries above 1e-6 in ascending position;
  //   - more than half above 1e-6 and at least 256 entries: TensorTrain under the system's
  //     setting for the length, when the train rebuilds the vector within a relative L2
  //     error of 1e-3 (tensor_compress::tt_decompose_faithful);
  //   - otherwise Dense.
  static CompressedEmbedding from_dense(std::span<const float> vector);

  // The dense vector. Sparse: `dimension` zeros with each value at its position, for as many
  // pairs as the shorter of its two lists holds; a position outside the dimension is
  // skipped. TensorTrain: the rebuilt train, empty when its cores do not fit its shape. A
  // form read from stored bytes may name any length: the slab's restore checks it before
  // expanding it.
  std::vector<float> to_dense() const;

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  friend bool operator==(const CompressedEmbedding&, const CompressedEmbedding&) = default;

 private:
  Payload payload_;
};

// The slab's record in a store snapshot: its dimension and every vector by ascending id.
struct EmbeddingSlabSnapshot {
  std::uint64_t dimension = 0;
  std::vector<std::pair<EntityId, CompressedEmbedding>> vectors;

  friend bool operator==(const EmbeddingSlabSnapshot&, const EmbeddingSlabSnapshot&) = default;
};

class EmbeddingSlab {
 public:
  // The most floats a chunk holds when the dimension allows it.
  static constexpr std::uint64_t kChunkFloats = 4'194'304;

  struct Location {
    std::uint32_t chunk;
    std::uint32_t slot;
    friend bool operator==(const Location&, const Location&) = default;
  };

  // An empty slab for vectors of `dimension` floats, with room for `expected` of them
  // allocated at once (at least one chunk).
  EmbeddingSlab(std::uint64_t dimension, std::uint64_t expected);
  // A slab holding the snapshot's vectors. A vector that cannot be stored again (a form of
  // another length, or one damaged beyond expanding) is skipped with a WARN event "Failed to
  // restore embedding" naming `entity` and `error`; restoring always succeeds.
  explicit EmbeddingSlab(EmbeddingSlabSnapshot snapshot);
  static EmbeddingSlab restore(EmbeddingSlabSnapshot snapshot) {
    return EmbeddingSlab(std::move(snapshot));
  }

  EmbeddingSlab(const EmbeddingSlab&) = delete;
  EmbeddingSlab& operator=(const EmbeddingSlab&) = delete;

  // Stores a copy of `vector` under `id`, replacing any earlier one. Fails, changing
  // nothing, with DimensionMismatch for a vector of another length and with OutOfMemory when
  // a new chunk cannot be allocated.
  platform::Result<void, EmbeddingSlabError> set(EntityId id, std::span<const float> vector);
  // A copy of the vector under `id`, or nothing.
  std::optional<std::vector<float>> get(EntityId id) const;
  // Removes the vector under `id` and frees its slot; false when there was none.
  bool remove(EntityId id);
  // Removes every vector; the chunks stay allocated for the vectors to come.
  void clear();

  std::uint64_t dimension() const { return dimension_; }
  std::uint64_t chunk_size() const { return chunk_size_; }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

  // Every vector in its compact form. The vectors are copied under the locks and compressed
  // after they are released.
  EmbeddingSlabSnapshot snapshot() const;

  // For tests: where `id` is stored, and how many chunks are allocated.
  std::optional<Location> TEST_location(EntityId id) const;
  std::size_t TEST_chunk_count() const;

 private:
  struct FreeChunk {
    void operator()(float* chunk) const { std::free(chunk); }
  };
  using Chunk = std::unique_ptr<float[], FreeChunk>;

  // Under the exclusive lock of the chunks.
  bool add_chunk();
  float* slot_data(Location where) const {
    return chunks_[where.chunk].get() + static_cast<std::size_t>(where.slot) * dimension_;
  }
  // Under the exclusive lock of the map: a free slot, the chunk it lies in allocated.
  std::optional<Location> take_slot();

  const std::uint64_t dimension_;
  const std::uint64_t chunk_size_;

  mutable std::shared_mutex locations_mutex_;
  absl::btree_map<EntityId, Location> locations_;
  // Freed slots, reused last in, first out; guarded by the map's lock, under which every slot
  // is taken and freed.
  std::vector<Location> free_slots_;

  mutable std::shared_mutex chunks_mutex_;
  std::vector<Chunk> chunks_;

  std::atomic<std::uint64_t> next_slot_{0};  // slots ever taken from fresh space
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace quorvel::tensor_store

namespace quorvel::tensor_store::embedding_shapes {
inline CompressedEmbedding embedding_from_payload(CompressedEmbedding::Payload&& payload) {
  return CompressedEmbedding(std::move(payload));
}
}  // namespace quorvel::tensor_store::embedding_shapes

namespace quorvel::binary_codec {

template <>
struct Shape<tensor_store::CompressedEmbedding>
    : Via<tensor_store::CompressedEmbedding, tensor_store::CompressedEmbedding::Payload,
          &tensor_store::CompressedEmbedding::payload,
          &tensor_store::embedding_shapes::embedding_from_payload> {};

template <>
struct Shape<tensor_store::EmbeddingSlabSnapshot>
    : Fields<&tensor_store::EmbeddingSlabSnapshot::dimension,
             &tensor_store::EmbeddingSlabSnapshot::vectors> {};

}  // namespace quorvel::binary_codec
