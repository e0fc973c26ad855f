#include "tensor_store/hnsw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/logging.hpp"
#include "tensor_compress/delta.hpp"
#include "tensor_store/distance.hpp"
#include "tensor_store/simd.hpp"

namespace quorvel::tensor_store {
namespace {

constexpr std::string_view kTarget = "tensor_store::hnsw";
constexpr std::string_view kInsertSpan = "insert";
constexpr std::string_view kSearchSpan = "search";
constexpr const char* kDeltaInsertMessage =
    "Delta vectors require archetype registry. Convert to Dense first.";
constexpr const char* kInsertFailedFormat = "Insert failed: {}";

constexpr std::uint64_t kMaxLevel = 32;
// The distance pruning gives a pair of forms that cannot be measured against each other.
constexpr float kUnmeasurablePair = 1.0f;

// A readers-writer lock of one word: a node has one per layer, so std::shared_mutex (56 bytes)
// would outweigh the list it guards. Holders keep it for a decode or a rewrite of one short
// list, so waiting by spinning is cheaper than sleeping. A writer first bars new readers, then
// waits for the ones inside: every search reads the entry point's lists, and a writer that
// waited for a moment without readers could wait for ever.
class ListLock {
 public:
  void lock_shared() {
    for (;;) {
      std::uint32_t seen = state_.load(std::memory_order_relaxed);
      if ((seen & kWriter) == 0 &&
          state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
      std::this_thread::yield();
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void lock() {
    for (;;) {
      std::uint32_t seen = state_.load(std::memory_order_relaxed);
      if ((seen & kWriter) == 0 &&
          state_.compare_exchange_weak(seen, seen | kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        break;
      std::this_thread::yield();
    }
    while (state_.load(std::memory_order_acquire) != kWriter) std::this_thread::yield();
  }
  // No reader can have entered while the writer held the lock.
  void unlock() { state_.store(0, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  std::atomic<std::uint32_t> state_{0};
};

// Node ids a layer search has seen, by stamping a per-thread array with the search's number:
// starting a search costs nothing, and a lookup is one load.
class VisitedSet {
 public:
  static VisitedSet& for_this_thread(std::size_t node_count) {
    thread_local VisitedSet set;
    set.start(node_count);
    return set;
  }
  // True the first time an id is offered during one search.
  bool insert(std::uint64_t id) {
    if (marks_[id] == stamp_) return false;
    marks_[id] = stamp_;
    return true;
  }
  // Moves the ids of `ids` not seen before to its front, in their order, marking them; returns
  // their number. Branch-free: whether a neighbour was seen is a coin toss to the processor.
  std::size_t keep_unseen(std::vector<std::uint64_t>& ids) {
    std::size_t kept = 0;
    for (const std::uint64_t id : ids) {
      const bool unseen = marks_[id] != stamp_;
      marks_[id] = stamp_;
      ids[kept] = id;
      kept += unseen ? 1 : 0;
    }
    return kept;
  }

 private:
  void start(std::size_t node_count) {
    if (marks_.size() < node_count) marks_.resize(node_count + node_count / 4, 0);
    if (++stamp_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      stamp_ = 1;
    }
  }
  std::vector<std::uint32_t> marks_;
  std::uint32_t stamp_ = 0;
};

// NaN compares equal to everything, so sorts and heaps never reorder around it.
constexpr auto closer = [](const HNSWIndex::Hit& a, const HNSWIndex::Hit& b) {
  return a.second < b.second;
};
constexpr auto farther = [](const HNSWIndex::Hit& a, const HNSWIndex::Hit& b) {
  return a.second > b.second;
};

// Sorts ascending by distance, keeping the given order of equal distances (a NaN counts as
// equal to any distance). Without NaN the order is a strict one, and sorting by (distance,
// position) gives the stable order without the merge sort's buffer.
void sort_by_distance(std::vector<HNSWIndex::Hit>& hits) {
  thread_local std::vector<std::pair<float, std::uint32_t>> keyed;
  thread_local std::vector<HNSWIndex::Hit> sorted;
  keyed.clear();
  bool has_nan = false;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    has_nan = has_nan || std::isnan(hits[i].second);
    keyed.emplace_back(hits[i].second, static_cast<std::uint32_t>(i));
  }
  if (has_nan || hits.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::stable_sort(hits.begin(), hits.end(), closer);
    return;
  }
  std::sort(keyed.begin(), keyed.end());
  sorted.clear();
  for (const auto& [distance, position] : keyed) sorted.push_back(hits[position]);
  hits.swap(sorted);
}

// Asks for the first cache lines of a vector about to be measured.
void prefetch_vector(const float* data, std::size_t length) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::size_t lines = std::min<std::size_t>((length * sizeof(float) + 63) / 64, 8);
  for (std::size_t i = 0; i < lines; ++i) __builtin_prefetch(bytes + 64 * i);
}

float score_of(float distance, std::uint8_t metric) {
  if (metric == kMetricCosine) return 1.0f - distance;
  if (metric == kMetricEuclidean) return 1.0f / (1.0f + distance);
  return -distance;
}

}  // namespace

HNSWInsertError::HNSWInsertError(const EmbeddingStorageError& refusal) {
  switch (refusal.kind()) {
    case EmbeddingStorageError::Kind::CapacityExceeded:
      kind_ = Kind::CapacityExceeded;
      message_ = refusal.message();
      return;
    case EmbeddingStorageError::Kind::DeltaNotSupported:
      kind_ = Kind::DeltaNotSupported;
      message_ = kDeltaInsertMessage;
      return;
    default:
      kind_ = Kind::InsertFailed;
      message_ = fmt::format(kInsertFailedFormat, refusal.message());
      return;
  }
}

void CompressedNeighbors::set(std::span<const std::uint64_t> ids) {
  std::vector<std::uint8_t> bytes;
  // Insertions hand in lists they have sorted already.
  if (std::is_sorted(ids.begin(), ids.end())) {
    bytes = tensor_compress::delta::compress_ids(ids);
  } else {
    std::vector<std::uint64_t> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    bytes = tensor_compress::delta::compress_ids(sorted);
  }
  // A list's bytes are its ids' varints: far below 2^32 for any list that fits in memory.
  size_ = static_cast<std::uint32_t>(bytes.size());
  if (bytes.size() <= kInlineBytes) {
    std::copy(bytes.begin(), bytes.end(), inline_.begin());
    heap_.reset();
    return;
  }
  heap_ = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), heap_.get());
}

std::vector<std::uint64_t> CompressedNeighbors::ids() const {
  return tensor_compress::delta::decompress_ids(data());
}

void CompressedNeighbors::decode_into(std::vector<std::uint64_t>& out) const {
  tensor_compress::delta::decompress_ids_into(data(), out);
}

// Aligned to a cache line, with layer 0's lock and list first: expanding a node in a search
// reads one or two lines of it.
struct alignas(64) HNSWIndex::Node {
  struct Layer {
    mutable ListLock lock;
    CompressedNeighbors list;
  };

  Node(EmbeddingStorage form, std::uint64_t node_level)
      : embedding(std::move(form)),
        level(node_level),
        upper(node_level > 0 ? std::make_unique<Layer[]>(node_level) : nullptr) {}

  DenseRef dense_ref() const {
    const auto* vector = std::get_if<std::vector<float>>(&embedding.payload());
    if (vector == nullptr) return {};
    // The same bits as EmbeddingStorage::try_magnitude, taken once instead of per distance.
    return {vector->data(), std::sqrt(simd::sum_of_squares(*vector))};
  }

  Layer& layer(std::uint64_t l) const { return l == 0 ? base : upper[l - 1]; }

  // Appends the node's list for layer `l` to `out` under the list's shared lock.
  void read_list(std::uint64_t l, std::vector<std::uint64_t>& out) const {
    const Layer& slot = layer(l);
    std::shared_lock hold(slot.lock);
    slot.list.decode_into(out);
  }

  mutable Layer base;
  EmbeddingStorage embedding;
  std::uint64_t level;
  // Layers 1 to level.
  std::unique_ptr<Layer[]> upper;
};

namespace {

// The distance from a dense vector x (of norm x_norm) to each node of `ids` into `out`, as
// the pair's own distance function gives it: Dense nodes are measured side by side and use
// their cached norms, by the same operations in the same order, so with the same bits; every
// other node is left to `other_form(i)`.
template <typename NodeList, typename OtherForm>
void measure(const NodeList& list, std::span<const float> x, float x_norm,
             std::span<const std::uint64_t> ids, std::uint8_t metric, float* out,
             OtherForm other_form) {
  thread_local std::vector<const float*> stored;
  thread_local std::vector<std::size_t> slots;
  thread_local std::vector<float> sums;
  stored.clear();
  slots.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& ref = list.dense[ids[i]];
    if (ref.data == nullptr) {
      out[i] = other_form(i);
      continue;
    }
    prefetch_vector(ref.data, x.size());
    stored.push_back(ref.data);
    slots.push_back(i);
  }
  if (stored.empty()) return;
  sums.resize(stored.size());
  if (metric == kMetricEuclidean) {
    simd::euclidean_distances(x, stored, sums.data());
    for (std::size_t j = 0; j < slots.size(); ++j) out[slots[j]] = sums[j];
    return;
  }
  simd::dot_products(x, stored, sums.data());
  for (std::size_t j = 0; j < slots.size(); ++j) {
    const float dot = sums[j];
    float& d = out[slots[j]];
    if (metric != kMetricCosine) {
      d = -dot;
      continue;
    }
    const float magnitude = list.dense[ids[slots[j]]].magnitude;
    d = magnitude == 0.0f || x_norm == 0.0f ? 1.0f : 1.0f - dot / (magnitude * x_norm);
  }
}

// try_distance_embeddings from one node's form to each of `others`' into `out`,
// kUnmeasurablePair where it fails. A distance is the same whichever form comes first.
template <typename NodeList>
void pair_distances(const NodeList& list, std::uint64_t owner,
                    std::span<const std::uint64_t> others, std::size_t dimension,
                    std::uint8_t metric, float* out) {
  const auto unmeasured = [&](std::size_t i) {
    return try_distance_embeddings(list.nodes[owner]->embedding, list.nodes[others[i]]->embedding,
                                   metric)
        .value_or(kUnmeasurablePair);
  };
  const auto& own = list.dense[owner];
  if (own.data == nullptr) {
    for (std::size_t i = 0; i < others.size(); ++i) out[i] = unmeasured(i);
    return;
  }
  measure(list, {own.data, dimension}, own.magnitude, others, metric, out, unmeasured);
}

}  // namespace

// A query with what every distance to it shares, taken once per search.
struct HNSWIndex::Query {
  Query(std::span<const float> v, std::uint8_t m)
      : vector(v),
        metric(m),
        norm(m == kMetricCosine ? std::sqrt(simd::sum_of_squares(v)) : 0.0f) {}

