#pragma once

// Cypher-style trees: the patterns, RETURN items and SET items of the Cypher statement
// kinds. No statement text produces them; whoever hands statements to the router builds
// them directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel_parser/ast_expr.hpp"
#include "quorvel_parser/ast_graph.hpp"

namespace quorvel::quorvel_parser {

struct CypherLengthRange {
  std::optional<std::uint32_t> min;  // absent: 1
  std::optional<std::uint32_t> max;  // absent: 10
};

struct CypherElement {
  struct Node {
    std::optional<Ident> variable;
    std::vector<Ident> labels;
    std::vector<Property> properties;
  };
  struct Relationship {
    std::optional<Ident> variable;
    std::vector<Ident> types;
    std::vector<Property> properties;
    std::optional<CypherLengthRange> length;  // absent: exactly one hop
    EdgeDirection direction = EdgeDirection::Outgoing;
  };

  std::variant<Node, Relationship> value;
};

// Node, relationship, node, relationship, node ... from left to right.
struct CypherPattern {
  std::vector<CypherElement> elements;
  std::optional<Ident> variable;
};

struct CypherReturnItem {
  Expr expr;
  std::optional<Ident> alias;
};

struct CypherReturn {
  std::vector<CypherReturnItem> items;
  bool distinct = false;
};

struct CypherSetItem {
  Expr property;  // variable.property
  Expr value;
};

}  // namespace quorvel::quorvel_parser
