/*
 * Pins the router's tagged result types: the numbers and names of their kinds, the kind each
 * constructor or factory yields, and what the accessors answer. The tests share no state; most
 * walk a local table of built values and expected kinds, so covering another case means adding a
 * row. A kind inserted in the middle of an enum moves the ones after it and breaks the name tables
 * here.
 */
#include "query_router/results/result.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::query_router {
namespace {

using K = QueryResult::Kind;

// Kind numbers are positions: the binary form of shard replies depends on them.
TEST(QueryResult, KindsAreNumberedAndNamedInDeclarationOrder) {
  // The index of a name is the number its kind must have, so the order of these entries is itself
  // the expectation.
  const char* names[] = {
      "Empty",          "Value",        "Count",        "Ids",          "Rows",
      "Nodes",          "Edges",        "Path",         "Similar",      "Unified",
      "TableList",      "Blob",         "ArtifactInfo", "ArtifactList", "BlobStats",
      "CheckpointList", "Chain",        "PageRank",     "Centrality",   "Communities",
      "Constraints",    "GraphIndexes", "Aggregate",    "BatchResult",  "PatternMatch",
  };
  // Without this check a kind added at the end would pass unseen, since the loop below stops at
  // the table's own length.
  static_assert(std::size(names) == QueryResult::kKindCount);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(kind_name(static_cast<K>(i)), names[i]);
  }
  // Literal numbers catch what the loop cannot: if the enum and the table were reordered together
  // the loop would still pass, but a kind inserted before Chain would make it 17 and fail here.
  EXPECT_EQ(static_cast<int>(K::Chain), 16);
  EXPECT_EQ(static_cast<int>(K::PatternMatch), 24);

  // The loop takes its length from this table, so a kind appended to ChainResult::Kind is checked
  // only once its name is added here.
  const char* chain_names[] = {
      "TransactionBegun", "Committed", "RolledBack", "History",  "Similar",  "Drift",
      "Height",           "Tip",       "Block",      "Codebook", "Verified", "TransitionAnalysis"};
  for (std::size_t i = 0; i < std::size(chain_names); ++i) {
    EXPECT_EQ(kind_name(static_cast<ChainResult::Kind>(i)), chain_names[i]);
  }
  // Spot checks for the smaller enums; a kind inserted ahead of Avg or Eigenvector would push it
  // from 2 to 3.
  EXPECT_EQ(kind_name(AggregateResultValue::Kind::Avg), "Avg");
  EXPECT_EQ(static_cast<int>(AggregateResultValue::Kind::Avg), 2);
  EXPECT_EQ(kind_name(BindingValue::Kind::Path), "Path");
  EXPECT_EQ(kind_name(CentralityType::Eigenvector), "Eigenvector");
  EXPECT_EQ(static_cast<int>(CentralityType::Eigenvector), 2);
}

// Kinds that share a payload type stay apart: each constructor gives its own kind, and
// `get` answers only for that kind.
TEST(QueryResult, EachConstructorBuildsItsOwnKind) {
  // The largest 64-bit id is included so that the payload comparison below would show a narrowing
  // to fewer bits.
  const std::vector<std::uint64_t> ids{1, std::numeric_limits<std::uint64_t>::max()};
  const std::vector<std::string> names{"a", "b"};
  struct Case {
    QueryResult result;
    K kind;
  } cases[] = {
      {QueryResult::empty(), K::Empty},
      {QueryResult(), K::Empty},
      {QueryResult::value("v"), K::Value},
      {QueryResult::count(3), K::Count},
      {QueryResult::ids(ids), K::Ids},
      {QueryResult::rows({}), K::Rows},
      {QueryResult::nodes({NodeResult{1, "Person", {{"name", "Ada"}}}}), K::Nodes},
      {QueryResult::edges({EdgeResult{1, 2, 3, "knows"}}), K::Edges},
      {QueryResult::path(ids), K::Path},
      {QueryResult::similar({}), K::Similar},
      {QueryResult::unified(UnifiedResult{"Found 0 node(s)", {}}), K::Unified},
      {QueryResult::table_list(names), K::TableList},
      {QueryResult::blob({0, 255}), K::Blob},
      {QueryResult::artifact_info(ArtifactInfoResult{}), K::ArtifactInfo},
      {QueryResult::artifact_list(names), K::ArtifactList},
      {QueryResult::blob_stats(BlobStatsResult{}), K::BlobStats},
      {QueryResult::checkpoint_list({CheckpointInfo{"id", "n", 5, true}}), K::CheckpointList},
      {QueryResult::chain(ChainResult(std::uint64_t{42})), K::Chain},
      {QueryResult::page_rank(PageRankResult{}), K::PageRank},
      {QueryResult::centrality(CentralityResult{}), K::Centrality},
      {QueryResult::communities(CommunityResult{}), K::Communities},
      {QueryResult::constraints({}), K::Constraints},
      {QueryResult::graph_indexes(names), K::GraphIndexes},
      {QueryResult::aggregate(AggregateResultValue::avg(2.5)), K::Aggregate},
      {QueryResult::batch_result(BatchOperationResult{"CREATE_NODES", 2, ids}), K::BatchResult},
      {QueryResult::pattern_match(PatternMatchResultValue{}), K::PatternMatch},
  };
  // All rows fail on this same source line, so the kind's name is printed to tell which one broke.
  for (const auto& c : cases) EXPECT_EQ(c.result.kind(), c.kind) << kind_name(c.kind);

  const auto path = QueryResult::path(ids);
  // This must be an ASSERT: `get` answers null for another kind, and the next line dereferences
  // the pointer.
  ASSERT_NE(path.get<K::Path>(), nullptr);
  EXPECT_EQ(*path.get<K::Path>(), ids);
  EXPECT_EQ(path.get<K::Ids>(), nullptr);
  // Both sides hold the same ids, so they differ by kind alone; equality has to look at the kind
  // as well as the payload.
  EXPECT_NE(path, QueryResult::ids(ids));
  // Table lists and graph indexes are both built from a list of names, which makes them the other
  // pair that only the kind separates.
  EXPECT_EQ(QueryResult::table_list(names).get<K::GraphIndexes>(), nullptr);
  EXPECT_EQ(*QueryResult::graph_indexes(names).get<K::GraphIndexes>(), names);
}

