/*
 * Tests the HNSW index from the byte layout of its neighbour lists up to concurrent use. Small
 * cases compare levels, links, scores and messages with values worked out by hand. Larger ones
 * feed the same random vectors to the index and to ReferenceIndex, a slow model that follows the
 * same rules, and demand identical lists and hits, or measure recall against an exhaustive scan.
 * Random inputs come from fixed seeds, and node ids follow insertion order, so in the
 * single-threaded tests id i stands for the i-th inserted vector. The concurrent test gives up
 * that mapping and checks only invariants.
 */
#include "tensor_store/vector_index/hnsw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/logging.hpp"
#include "tensor_store/vector_index/distance.hpp"

namespace quorvel::tensor_store {
namespace {

using Ids = std::vector<std::uint64_t>;
using Bytes = std::vector<std::uint8_t>;
// Values for the config's metric byte. ReferenceIndex scores any byte other than the first two as
// a dot product, and ScoresFollowTheMetric expects the same of the index for 200.
constexpr std::uint8_t kCosine = 0;
constexpr std::uint8_t kEuclidean = 1;
constexpr std::uint8_t kDot = 2;

// The same arguments give the same vectors on each call, which lets tests rebuild an input from
// its seed. The standard fixes the engine's sequence but not how normal_distribution uses it, so
// values can differ between standard libraries.
std::vector<std::vector<float>> random_vectors(std::size_t count, std::size_t dim,
                                               std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> out(count, std::vector<float>(dim));
  for (auto& v : out)
    for (float& x : v) x = normal(gen);
  return out;
}

// Builds a config whose graph has layer 0 only: the drawn level is multiplied by ml, and 0.0 turns
// every draw into level 0. Lists are then bounded by m0, which is why m can be as small as 1.
HNSWConfig flat(std::uint64_t m0, std::uint8_t metric) {
  HNSWConfig config;
  config.m = 1;
  config.m0 = m0;
  config.ef_construction = 10;
  config.ml = 0.0;
  config.metric = metric;
  return config;
}

// ASSERT_TRUE needs a function returning void and leaves only this helper, so after a refused
// vector the remaining ones are skipped while the calling test carries on.
void insert_all(HNSWIndex& index, const std::vector<std::vector<float>>& vectors) {
  for (const auto& v : vectors) ASSERT_TRUE(index.insert(v).has_value());
}

TEST(CompressedNeighbors, StoresSortedIdsAsVarintGaps) {
  struct Case {
    Ids ids;
    Bytes bytes;
    Ids read_back;
  } cases[] = {
      {{3, 7, 12}, {0x03, 0x04, 0x05}, {3, 7, 12}},
      {{12, 3, 7}, {0x03, 0x04, 0x05}, {3, 7, 12}},  // sorted on the way in
      {{0, 300}, {0x00, 0xAC, 0x02}, {0, 300}},      // a gap of 300 takes two bytes
      {{5, 5, 1}, {0x01, 0x04, 0x00}, {1, 5, 5}},    // duplicates stay
      {{}, {}, {}},
  };
  // A list too long to keep inside the object: 40 gaps of 2^21 take four bytes each.
  Ids far;
  // An id of 2^21 needs 22 bits: three bytes carry seven zero bits each, with the continuation bit
  // set (0x80), and the fourth carries the 1. Forty of them make 160 bytes.
  Bytes far_bytes;
  for (std::uint64_t i = 0; i < 40; ++i) {
    far.push_back((i + 1) << 21);
    far_bytes.insert(far_bytes.end(), {0x80, 0x80, 0x80, 0x01});
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({far, far_bytes, far});
  for (const Case& c : all) {
    CompressedNeighbors list;
    // Filling the list first shows that set replaces the old content rather than adding to it,
    // also when the new list is empty.
    list.set(Ids{9, 9});
    list.set(c.ids);
    EXPECT_EQ(Bytes(list.data().begin(), list.data().end()), c.bytes);
    EXPECT_EQ(list.ids(), c.read_back);
  }
}

// From the state 42 the draws give -ln U = 19.8214..., 0.46974..., 0.61016...
TEST(HNSWIndex, LevelsFollowTheGeneratorFromState42) {
  struct Case {
    double ml;
    Ids levels;
  } cases[] = {
      {0.36067376022224085, {7, 0, 0}},
      {1.0, {19, 0, 0}},
      {10.0, {32, 4, 6}},  // 198 is capped at 32
      {0.0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    HNSWConfig config;
    config.ml = c.ml;
    HNSWIndex index(config);
    // One insertion consumes one draw, so the three nodes take the three values in order. With ml
    // 10.0 they become floor(198.2), floor(4.69) and floor(6.10), that is 32 after the cap, 4 and
    // 6.
    for (float x : {1.0f, 2.0f, 3.0f}) ASSERT_TRUE(index.insert({x, 1.0f}).has_value());
    for (std::uint64_t id = 0; id < 3; ++id)
      EXPECT_EQ(index.TEST_level(id), c.levels[id]) << "ml " << c.ml << " id " << id;
    // Node 0 holds the highest level in every case. With ml 0.0 all three tie at level 0, which
    // shows that an equal level does not take over the entry point.
    EXPECT_EQ(index.TEST_entry_point(), 0u);
    EXPECT_EQ(index.TEST_max_level(), c.levels[0]);
  }
}

// Points 0, 1, 3, 4, 10 on a line, one flat layer of at most two neighbours. Each list below
// follows from the insertion rules by hand. When node 4 (at 10) links into node 3 (at 4),
// node 3's list {1, 2} overflows: 2 is kept first, 1 goes since it lies closer to 2 (2 apart)
// than to 3 (3 apart), and 4 stays though 1 is nearer to 3, as nothing kept covers it. Keeping
// the two closest instead would drop 4 from every list, and no search would reach it.
TEST(HNSWIndex, FlatLayerLinksAndPrunesForDiversity) {
  HNSWIndex index(flat(2, kEuclidean));
  for (float x : {0.0f, 1.0f, 3.0f, 4.0f, 10.0f}) ASSERT_TRUE(index.insert({x}).has_value());
  // Node 2 (at 3) shows the other outcome of an overflow. When node 3 links back, its list {0, 1,
  // 3} ranks as 3, 1, 0 with distances 1, 2, 3. Node 3 is kept, node 1 as well because 2 is less
  // than its distance 3 to node 3, and the list is full at {1, 3}. Links need not be mutual: node
  // 4 lists node 2, but not the reverse.
  const Ids expected[] = {{1, 2}, {0, 2}, {1, 3}, {2, 4}, {2, 3}};
  for (std::uint64_t id = 0; id < 5; ++id) EXPECT_EQ(index.TEST_neighbors(id, 0), expected[id]);

  const auto hits = index.search_with_ef(std::vector<float>{10.0f}, 5, 5);
  ASSERT_TRUE(hits.has_value());
  // A Euclidean score is 1 / (1 + distance): node 3 lies 6 away from the query at 10 and scores
  // 1/7. The comparison is exact, so the order of the hits counts too.
  const std::vector<HNSWIndex::Hit> want = {
      {4, 1.0f}, {3, 1.0f / 7.0f}, {2, 1.0f / 8.0f}, {1, 1.0f / 10.0f}, {0, 1.0f / 11.0f}};
  EXPECT_EQ(*hits, want);
}

TEST(HNSWIndex, FirstTwoNodesListEachOther) {
  HNSWIndex index(HNSWConfig{});
  EXPECT_TRUE(index.is_empty());
  EXPECT_EQ(index.TEST_entry_point(), std::nullopt);
  EXPECT_EQ(index.insert({1.0f, 0.0f}), 0u);
  EXPECT_EQ(index.insert({0.0f, 1.0f}), 1u);
  EXPECT_FALSE(index.is_empty());
  EXPECT_EQ(index.TEST_neighbors(0, 0), Ids{1});
  EXPECT_EQ(index.TEST_neighbors(1, 0), Ids{0});
}

TEST(HNSWIndex, SameInsertionsGiveSameStructureAndResults) {
  const auto vectors = random_vectors(400, 8, 7);
  HNSWConfig config;
  config.m = 4;
  config.m0 = 8;
  config.ef_construction = 32;
  config.ml = 1.0 / std::log(4.0);
  HNSWIndex a(config);
  HNSWIndex b(config);
  insert_all(a, vectors);
  insert_all(b, vectors);
  EXPECT_EQ(a.TEST_entry_point(), b.TEST_entry_point());
  // Levels are compared first because they decide how many layers each node has. The encoded bytes
  // are compared rather than the decoded ids, so the stored form must match as well.
  for (std::uint64_t id = 0; id < vectors.size(); ++id) {
    ASSERT_EQ(a.TEST_level(id), b.TEST_level(id));
    for (std::uint64_t layer = 0; layer <= *a.TEST_level(id); ++layer)
      ASSERT_EQ(a.TEST_neighbor_bytes(id, layer), b.TEST_neighbor_bytes(id, layer));
  }
  for (const auto& q : random_vectors(20, 8, 8)) EXPECT_EQ(a.search(q, 5), b.search(q, 5));
}

// A plain single-threaded index following the insertion and search rules one step at a time:
// nested lists, a std::set of visited ids, each distance taken from the stored forms
// themselves. The index must build the same lists and answer the same hits, ties included.
class ReferenceIndex {
 public:
  using Hit = HNSWIndex::Hit;
  explicit ReferenceIndex(HNSWConfig config) : config_(config) {}

  // The form must be convertible to dense, as the result is dereferenced unchecked. The dense copy
  // serves as the query while the new node looks for neighbours; distances between stored nodes
  // use the forms themselves.
  void insert(EmbeddingStorage form) {
    const std::vector<float> q = *form.try_to_dense();
    // A 64-bit xorshift step. It never turns a nonzero state into zero, so the logarithm below
    // never sees 0. It must run exactly once per insertion, the first included, or all later
    // levels would shift against the index's.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    // The state scaled by 2^-64 acts as a uniform U, and the level is floor(-ln U * ml). The range
    // is settled before the cast: anything not above zero gives 0 and anything from 32 up gives
    // 32.
    const double drawn = std::floor(-std::log(static_cast<double>(rng_) * 0x1p-64) * config_.ml);
    const std::uint64_t level = !(drawn > 0.0)  ? 0
                                : drawn >= 32.0 ? 32
                                                : static_cast<std::uint64_t>(drawn);
    const std::uint64_t id = forms_.size();
    // The node's form and its empty lists, one per layer from 0 to level, must exist before
    // linking, since link and pair index both vectors by id.
    forms_.push_back(std::move(form));
    lists_.emplace_back(level + 1);
    // The first node has nothing to link to, so it only becomes the entry point, with empty lists
    // on all its layers.
    if (!entry_) {
      entry_ = id;
      top_ = level;
      return;
    }
    std::uint64_t cur = *entry_;
    // On layers above the new node's own level nothing is linked; the walk only moves the starting
    // point closer.
    for (std::uint64_t layer = top_; layer > level; --layer) cur = greedy(q, cur, layer);
    // Runs from the highest layer that both the new node and the graph have down to 0; the
    // decrement inside the condition keeps the unsigned counter from wrapping. With level 2 and
    // top_ 1 it visits 1 and 0, and the new node's list on layer 2 stays empty.
    for (std::uint64_t layer = std::min(level, top_) + 1; layer-- > 0;) {
      const std::vector<Hit> found = search_layer(q, cur, config_.ef_construction, layer);
      const std::uint64_t max_ids = layer == 0 ? config_.m0 : config_.m;
      const Ids selection = select(found, max_ids);
      link(id, selection, layer, max_ids);
      // Each chosen neighbour gets a link back, which may overflow its list. The pruning there may
      // drop the new node again, so a link can end up one way.
      for (std::uint64_t n : selection) link(n, {id}, layer, max_ids);
      if (!found.empty()) cur = found.front().first;
    }
    // Only a strictly higher level replaces the entry point. This keeps the entry point on the top
    // layer, which search relies on when it takes the starting layer from that node's lists.
    if (level > top_) {
      top_ = level;
      entry_ = id;
    }
  }

  std::vector<Hit> search(const std::vector<float>& q, std::uint64_t k, std::uint64_t ef) const {
    if (!entry_) return {};
    std::uint64_t cur = *entry_;
    for (std::uint64_t layer = lists_[cur].size() - 1; layer >= 1; --layer)
      cur = greedy(q, cur, layer);
    // The beam is never narrower than k: with k 10 and ef 1 it holds 10 results, otherwise fewer
    // hits than asked for could come back. The surplus is cut off below when ef is the larger.
    std::vector<Hit> found = search_layer(q, cur, std::max(ef, k), 0);
    if (found.size() > k) found.resize(k);
    for (Hit& hit : found) {
      // Distances grow with remoteness, scores with similarity. The dot product's distance is the
      // negated product, so negating it again gives the product itself.
      const float d = hit.second;
      hit.second = config_.metric == kCosine      ? 1.0f - d
                   : config_.metric == kEuclidean ? 1.0f / (1.0f + d)
                                                  : -d;
    }
    return found;
  }

  const Ids& list(std::uint64_t id, std::uint64_t layer) const { return lists_[id][layer]; }
  std::size_t size() const { return forms_.size(); }
  std::optional<std::uint64_t> entry() const { return entry_; }

 private:
  float distance(const std::vector<float>& q, std::uint64_t id) const {
    return forms_[id].distance_dense(q, config_.metric);
  }
  // A pair for which no distance can be computed counts as 1.0.
  // DistancesEqualTheStoredFormsDistances holds the index to the same fallback, and a different
  // one would change which links survive pruning.
  float pair(std::uint64_t a, std::uint64_t b) const {
    return try_distance_embeddings(forms_[a], forms_[b], config_.metric).value_or(1.0f);
  }

  // The diversity rule: closest first, keep a candidate nearer its owner than every one kept;
  // fill up with the closest of the others.
  Ids select(const std::vector<Hit>& ranked, std::uint64_t max_ids) const {
    Ids kept;
    Ids others;
    for (const auto& [id, d] : ranked) {
      if (kept.size() == max_ids) break;
      // The first candidate is always kept, since all_of over an empty list is true. The
      // comparison is strict, so a candidate equally far from its owner and from a kept node is
      // set aside, as is one whose distance is NaN once something has been kept.
      const bool diverse =
          std::all_of(kept.begin(), kept.end(), [&](std::uint64_t s) { return d < pair(id, s); });
      (diverse ? kept : others).push_back(id);
    }
    // The candidates set aside kept their ranking, so free places go to the closest of them. The
    // rule therefore decides which links are preferred, and does not leave a list short while
    // candidates remain.
    for (std::uint64_t id : others)
      if (kept.size() < max_ids) kept.push_back(id);
    return kept;
  }

  void link(std::uint64_t owner, const Ids& added, std::uint64_t layer, std::uint64_t max_ids) {
    Ids& ids = lists_[owner][layer];
    for (std::uint64_t id : added)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    // Lists stay sorted by id, ready for comparison with the index's decoded lists. The order also
    // settles ties: the stable sort below leaves equally distant neighbours in ascending id order.
    std::sort(ids.begin(), ids.end());
    if (ids.size() <= max_ids) return;
    std::vector<Hit> ranked;
    // The pruning ranks the whole list afresh by distance from the owner, so an old link can give
    // way to a new one and a new one can be refused at once.
    for (std::uint64_t id : ids) ranked.emplace_back(id, pair(owner, id));
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Hit& a, const Hit& b) { return a.second < b.second; });
    ids = select(ranked, max_ids);
    std::sort(ids.begin(), ids.end());
  }

  // Moves to the closest neighbour until none is closer than the current node. The strict
  // comparison makes the best distance shrink with each move, so the walk ends even among equal
  // distances; from a node with a NaN distance it never moves.
  std::uint64_t greedy(const std::vector<float>& q, std::uint64_t cur, std::uint64_t layer) const {
    float best = distance(q, cur);
    for (;;) {
      std::uint64_t next = cur;
      for (std::uint64_t n : lists_[cur][layer]) {
        const float d = distance(q, n);
        if (d < best) {
          best = d;
          next = n;
        }
      }
      if (next == cur) return cur;
      cur = next;
    }
  }

  // Best-first search that keeps the ef closest nodes found and returns them closest first. The
  // order of equal distances depends on the exact sequence of heap operations, so altering that
  // sequence can break the match with the index on ties.
  std::vector<Hit> search_layer(const std::vector<float>& q, std::uint64_t entry, std::uint64_t ef,
                                std::uint64_t layer) const {
    // The standard heap functions put the largest element by the comparator in front. With closer,
    // the front of results is the farthest hit, the one to evict; with farther, the front of
    // candidates is the nearest node, the next to expand.
    const auto closer = [](const Hit& a, const Hit& b) { return a.second < b.second; };
    const auto farther = [](const Hit& a, const Hit& b) { return a.second > b.second; };
    std::set<std::uint64_t> visited = {entry};
    const float d = distance(q, entry);
    std::vector<Hit> candidates = {{entry, d}};
    std::vector<Hit> results = {{entry, d}};
    while (!candidates.empty()) {
      std::pop_heap(candidates.begin(), candidates.end(), farther);
      // A copy, because the element is removed at once and the loop below adds to the same vector.
      const Hit c = candidates.back();
      candidates.pop_back();
      // The nearest open candidate is already farther than the worst of ef results, so the search
      // stops. An equal distance still gets expanded.
      if (results.size() >= ef && c.second > results.front().second) break;
      for (std::uint64_t n : lists_[c.first][layer]) {
        // A node is marked before its distance is known, so it is measured once and can appear
        // only once among the results, however many lists name it.
        if (!visited.insert(n).second) continue;
        const float dn = distance(q, n);
        if (results.size() < ef || results.front().second > dn) {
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
    std::sort_heap(results.begin(), results.end(), closer);
    return results;
  }

  HNSWConfig config_;
  std::vector<EmbeddingStorage> forms_;
  // Indexed by node, then by layer. A node of level L has L + 1 lists, so the inner size also
  // records its level.
  std::vector<std::vector<Ids>> lists_;
  std::optional<std::uint64_t> entry_;
  std::uint64_t top_ = 0;
  std::uint64_t rng_ = 42;
};

// Hits with their scores' bits, so that NaN scores compare equal to themselves; every NaN as
// one, since a NaN's sign and payload carry no meaning (platform::test::same_result).
std::vector<std::pair<std::uint64_t, std::uint32_t>> bits_of(
    const std::vector<HNSWIndex::Hit>& hits) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  for (const auto& [id, score] : hits) {
    out.emplace_back(id, std::bit_cast<std::uint32_t>(std::isnan(score) ? std::nanf("") : score));
  }
  return out;
}

// Random inputs of several shapes: every list of every layer, the entry point and every
// search answer must equal the plain index's. Rounded coordinates give many equal distances,
// so ties are exercised too; one case mixes sparse and quantized forms among dense ones.
TEST(HNSWIndex, BuildsAndAnswersAsThePlainIndex) {
  struct Case {
    std::uint8_t metric;
    std::uint64_t m, m0, ef_construction;
    std::size_t count, dim;
    bool rounded;
    bool mixed_forms;
    bool with_nan = false;
  } cases[] = {
      {kEuclidean, 4, 8, 16, 600, 8, false, false},
      {kEuclidean, 3, 5, 10, 400, 3, true, false},
      {kCosine, 6, 12, 24, 500, 12, false, false},
      {kDot, 5, 10, 20, 400, 9, false, false},
      {kEuclidean, 16, 32, 40, 700, 33, false, false},
      {kEuclidean, 40, 100, 30, 400, 4, false, false},  // lists far longer than the first slots
      {kCosine, 4, 8, 16, 300, 6, true, true},
      {kEuclidean, 2, 3, 4, 200, 2, true, true},
      {kEuclidean, 4, 8, 16, 300, 5, false, false, true},
      {kCosine, 4, 8, 16, 300, 5, true, false, true},
  };
  // Raised before each use, so every case gets its own seeds, one for the vectors and the next for
  // the queries: 101 and 102, then 103 and 104.
  std::uint32_t seed = 100;
  for (const Case& c : cases) {
    HNSWConfig config;
    config.metric = c.metric;
    config.m = c.m;
    config.m0 = c.m0;
    config.ef_construction = c.ef_construction;
    // The maximum with 2 keeps the divisor away from ln 1 = 0. For m = 4 the factor is about 0.72.
    config.ml = 1.0 / std::log(static_cast<double>(std::max<std::uint64_t>(c.m, 2)));
    HNSWIndex index(config);
    ReferenceIndex reference(config);
    auto vectors = random_vectors(c.count, c.dim, ++seed);
    for (auto& v : vectors)
      for (float& x : v)
        if (c.rounded) x = std::round(x * 2.0f);
    // Nodes 4, 15, 26 and so on get a NaN in their second coordinate, so these cases need at least
    // two dimensions. The first nodes stay free of it, the first entry point among them.
    if (c.with_nan)
      for (std::size_t i = 4; i < vectors.size(); i += 11) vectors[i][1] = std::nanf("");
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      EmbeddingStorage form = EmbeddingStorage::dense(vectors[i]);
      if (c.mixed_forms && i % 5 == 1)
        form = EmbeddingStorage::sparse(SparseVector::from_dense(vectors[i]));
      // This form wins where both conditions hold, as for i = 31. The codes are unrelated to the
      // random vector and wrap at 256: i = 10 starts at 370, stored as 114.
      if (c.mixed_forms && i % 7 == 3) {
        std::vector<std::uint8_t> codes(c.dim);
        for (std::size_t j = 0; j < c.dim; ++j) codes[j] = static_cast<std::uint8_t>(37 * i + j);
        form = EmbeddingStorage::quantized({codes, 0.02f, -2.0f, std::nullopt});
      }
      ASSERT_TRUE(index.try_insert_embedding(form).has_value());
      reference.insert(std::move(form));
    }
    const std::string label = "case metric " + std::to_string(c.metric) + " dim " +
                              std::to_string(c.dim) + " rounded " + std::to_string(c.rounded);
    ASSERT_EQ(index.TEST_entry_point(), reference.entry()) << label;
    for (std::uint64_t id = 0; id < reference.size(); ++id) {
      for (std::uint64_t layer = 0; layer <= *index.TEST_level(id); ++layer)
        ASSERT_EQ(index.TEST_neighbors(id, layer), reference.list(id, layer))
            << label << " node " << id << " layer " << layer;
    }
    auto queries = random_vectors(40, c.dim, ++seed);
    for (auto& q : queries)
      for (float& x : q)
        if (c.rounded) x = std::round(x * 2.0f);
    for (const auto& q : queries) {
      // Two widths lie below k = 10 and must be raised to it; 30 gives a beam wider than the
      // answer.
      for (std::uint64_t ef : {1, 7, 30}) {
        const auto hits = index.search_with_ef(q, 10, ef);
        ASSERT_TRUE(hits.has_value());
        ASSERT_EQ(bits_of(*hits), bits_of(reference.search(q, 10, ef))) << label << " ef " << ef;
      }
    }
  }
}

// Many vectors near one point overflow every list; none may exceed its layer's maximum, and
// every listed id must be a node of at least that layer.
TEST(HNSWIndex, ListsStayWithinTheirMaximum) {
  HNSWConfig config;
  config.m = 3;
  config.m0 = 5;
  config.ef_construction = 20;
  // With a factor of 1.0 about 37 percent of the nodes (1/e) reach layer 1 or higher, so the limit
  // m on upper layers is exercised as well as m0.
  config.ml = 1.0;
  HNSWIndex index(config);
  auto vectors = random_vectors(300, 4, 3);
  for (auto& v : vectors)
    for (float& x : v) x = 1.0f + 0.001f * x;
  insert_all(index, vectors);
  for (std::uint64_t id = 0; id < vectors.size(); ++id) {
    for (std::uint64_t layer = 0; layer <= *index.TEST_level(id); ++layer) {
      const Ids list = index.TEST_neighbors(id, layer);
      EXPECT_LE(list.size(), layer == 0 ? config.m0 : config.m);
      // A neighbour of a lower level would have no list on this layer, and a search stepping onto
      // it there would have nothing to read.
      for (std::uint64_t n : list) EXPECT_GE(*index.TEST_level(n), layer);
    }
  }
  EXPECT_EQ(index.TEST_level(*index.TEST_entry_point()), index.TEST_max_level());
}

// The share of each query's exact ten nearest (by the index's own metric) that the index's
// search returns among its ten.
double recall_at_10(const HNSWIndex& index, const std::vector<std::vector<float>>& data,
                    const std::vector<std::vector<float>>& queries) {
  constexpr std::uint64_t kK = 10;
  const std::uint8_t metric = index.config().metric;
  std::size_t found = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<float, std::uint64_t>> exact;
    // Relies on data having been inserted in order, so that a position here equals the node's id.
    // At least ten vectors are needed for the partial sort, which settles equal distances by the
    // lower id.
    for (std::uint64_t id = 0; id < data.size(); ++id)
      exact.emplace_back(EmbeddingStorage::dense(data[id]).distance_dense(q, metric), id);
    std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
    std::set<std::uint64_t> truth;
    for (std::size_t i = 0; i < kK; ++i) truth.insert(exact[i].second);
    const auto hits = index.search(q, kK);
    // A refused search counts as no recall at all, so the caller's threshold check fails.
    if (!hits) return 0.0;
    for (const auto& [id, score] : *hits) found += truth.count(id);
  }
  // With 50 queries there are 500 true neighbours, so a threshold of 0.9 asks for at least 450 of
  // them.
  return static_cast<double>(found) / static_cast<double>(queries.size() * kK);
}

TEST(HNSWIndex, RecallAgainstExactSearch) {
  constexpr std::size_t kDim = 16;
  const auto data = random_vectors(2000, kDim, 11);
  const auto queries = random_vectors(50, kDim, 12);
  for (std::uint8_t metric : {kCosine, kEuclidean, kDot}) {
    HNSWConfig config;
    config.metric = metric;
    HNSWIndex index(config);
    insert_all(index, data);
    EXPECT_GE(recall_at_10(index, data, queries), 0.9) << "metric " << int{metric};
  }
}

// Tight clusters far apart: lists of plain closest neighbours would all stay inside their
// own cluster, the graph would fall apart into islands, and a search that starts in the wrong
// one could not leave it. Queries come from the same clusters.
TEST(HNSWIndex, RecallOnClusteredDataAgainstExactSearch) {
  constexpr std::size_t kDim = 32;
  constexpr std::size_t kClusters = 50;
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  // In 32 dimensions two points of one cluster lie about sqrt(32 * 2 * 0.05^2) = 0.4 apart, while
  // two centres lie about sqrt(32 / 6) = 2.3 apart.
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDim));
  for (auto& c : centres)
    for (float& x : c) x = uniform(gen);
  const auto around_centres = [&](std::size_t count) {
    std::vector<std::vector<float>> out(count, std::vector<float>(kDim));
    for (auto& v : out) {
      const auto& c = centres[gen() % kClusters];
      for (std::size_t j = 0; j < kDim; ++j) v[j] = c[j] + noise(gen);
    }
    return out;
  };
  // Data and queries draw from the same generator in turn, so the queries are fresh points, and
  // swapping the two lines would change both sets. A cluster gets about 100 points, far more than
  // the 16 places in a list, so closeness alone could fill every list from within.
  const auto data = around_centres(5000);
  const auto queries = around_centres(100);
  for (std::uint8_t metric : {kEuclidean, kCosine}) {
    HNSWConfig config;
    config.m = 8;
    config.m0 = 16;
    config.ef_construction = 100;
    config.ef_search = 50;
    config.ml = 1.0 / std::log(8.0);
    config.metric = metric;
    HNSWIndex index(config);
    insert_all(index, data);
    EXPECT_GE(recall_at_10(index, data, queries), 0.95) << "metric " << int{metric};
  }
}

