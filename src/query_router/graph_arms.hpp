#pragma once

// The graph statement arms beyond single nodes and edges, which `QueryRouter::exec_graph`
// hands their payloads to: algorithms, constraints, graph indexes, aggregates, pattern
// statements and batches. Each fills the graph engine's options with the router's defaults
// where the statement is silent, calls the engine and repacks its answer; engine failures
// arrive as RouterError::GraphError with the engine's message. None keeps state between
// calls.

#include <cstdint>
#include <string>
#include <vector>

#include "graph_engine/graph_engine.hpp"
#include "query_router/error.hpp"
#include "query_router/result.hpp"
#include "quorvel_parser/ast.hpp"
#include "tensor_checkpoint/destructive_op.hpp"

namespace quorvel::query_router {

class QueryRouter;

// An option written as a number: an integer or float literal, as a 64-bit float.
// InvalidArgument "Expected number" for any other expression (a negated number included).
Result<double> expr_to_number_option(const quorvel_parser::Expr& expr);

// PageRank, the centralities and the community searches; the first bad option is refused
// before the engine runs.
Result<QueryResult> exec_graph_algorithm(const graph_engine::GraphEngine& graph,
                                         const quorvel_parser::GraphAlgorithm& algorithm);

Result<QueryResult> exec_graph_constraint(graph_engine::GraphEngine& graph,
                                          const quorvel_parser::ConstraintOp& op);

Result<QueryResult> exec_graph_index(graph_engine::GraphEngine& graph,
                                     const quorvel_parser::GraphIndexOp& op);

// Counts, and the summary of one property reduced to the statement's function. A WHERE
// filter is refused (InvalidArgument) rather than ignored, since no filter is applied.
Result<QueryResult> exec_graph_aggregate(const graph_engine::GraphEngine& graph,
                                         const quorvel_parser::GraphAggregateOp& op);

Result<QueryResult> exec_graph_pattern(graph_engine::GraphEngine& graph,
                                       const quorvel_parser::GraphPatternOp& op);

// Creations, deletions and updates of many nodes or edges. Every id and property value must
// convert, or the statement is refused before anything changes. Deletions pass the router's
// destructive-operation guard first; ids the engine could not delete or update fail the
// statement with GraphError naming each of them and the number that did change.
Result<QueryResult> exec_graph_batch(const QueryRouter& router, const quorvel_parser::BatchOp& op);

// What a batch deletion announces to the destructive-operation guard.
struct BatchDeletePreview {
  std::string command;
  tensor_checkpoint::DestructiveOp op;
  std::vector<std::string> samples;
};

// "BATCH DELETE NODES ({count})" with one line "node {id}" per id, announced as the deletion
// of the first node together with every distinct edge the listed nodes have; "BATCH DELETE
// EDGES ({count})" with "edge {id}" lines, announced by the first edge. `ids` is not empty.
BatchDeletePreview batch_delete_nodes_preview(const graph_engine::GraphEngine& graph,
                                              const std::vector<std::uint64_t>& ids);
BatchDeletePreview batch_delete_edges_preview(const std::vector<std::uint64_t>& ids);

// The engine's linear pattern for a parsed pattern: the first edge's source node, then the
// first edge and its target, then each further edge and its target (a later edge's source is
// not read). A pattern of nodes only starts at the first node and follows any one outgoing
// edge. Properties written in the specs are not turned into conditions. `limit`, when given,
// must be an integer literal of 0 or more ("Expected positive integer"). Refused with
// InvalidArgument: no node ("Pattern must have at least one node"), an edge naming a node
// position the pattern lacks.
Result<graph_engine::Pattern> pattern_spec_to_graph_pattern(const quorvel_parser::PatternSpec& spec,
                                                            const quorvel_parser::Expr* limit);

}  // namespace quorvel::query_router