// No kind is passed in: it follows from the payload's type. History and Similar are both vectors
// and are told apart by element type, even when the vector is empty, and a bare `std::uint64_t`
// means Height. Two chain kinds therefore cannot share one payload type under this scheme.
TEST(ChainResult, KindFollowsThePayload) {
  struct Case {
    ChainResult result;
    ChainResult::Kind kind;
  } cases[] = {
      {ChainResult(ChainResult::TransactionBegun{"17"}), ChainResult::Kind::TransactionBegun},
      {ChainResult(ChainResult::Committed{"pending", 3}), ChainResult::Kind::Committed},
      {ChainResult(ChainResult::RolledBack{2}), ChainResult::Kind::RolledBack},
      {ChainResult(std::vector<ChainHistoryEntry>{{1, "Put { key: \"k\" }", std::nullopt}}),
       ChainResult::Kind::History},
      {ChainResult(std::vector<ChainSimilarResult>{}), ChainResult::Kind::Similar},
      {ChainResult(ChainDriftResult{1, 5, 0, 0, 0}), ChainResult::Kind::Drift},
      {ChainResult(std::uint64_t{9}), ChainResult::Kind::Height},
      {ChainResult(ChainResult::Tip{std::string(64, 'a'), 9}), ChainResult::Kind::Tip},
      {ChainResult(ChainBlockInfo{}), ChainResult::Kind::Block},
      {ChainResult(ChainCodebookInfo{"global", 0, 0, std::nullopt}), ChainResult::Kind::Codebook},
      {ChainResult(ChainResult::Verified{false, {"bad block"}}), ChainResult::Kind::Verified},
      {ChainResult(ChainTransitionAnalysis{}), ChainResult::Kind::TransitionAnalysis},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result.kind(), c.kind) << kind_name(c.kind);
}

// Each accessor answers only for its own sort of value and gives nullopt otherwise, never a
// converted number: a count of 4 is not offered as 4.0, and a sum of 1.5 is not cut down to 1.
TEST(AggregateResultValue, CountIsWholeAndTheOthersAreFloats) {
  EXPECT_EQ(AggregateResultValue::count(4).as_count(), 4u);
  EXPECT_EQ(AggregateResultValue::count(4).as_float(), std::nullopt);
  struct Case {
    AggregateResultValue value;
    AggregateResultValue::Kind kind;
  } cases[] = {
      {AggregateResultValue::sum(1.5), AggregateResultValue::Kind::Sum},
      {AggregateResultValue::avg(1.5), AggregateResultValue::Kind::Avg},
      {AggregateResultValue::min(1.5), AggregateResultValue::Kind::Min},
      {AggregateResultValue::max(1.5), AggregateResultValue::Kind::Max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.kind(), c.kind);
    // Exact comparison is sound here because 1.5 has an exact binary form.
    EXPECT_EQ(c.value.as_float(), 1.5);
    EXPECT_EQ(c.value.as_count(), std::nullopt);
  }
  // Same payload, different kinds: not equal.
  EXPECT_NE(AggregateResultValue::min(1.5), AggregateResultValue::max(1.5));
}

// The factory derives the length from the nodes: {4, 5, 6} gives 3 - 1 = 2 and {4} gives 0. An
// empty list needs its own case, because 0 - 1 in an unsigned 64-bit number would wrap to
// 18446744073709551615.
TEST(BindingValue, PathLengthIsNodesLessOneAndZeroWithoutNodes) {
  struct Case {
    std::vector<std::uint64_t> nodes;
    std::uint64_t length;
  } cases[] = {{{}, 0}, {{4}, 0}, {{4, 5, 6}, 2}};
  for (const auto& c : cases) {
    const auto binding = BindingValue::path(c.nodes, {});
    // Stops the test before `std::get`, which throws when the payload is of another type.
    ASSERT_EQ(binding.kind(), BindingValue::Kind::Path);
    EXPECT_EQ(std::get<BindingValue::Path>(binding.payload()).length, c.length);
  }
  // Nodes and edges have nothing to derive, so they are built straight from their payload struct,
  // whose type decides the kind.
  EXPECT_EQ(BindingValue(BindingValue::Node{1, "A, B"}).kind(), BindingValue::Kind::Node);
  EXPECT_EQ(BindingValue(BindingValue::Edge{1, "knows", 2, 3}).kind(), BindingValue::Kind::Edge);
}

}  // namespace
}  // namespace quorvel::query_router