  float distance_to(const NodeList& list, std::uint64_t id) const {
    float d = 0.0f;
    distances_to(list, {&id, 1}, &d);
    return d;
  }

  // Each node's EmbeddingStorage::distance_dense to this query into `out`.
  void distances_to(const NodeList& list, std::span<const std::uint64_t> ids, float* out) const {
    measure(list, vector, norm, ids, metric, out, [&](std::size_t i) {
      return list.nodes[ids[i]]->embedding.distance_dense(vector, metric);
    });
  }

  std::span<const float> vector;
  std::uint8_t metric;
  // sqrt of the eight-lane sum of squares: zero exactly when that sum is.
  float norm;
};

HNSWIndex::NodesLock::NodesLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

HNSWIndex::NodesLock::~NodesLock() { pthread_rwlock_destroy(&lock_); }

HNSWIndex::HNSWIndex(HNSWConfig config, std::shared_ptr<HNSWStats> stats)
    : config_(config), stats_(std::move(stats)) {}

HNSWIndex::~HNSWIndex() = default;

platform::Result<std::uint64_t, HNSWInsertError> HNSWIndex::insert(std::vector<float> vector) {
  platform::log::Span span(kInsertSpan, kTarget, {{"dim", vector.size()}});
  return insert_embedding(EmbeddingStorage::dense(std::move(vector)));
}

platform::Result<std::uint64_t, HNSWInsertError> HNSWIndex::insert_embedding(
    EmbeddingStorage form) {
  auto id = try_insert_embedding(std::move(form));
  if (!id) return platform::fail(HNSWInsertError(id.error()));
  return *id;
}

std::uint64_t HNSWIndex::draw_level() {
  std::uint64_t x = rng_state_.load(std::memory_order_relaxed);
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  rng_state_.store(x, std::memory_order_relaxed);
  const double u = static_cast<double>(x) * 0x1p-64;
  const double level = std::floor(-std::log(u) * config_.ml);
  // Saturating conversion: negative or NaN gives 0, anything past the cap the cap.
  if (!(level > 0.0)) return 0;
  if (level >= static_cast<double>(kMaxLevel)) return kMaxLevel;
  return static_cast<std::uint64_t>(level);
}

platform::Result<std::uint64_t, HNSWIndex::Refusal> HNSWIndex::try_insert_embedding(
    EmbeddingStorage form) {
  if (form.kind() == EmbeddingStorage::Kind::Delta)
    return platform::fail(Refusal::delta_not_supported());
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<float> q, form.try_to_dense());

