#pragma once

// for_each_child: the one place that knows where a syntax-tree node keeps its child nodes; and
// tree_height, measured through it.
//
// The recursive node types are `Expr` and `SelectStmt`: expressions hold expressions and
// queries, queries hold expressions and queries. Everything that walks a tree (freeing,
// deep copy, the tests' walkers) asks this function for a node's children instead of
// spelling out each kind's fields, so a new kind of node is described here once.
//
//   for_each_child(expr, [&](const auto& child) { ... });  // child: const Expr& or
//                                                          // const SelectStmt&
//
// `visit` is called once per child node directly inside `node` (never for grandchildren),
// in the order the children appear in the statement text, which is also the order of the
// debug text. Absent optional children and empty boxes are skipped. `node` is an `Expr`, a
// `SelectStmt`, or one of the pieces between nodes (`ExprKind`, `CaseExpr`, `SelectItem`,
// `Join`, ...); when it is mutable, the children are handed over mutable, so a caller may
// move them out.
//
// Templates only; include this header where a tree is walked, not in widely used headers.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "quorvel_parser/ast_expr.hpp"
#include "quorvel_parser/ast_select.hpp"

namespace quorvel::quorvel_parser {

template <typename Node, typename Visit>
void for_each_child(Node& node, Visit&& visit);

namespace ast_internal {

template <typename T, typename U>
inline constexpr bool kIs = std::is_same_v<std::remove_const_t<T>, U>;

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <typename T>
inline constexpr bool kIsVector = false;
template <typename T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <typename T>
inline constexpr bool kIsBox = false;
template <typename T>
inline constexpr bool kIsBox<Box<T>> = true;

template <typename T>
inline constexpr bool kAlwaysFalse = false;

// One field of a node: a child node itself, a box, optional or list of them, or a piece
// that holds children of its own.
template <typename Field, typename Visit>
void visit_field(Field& field, Visit& visit) {
  using T = std::remove_const_t<Field>;
  if constexpr (kIs<T, Expr> || kIs<T, SelectStmt>) {
    visit(field);
  } else if constexpr (kIsBox<T> || kIsOptional<T>) {
    if (field) visit_field(*field, visit);
  } else if constexpr (kIsVector<T>) {
    for (auto& element : field) visit_field(element, visit);
  } else {
    for_each_child(field, visit);
  }
}

template <typename Visit, typename... Fields>
void visit_fields(Visit& visit, Fields&... fields) {
  (visit_field(fields, visit), ...);
}

}  // namespace ast_internal

template <typename Node, typename Visit>
void for_each_child(Node& n, Visit&& visit) {
  using ast_internal::kIs;
  using ast_internal::visit_fields;
  using T = std::remove_const_t<Node>;
  const auto alternatives = [&](auto& sum) {
    std::visit([&](auto& alternative) { for_each_child(alternative, visit); }, sum.value);
  };

  // Expressions.
  if constexpr (kIs<T, Expr>) {
    for_each_child(n.kind, visit);
  } else if constexpr (kIs<T, ExprKind> || kIs<T, InList>) {
    alternatives(n);
  } else if constexpr (kIs<T, Literal> || kIs<T, Ident> || kIs<T, ExprKind::Wildcard> ||
                       kIs<T, ExprKind::QualifiedWildcard>) {
    // Leaves.
  } else if constexpr (kIs<T, ExprKind::Qualified>) {
    visit_fields(visit, n.qualifier);
  } else if constexpr (kIs<T, ExprKind::Binary>) {
    visit_fields(visit, n.left, n.right);
  } else if constexpr (kIs<T, ExprKind::Unary>) {
    visit_fields(visit, n.operand);
  } else if constexpr (kIs<T, FunctionCall>) {
    visit_fields(visit, n.args);
  } else if constexpr (kIs<T, CaseExpr>) {
    visit_fields(visit, n.operand, n.when_clauses, n.else_clause);
  } else if constexpr (kIs<T, WhenClause>) {
    visit_fields(visit, n.condition, n.result);
  } else if constexpr (kIs<T, ExprKind::Subquery> || kIs<T, ExprKind::Exists> ||
                       kIs<T, InList::Subquery>) {
    visit_fields(visit, n.query);
  } else if constexpr (kIs<T, ExprKind::In>) {
    visit_fields(visit, n.expr, n.list);
  } else if constexpr (kIs<T, InList::Values>) {
    visit_fields(visit, n.values);
  } else if constexpr (kIs<T, ExprKind::Between>) {
    visit_fields(visit, n.expr, n.low, n.high);
  } else if constexpr (kIs<T, ExprKind::Like>) {
    visit_fields(visit, n.expr, n.pattern);
  } else if constexpr (kIs<T, ExprKind::IsNull> || kIs<T, ExprKind::Cast>) {
    visit_fields(visit, n.expr);
  } else if constexpr (kIs<T, ExprKind::Array> || kIs<T, ExprKind::Tuple>) {
    visit_fields(visit, n.elements);

    // Queries.
  } else if constexpr (kIs<T, SelectStmt>) {
    visit_fields(visit, n.columns, n.from, n.where_clause, n.group_by, n.having, n.order_by,
                 n.limit, n.offset);
  } else if constexpr (kIs<T, SelectItem> || kIs<T, OrderByItem> || kIs<T, JoinCondition::On>) {
    visit_fields(visit, n.expr);
  } else if constexpr (kIs<T, FromClause>) {
    visit_fields(visit, n.table, n.joins);
  } else if constexpr (kIs<T, TableRef>) {
    visit_fields(visit, n.kind);
  } else if constexpr (kIs<T, TableRefKind> || kIs<T, JoinCondition>) {
    alternatives(n);
  } else if constexpr (kIs<T, TableRefKind::Table> || kIs<T, JoinCondition::Using>) {
    // Names only.
  } else if constexpr (kIs<T, TableRefKind::Subquery>) {
    visit_fields(visit, n.query);
  } else if constexpr (kIs<T, Join>) {
    visit_fields(visit, n.table, n.condition);
  } else {
    static_assert(ast_internal::kAlwaysFalse<T>, "a syntax-tree type for_each_child does not know");
  }
}

// tree_height: the height of a tree in expression and query nodes, as the parser counts it
// against kMaxExprDepth (parser.hpp): 1 for a leaf, one more than its tallest child otherwise.
// Walks with a work list, so a tree of any height is safe to measure, in time that grows with
// its size. A caller that hands a tree it did not parse to code that walks level by level
// holds it to the parser's bound with this first.
//
//   if (tree_height(expr) > kMaxExprDepth) ...  // refuse it as the parser would
template <typename Node>
std::uint32_t tree_height(const Node& root) {
  struct Pending {
    const Expr* expr;
    const SelectStmt* select;
    std::uint32_t depth;
  };
  std::vector<Pending> pending;
  const auto push_children = [&pending](const auto& node, std::uint32_t depth) {
    for_each_child(node, [&](const auto& child) {
      if constexpr (std::is_same_v<std::decay_t<decltype(child)>, Expr>) {
        pending.push_back({&child, nullptr, depth + 1});
      } else {
        pending.push_back({nullptr, &child, depth + 1});
      }
    });
  };
  std::uint32_t height = 1;
  push_children(root, 1);
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    height = std::max(height, next.depth);
    if (next.expr) {
      push_children(*next.expr, next.depth);
    } else {
      push_children(*next.select, next.depth);
    }
  }
  return height;
}

}  // namespace quorvel::quorvel_parser
