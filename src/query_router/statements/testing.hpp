#pragma once

// Test helpers for the statement runners: one line per answer, so that tables of statements and
// their expected answers read at a glance.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph_engine/graph_engine.hpp"
#include "platform/env/mem_env.hpp"
#include "query_router/query_router.hpp"
#include "tensor_store/slabs/tensor_data.hpp"
#include "tensor_store/tensor_store.hpp"
#include "tensor_store/vector_index/hnsw.hpp"
#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::query_router::testing {

// The error's message, or the result kind with its payload: "value [1.0]", "count 2",
// "similar [a:1.00, b:0.50]", "unified Found 1 node [7]", "batch ENTITY CREATE 2",
// "nodes [3:Person{age=30, name=Ann}]".
inline std::string answer(const Result<QueryResult>& result) {
  if (!result) return result.error().message();
  const QueryResult& r = *result;
  switch (r.kind()) {
    case QueryResult::Kind::Empty:
      return "empty";
    case QueryResult::Kind::Value:
      return "value " + *r.get<QueryResult::Kind::Value>();
    case QueryResult::Kind::Count:
      return fmt::format("count {}", *r.get<QueryResult::Kind::Count>());
    case QueryResult::Kind::Ids:
      return fmt::format("ids [{}]", fmt::join(*r.get<QueryResult::Kind::Ids>(), ", "));
    case QueryResult::Kind::Nodes: {
      std::vector<std::string> nodes;
      for (const NodeResult& n : *r.get<QueryResult::Kind::Nodes>()) {
        std::vector<std::string> properties;
        for (const auto& [key, value] : n.properties) properties.push_back(key + "=" + value);
        nodes.push_back(fmt::format("{}:{}{{{}}}", n.id, n.label, fmt::join(properties, ", ")));
      }
      return fmt::format("nodes [{}]", fmt::join(nodes, " "));
    }
    case QueryResult::Kind::Similar: {
      std::vector<std::string> hits;
      for (const SimilarResult& hit : *r.get<QueryResult::Kind::Similar>()) {
        hits.push_back(fmt::format("{}:{:.2f}", hit.key, hit.score));
      }
      return fmt::format("similar [{}]", fmt::join(hits, ", "));
    }
    case QueryResult::Kind::Unified: {
      const UnifiedResult& unified = *r.get<QueryResult::Kind::Unified>();
      std::vector<std::string> ids;
      for (const UnifiedItem& item : unified.items) ids.push_back(item.id);
      return fmt::format("unified {} [{}]", unified.description, fmt::join(ids, ", "));
    }
    case QueryResult::Kind::BatchResult: {
      const BatchOperationResult& batch = *r.get<QueryResult::Kind::BatchResult>();
      return fmt::format("batch {} {}{}", batch.operation, batch.affected_count,
                         batch.created_ids ? " with ids" : "");
    }
    default:
      return std::string(kind_name(r.kind()));
  }
}

// A statement text and the answer expected for it.
struct Step {
  std::string text;
  std::string expected;
};

// How a step reaches the router: `&QueryRouter::execute` or `&QueryRouter::execute_parsed`.
using Road = Result<QueryResult> (QueryRouter::*)(std::string_view) const;

// Runs the steps in order, each seeing what the earlier ones stored.
inline void expect_steps(const QueryRouter& router, Road road, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    EXPECT_EQ(answer((router.*road)(step.text)), step.expected) << step.text;
  }
}

// Every record of the router's store, by key: nodes, edges, embeddings and rows alike, so that
// a test can see that a refused statement left all of them as they were.
inline std::map<std::string, tensor_store::TensorData> stored_records(const QueryRouter& router) {
  const tensor_store::TensorStore& store = router.graph()->store();
  std::map<std::string, tensor_store::TensorData> records;
  for (const std::string& key : store.scan("")) {
    if (auto record = store.get(key)) records.emplace(key, std::move(*record));
  }
  return records;
}