TEST(HNSWIndex, ScoresFollowTheMetric) {
  const std::vector<float> v = {3.0f, 4.0f};
  // For (3, 4) searched with itself the cosine is 1, the Euclidean distance 0 gives 1 / (1 + 0) =
  // 1, and the dot product is 9 + 16 = 25.
  struct Case {
    std::uint8_t metric;
    float score;
  } cases[] = {{kCosine, 1.0f}, {kEuclidean, 1.0f}, {kDot, 25.0f}, {200, 25.0f}};
  for (const Case& c : cases) {
    HNSWConfig config;
    config.metric = c.metric;
    HNSWIndex index(config);
    ASSERT_TRUE(index.insert(v).has_value());
    const auto hits = index.search(v, 3);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_NEAR((*hits)[0].second, c.score, 1e-6) << int{c.metric};
  }
}

// The cached norms and side-by-side kernels must not change a single bit of the stored forms'
// own distances, for Dense nodes and for the other forms beside them.
TEST(HNSWIndex, DistancesEqualTheStoredFormsDistances) {
  auto vectors = random_vectors(21, 19, 5);
  // A zero vector has no direction, so its norm of 0 tests the cosine case; the queries get one
  // too.
  vectors.push_back(std::vector<float>(19, 0.0f));
  // Past the 32-bit sums' range both take their measures from wide sums.
  auto queries = random_vectors(5, 19, 6);
  // Squares of values near 1e-30 vanish in a float and those near 1e30 exceed its range. The same
  // seed is used for both scales, so the directions are equal and only the lengths differ.
  for (const float scale : {1e-30f, 1e30f}) {
    for (auto v : random_vectors(2, 19, 7)) {
      for (float& x : v) x *= scale;
      vectors.push_back(v);
      queries.push_back(v);
    }
  }
  std::vector<EmbeddingStorage> forms;
  for (const auto& v : vectors) forms.push_back(EmbeddingStorage::dense(v));
  std::vector<float> mostly_zero(19, 0.0f);
  mostly_zero[3] = 2.5f;
  forms.push_back(EmbeddingStorage::sparse(SparseVector::from_dense(mostly_zero)));
  std::vector<std::uint8_t> codes(19);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(7 * i);
  forms.push_back(EmbeddingStorage::quantized({codes, 0.01f, -0.5f, std::nullopt}));
  queries.push_back(std::vector<float>(19, 0.0f));
  for (std::uint8_t metric : {kCosine, kEuclidean, kDot}) {
    HNSWConfig config;
    config.metric = metric;
    HNSWIndex index(config);
    for (const auto& form : forms) ASSERT_TRUE(index.try_insert_embedding(form).has_value());
    for (const auto& q : queries) {
      const std::vector<float> distances = index.TEST_distances(q);
      // Compared for equality rather than closeness: a tiny difference could reorder near ties and
      // so change links and hits.
      for (std::uint64_t a = 0; a < forms.size(); ++a)
        EXPECT_EQ(distances[a], forms[a].distance_dense(q, metric)) << a;
    }
    for (std::uint64_t a = 0; a < forms.size(); ++a) {
      const std::vector<float> distances = index.TEST_pair_distances(a);
      for (std::uint64_t b = 0; b < forms.size(); ++b)
        EXPECT_EQ(distances[b], try_distance_embeddings(forms[a], forms[b], metric).value_or(1.0f))
            << a << " " << b << " metric " << int{metric};
    }
  }
}

