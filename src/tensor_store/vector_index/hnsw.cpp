#include "tensor_store/vector_index/hnsw.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/logging.hpp"
#include "tensor_compress/delta.hpp"
#include "tensor_store/vector_index/distance.hpp"
#include "tensor_store/vector_index/measure.hpp"
#include "tensor_store/vector_index/scan_allocator.hpp"
#include "tensor_store/vector_index/simd.hpp"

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

// Large arrays read at random places (the rows, the slots, the visited marks) ask for huge
// pages, so that a search step's reads do not each miss the address translation cache as well.
template <typename T>
using HugeVector = std::vector<T, ScanAllocator<T>>;

// A neighbour list's slot: word 0 is the sequence word (odd while a writer holds it), word 1
// the count, then the ids. Every access to a slot's words is atomic, so a reader may race a
// writer and simply tries again.
class SlotRef {
 public:
  explicit SlotRef(std::uint32_t* words) : words_(words) {}

  // Copies the list into `out` (room for `capacity` ids); returns the count.
  std::size_t read(std::uint32_t* out, std::size_t capacity) const {
    for (;;) {
      const std::uint32_t before = word(0).load(std::memory_order_acquire);
      if ((before & 1u) != 0) {
        std::this_thread::yield();
        continue;
      }
      const std::size_t count =
          std::min<std::size_t>(word(1).load(std::memory_order_relaxed), capacity);
      for (std::size_t i = 0; i < count; ++i) out[i] = word(2 + i).load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (word(0).load(std::memory_order_relaxed) == before) return count;
    }
  }

  void lock() {
    for (;;) {
      std::uint32_t seen = word(0).load(std::memory_order_relaxed);
      if ((seen & 1u) == 0 &&
          word(0).compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        break;
      std::this_thread::yield();
    }
    std::atomic_thread_fence(std::memory_order_release);
  }
  void unlock() { word(0).fetch_add(1, std::memory_order_release); }

  // Under lock(): the list itself.
  std::size_t count() const { return word(1).load(std::memory_order_relaxed); }
  std::uint32_t id(std::size_t i) const { return word(2 + i).load(std::memory_order_relaxed); }
  void store(std::span<const std::uint32_t> ids) {
    for (std::size_t i = 0; i < ids.size(); ++i)
      word(2 + i).store(ids[i], std::memory_order_relaxed);
    word(1).store(static_cast<std::uint32_t>(ids.size()), std::memory_order_relaxed);
  }

 private:
  std::atomic_ref<std::uint32_t> word(std::size_t i) const {
    return std::atomic_ref<std::uint32_t>(words_[i]);
  }
  std::uint32_t* words_;
};

// A listed id with its distance to the owner and whether it passes the diversity test
// against the nearer listed ids that pass (all of them taken, with no maximum).
struct Noted {
  float distance;
  std::uint32_t id;
  bool passes;
};

// Nearer first; equal distances by id, as a sort of the id-ordered list by distance ranks them.
constexpr auto nearer = [](const Noted& a, const Noted& b) {
  return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
};

// Beside each neighbour list, what its last thinning learnt, so that the next one (one id
// added to a full list, the usual case) measures only what that id can change: the listed ids
// nearest first, each with its distance to the owner and whether it passes. Word 0 says
// whether the rest is known and describes the list as it is; then come the ids, the
// distances, and one bit per id. Only writers, under the list's sequence word, read or write
// it.
class NotesRef {
 public:
  NotesRef(std::uint32_t* words, std::size_t capacity) : words_(words), capacity_(capacity) {}
  static std::size_t words_for(std::size_t capacity) {
    return 1 + 2 * capacity + (capacity + 31) / 32;
  }

  bool known() const { return words_[0] != 0; }
  void forget() { words_[0] = 0; }
  Noted get(std::size_t i) const {
    return {std::bit_cast<float>(words_[1 + capacity_ + i]), words_[1 + i],
            ((bit_word(i) >> (i % 32)) & 1u) != 0};
  }
  // Stores `ranked`, nearest first, and marks the notes known.
  void store(std::span<const Noted> ranked) {
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      words_[1 + i] = ranked[i].id;
      words_[1 + capacity_ + i] = std::bit_cast<std::uint32_t>(ranked[i].distance);
      const std::uint32_t bit = 1u << (i % 32);
      bit_word(i) = ranked[i].passes ? bit_word(i) | bit : bit_word(i) & ~bit;
    }
    words_[0] = 1;
  }

