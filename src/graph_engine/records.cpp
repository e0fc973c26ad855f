/*
 * Builds and takes apart the text keys of graph records, turns stored records into `Node` and
 * `Edge` values, and refuses property names the engine cannot accept. The key builders share one
 * helper, and `adjacency_of` runs the other way through `canonical_id`, so it recognises only
 * spellings the builders write. The record readers go through small field helpers that answer
 * nothing both for a missing field and for one of the wrong kind; reading a node turns that into
 * defaults, while an edge without a usable endpoint is an error. Nothing is kept between calls, so
 * their order does not matter.
 */
#include "graph_engine/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;

// Null covers both an absent field and one that is not a scalar, so callers cannot tell the two
// apart.
const ScalarValue* scalar_field(const TensorData& record, std::string_view name) {
  const TensorValue* value = record.get(name);
  return value != nullptr ? value->as_scalar() : nullptr;
}

std::optional<std::int64_t> int_field(const TensorData& record, std::string_view name) {
  const ScalarValue* s = scalar_field(record, name);
  return s != nullptr ? s->as_int() : std::nullopt;
}

// Ids and times are unsigned but stored in signed scalars unchanged.
std::optional<std::uint64_t> unsigned_field(const TensorData& record, std::string_view name) {
  auto n = int_field(record, name);
  if (!n) return std::nullopt;
  // The conversion is modulo 2^64, so a stored -1 comes back as 18446744073709551615 and the upper
  // half of the id range survives the signed storage.
  return static_cast<std::uint64_t>(*n);
}

}  // namespace

namespace {

// Every write of a graph record builds its key, so this stays a single small-string fill.
std::string entity_key(std::string_view prefix, std::uint64_t id, std::string_view suffix) {
  // The largest 64-bit id, 18446744073709551615, has exactly 20 digits, so `to_chars` cannot run
  // out of room and its error code needs no check. No terminator is written; `end` alone marks
  // where the digits stop.
  std::array<char, 20> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), id).ptr;
  std::string key;
  key.reserve(prefix.size() + static_cast<std::size_t>(end - digits.data()) + suffix.size());
  key.append(prefix).append(digits.data(), end).append(suffix);
  return key;
}

}  // namespace

std::string node_key(std::uint64_t id) { return entity_key(kNodePrefix, id, {}); }
std::string node_out_key(std::uint64_t id) { return entity_key(kNodePrefix, id, kOutSuffix); }
std::string node_in_key(std::uint64_t id) { return entity_key(kNodePrefix, id, kInSuffix); }
std::string edge_key(std::uint64_t id) { return entity_key(kEdgePrefix, id, {}); }

// Several texts can give one id here: "7", "+7" and "007" all read as 7. Where the text must match
// a stored key, use `canonical_id` instead.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  auto n = platform::text::parse_u64(text);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::uint64_t> canonical_id(std::string_view text) {
  // The empty test comes first because `front()` needs a character. The size test lets "0" itself
  // through while "007" is refused. A leading "-" needs no test here, as `parse_id` refuses it.
  if (text.empty() || (text.size() > 1 && text.front() == '0') || text.front() == '+') {
    return std::nullopt;
  }
  return parse_id(text);
}

// For "node:12:out" the prefix goes first, leaving "12:out", then the suffix, leaving "12", which
// gives (12, true). The node record's own key "node:12" has neither suffix and gives nothing, and
// "node:012:in" fails in `canonical_id`.
std::optional<std::pair<std::uint64_t, bool>> adjacency_of(std::string_view key) {
  if (!key.starts_with(kNodePrefix)) return std::nullopt;
  key.remove_prefix(kNodePrefix.size());
  const bool out = key.ends_with(kOutSuffix);
  if (!out && !key.ends_with(kInSuffix)) return std::nullopt;
  key.remove_suffix(out ? kOutSuffix.size() : kInSuffix.size());
  auto id = canonical_id(key);
  if (!id) return std::nullopt;
  return std::pair{*id, out};
}

// Only the leading "_" is judged, so the empty name and "a:b" pass here; `check_governed_property`
// is the stricter rule.
platform::Result<void, GraphError> check_property_name(std::string_view name) {
  if (is_system_field(name)) {
    return platform::fail(GraphError::reserved_property_name(std::string(name)));
  }
  return {};
}

platform::Result<void, GraphError> check_property_names(const PropertyMap& properties) {
  // Returns at the first refused name, so the error names one property even when several are bad.
  for (const auto& [name, value] : properties) QUORVEL_RETURN_IF_ERROR(check_property_name(name));
  return {};
}

platform::Result<void, GraphError> check_property_reference(std::string_view name) {
  if (is_system_field(name)) {
    return platform::fail(GraphError::reserved_property_condition(std::string(name)));
  }
  return {};
}

namespace {

constexpr std::string_view kEmptyName = "the empty name names no property";
// The placeholder takes what `named_character` returns, which is why `kStrayByte` ends in a comma:
// the two join as "and the byte 0xFF, which starts no UTF-8 character, is none".
constexpr std::string_view kNotAWord =
    "a name is one word, a letter, then letters, marks, digits or _, those Unicode recommends "
    "for identifiers, and {} is none";
constexpr std::string_view kStrayByte = "the byte 0x{:02X}, which starts no UTF-8 character,";
constexpr std::string_view kMixesScripts =
    "it mixes {} letters, which UTS #39 refuses in one word as look-alikes";
constexpr std::string_view kMixesDigits =
    "it mixes digits of two numbering systems, which UTS #39 refuses in one word as look-alikes";

// The character that starts at name[at] as a refusal names it.
std::string named_character(std::string_view name, std::size_t at) {
  const auto decoded = platform::utf8::decode(name, at);
  // `at` must be below `name.size()`, since a failed decode still reads that byte. The cast makes
  // it unsigned before it is printed in hex.
  if (!decoded) return fmt::format(kStrayByte, static_cast<unsigned char>(name[at]));
  return platform::unicode::code_point_and_name(decoded->code_point);
}

}  // namespace