TEST(HNSWIndex, SearchEdges) {
  HNSWIndex empty(HNSWConfig{});
  // An empty index has no dimension to check against, so it answers with an empty list and not an
  // error.
  EXPECT_EQ(empty.search(std::vector<float>{1.0f}, 5), std::vector<HNSWIndex::Hit>{});

  HNSWIndex index(HNSWConfig{});
  insert_all(index, random_vectors(30, 4, 9));
  const std::vector<float> q = {0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_EQ(index.search(q, 0), std::vector<HNSWIndex::Hit>{});
  // Asking for more than the index holds returns all 30 nodes, once each, best score first.
  const auto all = index.search(q, 100);
  ASSERT_TRUE(all.has_value());
  std::set<std::uint64_t> ids;
  for (const auto& [id, score] : *all) EXPECT_TRUE(ids.insert(id).second) << "repeated " << id;
  EXPECT_EQ(ids.size(), 30u);
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; }));

  // Vectors holding NaN give NaN distances, which order with nothing: building and searching
  // around them must still give each node at most once.
  HNSWIndex with_nan(HNSWConfig{});
  auto vectors = random_vectors(60, 4, 10);
  // Starts at 0, so the very first node, the initial entry point, holds a NaN. Neither the number
  // nor the order of hits is checked here, only that none repeats.
  for (std::size_t i = 0; i < vectors.size(); i += 7) vectors[i][1] = std::nanf("");
  insert_all(with_nan, vectors);
  const auto found = with_nan.search(q, 60);
  ASSERT_TRUE(found.has_value());
  std::set<std::uint64_t> unique;
  for (const auto& [id, score] : *found) EXPECT_TRUE(unique.insert(id).second) << id;
}