 private:
  std::uint32_t& bit_word(std::size_t i) const { return words_[1 + 2 * capacity_ + i / 32]; }
  std::uint32_t* words_;
  std::size_t capacity_;
};

// An array of equal slots, each with its notes, that can widen them, moving every list, while
// nobody reads or writes it (under the node list's exclusive lock). Widening forgets the
// notes: the next thinning of each list learns them again.
class SlotArray {
 public:
  std::size_t capacity() const { return capacity_; }
  std::size_t slots() const { return stride_ == 0 ? 0 : words_.size() / stride_; }
  void append(std::size_t count) {
    words_.resize(words_.size() + count * stride_, 0);
    notes_.resize(notes_.size() + count * notes_stride_, 0);
  }
  // Widens the slots to hold `capacity` ids.
  void widen(std::size_t capacity) {
    if (capacity <= capacity_) return;
    const std::size_t stride = capacity + 2;
    const std::size_t count = slots();
    HugeVector<std::uint32_t> wider(count * stride, 0);
    for (std::size_t s = 0; s < count; ++s)
      std::copy_n(words_.data() + s * stride_, stride_, wider.data() + s * stride);
    words_.swap(wider);
    capacity_ = capacity;
    stride_ = stride;
    notes_stride_ = NotesRef::words_for(capacity);
    HugeVector<std::uint32_t>(count * notes_stride_, 0).swap(notes_);
  }
  SlotRef slot(std::size_t s) const { return SlotRef(words_.data() + s * stride_); }
  NotesRef notes(std::size_t s) const {
    return NotesRef(notes_.data() + s * notes_stride_, capacity_);
  }
  const void* address(std::size_t s) const { return words_.data() + s * stride_; }

 private:
  std::size_t capacity_ = 0;
  std::size_t stride_ = 2;
  std::size_t notes_stride_ = NotesRef::words_for(0);
  mutable HugeVector<std::uint32_t> words_;
  mutable HugeVector<std::uint32_t> notes_;
};

// Node ids a layer search has seen, by stamping a per-thread array with the search's number:
// starting a search costs nothing, and a lookup is one load.
class VisitedSet {
 public:
  void start(std::size_t node_count) {
    if (marks_.size() < node_count) marks_.resize(node_count + node_count / 4, 0);
    if (++stamp_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      stamp_ = 1;
    }
  }
  void insert(std::uint32_t id) { marks_[id] = stamp_; }
  const void* address(std::uint32_t id) const { return &marks_[id]; }
  // Moves the ids not seen before to the front of `ids`, in their order, marking them; returns
  // their number. Branch-free: whether a neighbour was seen is a coin toss to the processor.
  std::size_t keep_unseen(std::uint32_t* ids, std::size_t count) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t id = ids[i];
      const bool unseen = marks_[id] != stamp_;
      marks_[id] = stamp_;
      ids[kept] = id;
      kept += unseen ? 1 : 0;
    }
    return kept;
  }

 private:
  HugeVector<std::uint32_t> marks_;
  std::uint32_t stamp_ = 0;
};

// A node in a search's queues: its distance and id.
struct Candidate {
  float distance;
  std::uint32_t id;
};

// NaN compares equal to everything, so sorts and heaps never reorder around it.
constexpr auto closer = [](const Candidate& a, const Candidate& b) {
  return a.distance < b.distance;
};
constexpr auto farther = [](const Candidate& a, const Candidate& b) {
  return a.distance > b.distance;
};