// What a router holds: every record of its store (rows, nodes, edges, embeddings, entities, the
// markers of indexes, the records of constraints), and the graph's indexes and constraints as
// its engine serves them, which a refused statement must leave as they were.
struct Holdings {
  std::map<std::string, tensor_store::TensorData> records;
  std::vector<std::string> node_indexes;
  std::vector<std::string> edge_indexes;
  std::vector<graph_engine::Constraint> constraints;
  friend bool operator==(const Holdings&, const Holdings&) = default;
};

inline Holdings holdings(const QueryRouter& router) {
  const graph_engine::GraphEngine& graph = *router.graph();
  return {stored_records(router), graph.get_indexed_node_properties(),
          graph.get_indexed_edge_properties(), graph.list_constraints()};
}

// What differs between two holdings, by part and key, for a failure message.
inline std::string holdings_difference(const Holdings& before, const Holdings& after) {
  std::vector<std::string> parts;
  for (const auto& [key, record] : after.records) {
    const auto held = before.records.find(key);
    if (held == before.records.end()) {
      parts.push_back("new record " + key);
    } else if (!(held->second == record)) {
      parts.push_back("changed record " + key);
    }
  }
  for (const auto& [key, record] : before.records) {
    if (!after.records.contains(key)) parts.push_back("lost record " + key);
  }
  if (before.node_indexes != after.node_indexes) {
    parts.push_back(fmt::format("node indexes [{}] -> [{}]", fmt::join(before.node_indexes, ", "),
                                fmt::join(after.node_indexes, ", ")));
  }
  if (before.edge_indexes != after.edge_indexes) {
    parts.push_back(fmt::format("edge indexes [{}] -> [{}]", fmt::join(before.edge_indexes, ", "),
                                fmt::join(after.edge_indexes, ", ")));
  }
  if (before.constraints != after.constraints) {
    parts.push_back(
        fmt::format("constraints {} -> {}", before.constraints.size(), after.constraints.size()));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Expects `run()` to answer `expected` and, when it refuses, to have left everything the router
// holds as it was.
template <typename Run>
void expect_answer_and_no_change_on_refusal(const QueryRouter& router, Run&& run,
                                            std::string_view expected, std::string_view what) {
  const Holdings before = holdings(router);
  const Result<QueryResult> result = run();
  EXPECT_EQ(answer(result), expected) << what;
  if (!result) {
    const Holdings after = holdings(router);
    EXPECT_TRUE(after == before) << what << ": " << holdings_difference(before, after);
  }
}

// The store of a v3 snapshot file of about 128 bytes whose one embedding, "s", is a sparse
// vector of the largest dimension (4294967295) with one non-zero, written to `fs` as "wide.db"
// and loaded back as a host's load does: a statement that laid it out would ask for 16 GiB.
inline tensor_store::TensorStore wide_sparse_store(platform::MemEnv& fs) {
  tensor_store::TensorStore store;
  tensor_store::TensorData record;
  record.set("vector", tensor_store::TensorValue::of_sparse(tensor_store::SparseVector::from_parts(
                           tensor_store::SparseVector::kMaxDimension, {0}, {1.0f})));
  EXPECT_TRUE(store.put("emb:s", record));
  EXPECT_TRUE(store.save_snapshot("wide.db", fs));
  auto loaded = tensor_store::TensorStore::load_snapshot("wide.db", fs);
  EXPECT_TRUE(loaded) << loaded.error().message();
  return loaded ? std::move(*loaded) : tensor_store::TensorStore();
}

// An index for the router's slot over `entries`, node i standing for the i-th key.
inline std::shared_ptr<QueryRouter::HnswSlot> index_over(
    const std::vector<std::pair<std::string, std::vector<float>>>& entries) {
  auto slot = std::make_shared<QueryRouter::HnswSlot>(
      std::piecewise_construct, std::forward_as_tuple(tensor_store::HNSWConfig{}),
      std::forward_as_tuple());
  for (const auto& [key, vector] : entries) {
    EXPECT_TRUE(slot->first.insert(vector).has_value());
    slot->second.push_back(key);
  }
  return slot;
}

}  // namespace quorvel::query_router::testing
