/*
 * Holds the parsed form of the graph statements as plain data with no behaviour of its own. Each
 * statement type wraps one std::variant named value, with a nested struct for each form of the
 * statement, so a reader first finds out which alternative is held and then sees just the operands
 * that form can have. Operands are owned by value as unevaluated Expr trees and Ident names, so
 * copying a statement copies its trees as well. A clause that was left out stays visible as an
 * empty optional or an empty vector.
 */
#pragma once

// Payloads of the graph statements: nodes, edges, algorithms, graph indexes, constraints,
// batches and aggregates.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel_parser/ast_expr.hpp"

namespace quorvel::quorvel_parser {

// Node, edge, path and neighbour statements

struct Property {
  Ident key;
  // An expression rather than a literal, so whoever reads a property has to evaluate it first.
  Expr value;
};

enum class EdgeDirection { Outgoing, Incoming, Both };

struct NodeOp {
  struct Create {
    Ident label;
    std::vector<Property> properties;
  };
  struct Get {
    Expr id;
  };
  struct Delete {
    Expr id;
  };
  struct List {
    std::optional<Ident> label;
    std::optional<Expr> limit;
    std::optional<Expr> offset;
  };

  std::variant<Create, Get, Delete, List> value;
};

struct EdgeOp {
  struct Create {
    // The endpoints have the same type, so swapping from and to in an aggregate initializer still
    // compiles and reverses the edge.
    Expr from;
    Expr to;
    Ident edge_type;
    std::vector<Property> properties;
  };
  struct Get {
    Expr id;
  };
  struct Delete {
    Expr id;
  };
  struct List {
    std::optional<Ident> edge_type;
    std::optional<Expr> limit;
    std::optional<Expr> offset;
  };

  std::variant<Create, Get, Delete, List> value;
};

// Graph algorithms and graph indexes. Absent options are filled in by the executor.

struct GraphAlgorithm {
  struct PageRank {
    std::optional<Expr> damping;
    std::optional<Expr> tolerance;
    std::optional<Expr> iterations;
    std::optional<Ident> edge_type;
    // Optional so that an omitted direction stays distinct from an explicit one; the enum has no
    // value for unspecified.
    std::optional<EdgeDirection> direction;
  };
  struct Betweenness {
    std::optional<Expr> sampling;
    std::optional<Ident> edge_type;
    std::optional<EdgeDirection> direction;
  };
  struct Closeness {
    std::optional<Ident> edge_type;
    std::optional<EdgeDirection> direction;
  };
  struct Eigenvector {
    std::optional<Expr> iterations;
    std::optional<Expr> tolerance;
    std::optional<Ident> edge_type;
    std::optional<EdgeDirection> direction;
  };
  struct Louvain {
    std::optional<Expr> resolution;
    std::optional<Expr> passes;
    std::optional<Ident> edge_type;
    std::optional<EdgeDirection> direction;
  };
  struct LabelPropagation {
    std::optional<Expr> iterations;
    std::optional<Ident> edge_type;
    std::optional<EdgeDirection> direction;
  };

  // PageRank comes first and all its members are optional, so a default-constructed GraphAlgorithm
  // is a PageRank with no options, not an empty value.
  std::variant<PageRank, Betweenness, Closeness, Eigenvector, Louvain, LabelPropagation> value;
};

struct GraphIndexOp {
  struct CreateNodeIndex {
    Ident property;
  };
  struct CreateEdgeIndex {
    Ident property;
  };
  struct CreateLabelIndex {};
  struct CreateEdgeTypeIndex {};
  struct DropNodeIndex {
    Ident property;
  };
  struct DropEdgeIndex {
    Ident property;
  };
  struct ShowNodeIndexes {};
  struct ShowEdgeIndexes {};

  // The node and edge forms have the same members, so only the held type tells them apart;
  // std::get by type works because each struct is distinct.
  std::variant<CreateNodeIndex, CreateEdgeIndex, CreateLabelIndex, CreateEdgeTypeIndex,
               DropNodeIndex, DropEdgeIndex, ShowNodeIndexes, ShowEdgeIndexes>
      value;
};

// Constraints, batches and aggregates

enum class ConstraintOn { Node, Edge };

struct ConstraintKind {
  struct Unique {};
  struct Exists {};
  struct Type {
    Ident name;  // the type name as written
  };

  std::variant<Unique, Exists, Type> value;
};

struct ConstraintOp {
  struct Create {
    Ident name;
    ConstraintOn on = ConstraintOn::Node;
    std::optional<Ident> label;  // node label or edge type; absent: every node or edge
    Ident property;
    ConstraintKind kind;
  };
  struct Drop {
    Ident name;
  };
  struct List {};
  struct Get {
    Ident name;
  };

  std::variant<Create, Drop, List, Get> value;
};

struct BatchNodeDef {
  // A list, where NodeOp::Create takes exactly one label; an empty list is representable here.
  std::vector<Ident> labels;
  std::vector<Property> properties;
};

struct BatchEdgeDef {
  Expr from;
  Expr to;
  Ident edge_type;
  std::vector<Property> properties;
};

struct BatchNodeUpdate {
  Expr id;
  std::vector<Property> properties;
};

struct BatchOp {
  struct CreateNodes {
    std::vector<BatchNodeDef> nodes;
  };
  struct CreateEdges {
    std::vector<BatchEdgeDef> edges;
  };
  struct DeleteNodes {
    std::vector<Expr> ids;
  };
  struct DeleteEdges {
    std::vector<Expr> ids;
  };
  struct UpdateNodes {
    std::vector<BatchNodeUpdate> updates;
  };

  std::variant<CreateNodes, CreateEdges, DeleteNodes, DeleteEdges, UpdateNodes> value;
};

enum class GraphAggregateFunction { Sum, Avg, Min, Max, Count };

struct GraphAggregateOp {
  struct CountNodes {
    std::optional<Ident> label;
  };
  struct CountEdges {
    std::optional<Ident> edge_type;
  };
  struct NodeProperty {
    Ident property;
    // Sum applies when a builder leaves the function unset. Count here still goes with a property
    // and may carry a filter, unlike CountNodes, which has neither.
    GraphAggregateFunction function = GraphAggregateFunction::Sum;
    std::optional<Ident> label;
    std::optional<Expr> filter;
  };
  struct EdgeProperty {
    Ident property;
    GraphAggregateFunction function = GraphAggregateFunction::Sum;
    std::optional<Ident> edge_type;
    std::optional<Expr> filter;
  };

  std::variant<CountNodes, CountEdges, NodeProperty, EdgeProperty> value;
};

}  // namespace quorvel::quorvel_parser