// Sorts ascending by distance, keeping the given order of equal distances (a NaN counts as
// equal to any distance). Without NaN the order is a strict one, and sorting by (distance,
// position) gives the stable order without the merge sort's buffer.
void sort_by_distance(std::vector<Candidate>& hits) {
  thread_local std::vector<std::pair<float, std::uint32_t>> keyed;
  thread_local std::vector<Candidate> sorted;
  keyed.clear();
  bool has_nan = false;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    has_nan = has_nan || std::isnan(hits[i].distance);
    keyed.emplace_back(hits[i].distance, static_cast<std::uint32_t>(i));
  }
  if (has_nan) {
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

// Room for Graph::drop_one.
struct DropScratch {
  std::vector<Noted> noted;
  std::vector<std::uint32_t> passing;
  std::vector<std::uint32_t> newly;
  std::vector<float> distances;
};

// What one thread reuses from search to search instead of allocating.
struct Scratch {
  VisitedSet visited;
  std::vector<Candidate> candidates;
  std::vector<Candidate> results;
  std::vector<std::uint32_t> ids;
  std::vector<float> distances;
  // For add_links().
  std::vector<std::uint32_t> link_ids;
  std::vector<float> link_distances;
  std::vector<Candidate> ranked;
  std::vector<Candidate> pruned;
  DropScratch drop;
  // For an insertion's own selection.
  std::vector<HNSWIndex::Hit> layer_hits;
  std::vector<Candidate> layer_ranked;
  std::vector<std::uint32_t> chosen;
  std::vector<float> chosen_distances;

  static Scratch& of_this_thread() {
    thread_local Scratch scratch;
    return scratch;
  }
};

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

// The nodes: Dense vectors row after row (zeros for other forms, which keep their stored form
// aside), each node's norm, level and first upper-layer slot, and the list slots.
struct HNSWIndex::Graph {
  struct NodeInfo {
    float magnitude = 0.0f;
    std::uint32_t level = 0;
    // Layer l >= 1 of the node is upper slot upper_start + l - 1.
    std::uint64_t upper_start = 0;
  };

  std::size_t dimension = 0;
  HugeVector<float> rows;
  std::vector<NodeInfo> info;
  // Null for Dense nodes, whose form is their row.
  std::vector<std::unique_ptr<EmbeddingStorage>> other_forms;
  // Whether any node is not Dense: while none is, no distance needs to look.
  bool mixed = false;
  SlotArray base;
  SlotArray upper;

  std::size_t size() const { return info.size(); }
  bool is_dense(std::uint64_t id) const { return !mixed || other_forms[id] == nullptr; }
  const float* row(std::uint64_t id) const { return rows.data() + id * dimension; }
  EmbeddingStorage form(std::uint64_t id) const {
    if (!is_dense(id)) return *other_forms[id];
    return EmbeddingStorage::dense(std::vector<float>(row(id), row(id) + dimension));
  }
  SlotRef slot(std::uint64_t id, std::uint64_t layer) const {
    return layer == 0 ? base.slot(id) : upper.slot(info[id].upper_start + layer - 1);
  }
  NotesRef notes(std::uint64_t id, std::uint64_t layer) const {
    return layer == 0 ? base.notes(id) : upper.notes(info[id].upper_start + layer - 1);
  }
  std::size_t capacity(std::uint64_t layer) const {
    return layer == 0 ? base.capacity() : upper.capacity();
  }

  // The distance from a dense vector x (of norm x_norm) to each node of `ids` into `out`, as
  // the pair's own distance function gives it: Dense nodes use the same kernels and their
  // cached norms, by the same operations in the same order, so with the same bits; every
  // other node is left to `other_form(i)`. All rows are asked for before the first is read,
  // so their loads overlap; one row at a time then keeps the loads in order.
  template <typename OtherForm>
  void measure(std::span<const float> x, float x_norm, const std::uint32_t* ids, std::size_t count,
               std::uint8_t metric, float* out, OtherForm other_form) const {
    for (std::size_t i = 0; i < count; ++i)
      if (is_dense(ids[i])) prefetch_vector(row(ids[i]), x.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_dense(ids[i])) {
        out[i] = other_form(i);
        continue;
      }
      const std::span<const float> y(row(ids[i]), x.size());
      if (metric == kMetricEuclidean) {
        out[i] = measure::euclidean_distance(*simd::euclidean_distance(x, y),
                                             [&] { return simd::wide_squared_distance(x, y); });
        continue;
      }
      const float dot = *simd::dot_product(x, y);
      const float magnitude = info[ids[i]].magnitude;
      if (metric != kMetricCosine) {
        out[i] = -measure::dot(
            dot, [&] { return std::pair(x_norm, magnitude); },
            [&] { return simd::wide_dot(x, y); });
        continue;
      }
      const std::optional<float> cosine = measure::cosine(dot, x_norm, magnitude, [&] {
        return measure::WideSums{simd::wide_dot(x, y), simd::wide_sum_of_squares(x),
                                 simd::wide_sum_of_squares(y)};
      });
      out[i] = cosine ? 1.0f - *cosine : 1.0f;
    }
  }

  // try_distance_embeddings from one node's form to each of `others`' into `out`,
  // kUnmeasurablePair where it fails. A distance is the same whichever form comes first.
  void pair_distances(std::uint64_t owner, const std::uint32_t* others, std::size_t count,
                      std::uint8_t metric, float* out) const {
    const auto unmeasured = [&](std::size_t i) {
      return try_distance_embeddings(form(owner), form(others[i]), metric)
          .value_or(kUnmeasurablePair);
    };
    if (!is_dense(owner)) {
      for (std::size_t i = 0; i < count; ++i) out[i] = unmeasured(i);
      return;
    }
    measure({row(owner), dimension}, info[owner].magnitude, others, count, metric, out, unmeasured);
  }

  float pair_distance(std::uint32_t a, std::uint32_t b, std::uint8_t metric) const {
    float d = 0.0f;
    pair_distances(a, &b, 1, metric, &d);
    return d;
  }

  // The diversity test: whether candidate `c`, at c.distance from its owner, is strictly
  // closer to the owner than to each of `kept`. A NaN distance fails it.
  bool diverse(const Candidate& c, std::span<const std::uint32_t> kept, std::uint8_t metric) const {
    for (const std::uint32_t k : kept)
      if (!(c.distance < pair_distance(c.id, k, metric))) return false;
    return true;
  }

  // The neighbours a node keeps out of `ranked`, its candidates ascending by distance to it:
  // taken in that order, a candidate is kept only when it passes the diversity test against
  // every candidate kept before it, so that the list reaches out in many directions instead
  // of crowding into the nearest cluster; when fewer than `max_ids` pass, the closest of the
  // others fill the list up. The kept ids go to `chosen` (those that passed first) and their
  // distances to `chosen_distances`; returns how many passed. `pruned` is room for the
  // candidates that failed.
  std::size_t select_diverse(std::span<const Candidate> ranked, std::size_t max_ids,
                             std::uint8_t metric, std::vector<std::uint32_t>& chosen,
                             std::vector<float>& chosen_distances,
                             std::vector<Candidate>& pruned) const {
    chosen.clear();
    chosen_distances.clear();
    pruned.clear();
    for (const Candidate& c : ranked) {
      if (chosen.size() == max_ids) return chosen.size();
      if (diverse(c, chosen, metric)) {
        chosen.push_back(c.id);
        chosen_distances.push_back(c.distance);
      } else {
        pruned.push_back(c);
      }
    }
    const std::size_t passed = chosen.size();
    for (std::size_t i = 0; i < pruned.size() && chosen.size() < max_ids; ++i) {
      chosen.push_back(pruned[i].id);
      chosen_distances.push_back(pruned[i].distance);
    }
    return passed;
  }

  // select_diverse of a full list of `ids` with `added` placed in, one id too many, when no
  // distance to the owner is NaN: keeping all but one, it drops the farthest id that fails
  // the test among all of them, or the farthest when none fails. (Until the maximum is
  // reached every passing id is kept, and the filling then takes the failing ones closest
  // first, so only the last failing one is left out.) Dropping a failing id, or the last,
  // changes no other id's test, so what the notes say of the ids that stay still holds, and
  // with them known only the ids farther than the added one need measuring again, and mostly
  // only against it. Returns false, with nothing changed, when a distance is NaN: such a
  // list has no strict order for this to rest on.
  bool drop_one(std::uint32_t owner, std::uint32_t added, std::vector<std::uint32_t>& ids,
                NotesRef notes, std::uint8_t metric, DropScratch& scratch) const {
    const float to_added = pair_distance(owner, added, metric);
    if (std::isnan(to_added)) return false;
    const bool known = notes.known();
    std::vector<Noted>& noted = scratch.noted;
    noted.clear();
    if (known) {
      for (std::size_t i = 0; i < ids.size(); ++i) noted.push_back(notes.get(i));
    } else {
      std::vector<float>& distances = scratch.distances;
      distances.resize(ids.size());
      pair_distances(owner, ids.data(), ids.size(), metric, distances.data());
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (std::isnan(distances[i])) return false;
        noted.push_back({distances[i], ids[i], false});
      }
      std::sort(noted.begin(), noted.end(), nearer);
    }
    const Noted fresh{to_added, added, false};
    const auto at = std::lower_bound(noted.begin(), noted.end(), fresh, nearer);
    // The ids nearer than the added one keep their results when they are known.
    const std::size_t first = known ? static_cast<std::size_t>(at - noted.begin()) : 0;
    noted.insert(at, fresh);

    // From the added id on, an id that passed can only be failed by an id that newly passes,
    // and one that failed can only come to pass once an id nearer than it no longer passes.
    std::vector<std::uint32_t>& passing = scratch.passing;
    std::vector<std::uint32_t>& newly = scratch.newly;
    passing.clear();
    newly.clear();
    for (std::size_t i = 0; i < first; ++i)
      if (noted[i].passes) passing.push_back(noted[i].id);
    bool lost = false;
    for (std::size_t i = first; i < noted.size(); ++i) {
      Noted& e = noted[i];
      const Candidate c{e.distance, e.id};
      const bool passed = e.passes && e.id != added;
      if (!known || e.id == added) {
        e.passes = diverse(c, passing, metric);
      } else if (passed) {
        e.passes = diverse(c, newly, metric);
        lost = lost || !e.passes;
      } else if (lost) {
        e.passes = diverse(c, passing, metric);
      }
      if (!e.passes) continue;
      passing.push_back(e.id);
      if (!passed) newly.push_back(e.id);
    }

    std::size_t drop = noted.size() - 1;
    for (std::size_t i = noted.size(); i-- > 0;) {
      if (!noted[i].passes) {
        drop = i;
        break;
      }
    }
    const std::uint32_t dropped = noted[drop].id;
    noted.erase(noted.begin() + static_cast<std::ptrdiff_t>(drop));
    notes.store(noted);
    if (dropped != added) {
      ids.erase(std::lower_bound(ids.begin(), ids.end(), dropped));
      ids.insert(std::lower_bound(ids.begin(), ids.end(), added), added);
    }
    return true;
  }
};

