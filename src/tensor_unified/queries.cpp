/*
 * Answers queries for nodes, edges and table rows by turning each match into a common item of text
 * entries. Node and edge queries scan the graph by label or type, filter by the optional condition
 * and then convert what is left. Row queries hand the condition to the relational engine and can
 * fail, while the graph queries return a plain list.
 */
#include <string>
#include <utility>
#include <vector>

#include "tensor_unified/unified_engine.hpp"

namespace quorvel::tensor_unified {
namespace {

constexpr std::string_view kGraphSource = "graph";
constexpr std::string_view kLabelEntry = "label";
constexpr std::string_view kFromEntry = "from";
constexpr std::string_view kToEntry = "to";
constexpr std::string_view kTypeEntry = "type";
constexpr std::string_view kLabelSeparator = ":";

// Has to run after the built-in entries are set. Setting replaces, so a property named "label",
// "from", "to" or "type" wins over the built-in entry.
void set_properties(UnifiedItem& item, const graph_engine::PropertyMap& properties) {
  for (const auto& [name, value] : properties) {
    item.set(name, UnifiedEngine::property_to_string(value));
  }
}

UnifiedItem node_item(const graph_engine::Node& node) {
  UnifiedItem item = UnifiedItem::create(std::string(kGraphSource), std::to_string(node.id));
  // Labels are joined in stored order, so {"Person", "Admin"} becomes "Person:Admin". A node
  // without labels still gets the entry, holding an empty string.
  std::string labels;
  for (std::size_t i = 0; i < node.labels.size(); ++i) {
    if (i != 0) labels += kLabelSeparator;
    labels += node.labels[i];
  }
  item.set(std::string(kLabelEntry), std::move(labels));
  set_properties(item, node.properties);
  return item;
}

UnifiedItem edge_item(const graph_engine::Edge& edge) {
  UnifiedItem item = UnifiedItem::create(std::string(kGraphSource), std::to_string(edge.id));
  item.set(std::string(kFromEntry), std::to_string(edge.from));
  item.set(std::string(kToEntry), std::to_string(edge.to));
  item.set(std::string(kTypeEntry), edge.edge_type);
  set_properties(item, edge.properties);
  return item;
}

}  // namespace

std::vector<UnifiedItem> UnifiedEngine::find_nodes(
    std::optional<std::string_view> label, const relational_engine::Condition* condition) const {
  std::vector<UnifiedItem> items;
  for (const graph_engine::Node& node : scan_nodes(label)) {
    // A null condition means no filter, so the pointer is tested before it is dereferenced.
    if (condition != nullptr && !node_matches_condition(node, *condition)) continue;
    items.push_back(node_item(node));
  }
  return items;
}

std::vector<UnifiedItem> UnifiedEngine::find_edges(
    std::optional<std::string_view> edge_type,
    const relational_engine::Condition* condition) const {
  std::vector<UnifiedItem> items;
  for (const graph_engine::Edge& edge : scan_edges(edge_type)) {
    if (condition != nullptr && !edge_matches_condition(edge, *condition)) continue;
    items.push_back(edge_item(edge));
  }
  return items;
}

Result<std::vector<UnifiedItem>> UnifiedEngine::find_rows(
    std::string_view table, const relational_engine::Condition* condition) const {
  // The select call needs a condition, so a missing one is replaced by one that is true for every
  // row. It is a named local so that it outlives the call.
  const relational_engine::Condition every_row = relational_engine::Condition::true_();
  QUORVEL_ASSIGN_OR_RETURN(
      auto rows, relational_.select(table, condition != nullptr ? *condition : every_row));
  std::vector<UnifiedItem> items;
  items.reserve(rows.size());
  for (const relational_engine::Row& row : rows) items.push_back(as_unified(row));
  return items;
}

}  // namespace quorvel::tensor_unified