// The order of the checks decides which error a name with several faults gets: "_a:b" is reported
// for its ":" and not for its "_". The script and digit checks come last, once the whole name is
// known to be one identifier.
platform::Result<void, GraphError> check_governed_property(std::string_view name) {
  const auto unwritten = [&](std::string reason) {
    return platform::fail(
        GraphError::unwritten_property_name(std::string(name), std::move(reason)));
  };
  if (name.empty()) return unwritten(std::string(kEmptyName));
  if (name.find(':') != std::string_view::npos) {
    return platform::fail(GraphError::invalid_property_name(std::string(name)));
  }
  QUORVEL_RETURN_IF_ERROR(check_property_reference(name));
  platform::unicode::DigitSystems digits;
  const platform::unicode::IdentifierRun run =
      platform::unicode::read_identifier(name, platform::unicode::IdentifierStart::Letter, digits);
  // A run that stops early points at the first character that does not belong. For "a b" the
  // length is 1, so the space at index 1 is the one named, and the index is always inside the
  // name.
  if (run.length < name.size()) {
    return unwritten(fmt::format(kNotAWord, named_character(name, run.length)));
  }
  if (digits.mix()) return unwritten(std::string(kMixesDigits));
  if (const auto scripts = platform::unicode::mixed_scripts(name, run); !scripts.empty()) {
    return unwritten(fmt::format(kMixesScripts, fmt::join(scripts, " and ")));
  }
  return {};
}

std::string_view direction_name(Direction direction) {
  switch (direction) {
    case Direction::Outgoing:
      return "Outgoing";
    case Direction::Incoming:
      return "Incoming";
    case Direction::Both:
      return "Both";
  }
  // Reached only by a value outside the three enumerators, which gives an empty view.
  return {};
}

bool Node::has_label(std::string_view label) const {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

PropertyMap properties_from_record(const TensorData& record) {
  PropertyMap properties;
  for (const auto& [name, value] : record) {
    // This test precedes the scalar one because engine fields such as "_created_at" are scalars
    // too and would otherwise show up as properties.
    if (is_system_field(name)) continue;
    if (const ScalarValue* scalar = value.as_scalar()) {
      properties.emplace(name, PropertyValue::from_scalar(*scalar));
    }
  }
  return properties;
}

bool record_has_label(const TensorData& record, std::string_view label) {
  const TensorValue* labels = record.get(kFieldLabels);
  // A label list decides the answer even when it is empty; the single "_label" is consulted only
  // when there is no list. `node_from_record` makes the same choice, and the two must change
  // together.
  if (labels != nullptr && labels->as_pointers() != nullptr) {
    const std::vector<std::string>& names = *labels->as_pointers();
    return std::find(names.begin(), names.end(), label) != names.end();
  }
  const ScalarValue* single = scalar_field(record, kFieldLabel);
  return single != nullptr && single->as_string() != nullptr && *single->as_string() == label;
}

Node node_from_record(std::uint64_t id, const TensorData& record) {
  Node node;
  // The id comes from the caller, and the record's "_id" field is not consulted.
  node.id = id;
  const TensorValue* labels = record.get(kFieldLabels);
  if (labels != nullptr && labels->as_pointers() != nullptr) {
    node.labels = *labels->as_pointers();
  } else if (const ScalarValue* label = scalar_field(record, kFieldLabel);
             label != nullptr && label->as_string() != nullptr) {
    node.labels.push_back(*label->as_string());
  }
  node.properties = properties_from_record(record);
  node.created_at = unsigned_field(record, kFieldCreatedAt);
  node.updated_at = unsigned_field(record, kFieldUpdatedAt);
  return node;
}

platform::Result<Edge, GraphError> edge_from_record(std::uint64_t id, const TensorData& record) {
  auto edge = edge_structure_from_record(id, record);
  // Properties are read only once the endpoints have proved usable; on failure the error passes
  // through unchanged.
  if (edge) edge->properties = properties_from_record(record);
  return edge;
}

platform::Result<Edge, GraphError> edge_structure_from_record(std::uint64_t id,
                                                              const TensorData& record) {
  Edge edge;
  edge.id = id;
  // "_from" is checked before "_to", so an edge with both unusable is reported for "_from".
  auto from = unsigned_field(record, kFieldFrom);
  if (!from) return platform::fail(GraphError::corrupted_edge(id, std::string(kFieldFrom)));
  auto to = unsigned_field(record, kFieldTo);
  if (!to) return platform::fail(GraphError::corrupted_edge(id, std::string(kFieldTo)));
  edge.from = *from;
  edge.to = *to;
  if (const ScalarValue* type = scalar_field(record, kFieldEdgeType);
      type != nullptr && type->as_string() != nullptr) {
    edge.edge_type = *type->as_string();
  }
  if (const ScalarValue* directed = scalar_field(record, kFieldDirected)) {
    // A "_directed" scalar that is not a bool counts as directed, the same as the `Edge` default
    // that stands when the field is absent.
    edge.directed = directed->as_bool().value_or(true);
  }
  edge.created_at = unsigned_field(record, kFieldCreatedAt);
  edge.updated_at = unsigned_field(record, kFieldUpdatedAt);
  return edge;
}

}  // namespace quorvel::graph_engine