// A query with what every distance to it shares, taken once per search.
struct HNSWIndex::Query {
  Query(std::span<const float> v, std::uint8_t m)
      : vector(v), metric(m), norm(std::sqrt(simd::sum_of_squares(v))) {}

  float distance_to(const Graph& graph, std::uint32_t id) const {
    float d = 0.0f;
    distances_to(graph, &id, 1, &d);
    return d;
  }

  // Each node's EmbeddingStorage::distance_dense to this query into `out`.
  void distances_to(const Graph& graph, const std::uint32_t* ids, std::size_t count,
                    float* out) const {
    graph.measure(vector, norm, ids, count, metric, out, [&](std::size_t i) {
      return graph.other_forms[ids[i]]->distance_dense(vector, metric);
    });
  }

  // The score of node `id` found at `distance`. A Euclidean distance held at the largest float
  // stands for any larger one, so its score is taken again from the node's vector.
  float score(const Graph& graph, std::uint64_t id, float distance) const {
    if (metric == kMetricEuclidean && distance >= measure::kLargest) {
      if (graph.is_dense(id)) {
        return measure::euclidean_score_of_wide(
            simd::wide_squared_distance(vector, {graph.row(id), vector.size()}));
      }
      const auto dense = graph.other_forms[id]->try_to_dense();
      if (dense && dense->size() >= vector.size())
        return measure::euclidean_score_of_wide(simd::wide_squared_distance(vector, *dense));
    }
    return score_of(distance, metric);
  }

