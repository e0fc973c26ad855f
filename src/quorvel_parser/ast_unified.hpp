#pragma once

// Payloads of the unified statements: FIND, graph patterns and ENTITY.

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

// FIND and graph patterns

// What FIND searches. `Path` has no statement text; hosts build it directly.
struct FindPattern {
  struct Nodes {
    std::optional<Ident> label;
  };
  struct Edges {
    std::optional<Ident> edge_type;
  };
  struct Rows {
    Ident table;
  };
  struct Path {
    std::optional<Ident> from;
    std::optional<Ident> via;
    std::optional<Ident> to;
  };

  std::variant<Nodes, Edges, Rows, Path> value;
};

struct NodePatternSpec {
  std::optional<Ident> variable;
  std::optional<Ident> label;
  std::vector<Property> properties;
};

struct EdgePatternSpec {
  std::optional<Ident> variable;
  std::optional<Ident> edge_type;
  std::vector<Property> properties;
  std::size_t from = 0;  // positions in PatternSpec::nodes
  std::size_t to = 0;
  EdgeDirection direction = EdgeDirection::Outgoing;
};

// Builders must give at least one node and only valid node positions.
struct PatternSpec {
  std::vector<NodePatternSpec> nodes;
  std::vector<EdgePatternSpec> edges;
};

// No statement text builds a graph-pattern statement; hosts build it directly.
struct GraphPatternOp {
  struct Match {
    PatternSpec pattern;
    std::optional<Expr> limit;
  };
  struct Count {
    PatternSpec pattern;
  };
  struct Exists {
    PatternSpec pattern;
  };

  std::variant<Match, Count, Exists> value;
};

// ENTITY

struct BatchEntityDef {
  Expr key;
  std::vector<Property> properties;
  std::optional<std::vector<Expr>> embedding;
};

struct EntityOp {
  struct Create {
    Expr key;
    std::vector<Property> properties;
    std::optional<std::vector<Expr>> embedding;
  };
  struct Get {
    Expr key;
  };
  struct Update {
    Expr key;
    std::vector<Property> properties;
    std::optional<std::vector<Expr>> embedding;
  };
  struct Delete {
    Expr key;
  };
  struct Connect {
    Expr from;
    Expr to;
    Ident edge_type;
  };
  struct Batch {
    std::vector<BatchEntityDef> entities;
  };

  std::variant<Create, Get, Update, Delete, Connect, Batch> value;
};

}  // namespace quorvel::quorvel_parser
