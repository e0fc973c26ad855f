#pragma once

// What a property index covers. The index map itself lives inside the engine
// (graph_engine.hpp declares its operations); each index is also recorded in the store by a
// marker record "_graph_idx:{node|edge}:{property}" holding "_type" = "index", so that an
// engine started over the store rebuilds it from the records. Entries are never stored.

#include <cstdint>
#include <string>
#include <string_view>

#include "graph_engine/property_value.hpp"

namespace quorvel::graph_engine {

enum class IndexTarget : std::uint8_t { Node, Edge };

// "Node" or "Edge", as error messages name the target.
std::string_view index_target_name(IndexTarget target);

// The reserved property names under which labels and edge types are indexed.
inline constexpr std::string_view kLabelIndexProperty = "_label";
inline constexpr std::string_view kEdgeTypeIndexProperty = "_edge_type";

// The key under which an index files `value`: the key of the value as it reads back from
// its record. A DateTime is stored as an Int and so is filed as one, and a list that cannot
// be stored as itself is filed as the text it is stored as; writes, removals, back-fills and
// lookups all file one stored value under one key.
OrderedPropertyValue index_key(const PropertyValue& value);

}  // namespace quorvel::graph_engine
