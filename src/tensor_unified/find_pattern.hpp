#pragma once

// `FindPattern`: what a unified FIND looks for. A plain value that owns its texts.

#include <optional>
#include <string>
#include <variant>

namespace quorvel::tensor_unified {

struct FindPattern {
  // Graph nodes: every one, or those carrying `label`.
  struct Nodes {
    std::optional<std::string> label;
  };
  // Graph edges: every one, or those of `edge_type`.
  struct Edges {
    std::optional<std::string> edge_type;
  };
  // Every row of a relational table.
  struct Rows {
    std::string table;
  };
  // Paths between nodes (`from` and `to`), connections of nodes (one of them), or the edges of
  // one type (`via` alone). `from` and `to` are node references: a node id in decimal or a
  // label. `via` is an edge type.
  struct Path {
    std::optional<std::string> from = {};
    std::optional<std::string> via = {};
    std::optional<std::string> to = {};
  };

  std::variant<Nodes, Edges, Rows, Path> form;
};

}  // namespace quorvel::tensor_unified
