/*
 * Gives each test its own store and engines, so that tests cannot see one another's records.
 * Records added through one engine are visible to the others because they are all built on the
 * same store.
 */
#pragma once

// A unified engine over a fresh store with real engines, for the component's tests.

#include <gtest/gtest.h>

#include <string>

#include "tensor_unified/unified_engine.hpp"

namespace quorvel::tensor_unified::test {

// Members are initialized in declaration order: the store must come first and the unified engine
// last, since it is built from the rest.
struct EngineFixture {
  EngineFixture() = default;
  // Replaces the default vector engine with a configured one; the store, graph and relational
  // engines keep their default initializers.
  explicit EngineFixture(vector_engine::VectorEngineConfig config)
      : vector(vector_engine::VectorEngine::with_config(store, std::move(config))),
        engine(UnifiedEngine::with_engines(store, relational, graph, vector)) {}

  tensor_store::TensorStore store;
  graph_engine::GraphEngine graph = graph_engine::GraphEngine::with_store(store);
  relational_engine::RelationalEngine relational =
      relational_engine::RelationalEngine::with_store(store);
  vector_engine::VectorEngine vector = vector_engine::VectorEngine::with_store(store);
  UnifiedEngine engine = UnifiedEngine::with_engines(store, relational, graph, vector);

  // A failure is recorded without stopping the test, and 0 is returned so that the caller can
  // carry on.
  std::uint64_t node(std::string label, graph_engine::PropertyMap properties = {}) {
    auto id = graph.create_node(std::move(label), std::move(properties));
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  std::uint64_t edge(std::uint64_t from, std::uint64_t to, std::string type,
                     graph_engine::PropertyMap properties = {}) {
    auto id = graph.create_edge(from, to, std::move(type), std::move(properties), true);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
};

}  // namespace quorvel::tensor_unified::test