  std::uint64_t id = 0;
  std::uint64_t level = 0;
  {
    std::unique_lock hold(nodes_mutex_);
    const std::uint64_t count = nodes_.nodes.size();
    if (config_.max_nodes > 0 && count >= config_.max_nodes)
      return platform::fail(Refusal::capacity_exceeded(config_.max_nodes, count));
    if (dimension_ && q.size() != *dimension_)
      return platform::fail(Refusal::dimension_mismatch(*dimension_, q.size()));
    if (!dimension_) dimension_ = q.size();
    level = draw_level();
    id = count;
    nodes_.nodes.push_back(std::make_unique<Node>(std::move(form), level));
    nodes_.dense.push_back(nodes_.nodes.back()->dense_ref());
  }

  std::uint64_t entry = 0;
  std::uint64_t top = 0;
  {
    std::lock_guard decide(entry_mutex_);
    entry = entry_point_.load();
    if (entry == kNone) {
      max_level_.store(level);
      entry_point_.store(id);
      return id;
    }
    top = max_level_.load();
  }

  {
    std::shared_lock hold(nodes_mutex_);
    const NodeList& nodes = nodes_;
    const Query query(q, config_.metric);
    std::uint64_t cur = entry;
    for (std::uint64_t layer = top; layer > level; --layer)
      cur = search_layer_greedy(nodes, query, cur, layer);
    std::vector<std::uint64_t> selection;
    std::vector<Hit> candidates;
    for (std::uint64_t layer = std::min(level, top) + 1; layer-- > 0;) {
      search_layer(nodes, query, cur, config_.ef_construction, layer, candidates);
      const std::uint64_t max_ids = layer == 0 ? config_.m0 : config_.m;
      selection.clear();
      for (std::size_t i = 0; i < candidates.size() && i < max_ids; ++i)
        selection.push_back(candidates[i].first);
      add_links(nodes, id, selection, layer, max_ids);
      for (std::uint64_t neighbor : selection)
        add_links(nodes, neighbor, std::span<const std::uint64_t>(&id, 1), layer, max_ids);
      if (!candidates.empty()) cur = candidates.front().first;
    }
  }

