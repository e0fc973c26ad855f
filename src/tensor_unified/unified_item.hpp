#pragma once

// `UnifiedItem`: one item of an answer of the unified entity layer, carried unchanged into the
// router's results. A plain value: it owns its texts and vectors, holds no handle into the store
// or the engines, and may be copied and moved between threads freely.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::tensor_unified {

struct UnifiedItem {
  // Where the item comes from: "relational", "graph", "graph:path", "unified", "graph+vector",
  // "vector+graph".
  std::string source;
  // The row, node or edge id in decimal, or the entity key.
  std::string id;
  // The item's fields as text ("label", "from", "to", "type" among them for graph items).
  std::map<std::string, std::string> data;
  std::optional<std::vector<float>> embedding;
  std::optional<float> score;

  friend bool operator==(const UnifiedItem&, const UnifiedItem&) = default;
};

}  // namespace quorvel::tensor_unified