TEST(HNSWIndex, RefusalsChangeNothing) {
  HNSWConfig config;
  config.max_nodes = 2;
  HNSWIndex index(config);
  // The first vector fixes the dimension at 3 for later inserts and queries.
  ASSERT_TRUE(index.insert({1.0f, 2.0f, 3.0f}).has_value());

  // Every refusal of one vector, with the index at one node.
  const auto too_short = index.insert({1.0f, 2.0f});
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().message(), "Insert failed: dimension mismatch: expected 3, got 2");

  const auto delta = index.try_insert_embedding(EmbeddingStorage::delta(DeltaVector{}));
  ASSERT_FALSE(delta.has_value());
  EXPECT_EQ(delta.error().kind(), EmbeddingStorageError::Kind::DeltaNotSupported);
  const auto delta_message = index.insert_embedding(EmbeddingStorage::delta(DeltaVector{}));
  ASSERT_FALSE(delta_message.has_value());
  EXPECT_EQ(delta_message.error().message(),
            "Delta vectors require archetype registry. Convert to Dense first.");

  const auto pq = index.insert_embedding(EmbeddingStorage::product_quantized({1, 2, 3}));
  ASSERT_FALSE(pq.has_value());
  EXPECT_EQ(pq.error().message(),
            "Insert failed: Reconstruction failed: ProductQuantized requires codebook for "
            "reconstruction");

  // A query of another length is refused rather than read past.
  const auto short_query = index.search(std::vector<float>{1.0f}, 1);
  ASSERT_FALSE(short_query.has_value());
  EXPECT_EQ(short_query.error().message(), "dimension mismatch: expected 3, got 1");
  EXPECT_EQ(index.size(), 1u);

  // The second of two places must still be free, which it would not be if a refused insert had
  // used one up.
  ASSERT_TRUE(index.insert({3.0f, 2.0f, 1.0f}).has_value());
  // The vector has the right length, so only the node limit can refuse it.
  const auto full = index.insert({1.0f, 1.0f, 1.0f});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), HNSWInsertError::Kind::CapacityExceeded);
  EXPECT_EQ(full.error().message(), "HNSW index at capacity: 2 nodes (limit: 2)");
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.TEST_neighbors(0, 0), Ids{1});
}

