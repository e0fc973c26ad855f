#pragma once

// How graph records become the router's answers and preview lines, for the text commands and
// the parsed statements alike. Pure functions; they never fail.

#include <string>
#include <vector>

#include "graph_engine/property_value.hpp"
#include "graph_engine/records.hpp"
#include "query_router/results/result.hpp"

namespace quorvel::query_router {

// The labels joined with ":" in stored order: one label gives itself, none the empty text.
std::string labels_text(const std::vector<std::string>& labels);

// The node's id, its labels joined with ":" in stored order, and every property as
// `property_to_string` shows it.
NodeResult node_result(const graph_engine::Node& node);

// The edge's id, its end nodes and its type as the label.
EdgeResult edge_result(const graph_engine::Edge& edge);

// The first three properties in map order, each "{name}={debug text}", joined by ", ": the
// property part of node and edge preview lines.
std::string property_preview(const graph_engine::PropertyMap& properties);

}  // namespace quorvel::query_router
