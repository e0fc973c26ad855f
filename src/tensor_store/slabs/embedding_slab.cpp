/*
 * Keeps vectors of one fixed dimension, found by entity id, in large chunks cut into equal slots.
 * A location map leads from id to slot; removed slots go on a free list and are reused before new
 * ones are opened. Methods that need both mutexes take locations_mutex_ first and chunks_mutex_
 * second, and new code must keep that order to avoid deadlock. Snapshots copy the vectors out
 * under the locks, then pick a compact form for each, and restoring checks each form before
 * expanding it.
 */
#include "tensor_store/slabs/embedding_slab.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/logging.hpp"
#include "platform/parallel.hpp"
#include "tensor_compress/limits.hpp"

namespace quorvel::tensor_store {
namespace {

constexpr std::string_view kLogTarget = "tensor_store::embedding_slab";
constexpr std::string_view kRestoreFailed = "Failed to restore embedding";

// Entries at or below this magnitude count as zero when the form is chosen.
constexpr float kZeroMagnitude = 1e-6f;
// Shorter vectors are never worth a tensor train.
constexpr std::size_t kMinTrainLength = 256;

// Below this many vectors, compressing or expanding on the calling thread is cheaper than
// handing the work to the pool.
constexpr std::size_t kParallelVectors = 64;

// NaN compares false and so counts as zero here. The exactness test in from_dense keeps such an
// entry from being dropped by the sparse form.
bool counts_as_nonzero(float x) { return std::fabs(x) > kZeroMagnitude; }

// Gives the number of vectors per chunk. It is used as a divisor, so it must never be 0: a
// dimension of 0 is handled first, and one larger than kChunkFloats gets a chunk for each vector.
std::uint64_t chunk_size_for(std::uint64_t dimension) {
  if (dimension == 0) return EmbeddingSlab::kChunkFloats;
  return std::max<std::uint64_t>(EmbeddingSlab::kChunkFloats / dimension, 1);
}

// Why a form read from a snapshot cannot be stored in a slab of `dimension`, checked before
// it is expanded: its length is a stored number, which must not decide an allocation.
std::optional<std::string> refusal(const CompressedEmbedding& form, std::uint64_t dimension) {
  // Returns nothing when the length fits and the error text otherwise, so its result can be passed
  // straight on.
  const auto mismatch = [&](std::uint64_t got) -> std::optional<std::string> {
    if (got == dimension) return std::nullopt;
    return EmbeddingSlabError::dimension_mismatch(dimension, got).message();
  };
  switch (form.kind()) {
    case CompressedEmbedding::Kind::Dense:
      return mismatch(std::get<std::vector<float>>(form.payload()).size());
    case CompressedEmbedding::Kind::Sparse:
      break;
    case CompressedEmbedding::Kind::TensorTrain: {
      const auto& train = std::get<tensor_compress::TTVector>(form.payload());
      // The train is checked before its shape is multiplied, because the product is bounded only
      // for a train that passed.
      if (auto damaged = tensor_compress::tt_check(train); !damaged)
        return damaged.error().message();
      // Checked: the shape multiplies to at most kMaxDecodedLength.
      std::uint64_t length = train.cores.empty() ? 0 : 1;
      // A train without cores has length 0, not the empty product 1, so it fits just a slab of
      // dimension 0. A shape of 4, 8, 8 has length 256.
      if (!train.cores.empty()) {
        for (std::uint64_t mode : train.shape) length *= mode;
      }
      return mismatch(length);
    }
  }
  const auto& sparse = std::get<SparseVector>(form.payload());
  if (auto wrong = mismatch(sparse.dimension())) return wrong;
  // Sparse parts can be tiny while claiming a huge dimension. Expanding them allocates the full
  // dimension, so the claim is limited even where it matches the slab.
  if (dimension > tensor_compress::kMaxDecodedLength)
    return EmbeddingSlabError::out_of_memory().message();
  // Stored positions and values may differ in number, so only complete pairs are looked at: three
  // positions with one value make one pair.
  const std::size_t pairs = std::min(sparse.positions().size(), sparse.values().size());
  for (std::size_t k = 0; k < pairs; ++k) {
    if (sparse.positions()[k] >= dimension) {
      return SparseVectorError::index_out_of_bounds(sparse.positions()[k], dimension).message();
    }
  }
  return std::nullopt;
}

}  // namespace

// What first_ and second_ hold depends on the kind: expected and actual length for a mismatch, the
// entity id in first_ for a missing entity, and nothing that is printed when memory runs out.
std::string EmbeddingSlabError::message() const {
  switch (kind_) {
    case Kind::DimensionMismatch:
      return fmt::format("dimension mismatch: expected {}, got {}", first_, second_);
    case Kind::EntityNotFound:
      return fmt::format("entity {} not found", first_);
    case Kind::OutOfMemory:
      break;
  }
  return "out of memory";
}

// Picks a form by how many entries count as nonzero. With more than half, the vector stays dense
// or, if long enough, becomes a tensor train; otherwise it becomes sparse if that loses nothing.
// Dense is the fallback wherever another form does not apply.
CompressedEmbedding CompressedEmbedding::from_dense(std::span<const float> vector) {
  const std::size_t n = vector.size();
  const auto dense = [&] {
    return CompressedEmbedding(std::vector<float>(vector.begin(), vector.end()));
  };
  // Without this, an empty vector would pass the tests below and come out as a sparse vector of
  // dimension 0.
  if (n == 0) return dense();
  const auto nonzero =
      static_cast<std::size_t>(std::count_if(vector.begin(), vector.end(), counts_as_nonzero));
  // Exactly half is not enough: of 4 entries, 3 nonzero ones take this branch and 2 go on to the
  // sparse test.
  if (2 * nonzero > n) {
    if (n < kMinTrainLength) return dense();
    auto config = tensor_compress::TTConfig::for_dim(n);
    if (!config) return dense();
    // A missing configuration or a failed decomposition is no error here, as the dense copy can
    // always stand in.
    auto train = tensor_compress::tt_decompose_faithful(vector, *config);
    if (!train) return dense();
    return CompressedEmbedding(std::move(*train));
  }
  // The sparse form drops every other entry, so it is taken only when they are all zero.
  const bool sparse_is_exact = std::all_of(
      vector.begin(), vector.end(), [](float x) { return x == 0.0f || counts_as_nonzero(x); });
  // An entry of 1e-7 is neither zero nor counted as nonzero, so a vector holding one stays dense.
  // The length limit keeps the 32-bit positions below from wrapping.
  if (!sparse_is_exact || n > SparseVector::kMaxDimension) return dense();
  std::vector<std::uint32_t> positions;
  std::vector<float> values;
  positions.reserve(nonzero);
  values.reserve(nonzero);
  for (std::size_t i = 0; i < n; ++i) {
    if (counts_as_nonzero(vector[i])) {
      positions.push_back(static_cast<std::uint32_t>(i));
      values.push_back(vector[i]);
    }
  }
  // The loop produced positions that ascend, lie below n and match the values one to one, so the
  // parts need no further checking.
  return CompressedEmbedding(
      SparseVector::from_stored_parts(n, std::move(positions), std::move(values)));
}

// Expands whatever length the form claims. For forms read from a snapshot, refusal has to run
// first, as the restoring constructor does.
std::vector<float> CompressedEmbedding::to_dense() const {
  switch (kind()) {
    case Kind::Dense:
      return std::get<std::vector<float>>(payload_);
    case Kind::Sparse:
      return std::get<SparseVector>(payload_).to_dense();
    case Kind::TensorTrain:
      break;
  }
  return tensor_compress::tt_reconstruct(std::get<tensor_compress::TTVector>(payload_));
}

EmbeddingSlab::EmbeddingSlab(std::uint64_t dimension, std::uint64_t expected)
    : dimension_(dimension), chunk_size_(chunk_size_for(dimension)) {
  // Rounds down, so these chunks may not cover all expected vectors: with 100 per chunk and 250
  // expected, two are made now and take_slot adds the third.
  const std::uint64_t chunks = std::max<std::uint64_t>(expected / chunk_size_, 1);
  std::unique_lock lock(chunks_mutex_);
  // A chunk that cannot be had now is tried again when a vector needs it.
  while (chunks_.size() < chunks && add_chunk()) {
  }
}

// Restores what it can: a vector that is refused or cannot be stored is logged and skipped, and
// the rest still load.
EmbeddingSlab::EmbeddingSlab(EmbeddingSlabSnapshot snapshot)
    : EmbeddingSlab(snapshot.dimension, snapshot.vectors.size()) {
  auto& vectors = snapshot.vectors;
  // May run on several threads at once, so it only reads the snapshot and writes nothing shared.
  // Storing happens afterwards on the calling thread.
  const auto expand = [&](std::size_t k) -> std::optional<std::vector<float>> {
    if (refusal(vectors[k].second, dimension_)) return std::nullopt;
    return vectors[k].second.to_dense();
  };
  std::vector<std::optional<std::vector<float>>> dense;
  if (vectors.size() >= kParallelVectors) {
    dense = platform::parallel::map_indexed(vectors.size(), expand);
  } else {
    for (std::size_t k = 0; k < vectors.size(); ++k) dense.push_back(expand(k));
  }
  // Runs in snapshot order, so if an id occurs twice the later vector overwrites the earlier.
  for (std::size_t k = 0; k < vectors.size(); ++k) {
    const EntityId entity = vectors[k].first;
    std::string error;
    if (!dense[k]) {
      // expand reported just that the form was refused, so the reason is worked out again here, on
      // the rare failing path.
      error = *refusal(vectors[k].second, dimension_);
    } else if (auto stored = set(entity, *dense[k]); !stored) {
      error = stored.error().message();
    } else {
      continue;
    }
    platform::log::warn(kLogTarget, kRestoreFailed, {{"entity", entity}, {"error", error}});
  }
}

// The caller must hold chunks_mutex_ exclusively, as this takes no lock itself. On false nothing
// has changed.
bool EmbeddingSlab::add_chunk() {
  // A Location stores its chunk number in 32 bits, so the number of chunks has to stay within
  // that.
  if (chunks_.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  // calloc hands out zeroed pages without touching them, so an unused chunk costs no memory.
  const std::uint64_t floats = std::max<std::uint64_t>(chunk_size_ * dimension_, 1);
  // At least one float is requested because calloc may return null for zero bytes, which would
  // look like a failure in a slab of dimension 0.
  auto* chunk = static_cast<float*>(std::calloc(floats, sizeof(float)));
  if (chunk == nullptr) return false;
  chunks_.emplace_back(chunk);
  return true;
}

// The caller must hold locations_mutex_ exclusively, since that lock guards the free list and the
// choice of the next slot. The slot freed last is reused first.
std::optional<EmbeddingSlab::Location> EmbeddingSlab::take_slot() {
  if (!free_slots_.empty()) {
    const Location where = free_slots_.back();
    free_slots_.pop_back();
    return where;
  }
  const std::uint64_t n = next_slot_.load(std::memory_order_relaxed);
  // With 100 vectors per chunk, n = 250 falls in chunk 2 at index 50.
  const std::uint64_t chunk = n / chunk_size_;
  std::unique_lock lock(chunks_mutex_);
  while (chunks_.size() <= chunk) {
    if (!add_chunk()) return std::nullopt;
  }
  // The counter moves only once the chunk exists, so a failed allocation uses up no slot and a
  // later call can try the same one again.
  next_slot_.store(n + 1, std::memory_order_relaxed);
  return Location{static_cast<std::uint32_t>(chunk), static_cast<std::uint32_t>(n % chunk_size_)};
}

// Stores a copy of the vector, replacing one already held under the id. A known id needs just a
// shared lock on the locations; a new one changes the map and needs the exclusive lock.
platform::Result<void, EmbeddingSlabError> EmbeddingSlab::set(EntityId id,
                                                              std::span<const float> vector) {
  if (vector.size() != dimension_)
    return platform::fail(EmbeddingSlabError::dimension_mismatch(dimension_, vector.size()));
  // The data is written under the exclusive chunk lock because get and snapshot read it under the
  // shared one; no reader can see a half-written vector.
  const auto overwrite = [&](Location where) {
    std::unique_lock chunks_lock(chunks_mutex_);
    std::copy(vector.begin(), vector.end(), slot_data(where));
  };
  {
    std::shared_lock lock(locations_mutex_);
    if (auto it = locations_.find(id); it != locations_.end()) {
      // The shared lock stays held during the write. remove needs it exclusively, so the slot
      // cannot be freed and given to another id meanwhile.
      overwrite(it->second);
      return {};
    }
  }
  std::unique_lock lock(locations_mutex_);
  // Another caller may have stored the id since the shared lock was released.
  if (auto it = locations_.find(id); it != locations_.end()) {
    overwrite(it->second);
    return {};
  }
  const std::optional<Location> where = take_slot();
  // Neither the map nor the count has been touched yet, so a failure leaves the slab as it was.
  if (!where) return platform::fail(EmbeddingSlabError::out_of_memory());
  overwrite(*where);
  locations_.emplace(id, *where);
  count_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

// Returns a copy made while both locks are held, so later writes to the slot do not affect it.
std::optional<std::vector<float>> EmbeddingSlab::get(EntityId id) const {
  std::shared_lock lock(locations_mutex_);
  auto it = locations_.find(id);
  if (it == locations_.end()) return std::nullopt;
  std::shared_lock chunks_lock(chunks_mutex_);
  const float* data = slot_data(it->second);
  return std::vector<float>(data, data + dimension_);
}

// The old floats stay in the slot. That is harmless to the next owner, because set overwrites all
// dimension_ of them.
bool EmbeddingSlab::remove(EntityId id) {
  std::unique_lock lock(locations_mutex_);
  auto it = locations_.find(id);
  if (it == locations_.end()) return false;
  free_slots_.push_back(it->second);
  locations_.erase(it);
  count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

// The chunks are kept for reuse. The free list must be emptied together with the counter reset, or
// a slot could be handed out twice, once from each.
void EmbeddingSlab::clear() {
  std::unique_lock lock(locations_mutex_);
  locations_.clear();
  free_slots_.clear();
  next_slot_.store(0, std::memory_order_relaxed);
  count_.store(0, std::memory_order_relaxed);
}

// The locks cover just the copying; the slower compression runs after they are released, so
// writers do not wait for it. Holding both for the whole copy makes the snapshot one consistent
// state.
EmbeddingSlabSnapshot EmbeddingSlab::snapshot() const {
  std::vector<std::pair<EntityId, std::vector<float>>> copies;
  {
    std::shared_lock lock(locations_mutex_);
    std::shared_lock chunks_lock(chunks_mutex_);
    copies.reserve(locations_.size());
    for (const auto& [id, where] : locations_) {
      const float* data = slot_data(where);
      copies.emplace_back(id, std::vector<float>(data, data + dimension_));
    }
  }
  const auto compress = [&](std::size_t k) {
    return CompressedEmbedding::from_dense(copies[k].second);
  };
  EmbeddingSlabSnapshot out{dimension_, {}};
  out.vectors.reserve(copies.size());
  if (copies.size() >= kParallelVectors) {
    // Results come back by index, so form k belongs to the id of copy k in both branches.
    auto forms = platform::parallel::map_indexed(copies.size(), compress);
    for (std::size_t k = 0; k < copies.size(); ++k)
      out.vectors.emplace_back(copies[k].first, std::move(forms[k]));
  } else {
    for (std::size_t k = 0; k < copies.size(); ++k)
      out.vectors.emplace_back(copies[k].first, compress(k));
  }
  return out;
}

// Lets tests see which slot an id occupies, and so whether freed slots are reused.
std::optional<EmbeddingSlab::Location> EmbeddingSlab::TEST_location(EntityId id) const {
  std::shared_lock lock(locations_mutex_);
  auto it = locations_.find(id);
  if (it == locations_.end()) return std::nullopt;
  return it->second;
}

std::size_t EmbeddingSlab::TEST_chunk_count() const {
  std::shared_lock lock(chunks_mutex_);
  return chunks_.size();
}

}  // namespace quorvel::tensor_store