TEST(HNSWIndex, GetEmbeddingReturnsTheStoredForm) {
  HNSWIndex index(HNSWConfig{});
  const EmbeddingStorage sparse =
      EmbeddingStorage::sparse(SparseVector::from_dense(std::vector<float>{0, 2, 0}));
  ASSERT_EQ(index.insert_embedding(sparse), 0u);
  // The sparse form must come back as it was given, not as its dense equivalent. An id past the
  // last node gives nullopt.
  EXPECT_EQ(index.get_embedding(0), sparse);
  EXPECT_EQ(index.get_embedding(1), std::nullopt);
}

TEST(HNSWIndex, CountsSearchesWhenAskedAndLogsSpans) {
  auto stats = std::make_shared<HNSWStats>();
  HNSWConfig config = flat(4, kEuclidean);
  // Differs from m0 = 4 so that the distance estimate below shows which of the two it uses.
  config.m = 3;
  HNSWIndex index(config, stats);
  auto sink = std::make_shared<platform::log::CaptureSink>();
  platform::log::ScopedSink installed(sink);
  ASSERT_TRUE(index.insert({1.0f, 2.0f}).has_value());
  ASSERT_TRUE(index.search_with_ef(std::vector<float>{1.0f, 1.0f}, 7, 5).has_value());
  EXPECT_EQ(stats->searches, 1u);
  EXPECT_EQ(stats->queries, 1u);
  EXPECT_EQ(stats->base_layer_searches, 1u);
  EXPECT_EQ(stats->greedy_layers, 0u);
  // The beam is max(ef 5, k 7) = 7, times m = 3, giving 21. It is an estimate from the settings:
  // the index holds a single node.
  EXPECT_EQ(stats->distance_estimate, 7u * 3u);
  ASSERT_TRUE(index.search(std::vector<float>{1.0f, 1.0f}, 2).has_value());

  std::vector<std::pair<std::string, platform::log::CaptureSink::OwnedValue>> spans;
  for (const auto& e : sink->entries()) {
    if (e.kind != platform::log::CaptureSink::Entry::Kind::SpanEnter) continue;
    EXPECT_EQ(e.target, "tensor_store::hnsw");
    ASSERT_EQ(e.fields.size(), 1u);
    spans.emplace_back(e.message + ":" + e.fields[0].first, e.fields[0].second);
  }
  // One insert and two searches ran, yet only two spans are expected: search opens one and
  // search_with_ef does not.
  const decltype(spans) want = {{"insert:dim", std::uint64_t{2}}, {"search:k", std::uint64_t{2}}};
  EXPECT_EQ(spans, want);
}