  std::span<const float> vector;
  std::uint8_t metric;
  // sqrt of the eight-lane sum of squares.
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
    : config_(config), graph_(std::make_unique<Graph>()), stats_(std::move(stats)) {}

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
    Graph& graph = *graph_;
    const std::uint64_t count = graph.size();
    if (config_.max_nodes > 0 && count >= config_.max_nodes)
      return platform::fail(Refusal::capacity_exceeded(config_.max_nodes, count));
    if (dimension_ && q.size() != *dimension_)
      return platform::fail(Refusal::dimension_mismatch(*dimension_, q.size()));
    if (!dimension_) {
      dimension_ = q.size();
      graph.dimension = q.size();
    }
    level = draw_level();
    id = count;
    // A list holds distinct ids of nodes, so it never needs room for more than the node count:
    // slots start small and widen as the index grows, up to the layer's maximum.
    const auto room = [&](std::uint64_t max_ids, std::size_t current) {
      const std::uint64_t needed = std::min<std::uint64_t>(max_ids, count + 1);
      if (needed <= current) return current;
      return static_cast<std::size_t>(
          std::min<std::uint64_t>(max_ids, std::max<std::uint64_t>(needed, 2 * current + 16)));
    };
    graph.base.widen(room(config_.m0, graph.base.capacity()));
    if (level > 0) graph.upper.widen(room(config_.m, graph.upper.capacity()));
    Graph::NodeInfo info;
    info.level = static_cast<std::uint32_t>(level);
    info.upper_start = graph.upper.slots();
    if (form.kind() == EmbeddingStorage::Kind::Dense) {
      graph.rows.insert(graph.rows.end(), q.begin(), q.end());
      // The same bits as EmbeddingStorage::try_magnitude, taken once instead of per distance.
      info.magnitude = std::sqrt(simd::sum_of_squares(q));
      graph.other_forms.push_back(nullptr);
    } else {
      graph.rows.resize(graph.rows.size() + q.size(), 0.0f);
      graph.other_forms.push_back(std::make_unique<EmbeddingStorage>(std::move(form)));
      graph.mixed = true;
    }
    graph.info.push_back(info);
    graph.base.append(1);
    graph.upper.append(level);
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
    Graph& graph = *graph_;
    const Query query(q, config_.metric);
    std::uint64_t cur = entry;
    for (std::uint64_t layer = top; layer > level; --layer)
      cur = search_layer_greedy(graph, query, cur, layer);
    Scratch& scratch = Scratch::of_this_thread();
    std::vector<Hit>& candidates = scratch.layer_hits;
    std::vector<Candidate>& ranked = scratch.layer_ranked;
    std::vector<std::uint32_t>& chosen = scratch.chosen;
    std::vector<float>& chosen_distances = scratch.chosen_distances;
    std::vector<std::uint64_t> selection;
    for (std::uint64_t layer = std::min(level, top) + 1; layer-- > 0;) {
      search_layer(graph, query, cur, config_.ef_construction, layer, candidates);
      const std::uint64_t max_ids = layer == 0 ? config_.m0 : config_.m;
      ranked.clear();
      // A concurrent insertion may already have linked the new node where this search went.
      for (const auto& [n, d] : candidates)
        if (n != id) ranked.push_back({d, static_cast<std::uint32_t>(n)});
      const std::size_t passed = graph.select_diverse(ranked, max_ids, config_.metric, chosen,
                                                      chosen_distances, scratch.pruned);
      selection.assign(chosen.begin(), chosen.end());
      const bool ranked_in_order = std::none_of(
          ranked.begin(), ranked.end(), [](const Candidate& c) { return std::isnan(c.distance); });
      if (!link_new_node(graph, id, layer, chosen, chosen_distances, passed, ranked_in_order))
        add_links(graph, id, selection, layer, max_ids);
      for (std::uint64_t neighbor : selection)
        add_links(graph, neighbor, std::span<const std::uint64_t>(&id, 1), layer, max_ids);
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

bool HNSWIndex::link_new_node(Graph& graph, std::uint64_t id, std::uint64_t layer,
                              std::span<const std::uint32_t> chosen,
                              std::span<const float> distances, std::size_t passed,
                              bool ranked_in_order) const {
  Scratch& scratch = Scratch::of_this_thread();
  // The search measured the distances from the new vector: only for Dense nodes are they the
  // same bits as the pair distances the notes hold. The selection ranked equal distances in
  // the search's order, where the notes rank them by id, so ties leave the notes unknown, as
  // does a NaN among the candidates, which leaves them in no order.
  bool noted = ranked_in_order && !graph.mixed;
  std::vector<Noted>& sorted = scratch.drop.noted;
  if (noted) {
    sorted.clear();
    for (std::size_t i = 0; i < chosen.size(); ++i)
      sorted.push_back({distances[i], chosen[i], i < passed});
    std::sort(sorted.begin(), sorted.end(), nearer);
    for (std::size_t i = 1; i < sorted.size() && noted; ++i)
      noted = sorted[i - 1].distance < sorted[i].distance;
  }
  std::vector<std::uint32_t>& ids = scratch.link_ids;
  ids.assign(chosen.begin(), chosen.end());
  std::sort(ids.begin(), ids.end());
  SlotRef slot = graph.slot(id, layer);
  NotesRef notes = graph.notes(id, layer);
  slot.lock();
  // Concurrent insertions may have linked into the node already.
  const bool empty = slot.count() == 0;
  if (empty) {
    slot.store(ids);
    // The selection is the first candidates that pass, then the nearest that fail: among
    // themselves they pass and fail just so.
    if (noted) notes.store(sorted);
  }
  slot.unlock();
  return empty;
}

void HNSWIndex::add_links(Graph& graph, std::uint64_t owner, std::span<const std::uint64_t> added,
                          std::uint64_t layer, std::uint64_t max_ids) const {
  SlotRef slot = graph.slot(owner, layer);
  NotesRef notes = graph.notes(owner, layer);
  Scratch& scratch = Scratch::of_this_thread();
  std::vector<std::uint32_t>& ids = scratch.link_ids;
  slot.lock();
  ids.resize(slot.count());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = slot.id(i);
  const std::size_t listed = ids.size();
  // One id into a full list, the usual case: it drops one id, learning from the notes.
  if (added.size() == 1 && listed == max_ids && max_ids > 0) {
    const auto id = static_cast<std::uint32_t>(added[0]);
    if (std::binary_search(ids.begin(), ids.end(), id) ||
        graph.drop_one(static_cast<std::uint32_t>(owner), id, ids, notes, config_.metric,
                       scratch.drop)) {
      slot.store(ids);
      slot.unlock();
      return;
    }
  }
  // The stored list is sorted: placing each new id keeps it so.
  for (const std::uint64_t wide : added) {
    const auto id = static_cast<std::uint32_t>(wide);
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id) ids.insert(at, id);
  }
  if (ids.size() != listed) notes.forget();
  if (ids.size() > max_ids) {
    std::vector<float>& distances = scratch.link_distances;
    std::vector<Candidate>& ranked = scratch.ranked;
    distances.resize(ids.size());
    graph.pair_distances(owner, ids.data(), ids.size(), config_.metric, distances.data());
    ranked.clear();
    for (std::size_t i = 0; i < ids.size(); ++i) ranked.push_back({distances[i], ids[i]});
    // Equal distances keep the ascending id order of the list.
    sort_by_distance(ranked);
    graph.select_diverse(ranked, max_ids, config_.metric, ids, distances, scratch.pruned);
    std::sort(ids.begin(), ids.end());
  }
  slot.store(ids);
  slot.unlock();
}

void HNSWIndex::search_layer(const Graph& graph, const Query& q, std::uint64_t entry,
                             std::uint64_t ef, std::uint64_t layer, std::vector<Hit>& out) const {
  Scratch& scratch = Scratch::of_this_thread();
  VisitedSet& visited = scratch.visited;
  visited.start(graph.size());
  const auto first = static_cast<std::uint32_t>(entry);
  visited.insert(first);
  const float d = q.distance_to(graph, first);
  // Min-heap of candidates (by `farther`), max-heap of results (by `closer`).
  std::vector<Candidate>& candidates = scratch.candidates;
  std::vector<Candidate>& results = scratch.results;
  std::vector<std::uint32_t>& list = scratch.ids;
  std::vector<float>& distances = scratch.distances;
  const std::size_t capacity = graph.capacity(layer);
  list.resize(capacity);
  distances.resize(capacity);
  candidates.assign(1, {d, first});
  results.assign(1, {d, first});
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), farther);
    const Candidate c = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && c.distance > results.front().distance) break;
    // The next candidate is likely the next expanded: its list loads while this one's
    // neighbours are measured.
    if (!candidates.empty() && layer == 0)
      __builtin_prefetch(graph.base.address(candidates.front().id));
    const std::size_t count = graph.slot(c.id, layer).read(list.data(), capacity);
    // Visited marks and distances do not depend on the admissions, so the unvisited ids are
    // picked out and measured together first, then admitted in the same ascending order.
    const std::size_t fresh = visited.keep_unseen(list.data(), count);
    q.distances_to(graph, list.data(), fresh, distances.data());
    for (std::size_t i = 0; i < fresh; ++i) {
      const std::uint32_t n = list[i];
      const float dn = distances[i];
      if (results.size() < ef || results.front().distance > dn) {
        // An admitted node may be expanded soon: its list starts loading now.
        if (layer == 0) {
          const char* at = static_cast<const char*>(graph.base.address(n));
          __builtin_prefetch(at);
          __builtin_prefetch(at + 64);
        }
        candidates.push_back({dn, n});
        std::push_heap(candidates.begin(), candidates.end(), farther);
        results.push_back({dn, n});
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
  out.clear();
  for (const Candidate& r : results) out.emplace_back(r.id, r.distance);
}

std::uint64_t HNSWIndex::search_layer_greedy(const Graph& graph, const Query& q,
                                             std::uint64_t entry, std::uint64_t layer) const {
  auto cur = static_cast<std::uint32_t>(entry);
  float best = q.distance_to(graph, cur);
  Scratch& scratch = Scratch::of_this_thread();
  std::vector<std::uint32_t>& list = scratch.ids;
  std::vector<float>& distances = scratch.distances;
  const std::size_t capacity = graph.capacity(layer);
  list.resize(capacity);
  distances.resize(capacity);
  for (;;) {
    const std::size_t count = graph.slot(cur, layer).read(list.data(), capacity);
    q.distances_to(graph, list.data(), count, distances.data());
    std::uint32_t next = cur;
    for (std::size_t i = 0; i < count; ++i) {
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
    const Graph& graph = *graph_;
    if (query.size() != *dimension_)
      return platform::fail(Refusal::dimension_mismatch(*dimension_, query.size()));
    const Query q(query, config_.metric);
    // The entry point's own level, not max_level_: the two are set apart, and a descent must
    // never ask a node for a layer above its own.
    for (std::uint64_t layer = graph.info[entry].level; layer >= 1; --layer) {
      if (stats_) stats_->greedy_layers.fetch_add(1);
      entry = search_layer_greedy(graph, q, entry, layer);
    }
    const std::uint64_t width = std::max(ef, k);
    if (stats_) {
      stats_->base_layer_searches.fetch_add(1);
      stats_->distance_estimate.fetch_add(width * config_.m);
    }
    search_layer(graph, q, entry, width, 0, found);
    // Distances past the float range all stand at its largest value and tie, last: their scores,
    // taken from the vectors, order them before the answer is cut to k.
    const auto tied = std::ranges::partition_point(
        found, [](const Hit& hit) { return hit.second < measure::kLargest; });
    for (Hit& hit : found) hit.second = q.score(graph, hit.first, hit.second);
    std::stable_sort(tied, found.end(),
                     [](const Hit& a, const Hit& b) { return a.second > b.second; });
    if (found.size() > k) found.resize(k);
  }
  return found;
}

std::optional<EmbeddingStorage> HNSWIndex::get_embedding(std::uint64_t id) const {
  std::shared_lock hold(nodes_mutex_);
  if (id >= graph_->size()) return std::nullopt;
  return graph_->form(id);
}

std::optional<std::uint64_t> HNSWIndex::dimension() const {
  std::shared_lock hold(nodes_mutex_);
  return dimension_;
}

bool HNSWIndex::is_empty() const {
  std::shared_lock hold(nodes_mutex_);
  return graph_->size() == 0;
}

std::uint64_t HNSWIndex::size() const {
  std::shared_lock hold(nodes_mutex_);
  return graph_->size();
}

std::optional<std::uint64_t> HNSWIndex::TEST_entry_point() const {
  const std::uint64_t entry = entry_point_.load();
  if (entry == kNone) return std::nullopt;
  return entry;
}

std::optional<std::uint64_t> HNSWIndex::TEST_level(std::uint64_t id) const {
  std::shared_lock hold(nodes_mutex_);
  if (id >= graph_->size()) return std::nullopt;
  return graph_->info[id].level;
}

std::vector<std::uint8_t> HNSWIndex::TEST_neighbor_bytes(std::uint64_t id,
                                                         std::uint64_t layer) const {
  const std::vector<std::uint64_t> ids = TEST_neighbors(id, layer);
  return tensor_compress::delta::compress_ids(ids);
}

std::vector<std::uint64_t> HNSWIndex::TEST_neighbors(std::uint64_t id, std::uint64_t layer) const {
  std::shared_lock hold(nodes_mutex_);
  const Graph& graph = *graph_;
  if (id >= graph.size() || layer > graph.info[id].level) return {};
  std::vector<std::uint32_t> ids(graph.capacity(layer));
  ids.resize(graph.slot(id, layer).read(ids.data(), ids.size()));
  return {ids.begin(), ids.end()};
}

std::vector<float> HNSWIndex::TEST_distances(std::span<const float> query) const {
  std::shared_lock hold(nodes_mutex_);
  std::vector<std::uint32_t> ids(graph_->size());
  for (std::uint32_t id = 0; id < ids.size(); ++id) ids[id] = id;
  std::vector<float> out(ids.size());
  Query(query, config_.metric).distances_to(*graph_, ids.data(), ids.size(), out.data());
  return out;
}

std::vector<float> HNSWIndex::TEST_pair_distances(std::uint64_t id) const {
  std::shared_lock hold(nodes_mutex_);
  std::vector<std::uint32_t> ids(graph_->size());
  for (std::uint32_t other = 0; other < ids.size(); ++other) ids[other] = other;
  std::vector<float> out(ids.size());
  graph_->pair_distances(id, ids.data(), ids.size(), config_.metric, out.data());
  return out;
}

}  // namespace quorvel::tensor_store