  if (level > top) {
    std::lock_guard decide(entry_mutex_);
    // Another insertion may have raised the top meanwhile; the top never comes down.
    if (level > max_level_.load()) {
      max_level_.store(level);
      entry_point_.store(id);
    }
  }
  return id;
}

void HNSWIndex::add_links(const NodeList& nodes, std::uint64_t owner,
                          std::span<const std::uint64_t> added, std::uint64_t layer,
                          std::uint64_t max_ids) const {
  Node::Layer& slot = nodes.nodes[owner]->layer(layer);
  std::lock_guard write(slot.lock);
  thread_local std::vector<std::uint64_t> ids;
  thread_local std::vector<float> distances;
  thread_local std::vector<Hit> ranked;
  ids.clear();
  slot.list.decode_into(ids);
  // The stored list is sorted: placing each new id keeps it so.
  for (std::uint64_t id : added) {
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id) ids.insert(at, id);
  }
  if (ids.size() <= max_ids) {
    slot.list.set(ids);
    return;
  }
  distances.resize(ids.size());
  pair_distances(nodes, owner, ids, *dimension_, config_.metric, distances.data());
  ranked.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) ranked.emplace_back(ids[i], distances[i]);
  sort_by_distance(ranked);
  ids.clear();
  for (std::size_t i = 0; i < max_ids; ++i) ids.push_back(ranked[i].first);
  slot.list.set(ids);
}

