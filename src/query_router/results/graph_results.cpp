/*
 * Copies graph engine nodes and edges into the router's own records, and renders labels and
 * properties as text for answers and preview lines.
 */
#include "query_router/results/graph_results.hpp"

#include <cstddef>

#include <fmt/format.h>

#include "query_router/results/text_format.hpp"

namespace quorvel::query_router {
namespace {

constexpr std::string_view kLabelSeparator = ":";
constexpr std::string_view kPropertyPreview = "{}={}";
// A preview line shows this many properties at most.
constexpr std::size_t kPreviewProperties = 3;

}  // namespace

std::string labels_text(const std::vector<std::string>& labels) {
  return fmt::format("{}", fmt::join(labels, kLabelSeparator));
}

NodeResult node_result(const graph_engine::Node& node) {
  NodeResult result{node.id, labels_text(node.labels), {}};
  for (const auto& [name, value] : node.properties) {
    // Answers use `property_to_string`, while previews use `property_debug_text`, so the same
    // value may read differently in the two.
    result.properties.emplace(name, property_to_string(value));
  }
  return result;
}

EdgeResult edge_result(const graph_engine::Edge& edge) {
  // Initialised by position: `id`, `from` and `to` share one type in `EdgeResult`, so reordering
  // its fields could still compile and give wrong edges.
  return EdgeResult{edge.id, edge.from, edge.to, edge.edge_type};
}

std::string property_preview(const graph_engine::PropertyMap& properties) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : properties) {
    // Tested before appending, so a fourth property ends the loop without being rendered.
    if (parts.size() == kPreviewProperties) break;
    parts.push_back(fmt::format(kPropertyPreview, name, property_debug_text(value)));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace quorvel::query_router
