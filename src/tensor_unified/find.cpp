/*
 * Answers a FIND by turning the pattern's form into a search and describing the count in words.
 * Nodes, edges and rows are collected in full and cut to the limit at the end. Path and connection
 * searches first resolve their references to node ids, then stop at a cap derived from the limit,
 * so their descriptions count at most that many items. The engine is only read, and a failed
 * lookup of a reference or table ends the query with an error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tensor_unified/unified_engine.hpp"

namespace quorvel::tensor_unified {
namespace {

// Placeholders are filled by position, and the order differs between texts: the typed connection
// texts take count, type, node, while the path text with a type takes count, start, type, end.
constexpr const char* kFoundNodes = "Found {} node(s)";
constexpr const char* kFoundNodesWithLabel = "Found {} node(s) with label '{}'";
constexpr const char* kFoundEdges = "Found {} edge(s)";
constexpr const char* kFoundEdgesOfType = "Found {} edge(s) of type '{}'";
constexpr const char* kFoundRows = "Found {} row(s) in table '{}'";
constexpr const char* kFoundPaths = "Found {} path(s) from '{}' to '{}'";
constexpr const char* kFoundPathsVia = "Found {} path(s) from '{}' via '{}' to '{}'";
constexpr const char* kFoundConnectionsFrom = "Found {} connection(s) from '{}'";
constexpr const char* kFoundTypedConnectionsFrom = "Found {} '{}' connection(s) from '{}'";
constexpr const char* kFoundConnectionsTo = "Found {} connection(s) to '{}'";
constexpr const char* kFoundTypedConnectionsTo = "Found {} '{}' connection(s) to '{}'";
constexpr const char* kFoundTypedEdges = "Found {} '{}' edge(s)";

constexpr std::string_view kPathSource = "graph:path";
constexpr const char* kConnectionId = "path:{}:{}";

// The most items a path or connection search collects: the limit up to a ceiling, a default
// without one.
constexpr std::uint64_t kDefaultPathCap = 100;
// A higher limit is lowered to this value, not refused.
constexpr std::uint64_t kMaxPathCap = 1000;
// Pairs whose path fails or is rejected add nothing, so the pairs tried are bounded as well:
// a label on each side could otherwise ask for millions of breadth-first searches.
constexpr std::uint64_t kPairsPerPath = 10;

// No limit gives 100, a limit of 3 gives 3 and 5000 gives 1000. A limit of 0 gives 0: the
// references are still resolved, so an unknown label fails, but nothing is collected.
std::uint64_t path_cap(std::optional<std::uint64_t> limit) {
  return limit ? std::min(*limit, kMaxPathCap) : kDefaultPathCap;
}

// Takes the ends in edge direction, whichever of them was asked about. The length is fixed at 1
// because a connection is a single edge; an edge from 1 to 2 gets the id "path:1:2".
UnifiedItem connection_item(std::uint64_t from, std::uint64_t to) {
  UnifiedItem item =
      UnifiedItem::create(std::string(kPathSource), fmt::format(kConnectionId, from, to));
  item.set("from", std::to_string(from));
  item.set("to", std::to_string(to));
  item.set("length", "1");
  return item;
}

}  // namespace

// True when every edge on the path has the type `via`. An edge that cannot be read counts as a
// mismatch, and a path without edges passes, as happens for a node paired with itself.
bool UnifiedEngine::path_follows(const graph_engine::Path& path, std::string_view via) const {
  return std::all_of(path.edges.begin(), path.edges.end(), [&](std::uint64_t id) {
    auto edge = graph_.get_edge(id);
    return edge && edge->edge_type == via;
  });
}

// Tries each start with each end, in the order the references resolved, and keeps at most one path
// per pair. `via` is tested on the path the graph returned; it does not steer the search.
Result<std::vector<UnifiedItem>> UnifiedEngine::find_paths(const FindPattern::Path& pattern,
                                                           std::uint64_t cap) const {
  QUORVEL_ASSIGN_OR_RETURN(auto starts, resolve_node_id(*pattern.from));
  QUORVEL_ASSIGN_OR_RETURN(auto ends, resolve_node_id(*pattern.to));
  std::vector<UnifiedItem> items;
  const std::uint64_t pair_budget = cap * kPairsPerPath;
  std::uint64_t tried = 0;
  for (std::uint64_t start : starts) {
    for (std::uint64_t end : ends) {
      // Both bounds are tested before each search. With a cap of 2, at most 20 pairs are tried
      // even if none of them yields a path.
      if (items.size() >= cap || tried >= pair_budget) return items;
      ++tried;
      auto path = graph_.find_path(start, end);
      // A failed search counts as a pair without a path, so it does not end the query.
      if (!path || (pattern.via && !path_follows(*path, *pattern.via))) continue;
      // The number is the count of items accepted so far, which keeps ids gapless when pairs are
      // skipped.
      items.push_back(path_to_unified_item(*path, items.size()));
    }
  }
  return items;
}

// Lists the direct neighbours of every node the reference resolves to, one node after another,
// until the cap is reached. Early nodes can therefore use up the whole cap.
Result<std::vector<UnifiedItem>> UnifiedEngine::find_connections(
    std::string_view reference, std::optional<std::string_view> via,
    graph_engine::Direction direction, std::uint64_t cap) const {
  QUORVEL_ASSIGN_OR_RETURN(auto ids, resolve_node_id(reference));
  std::vector<UnifiedItem> items;
  for (std::uint64_t id : ids) {
    if (items.size() >= cap) break;
    // Unlike a failed path search, a failure here ends the whole query. The neighbours are fetched
    // in full, and the cap then cuts the list.
    QUORVEL_ASSIGN_OR_RETURN(auto neighbours, graph_.neighbors(id, via, direction));
    for (const graph_engine::Node& neighbour : neighbours) {
      if (items.size() >= cap) break;
      // For incoming edges the neighbour is the source, so the ends are swapped to keep `from` and
      // `to` in edge direction.
      items.push_back(direction == graph_engine::Direction::Outgoing
                          ? connection_item(id, neighbour.id)
                          : connection_item(neighbour.id, id));
    }
  }
  return items;
}

Result<UnifiedResult> UnifiedEngine::find(const FindPattern& pattern,
                                          std::optional<std::uint64_t> limit) const {
  UnifiedResult result;
  std::vector<UnifiedItem>& items = result.items;
  if (const auto* nodes = std::get_if<FindPattern::Nodes>(&pattern.form)) {
    items = find_nodes(nodes->label, nullptr);
    result.description = nodes->label
                             ? fmt::format(kFoundNodesWithLabel, items.size(), *nodes->label)
                             : fmt::format(kFoundNodes, items.size());
  } else if (const auto* edges = std::get_if<FindPattern::Edges>(&pattern.form)) {
    items = find_edges(edges->edge_type, nullptr);
    result.description = edges->edge_type
                             ? fmt::format(kFoundEdgesOfType, items.size(), *edges->edge_type)
                             : fmt::format(kFoundEdges, items.size());
  } else if (const auto* rows = std::get_if<FindPattern::Rows>(&pattern.form)) {
    QUORVEL_ASSIGN_OR_RETURN(items, find_rows(rows->table, nullptr));
    result.description = fmt::format(kFoundRows, items.size(), rows->table);
  } else {
    // The branches above have ruled out the other three forms, so this access finds a Path.
    const auto& path = std::get<FindPattern::Path>(pattern.form);
    const std::uint64_t cap = path_cap(limit);
    const std::optional<std::string_view> via = path.via;
    if (path.from && path.to) {
      QUORVEL_ASSIGN_OR_RETURN(items, find_paths(path, cap));
      result.description =
          via ? fmt::format(kFoundPathsVia, items.size(), *path.from, *via, *path.to)
              : fmt::format(kFoundPaths, items.size(), *path.from, *path.to);
    } else if (path.from) {
      QUORVEL_ASSIGN_OR_RETURN(
          items, find_connections(*path.from, via, graph_engine::Direction::Outgoing, cap));
      result.description =
          via ? fmt::format(kFoundTypedConnectionsFrom, items.size(), *via, *path.from)
              : fmt::format(kFoundConnectionsFrom, items.size(), *path.from);
    } else if (path.to) {
      QUORVEL_ASSIGN_OR_RETURN(
          items, find_connections(*path.to, via, graph_engine::Direction::Incoming, cap));
      result.description = via ? fmt::format(kFoundTypedConnectionsTo, items.size(), *via, *path.to)
                               : fmt::format(kFoundConnectionsTo, items.size(), *path.to);
    } else if (via) {
      // Edges of one type are not subject to the path cap; only the cut at the end shortens them.
      items = find_edges(via, nullptr);
      result.description = fmt::format(kFoundTypedEdges, items.size(), *via);
    } else {
      return platform::fail(UnifiedError::invalid_operation(std::string(kPathQueryNeedsEnd)));
    }
  }
  // The description counts what was found; the limit only cuts what is returned.
  if (limit && *limit < items.size())
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(*limit), items.end());
  return result;
}

}  // namespace quorvel::tensor_unified