void HNSWIndex::search_layer(const NodeList& nodes, const Query& q, std::uint64_t entry,
                             std::uint64_t ef, std::uint64_t layer, std::vector<Hit>& out) const {
  VisitedSet& visited = VisitedSet::for_this_thread(nodes.nodes.size());
  visited.insert(entry);
  const float d = q.distance_to(nodes, entry);
  // Min-heap of candidates (by `farther`), max-heap of results (by `closer`).
  thread_local std::vector<Hit> candidates;
  thread_local std::vector<Hit> results;
  thread_local std::vector<std::uint64_t> list;
  thread_local std::vector<float> distances;
  candidates.assign(1, {entry, d});
  results.assign(1, {entry, d});
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), farther);
    const Hit c = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && c.second > results.front().second) break;
    list.clear();
    nodes.nodes[c.first]->read_list(layer, list);
    // Visited marks and distances do not depend on the admissions, so the unvisited ids are
    // picked out and measured together first, then admitted in the same ascending order.
    const std::size_t fresh = visited.keep_unseen(list);
    distances.resize(fresh);
    q.distances_to(nodes, {list.data(), fresh}, distances.data());
    for (std::size_t i = 0; i < fresh; ++i) {
      const std::uint64_t n = list[i];
      const float dn = distances[i];
      if (results.size() < ef || results.front().second > dn) {
        // A candidate may be expanded soon: fetch its layer-0 list (the node's first lines).
        const char* node = reinterpret_cast<const char*>(nodes.nodes[n].get());
        __builtin_prefetch(node);
        __builtin_prefetch(node + 64);
        candidates.emplace_back(n, dn);
        std::push_heap(candidates.begin(), candidates.end(), farther);
        results.emplace_back(n, dn);
        std::push_heap(results.begin(), results.end(), closer);
        if (results.size() > ef) {
          std::pop_heap(results.begin(), results.end(), closer);
          results.pop_back();
        }
      }
    }
  }
  // Ascending by distance; equal distances come in the heap's order, which the insertion
  // sequence fixes. Heap steps stay within bounds whatever NaN does to the order.
  std::sort_heap(results.begin(), results.end(), closer);
  out.assign(results.begin(), results.end());
}

std::uint64_t HNSWIndex::search_layer_greedy(const NodeList& nodes, const Query& q,
                                             std::uint64_t entry, std::uint64_t layer) const {
  std::uint64_t cur = entry;
  float best = q.distance_to(nodes, cur);
  thread_local std::vector<std::uint64_t> list;
  thread_local std::vector<float> distances;
  for (;;) {
    list.clear();
    nodes.nodes[cur]->read_list(layer, list);
    distances.resize(list.size());
    q.distances_to(nodes, list, distances.data());
    std::uint64_t next = cur;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (distances[i] < best) {
        best = distances[i];
        next = list[i];
      }
    }
    if (next == cur) return cur;
    cur = next;
  }
}

platform::Result<std::vector<HNSWIndex::Hit>, HNSWIndex::Refusal> HNSWIndex::search(
    std::span<const float> query, std::uint64_t k) const {
  platform::log::Span span(kSearchSpan, kTarget, {{"k", k}});
  return search_with_ef(query, k, config_.ef_search);
}

