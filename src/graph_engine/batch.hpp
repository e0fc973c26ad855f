#pragma once

// Inputs and results of the batch operations of `GraphEngine` (graph_engine.hpp). Plain
// values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_engine/property_value.hpp"

namespace quorvel::graph_engine {

struct NodeInput {
  std::vector<std::string> labels;
  PropertyMap properties;
};

struct EdgeInput {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::string edge_type;
  PropertyMap properties;
  bool directed = true;
};

// One node update: as `GraphEngine::update_node` takes it.
struct NodeUpdate {
  std::uint64_t id = 0;
  std::optional<std::vector<std::string>> labels;  // absent keeps the node's labels
  PropertyMap properties;
};

struct BatchCreateResult {
  std::vector<std::uint64_t> created_ids;  // element i belongs to input i
  std::uint64_t count = 0;                 // the number of inputs
};

// One input of a batch that failed, and why.
struct GraphBatchItemError {
  std::uint64_t index = 0;  // position in the input list, from 0
  std::optional<std::uint64_t> id;
  std::string message;  // the error's text

  friend bool operator==(const GraphBatchItemError&, const GraphBatchItemError&) = default;
};

struct BatchDeleteResult {
  std::vector<std::uint64_t> deleted_ids;   // in input order
  std::vector<GraphBatchItemError> failed;  // in input order
  std::uint64_t count = 0;                  // the number of ids deleted
};

struct BatchUpdateResult {
  std::vector<std::uint64_t> updated_ids;   // in input order
  std::vector<GraphBatchItemError> failed;  // items that failed while being applied
  std::uint64_t count = 0;                  // the number of nodes updated
};

}  // namespace quorvel::graph_engine
