#pragma once

// Planning statements across the shards of a cluster and merging the shards' answers.
//
// `QueryPlanner` classifies a statement by its text alone: a point lookup goes to the shard
// that owns its key, SIMILAR ... TOP k and SELECT / NODE LIST run on every shard and are
// merged, everything else stays local. `ResultMerger` merges the shards' answers by the
// plan's strategy. Both keep no state between statements and run on the caller's thread.
//
// Aggregates are merged from the answers the router really gives: a SELECT of aggregates
// answers one row of aggregate cells, which are combined cell by cell (counts and sums added
// in their own kind, minima and maxima kept, an average carried from each shard as a sum and
// a count and divided once at the end, see `shard_query`). A cell is known by its column: the
// aggregate call it is named after, or the call whose alias it carries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query_router/results/result.hpp"

namespace quorvel::query_router {

// The owner of one key.
struct PartitionResult {
  std::string node_id;
  std::uint64_t virtual_node = 0;  // read by nothing here
  bool is_local = false;
};

// Maps keys to cluster nodes; one shared object usable from any thread. The host provides it.
class Partitioner {
 public:
  virtual ~Partitioner() = default;
  virtual PartitionResult partition(std::string_view key) const = 0;
  // The node ids in shard order: shard i is the node at position i. It must agree with the
  // order of the membership view's nodes, which execution uses.
  virtual std::vector<std::string> nodes() const = 0;
};

enum class MergeAggregate : std::uint8_t { Sum, Count, Avg, Max, Min };

struct MergeStrategy {
  struct Union {
    friend bool operator==(const Union&, const Union&) = default;
  };
  struct TopK {
    std::uint64_t k = 10;
    friend bool operator==(const TopK&, const TopK&) = default;
  };
  struct Aggregate {
    MergeAggregate function = MergeAggregate::Count;
    friend bool operator==(const Aggregate&, const Aggregate&) = default;
  };
  struct FirstNonEmpty {
    friend bool operator==(const FirstNonEmpty&, const FirstNonEmpty&) = default;
  };
  std::variant<Union, TopK, Aggregate, FirstNonEmpty> value;
  friend bool operator==(const MergeStrategy&, const MergeStrategy&) = default;
};

struct QueryClass {
  struct PointLookup {
    std::string key;
    friend bool operator==(const PointLookup&, const PointLookup&) = default;
  };
  struct SimilarTopK {
    std::uint64_t k = 10;
    friend bool operator==(const SimilarTopK&, const SimilarTopK&) = default;
  };
  struct ScatterAll {
    friend bool operator==(const ScatterAll&, const ScatterAll&) = default;
  };
  struct Aggregate {
    MergeAggregate function = MergeAggregate::Count;
    friend bool operator==(const Aggregate&, const Aggregate&) = default;
  };
  struct Local {
    friend bool operator==(const Local&, const Local&) = default;
  };
  std::variant<PointLookup, SimilarTopK, ScatterAll, Aggregate, Local> value;
  friend bool operator==(const QueryClass&, const QueryClass&) = default;
};

struct QueryPlan {
  struct Local {
    std::string query;
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct SingleShard {
    std::uint64_t shard = 0;
    std::string query;
    friend bool operator==(const SingleShard&, const SingleShard&) = default;
  };
  struct ScatterGather {
    std::vector<std::uint64_t> shards;
    std::string query;
    MergeStrategy strategy;
    friend bool operator==(const ScatterGather&, const ScatterGather&) = default;
  };
  std::variant<Local, SingleShard, ScatterGather> value;
  friend bool operator==(const QueryPlan&, const QueryPlan&) = default;
};

// One shard's answer: `result` is Empty and `error` present when the shard failed.
struct ShardResult {
  std::uint64_t shard = 0;
  QueryResult result;
  std::optional<std::string> error;
  std::uint64_t execution_time_us = 0;
};

class QueryPlanner {
 public:
  explicit QueryPlanner(std::shared_ptr<const Partitioner> partitioner)
      : partitioner_(std::move(partitioner)) {}

  // The rules in order, on the upper-cased and trimmed text: fewer than 4 bytes Local; GET,
  // NODE GET, ENTITY GET with a key PointLookup; SIMILAR TopK; SELECT or NODE LIST with
  // COUNT(, SUM(, AVG(, then a call of MIN or of MAX, an Aggregate of that function, else
  // ScatterAll; otherwise Local.
  QueryClass classify_query(std::string_view text) const;
  QueryPlan plan(std::string_view text) const;
  std::vector<std::uint64_t> all_shards() const;

 private:
  std::shared_ptr<const Partitioner> partitioner_;
};

// The text each shard runs for a scatter-gather of `query` under `strategy`: the query itself,
// except that an aggregate merge asks for every AVG(x) [AS name] as a sum and a count of x, so
// that the average over all shards can be taken once from the totals.
std::string shard_query(std::string_view query, const MergeStrategy& strategy);

class ResultMerger {
 public:
  // Merges the successful shard results (failed ones are dropped) by `strategy`; Empty when
  // none succeeded. `query` is the caller's text, which names the averages an aggregate merge
  // puts back together.
  static QueryResult merge(std::vector<ShardResult> results, const MergeStrategy& strategy,
                           std::string_view query = {});
  // Similar items, else nodes, else edges, else rows, else the sum of the counts; Empty when
  // there is none of these.
  static QueryResult merge_union(std::vector<QueryResult> results);
};

}  // namespace quorvel::query_router