// Writers and readers at once: every insert lands, every search answers, and the lists keep
// their invariants. Run under ThreadSanitizer to check the locking itself.
TEST(HNSWIndex, ConcurrentInsertsAndSearches) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 250;
  HNSWConfig config;
  config.m = 4;
  config.m0 = 8;
  config.ef_construction = 40;
  config.ml = 1.0 / std::log(4.0);
  HNSWIndex index(config);
  const auto data = random_vectors(kWriters * kPerWriter, 8, 21);
  // Lets the readers run for as long as any writer does. A writer counts itself out even after a
  // failed insert, so the readers' loop still ends.
  std::atomic<int> writers_left{kWriters};
  std::atomic<bool> failed{false};
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, since the loop variable changes while the thread
    // runs. Failures go into an atomic flag that the main thread checks after the join.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i)
        if (!index.insert(data[w * kPerWriter + i])) failed = true;
      --writers_left;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      std::size_t i = 0;
      // Readers may start before the first insert lands; an empty answer is a valid one then.
      while (writers_left > 0) {
        const auto hits = index.search(data[i++ % data.size()], 5);
        if (!hits) failed = true;
        for (const auto& [id, score] : *hits)
          if (!index.get_embedding(id)) failed = true;
      }
    });
  }
  // All threads must be finished before the checks below read the graph, which would otherwise
  // still be changing.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  ASSERT_EQ(index.size(), data.size());
  // Ids follow the order in which the inserts landed, which varies from run to run, so only list
  // limits, valid ids and the entry point's level can be checked.
  for (std::uint64_t id = 0; id < data.size(); ++id) {
    for (std::uint64_t layer = 0; layer <= *index.TEST_level(id); ++layer) {
      const Ids list = index.TEST_neighbors(id, layer);
      EXPECT_LE(list.size(), layer == 0 ? config.m0 : config.m);
      for (std::uint64_t n : list) EXPECT_LT(n, data.size());
    }
  }
  EXPECT_EQ(index.TEST_level(*index.TEST_entry_point()), index.TEST_max_level());
}

}  // namespace
}  // namespace quorvel::tensor_store
