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
// Every walk over a statement's expressions and patterns keeps its own work list, so a host's
// tree of any depth and a pattern of any length take no more of the call stack than small ones.
//
// A write is applied whole or refused with nothing changed: CREATE, MERGE and DELETE ask what
// the graph would refuse of everything they would make, set or delete (the vault's rules, the
// constraints against what is stored and among the statement's own writes, nodes that are not
// there) before the first write. Only a failure while writing (of the store, or a change made
// by another writer between the checks and the writes) leaves the writes before it; its
// answer then ends "(the statement stopped part way: what it wrote before this stays)".
// Engine failures arrive as RouterError::GraphError.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "graph_engine/graph_engine.hpp"
#include "query_router/error.hpp"
#include "query_router/results/result.hpp"
#include "quorvel_parser/ast.hpp"
#include "quorvel_parser/error.hpp"

namespace quorvel::query_router::cypher {

// One partial or complete match: pattern variables to node ids, relationship variables to
// edge ids (MATCH stores 0 there, as its traversal yields nodes only; CREATE and MERGE store
// the ids of the edges they create). Bindings iterate in ascending byte order of the names.
struct BindingContext {
  std::map<std::string, std::uint64_t, std::less<>> nodes;
  std::map<std::string, std::uint64_t, std::less<>> edges;
};

// The names the patterns of one statement bind, to nodes and to relationships.
struct PatternVariables {
  std::set<std::string, std::less<>> nodes;
  std::set<std::string, std::less<>> relationships;
};

// `QueryResult::Nodes`: per surviving context and per RETURN item, the node a bare variable
// names (label: its first label; every property) or the one property `v.p` names, NULL when
// the node lacks it. Refused with InvalidArgument before anything is read: a pattern that
// `check_patterns` refuses; a WHERE holding an expression this executor cannot evaluate, or
// naming anything but a node variable of the patterns; a RETURN item other than a node
// variable or `v.p` of one (aggregates among them); any ORDER BY, as the answer is not sorted;
// a SKIP or LIMIT other than an integer literal or a minus sign before one ("MATCH takes
// LIMIT as an integer literal only, not a float"), a negative count reading as 0. A `v.p`
// whose p begins with "_", which no node holds, is refused wherever it stands (WHERE, RETURN,
// ORDER BY, SKIP, LIMIT), however deep within an expression, with the graph's error
// (graph_engine::check_property_reference).
Result<QueryResult> exec_cypher_match(const graph_engine::GraphEngine& graph,
                                      const quorvel_parser::StatementKind::CypherMatch& match);

// `QueryResult::Ids`: per pattern, the new node ids in element order, then the new edge ids.
// Before anything is written, every property map is checked as one to write
// (check_pattern_properties: a value that is no literal is refused, naming the property and
// what the value is), and every node and relationship as the graph would check it, among them
// a Unique value given twice among the new nodes or edges (its refusal names the first by its
// place among them: "already given by batch input 0"). A new node carries every label of its
// element ("Node" when it gives none), as MERGE needs for what it creates to match its
// pattern. A variable bound by an earlier pattern reuses its node. A relationship between node
// elements that are not both bound to a variable fails with InvalidArgument "Node not bound".
Result<QueryResult> exec_cypher_create(graph_engine::GraphEngine& graph,
                                       const quorvel_parser::StatementKind::CypherCreate& create);

// `QueryResult::Ids`: when the pattern matches, the ON MATCH items are applied to every match
// and the ids bound in each match are answered; otherwise the pattern is created, each new
// node made with the ON CREATE items laid over its properties, and the new ids answered. The
// ON MATCH items of all matches are checked as one update per node, and what MERGE creates as
// CREATE checks it, before the first write. Refused with InvalidArgument before anything
// is read or written: a pattern that `check_patterns` refuses; one that is neither empty nor
// a node followed by relationship and node pairs; a node variable given labels or properties
// again where it appears a second time (what MERGE creates has only those of its first
// appearance); a property whose value is NULL (nothing
// could match it, and nothing created would hold it); a relationship of several types or of
// variable length; a SET item other than `v.p = literal` with `v` a node variable of the
// pattern (a NULL literal removes the property), and one that sets a `v.p` an item before it
// in the same list sets ("duplicate key: v.p"). A SET item's p beginning with "_" is refused
// then too, as check_pattern_properties refuses one to write.
Result<QueryResult> exec_cypher_merge(graph_engine::GraphEngine& graph,
                                      const quorvel_parser::StatementKind::CypherMerge& merge);

// The nodes a DELETE names, each once, in its order: the items that are identifiers spelling
// unsigned decimal numbers ("42", "+42"); other items are passed over. Refused unless every one
// is there (GraphError "Node not found: {id}" for the first that is not) and none belongs to
// the vault's access graph or has an edge at it.
Result<std::vector<std::uint64_t>> nodes_to_delete(
    const graph_engine::GraphEngine& graph, const quorvel_parser::StatementKind::CypherDelete& del);

// `QueryResult::Count`: deletes the nodes `nodes_to_delete` answered, with DETACH their edges
// first, each distinct edge once. Counts each node, and with DETACH each edge; without it a
// node's edges go with it uncounted.
Result<QueryResult> delete_nodes(graph_engine::GraphEngine& graph,
                                 std::span<const std::uint64_t> ids, bool detach);

// `nodes_to_delete`, then `delete_nodes`.
Result<QueryResult> exec_cypher_delete(graph_engine::GraphEngine& graph,
                                       const quorvel_parser::StatementKind::CypherDelete& del);

// The value a literal stands for: Null, Bool, Int, Float or String.
graph_engine::PropertyValue literal_value(const quorvel_parser::Literal& literal);

// The value a pattern compares a property with: its literal's, or InvalidArgument
// "Unsupported value of pattern property {key}: {form}; a pattern compares literals only".
Result<graph_engine::PropertyValue> pattern_property_value(
    const quorvel_parser::Property& property);

// Extends every context by the matches of one pattern, in order. The first node element
// starts from a variable bound in the context, else from its first label, else from every
// node; a later node element whose variable is bound matches that node only. A relationship
// follows the edges of any of its types (every type when it names none) whose properties hold
// as a node's do; along a length range, every edge must, and a range from 0 hops also finds
// the start node.
Result<std::vector<BindingContext>> match_pattern(
    const graph_engine::GraphEngine& graph, std::span<const quorvel_parser::CypherElement> elements,
    std::vector<BindingContext> contexts);

// Every label of the element is among the node's, and every element property holds: a
// literal equals the node's property (same kind, equal payload), a missing property counting
// as NULL, as it does in WHERE; a value that is no literal never holds.
bool node_matches_pattern(const graph_engine::Node& node,
                          const quorvel_parser::CypherElement::Node& element);

// What the properties of a pattern element do: written onto what the statement creates, or
// compared with what it matches.
enum class PropertyUse : std::uint8_t { Write, Match };

// Refuses the property map of one pattern element when it gives a key twice (InvalidArgument
// "duplicate key: {}", as the parsed statements refuse one) or a key beginning with "_", the
// graph engine's own fields: GraphError "Invalid property name '{}': ..." to write, "Condition
// on '{}' can never match: ..." to match; then a value that is no literal: InvalidArgument
// "Unsupported value of pattern property {key}: {form}; a pattern writes literals only" (to
// write), "... compares literals only" (to match).
Result<void> check_pattern_properties(const std::vector<quorvel_parser::Property>& properties,
                                      PropertyUse use);

// The variables the patterns bind, or InvalidArgument naming the first part that the matcher
// cannot apply: a relationship variable given twice, or a name given to a node and to a
// relationship; and check_pattern_properties' refusal of a property map, as a match.
Result<PatternVariables> check_patterns(std::span<const quorvel_parser::CypherPattern> patterns);

// InvalidArgument unless the expression is built only from comparisons (=, <>, <, <=, >, >=)
// of literals, node variables of `variables` and `v.p` names of them, joined by AND, OR and
// NOT; GraphError "Condition on '{p}' can never match: ..." for a `v.p` whose p begins with
// "_".
Result<void> check_where_clause(const quorvel_parser::Expr& expr,
                                const PatternVariables& variables);

// The predicate over one context; `expr` has passed `check_where_clause`.
bool evaluate_where_clause(const graph_engine::GraphEngine& graph, const quorvel_parser::Expr& expr,
                           const BindingContext& context);

// A literal's value, a bound variable's node id as Int, `v.p` as the node's property; Null for
// anything else, an unbound variable, an unreadable node or a missing property.
graph_engine::PropertyValue eval_expr_value(const graph_engine::GraphEngine& graph,
                                            const quorvel_parser::Expr& expr,
                                            const BindingContext& context);

}  // namespace quorvel::query_router::cypher