platform::Result<std::vector<HNSWIndex::Hit>, HNSWIndex::Refusal> HNSWIndex::search_with_ef(
    std::span<const float> query, std::uint64_t k, std::uint64_t ef) const {
  std::uint64_t entry = entry_point_.load();
  if (entry == kNone) return std::vector<Hit>{};
  if (stats_) {
    stats_->queries.fetch_add(1);
    stats_->searches.fetch_add(1);
  }
  std::vector<Hit> found;
  {
    std::shared_lock hold(nodes_mutex_);
    const NodeList& nodes = nodes_;
    if (query.size() != *dimension_)
      return platform::fail(Refusal::dimension_mismatch(*dimension_, query.size()));
    const Query q(query, config_.metric);
    // The entry point's own level, not max_level_: the two are set apart, and a descent must
    // never ask a node for a layer above its own.
    for (std::uint64_t layer = nodes.nodes[entry]->level; layer >= 1; --layer) {
      if (stats_) stats_->greedy_layers.fetch_add(1);
      entry = search_layer_greedy(nodes, q, entry, layer);
    }
    const std::uint64_t width = std::max(ef, k);
    if (stats_) {
      stats_->base_layer_searches.fetch_add(1);
      stats_->distance_estimate.fetch_add(width * config_.m);
    }
    search_layer(nodes, q, entry, width, 0, found);
  }
  if (found.size() > k) found.resize(k);
  for (Hit& hit : found) hit.second = score_of(hit.second, config_.metric);
  return found;
}

std::optional<EmbeddingStorage> HNSWIndex::get_embedding(std::uint64_t id) const {
  std::shared_lock hold(nodes_mutex_);
  if (id >= nodes_.nodes.size()) return std::nullopt;
  return nodes_.nodes[id]->embedding;
}

bool HNSWIndex::is_empty() const {
  std::shared_lock hold(nodes_mutex_);
  return nodes_.nodes.empty();
}

std::uint64_t HNSWIndex::size() const {
  std::shared_lock hold(nodes_mutex_);
  return nodes_.nodes.size();
}

std::optional<std::uint64_t> HNSWIndex::TEST_entry_point() const {
  const std::uint64_t entry = entry_point_.load();
  if (entry == kNone) return std::nullopt;
  return entry;
}

std::optional<std::uint64_t> HNSWIndex::TEST_level(std::uint64_t id) const {
  std::shared_lock hold(nodes_mutex_);
  if (id >= nodes_.nodes.size()) return std::nullopt;
  return nodes_.nodes[id]->level;
}

std::vector<std::uint8_t> HNSWIndex::TEST_neighbor_bytes(std::uint64_t id,
                                                         std::uint64_t layer) const {
  std::shared_lock hold(nodes_mutex_);
  if (id >= nodes_.nodes.size() || layer > nodes_.nodes[id]->level) return {};
  const Node::Layer& slot = nodes_.nodes[id]->layer(layer);
  std::shared_lock read(slot.lock);
  const std::span<const std::uint8_t> bytes = slot.list.data();
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint64_t> HNSWIndex::TEST_neighbors(std::uint64_t id, std::uint64_t layer) const {
  return tensor_compress::delta::decompress_ids(TEST_neighbor_bytes(id, layer));
}

std::vector<float> HNSWIndex::TEST_distances(std::span<const float> query) const {
  std::shared_lock hold(nodes_mutex_);
  std::vector<std::uint64_t> ids(nodes_.nodes.size());
  for (std::uint64_t id = 0; id < ids.size(); ++id) ids[id] = id;
  std::vector<float> out(ids.size());
  Query(query, config_.metric).distances_to(nodes_, ids, out.data());
  return out;
}

std::vector<float> HNSWIndex::TEST_pair_distances(std::uint64_t id) const {
  std::shared_lock hold(nodes_mutex_);
  std::vector<std::uint64_t> ids(nodes_.nodes.size());
  for (std::uint64_t other = 0; other < ids.size(); ++other) ids[other] = other;
  std::vector<float> out(ids.size());
  pair_distances(nodes_, id, ids, *dimension_, config_.metric, out.data());
  return out;
}

}  // namespace quorvel::tensor_store
