#pragma once

// The Cypher-style statements, run by the router itself against its graph engine: MATCH reads
// (patterns, WHERE, RETURN with DISTINCT, SKIP and LIMIT); CREATE, MERGE and [DETACH] DELETE
// write. No statement text produces these trees; a host builds them and hands them to
// `QueryRouter::execute_statement`.
//
// Matching works on binding contexts: MATCH starts from one empty context, each pattern
// replaces the contexts by their extensions, WHERE filters them and RETURN projects each onto
// node results. Contexts are values, copied for every candidate, so sibling extensions never
// see each other's bindings; the order of a list of contexts is the order of the results.
//
// Writes are one graph engine call each and nothing undoes the earlier ones of a statement
// when a later step fails. Engine failures arrive as RouterError::GraphError.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "graph_engine/graph_engine.hpp"
#include "query_router/error.hpp"
#include "query_router/results/result.hpp"
#include "quorvel_parser/ast.hpp"

namespace quorvel::query_router::cypher {

// One partial or complete match: pattern variables to node ids, relationship variables to
// edge ids (MATCH stores 0 there, as its traversal yields nodes only; CREATE and MERGE store
// the ids of the edges they create). Bindings iterate in ascending byte order of the names.
struct BindingContext {
  std::map<std::string, std::uint64_t, std::less<>> nodes;
  std::map<std::string, std::uint64_t, std::less<>> edges;
};

// `QueryResult::Nodes`: per surviving context and per RETURN item, the node a bare variable
// names (label: its first label; every property) or the one property `v.p` names. A WHERE
// holding an expression this executor cannot evaluate is refused with InvalidArgument before
// anything is read. ORDER BY is not applied; SKIP and LIMIT count only as integer literals.
Result<QueryResult> exec_cypher_match(const graph_engine::GraphEngine& graph,
                                      const quorvel_parser::StatementKind::CypherMatch& match);

// `QueryResult::Ids`: per pattern, the new node ids in element order, then the new edge ids.
// A variable bound by an earlier pattern reuses its node. A relationship between node
// elements that are not both bound to a variable fails with InvalidArgument "Node not bound".
Result<QueryResult> exec_cypher_create(graph_engine::GraphEngine& graph,
                                       const quorvel_parser::StatementKind::CypherCreate& create);

// `QueryResult::Ids`: when the pattern matches, the ON MATCH items are applied to every match
// and the ids bound in each match are answered; otherwise the pattern is created, the ON
// CREATE items applied and the new ids answered.
Result<QueryResult> exec_cypher_merge(graph_engine::GraphEngine& graph,
                                      const quorvel_parser::StatementKind::CypherMerge& merge);

// The ids of the nodes a DELETE names, in its order: the items that are identifiers spelling
// unsigned decimal numbers ("42", "+42").
std::vector<std::uint64_t> delete_node_ids(const quorvel_parser::StatementKind::CypherDelete& del);

// `QueryResult::Count`: deletes the nodes named by identifiers that are unsigned decimal
// numbers ("42", "+42"); other items are passed over. Counts each node, and with DETACH each
// edge that the node's deletion really removed.
Result<QueryResult> exec_cypher_delete(graph_engine::GraphEngine& graph,
                                       const quorvel_parser::StatementKind::CypherDelete& del);

// The value a literal stands for: Null, Bool, Int, Float or String.
graph_engine::PropertyValue literal_value(const quorvel_parser::Literal& literal);

// Extends every context by the matches of one pattern, in order. The first node element
// starts only from a variable bound in the context or from its first label.
Result<std::vector<BindingContext>> match_pattern(
    const graph_engine::GraphEngine& graph, std::span<const quorvel_parser::CypherElement> elements,
    std::vector<BindingContext> contexts);

// Every label of the element is among the node's, and every element property holds: a
// literal equals the node's property (same kind, equal payload), a missing property counting
// as NULL, as it does in WHERE; any other value needs the property present.
bool node_matches_pattern(const graph_engine::Node& node,
                          const quorvel_parser::CypherElement::Node& element);

// InvalidArgument unless the expression is built only from comparisons (=, <>, <, <=, >, >=)
// of literals, variables and `v.p` names, joined by AND, OR and NOT.
Result<void> check_where_clause(const quorvel_parser::Expr& expr);

// The predicate over one context; `expr` has passed `check_where_clause`.
bool evaluate_where_clause(const graph_engine::GraphEngine& graph, const quorvel_parser::Expr& expr,
                           const BindingContext& context);

// A literal's value, a bound variable's node id as Int, `v.p` as the node's property; Null for
// anything else, an unbound variable, an unreadable node or a missing property.
graph_engine::PropertyValue eval_expr_value(const graph_engine::GraphEngine& graph,
                                            const quorvel_parser::Expr& expr,
                                            const BindingContext& context);

}  // namespace quorvel::query_router::cypher
