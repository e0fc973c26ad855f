#pragma once

// What the graph statements share with each other, with the graph text commands and with the
// tests: option and pattern conversions, previews for the destructive-operation guard.
// Engine failures arrive as RouterError::GraphError with the engine's message.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph_engine/graph_engine.hpp"
#include "query_router/destructive_guard.hpp"
#include "query_router/error.hpp"
#include "query_router/results/result.hpp"
#include "quorvel_parser/ast.hpp"

namespace quorvel::query_router {

// An option written as a number: an integer or float literal, as a 64-bit float.
// InvalidArgument "Expected number" for any other expression (a negated number included).
Result<double> expr_to_number_option(const quorvel_parser::Expr& expr);

// The node's neighbour count in both directions (0 when that fails) and its preview line
// "label='{}', {}" (none when the node cannot be read): what NODE DELETE announces to the
// destructive-operation guard. Never fails.
std::pair<std::uint64_t, std::vector<std::string>> collect_node_info(
    const graph_engine::GraphEngine& graph, std::uint64_t id);

// "BATCH DELETE NODES ({count})" with one line "node {id}" per id, announced as the deletion
// of the first node together with every distinct edge the listed nodes have; "BATCH DELETE
// EDGES ({count})" with "edge {id}" lines, announced by the first edge. `ids` is not empty.
DestructivePreview batch_delete_nodes_preview(const graph_engine::GraphEngine& graph,
                                              const std::vector<std::uint64_t>& ids);
DestructivePreview batch_delete_edges_preview(const std::vector<std::uint64_t>& ids);

// The engine's linear pattern for a parsed pattern: the first edge's source node, then each
// edge and its target. A pattern of nodes only starts at the first node and follows any one
// outgoing edge. Each property the pattern gives a node or edge is an equality condition, a
// property the node or edge lacks reading as NULL. `limit`, when given, must be an integer
// literal of 0 or more ("Expected positive integer"). Refused with InvalidArgument, so that no
// part of the pattern goes unmatched: no node ("Pattern must have at least one node"), an edge
// naming a node position the pattern lacks, an edge that does not start where the one before
// it ends ("Pattern edge {i} starts at node {n}, but the path before it ends at node {m}"), a
// node the path reaches twice or not at all, a variable given twice, a property whose value is
// no literal.
Result<graph_engine::Pattern> pattern_spec_to_graph_pattern(const quorvel_parser::PatternSpec& spec,
                                                            const quorvel_parser::Expr* limit);

}  // namespace quorvel::query_router
