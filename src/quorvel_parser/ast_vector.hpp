/*
 * Plain data for three statement kinds, where a variant's active alternative tells which form is
 * meant and holds just that form's operands.
 */
#pragma once

// Payloads of the vector and catalogue statements: EMBED, SIMILAR, DESCRIBE.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel_parser/ast_expr.hpp"

namespace quorvel::quorvel_parser {

enum class DescribeTarget { Table, Node, Edge };

struct EmbedOp {
  struct Store {
    Expr key;
    // Elements are unevaluated expressions, so nothing here fixes their count or numeric type.
    std::vector<Expr> vector;
  };
  struct Get {
    Expr key;
  };
  struct Delete {
    Expr key;
  };
  // Has no operands; being the active alternative is the whole request.
  struct BuildIndex {};
  struct Batch {
    std::vector<std::pair<Expr, std::vector<Expr>>> items;  // key and vector
  };

  std::variant<Store, Get, Delete, BuildIndex, Batch> value;
};

struct SimilarTarget {
  struct Key {
    Expr key;
  };
  struct Vector {
    std::vector<Expr> elements;
  };

  std::variant<Key, Vector> value;
};

enum class SimilarMetric { Cosine, Euclidean, DotProduct };

struct SimilarQuery {
  SimilarTarget target;
  std::optional<Expr> connected_to;
  std::optional<Expr> limit;
  // Unset stays distinct from Cosine, the enumerator with value 0; no default is filled in here.
  std::optional<SimilarMetric> metric;
  std::optional<std::string> collection;
  std::optional<Expr> filter;
};

}  // namespace quorvel::quorvel_parser
