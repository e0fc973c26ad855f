#pragma once

// How the graph lives in the store: the keys of node, edge and adjacency records, the
// in-memory `Node` and `Edge` values the engine hands out, and how they are read from their
// records. Everything here is a plain value or a pure function, safe from any thread.
//
//   "node:{id}"      node record: "_id", "_type", "_labels", "_created_at", "_updated_at",
//                    and one scalar field per property
//   "node:{id}:out"  ids of the edges leaving the node (and of undirected edges touching it)
//   "node:{id}:in"   ids of the edges entering the node (and of undirected edges touching it)
//   "edge:{id}"      edge record: "_id", "_type", "_from", "_to", "_edge_type", "_directed",
//                    "_created_at", and one scalar field per property

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph_engine/error.hpp"
#include "graph_engine/property_value.hpp"
#include "platform/error.hpp"
#include "tensor_store/slabs/key_families.hpp"
#include "tensor_store/slabs/tensor_data.hpp"

namespace quorvel::graph_engine {

inline constexpr std::string_view kNodePrefix =
    tensor_store::family_prefix(tensor_store::KeyFamily::Node);
inline constexpr std::string_view kEdgePrefix =
    tensor_store::family_prefix(tensor_store::KeyFamily::Edge);
inline constexpr std::string_view kOutSuffix = ":out";
inline constexpr std::string_view kInSuffix = ":in";

// Record fields the engine keeps beside the properties.
inline constexpr std::string_view kFieldId = "_id";
inline constexpr std::string_view kFieldType = "_type";
inline constexpr std::string_view kFieldLabels = "_labels";
inline constexpr std::string_view kFieldLabel = "_label";  // older node records
inline constexpr std::string_view kFieldCreatedAt = "_created_at";
inline constexpr std::string_view kFieldUpdatedAt = "_updated_at";
inline constexpr std::string_view kFieldFrom = "_from";
inline constexpr std::string_view kFieldTo = "_to";
inline constexpr std::string_view kFieldEdgeType = "_edge_type";
inline constexpr std::string_view kFieldDirected = "_directed";
inline constexpr std::string_view kFieldEdges = "_edges";          // adjacency records
inline constexpr std::string_view kFieldEmbedding = "_embedding";  // entity embeddings
inline constexpr std::string_view kNodeTypeText = "node";
inline constexpr std::string_view kEdgeTypeText = "edge";

std::string node_key(std::uint64_t id);
std::string node_out_key(std::uint64_t id);
std::string node_in_key(std::uint64_t id);
std::string edge_key(std::uint64_t id);

// An id as keys write it: an optional "+", one or more ASCII digits and nothing else, with
// a value that fits in 64 bits. Anything else is not an id.
std::optional<std::uint64_t> parse_id(std::string_view text);

// The id when `text` is written exactly as `std::to_string` writes it (no sign, no leading
// zero); nothing for any other text, other spellings of ids included.
std::optional<std::uint64_t> canonical_id(std::string_view text);

// The adjacency list a key names, as (node id, true for out), when the key is exactly what
// `node_out_key` or `node_in_key` writes for that id; nothing for any other key.
std::optional<std::pair<std::uint64_t, bool>> adjacency_of(std::string_view key);

// Fields beginning with "_" belong to the engine and are never properties.
inline bool is_system_field(std::string_view name) { return name.starts_with('_'); }

// Refuses a property named as the engine's own fields are, beginning with "_": it would
// overwrite a field the engine writes, or be stored and passed over by every read.
// GraphError::ReservedPropertyName. Records that hold such fields still read; the fields are
// not properties (properties_from_record).
platform::Result<void, GraphError> check_property_name(std::string_view name);
// The same for every name of `properties`, the first refused in name order.
platform::Result<void, GraphError> check_property_names(const PropertyMap& properties);
// Refuses a property so named where a statement names one to read, find or govern rather than
// to write (a condition, an aggregate, a returned value, an index, a constraint): no node or
// edge can hold it, so a condition could never match, an aggregate would find nothing, an
// index would stay empty and an existence constraint would refuse every new node.
// GraphError::ReservedPropertyCondition, the same words wherever it is named.
platform::Result<void, GraphError> check_property_reference(std::string_view name);
// The one rule for the name of a property that an index, a constraint or an aggregate is made
// on, whichever road built the statement: a name a statement text could give, so that no road
// takes a name another refuses. Refused, in this order: the empty name and a name holding ":"
// (GraphError::UnwrittenPropertyName, InvalidPropertyName), one beginning with "_"
// (check_property_reference), and one that is not a single word as the statements write a
// name outside quotes: a letter, then the letters, marks, digits and "_" that Unicode's
// identifier standards take (platform::unicode::identifier_length), its letters of one script
// and its digits of one numbering system as UTS #39 has them (platform::unicode::mixed_scripts,
// mixed_digits): UnwrittenPropertyName saying which ("Invalid property name 'a b': a name is one
// word, ... and U+0020 SPACE is none"). What a stored file already holds under such a name is
// not judged: it still loads, and drops.
platform::Result<void, GraphError> check_governed_property(std::string_view name);

// The adjacency records of a node an operation follows.
enum class Direction : std::uint8_t { Outgoing, Incoming, Both };

// "Outgoing", "Incoming" or "Both".
std::string_view direction_name(Direction direction);

struct Node {
  std::uint64_t id = 0;
  std::vector<std::string> labels;  // in stored order
  PropertyMap properties;
  std::optional<std::uint64_t> created_at;  // milliseconds since the Unix epoch
  std::optional<std::uint64_t> updated_at;

  // True when one of the labels equals `label` byte for byte.
  bool has_label(std::string_view label) const;

  friend bool operator==(const Node&, const Node&) = default;
};

struct Edge {
  std::uint64_t id = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::string edge_type;  // empty when the record has none
  PropertyMap properties;
  bool directed = true;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> updated_at;

  friend bool operator==(const Edge&, const Edge&) = default;
};

// Whether a node stored as `record` carries `label`: the same answer as
// `node_from_record(id, record).has_label(label)`, reading only the label fields.
bool record_has_label(const tensor_store::TensorData& record, std::string_view label);

// The node stored as `record` under the node key of `id`. Never fails: labels come from
// "_labels", else from an older record's single "_label", else there are none; times that
// are not scalar Ints are absent; non-scalar property fields are passed over.
Node node_from_record(std::uint64_t id, const tensor_store::TensorData& record);

// The edge stored as `record` under the edge key of `id`. Fails with
// GraphError::CorruptedEdge naming "_from" or "_to" (in that order) when the field is
// missing or not a scalar Int. A missing type reads as the empty text, a missing direction
// as directed.
platform::Result<Edge, GraphError> edge_from_record(std::uint64_t id,
                                                    const tensor_store::TensorData& record);

// As `edge_from_record`, leaving the properties empty: the endpoints, type, direction and
// times only.
platform::Result<Edge, GraphError> edge_structure_from_record(
    std::uint64_t id, const tensor_store::TensorData& record);

// The properties of a record: its non-system scalar fields, read back as values.
PropertyMap properties_from_record(const tensor_store::TensorData& record);

}  // namespace quorvel::graph_engine
