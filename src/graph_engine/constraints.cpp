// Constraints: their stored form, creation, dropping, loading at start and the checks made
// on every node and edge write.

#include "graph_engine/constraints.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "graph_engine/engine_state.hpp"
#include "graph_engine/graph_engine.hpp"
#include "platform/text/text.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

// Keeps named rules on node and edge properties in two places: one store record each, from which
// loading rebuilds them, and a map in memory, which the write checks read under constraints_mutex.
// Creation scans the stored entities, makes the index a Unique rule looks through, writes the
// record and then publishes the rule in the map; dropping removes the record before the map entry.
// A write check walks the map in name order, picks the rules that govern the entity and stops at
// the first one broken. The no_constraints flag mirrors an empty map and lets checks skip the
// lock.
constexpr std::string_view kConstraintPrefix =
    tensor_store::family_prefix(tensor_store::KeyFamily::GraphConstraint);
constexpr std::string_view kConstraintTypeText = "constraint";
constexpr std::string_view kFieldName = "name";
constexpr std::string_view kFieldTarget = "target";
constexpr std::string_view kFieldProperty = "property";
constexpr std::string_view kFieldConstraintType = "constraint_type";

// Indexed by the value of ConstraintTarget::Kind when writing and searched by name when reading,
// so the order must follow the enum: EdgeType is 1 in both. The names are also what stored records
// contain; after a rename, older records would no longer read.
constexpr std::string_view kTargetNames[] = {"NodeLabel", "EdgeType", "AllNodes", "AllEdges"};
// In the order of ConstraintType::Kind, under the same rule as kTargetNames.
constexpr std::string_view kTypeKindNames[] = {"Unique", "Exists", "PropertyType"};

// The duplicate messages take the property, then the id seen first, then the id that repeated its
// value.
constexpr const char* kDuplicateOnNodes = "Duplicate value for property '{}' on nodes {} and {}";
constexpr const char* kDuplicateOnEdges = "Duplicate value for property '{}' on edges {} and {}";
// Here the id comes before the property, the reverse of the duplicate messages above; the
// arguments at the call must keep that order.
constexpr const char* kNodeMissingProperty = "Node {} missing required property '{}'";
constexpr const char* kEdgeMissingProperty = "Edge {} missing required property '{}'";
constexpr const char* kValueExistsOnNode = "Property '{}' value already exists on node {}";
constexpr const char* kValueExistsOnEdge = "Property '{}' value already exists on edge {}";
constexpr const char* kRequiredNotNull = "Property '{}' is required and cannot be null";
constexpr const char* kWrongType = "Property '{}' must be type {}, got {}";

std::string constraint_key(std::string_view name) {
  std::string key(kConstraintPrefix);
  key += name;
  return key;
}

// The JSON form of a variant: its name alone, or an object with a string payload.
std::string tagged_json(std::string_view name, const std::string* payload) {
  std::string out;
  // A null pointer, not an empty string, marks a variant without payload: an empty label is still
  // written as {"NodeLabel":""}.
  if (payload == nullptr) {
    platform::text::append_json_string(out, name);
    return out;
  }
  out += '{';
  platform::text::append_json_string(out, name);
  out += ':';
  platform::text::append_json_string(out, *payload);
  out += '}';
  return out;
}

// Finds a name by exact, case-sensitive comparison, so "unique" does not match "Unique". The
// position returned is cast straight to the enum by the callers.
template <std::size_t N>
std::optional<std::size_t> variant_index(const std::string_view (&names)[N],
                                         std::string_view name) {
  auto it = std::find(std::begin(names), std::end(names), name);
  if (it == std::end(names)) return std::nullopt;
  return static_cast<std::size_t>(it - std::begin(names));
}

// A field that is absent, not a scalar or not a String reads as the empty string, the same as a
// stored empty one. For the target and type that text then fails as JSON; a missing name or
// property passes through as empty.
std::string string_field(const TensorData& record, std::string_view name) {
  const TensorValue* value = record.get(name);
  if (value == nullptr || value->as_scalar() == nullptr) return {};
  const std::string* text = value->as_scalar()->as_string();
  return text != nullptr ? *text : std::string();
}

TensorValue string_value(std::string text) {
  return TensorValue::of_scalar(ScalarValue::of_string(std::move(text)));
}

GraphError violation(const Constraint& constraint, std::string message) {
  return GraphError::constraint_violation(constraint.name, std::move(message));
}

// Values read back from the store hold a DateTime as an Int.
bool has_type(const PropertyValue& value, PropertyValueType type, bool read_back) {
  if (value.kind() == type) return true;
  // The allowance runs one way and for one type: a read-back Int satisfies DateTime, while a
  // DateTime does not satisfy Int.
  return read_back && type == PropertyValueType::DateTime && value.kind() == PropertyValueType::Int;
}

}  // namespace

std::string to_json(const ConstraintTarget& target) {
  const std::string_view name = kTargetNames[static_cast<std::size_t>(target.kind)];
  switch (target.kind) {
    case ConstraintTarget::Kind::NodeLabel:
    case ConstraintTarget::Kind::EdgeType:
      return tagged_json(name, &target.name);
    // Any name set on an AllNodes or AllEdges target is dropped here and does not reach the
    // record.
    default:
      return tagged_json(name, nullptr);
  }
}

std::string to_json(const ConstraintType& type) {
  const std::string_view name = kTypeKindNames[static_cast<std::size_t>(type.kind)];
  if (type.kind != ConstraintType::Kind::PropertyType) return tagged_json(name, nullptr);
  // tagged_json takes a pointer to a std::string, so the type's name needs an object that lives
  // through the call.
  const std::string type_text(type_name(type.type));
  return tagged_json(name, &type_text);
}

// Accepts a target only if its name is known and its payload fits the kind, so that text such as
// {"AllNodes":"x"} is refused rather than read with the excess ignored.
std::optional<ConstraintTarget> constraint_target_from_json(std::string_view text) {
  auto tagged = tagged_from_json(text);
  if (!tagged) return std::nullopt;
  auto index = variant_index(kTargetNames, tagged->name);
  if (!index) return std::nullopt;
  auto kind = static_cast<ConstraintTarget::Kind>(*index);
  const bool takes_payload =
      kind == ConstraintTarget::Kind::NodeLabel || kind == ConstraintTarget::Kind::EdgeType;
  if (!takes_payload) {
    // An explicit null counts as no payload, which is why {"AllNodes":null} gets past this line
    // and {"AllNodes":1} does not.
    if (tagged->payload) return std::nullopt;
    return ConstraintTarget{kind, {}};
  }
  // The label or edge type must be a JSON string; a number, a null or a bare "NodeLabel" ends
  // here.
  if (!tagged->payload_string) return std::nullopt;
  return ConstraintTarget{kind, std::move(*tagged->payload_string)};
}

std::optional<ConstraintType> constraint_type_from_json(std::string_view text) {
  auto tagged = tagged_from_json(text);
  if (!tagged) return std::nullopt;
  auto index = variant_index(kTypeKindNames, tagged->name);
  if (!index) return std::nullopt;
  auto kind = static_cast<ConstraintType::Kind>(*index);
  if (kind != ConstraintType::Kind::PropertyType) {
    if (tagged->payload) return std::nullopt;
    // The type field means nothing for Unique and Exists; Null is the header's default for it.
    return ConstraintType{kind, PropertyValueType::Null};
  }
  if (!tagged->payload) return std::nullopt;
  // The payload must itself name a value type: {"PropertyType":"Int"} reads,
  // {"PropertyType":"Text"} does not.
  auto type = type_from_json(*tagged->payload);
  if (!type) return std::nullopt;
  return ConstraintType::property_type(*type);
}

// ---- Engine operations ----

Result<void> GraphEngine::create_constraint(Constraint constraint) {
  // Runs before any lock, scan or write, so a refused property name changes nothing. Loading does
  // not make this check, and a stored constraint on such a name therefore still loads and can be
  // dropped.
  QUORVEL_RETURN_IF_ERROR(check_governed_property(constraint.property));
  State& s = *state_;
  const std::string key = constraint_key(constraint.name);
  // A record that did not read at start still holds its name.
  if (s.store.exists(key)) {
    return platform::fail(GraphError::constraint_already_exists(constraint.name));
  }
  // No write may slip in between the check of the stored data and the constraint's arrival.
  platform::WriterLock unique(s.unique_write_lock);
  // A violation returns from here, before the index, the record and the map entry are made; the
  // lock is released as its scope ends.
  QUORVEL_RETURN_IF_ERROR(check_stored_entities(constraint));
  if (constraint.constraint_type.kind == ConstraintType::Kind::Unique) {
    // Lookups for uniqueness go through this index, made only once the stored data passed, so
    // that a refused constraint leaves nothing behind. An index that exists already serves as
    // it is.
    (void)(constraint.target.is_node_target() ? create_node_property_index(constraint.property)
                                              : create_edge_property_index(constraint.property));
  }

  TensorData record;
  record.set(kFieldType, string_value(std::string(kConstraintTypeText)));
  record.set(kFieldName, string_value(constraint.name));
  record.set(kFieldTarget, string_value(to_json(constraint.target)));
  record.set(kFieldProperty, string_value(constraint.property));
  record.set(kFieldConstraintType, string_value(to_json(constraint.constraint_type)));
  // The record goes to the store before the map changes: if the write fails, the constraint is
  // neither listed nor enforced.
  QUORVEL_RETURN_IF_ERROR(s.put(key, std::move(record)));

  // Taken for the map update alone, inside unique_write_lock. The scan and the store write above
  // ran without it and so did not hold up readers of the map.
  platform::WriterLock lock(s.constraints_mutex);
  // Copied, not moved, because the name is needed twice: as the map's key and inside the
  // constraint, where error messages take it from.
  std::string name = constraint.name;
  s.constraints.insert_or_assign(std::move(name), std::move(constraint));
  // Cleared only after the map holds the constraint. The release store pairs with the acquire
  // loads in the checks: one that reads false goes on to lock and walk the map, while one that
  // reads true skips it altogether.
  s.no_constraints.store(false, std::memory_order_release);
  return {};
}

// Visits every entity the constraint governs, ascending by id, all of them however many.
Result<void> GraphEngine::check_stored_entities(const Constraint& c) const {
  using Kind = ConstraintType::Kind;
  // A type constraint accepts whatever is stored already, including values of other types; it
  // bears on later writes.
  if (c.constraint_type.kind == Kind::PropertyType) return {};
  const bool nodes = c.target.is_node_target();

  // Maps each value to the id that first held it, one entry per distinct value. With "a@x" on
  // nodes 1 and 3, node 1 inserts the entry, the emplace for node 3 fails and returns that entry,
  // and the message names nodes 1 and 3.
  std::map<OrderedPropertyValue, std::uint64_t> seen;
  auto check = [&](std::uint64_t id, const PropertyMap& properties) -> Result<void> {
    auto it = properties.find(c.property);
    if (c.constraint_type.kind == Kind::Exists) {
      // Presence is enough here: a stored Null passes, although validate refuses a Null when it is
      // written.
      if (it != properties.end()) return {};
      return platform::fail(violation(
          c, fmt::format(fmt::runtime(nodes ? kNodeMissingProperty : kEdgeMissingProperty), id,
                         c.property)));
    }
    // Entities without the property do not count as duplicates of each other, but two that store
    // Null do, since Null is a value like the rest.
    if (it == properties.end()) return {};
    auto [first, inserted] = seen.emplace(index_key(it->second), id);
    if (inserted) return {};
    return platform::fail(
        violation(c, fmt::format(fmt::runtime(nodes ? kDuplicateOnNodes : kDuplicateOnEdges),
                                 c.property, first->second, id)));
  };

  switch (c.target.kind) {
    case ConstraintTarget::Kind::NodeLabel:
      for (const Node& node : find_nodes_by_label(c.target.name).value_or(std::vector<Node>{})) {
        QUORVEL_RETURN_IF_ERROR(check(node.id, node.properties));
      }
      break;
    case ConstraintTarget::Kind::EdgeType:
      for (const Edge& edge : find_edges_by_type(c.target.name).value_or(std::vector<Edge>{})) {
        QUORVEL_RETURN_IF_ERROR(check(edge.id, edge.properties));
      }
      break;
    case ConstraintTarget::Kind::AllNodes:
      // There is no label or type to look up, so the ids come from the store's own records; an id
      // whose node cannot be got is passed over.
      for (std::uint64_t id : stored_ids(state_->store, IndexTarget::Node)) {
        if (auto node = get_node(id)) QUORVEL_RETURN_IF_ERROR(check(id, node->properties));
      }
      break;
    case ConstraintTarget::Kind::AllEdges:
      for (std::uint64_t id : stored_ids(state_->store, IndexTarget::Edge)) {
        if (auto edge = get_edge(id)) QUORVEL_RETURN_IF_ERROR(check(id, edge->properties));
      }
      break;
  }
  return {};
}

// Removes the record and the rule but leaves the property index that a Unique constraint may have
// made, so lookups on the property can go on using it.
Result<void> GraphEngine::drop_constraint(std::string_view name) {
  State& s = *state_;
  const std::string key = constraint_key(name);
  // Asks the store, not the map, so that a record skipped at loading because its JSON did not read
  // can still be dropped and its name freed.
  if (!s.store.exists(key)) {
    return platform::fail(GraphError::constraint_not_found(std::string(name)));
  }
  // If the removal fails, the map is untouched and the constraint stays in force, in step with its
  // record.
  QUORVEL_RETURN_IF_ERROR(s.remove(key));
  platform::WriterLock lock(s.constraints_mutex);
  // The name may be missing from the map for a record that did not load, hence the test before the
  // erase.
  if (auto it = s.constraints.find(name); it != s.constraints.end()) s.constraints.erase(it);
  // Worked out from the map, since other constraints may remain; setting it to true outright would
  // switch their checks off.
  s.no_constraints.store(s.constraints.empty(), std::memory_order_release);
  return {};
}

// Returns a copy, which stays valid once the lock is released and the constraint is dropped.
std::optional<Constraint> GraphEngine::get_constraint(std::string_view name) const {
  platform::ReaderLock lock(state_->constraints_mutex);
  auto it = state_->constraints.find(name);
  if (it == state_->constraints.end()) return std::nullopt;
  return it->second;
}

std::vector<Constraint> GraphEngine::list_constraints() const {
  platform::ReaderLock lock(state_->constraints_mutex);
  std::vector<Constraint> out;
  out.reserve(state_->constraints.size());
  for (const auto& [name, constraint] : state_->constraints) out.push_back(constraint);
  return out;
}

// Builds the map from the store's records. A record is filed under its "name" field, not under its
// key, and if two carry the same name, the one scanned later replaces the other.
std::map<std::string, Constraint, std::less<>> GraphEngine::load_constraints_from_store(
    const TensorStore& store) {
  std::map<std::string, Constraint, std::less<>> constraints;
  for (const std::string& key : store.scan(kConstraintPrefix)) {
    auto record = store.get(key);
    if (!record) continue;
    auto target = constraint_target_from_json(string_field(*record, kFieldTarget));
    auto type = constraint_type_from_json(string_field(*record, kFieldConstraintType));
    // One unreadable record is left out and does not stop the rest from loading.
    if (!target || !type) continue;
    Constraint constraint{string_field(*record, kFieldName), std::move(*target),
                          string_field(*record, kFieldProperty), *type};
    std::string name = constraint.name;
    constraints.insert_or_assign(std::move(name), std::move(constraint));
  }
  return constraints;
}

// A non-null labels pointer says the entity is a node, and edge_type is then ignored; null says it
// is an edge. One matching label is enough: a node labelled Person and Admin falls under a
// constraint on Admin.
bool governs(const Constraint& c, const std::vector<std::string>* labels,
             std::string_view edge_type) {
  using TargetKind = ConstraintTarget::Kind;
  const TargetKind target = c.target.kind;
  if (labels != nullptr) {
    return target == TargetKind::AllNodes ||
           (target == TargetKind::NodeLabel &&
            std::find(labels->begin(), labels->end(), c.target.name) != labels->end());
  }
  return target == TargetKind::AllEdges ||
         (target == TargetKind::EdgeType && c.target.name == edge_type);
}

// Gives copies, so the caller can work through them without holding constraints_mutex.
std::vector<Constraint> GraphEngine::unique_constraints(bool nodes) const {
  platform::ReaderLock lock(state_->constraints_mutex);
  std::vector<Constraint> unique;
  for (const auto& [name, c] : state_->constraints) {
    if (c.constraint_type.kind == ConstraintType::Kind::Unique &&
        c.target.is_node_target() == nodes) {
      unique.push_back(c);
    }
  }
  return unique;
}

bool GraphEngine::has_any_unique_node_constraint() const {
  // Answers without the lock while there are no constraints at all.
  if (state_->no_constraints.load(std::memory_order_acquire)) return false;
  platform::ReaderLock lock(state_->constraints_mutex);
  return std::any_of(state_->constraints.begin(), state_->constraints.end(), [](const auto& e) {
    return e.second.constraint_type.kind == ConstraintType::Kind::Unique &&
           e.second.target.is_node_target();
  });
}

bool GraphEngine::has_any_unique_edge_constraint() const {
  if (state_->no_constraints.load(std::memory_order_acquire)) return false;
  platform::ReaderLock lock(state_->constraints_mutex);
  return std::any_of(state_->constraints.begin(), state_->constraints.end(), [](const auto& e) {
    return e.second.constraint_type.kind == ConstraintType::Kind::Unique &&
           !e.second.target.is_node_target();
  });
}

Result<void> GraphEngine::validate_node_constraints(const std::vector<std::string>& labels,
                                                    const PropertyMap& properties,
                                                    std::optional<std::uint64_t> exclude) const {
  // The null `given` treats the properties as freshly supplied, so an Int is not accepted for a
  // DateTime.
  return validate(&labels, {}, properties, exclude, nullptr);
}

Result<void> GraphEngine::validate_edge_constraints(std::string_view edge_type,
                                                    const PropertyMap& properties,
                                                    std::optional<std::uint64_t> exclude) const {
  return validate(nullptr, edge_type, properties, exclude, nullptr);
}

// Checks a node (`labels` given) or an edge against every constraint governing it, in name
// order, holding the constraints' read lock throughout. When `given` is set, the properties
// not in it were read back from the stored record.
Result<void> GraphEngine::validate(const std::vector<std::string>* labels,
                                   std::string_view edge_type, const PropertyMap& properties,
                                   std::optional<std::uint64_t> exclude,
                                   const PropertyMap* given) const {
  using Kind = ConstraintType::Kind;
  if (state_->no_constraints.load(std::memory_order_acquire)) return {};
  platform::ReaderLock lock(state_->constraints_mutex);
  for (const auto& [name, c] : state_->constraints) {
    if (!governs(c, labels, edge_type)) continue;

    auto it = properties.find(c.property);
    switch (c.constraint_type.kind) {
      case Kind::Unique: {
        // An entity without the property cannot conflict; a Null that is present is looked up like
        // other values.
        if (it == properties.end()) break;
        // `exclude` is the id of the entity being updated. Without it, writing node 4's own email
        // back to node 4 would find node 4 and be refused.
        auto conflict = labels != nullptr ? node_conflict(c, it->second, exclude)
                                          : edge_conflict(c, it->second, exclude);
        if (conflict) {
          return platform::fail(violation(
              c,
              fmt::format(fmt::runtime(labels != nullptr ? kValueExistsOnNode : kValueExistsOnEdge),
                          c.property, *conflict)));
        }
        break;
      }
      case Kind::Exists:
        if (it == properties.end() || it->second.is_null()) {
          return platform::fail(violation(c, fmt::format(kRequiredNotNull, c.property)));
        }
        break;
      case Kind::PropertyType: {
        // An absent property satisfies a type constraint; requiring it as well takes an Exists
        // constraint. A Null that is present has kind Null and fails unless Null is the required
        // type.
        if (it == properties.end()) break;
        // A DateTime of 5 comes back from the store as Int 5. An update of some other property
        // must still pass, while an update that itself supplies Int 5 for this one must not.
        const bool read_back = given != nullptr && !given->contains(c.property);
        if (!has_type(it->second, c.constraint_type.type, read_back)) {
          return platform::fail(
              violation(c, fmt::format(kWrongType, c.property, type_name(c.constraint_type.type),
                                       type_name(it->second.kind()))));
        }
        break;
      }
    }
  }
  return {};
}

// The first other node holding `value` that the constraint governs: every node for a
// constraint on all nodes, the nodes with its label for a label constraint.
std::optional<std::uint64_t> GraphEngine::node_conflict(
    const Constraint& c, const PropertyValue& value, std::optional<std::uint64_t> exclude) const {
  auto found = find_nodes_by_property(c.property, value);
  if (!found) return std::nullopt;
  for (const Node& node : *found) {
    if (exclude && node.id == *exclude) continue;
    // The lookup finds holders of the value under every label, so those outside a label constraint
    // are passed over: with "a@x" on a Person and a Robot, a constraint on Robot reports the
    // Robot.
    if (c.target.kind == ConstraintTarget::Kind::NodeLabel && !node.has_label(c.target.name)) {
      continue;
    }
    return node.id;
  }
  return std::nullopt;
}

// The edge counterpart of node_conflict, with the edge's single type in place of a label set.
std::optional<std::uint64_t> GraphEngine::edge_conflict(
    const Constraint& c, const PropertyValue& value, std::optional<std::uint64_t> exclude) const {
  auto found = find_edges_by_property(c.property, value);
  if (!found) return std::nullopt;
  for (const Edge& edge : *found) {
    if (exclude && edge.id == *exclude) continue;
    // With 2001 on edge 1 (KNOWS) and edge 3 (OWNS), a check for KNOWS that excludes edge 1 passes
    // over edge 3 and finds no conflict.
    if (c.target.kind == ConstraintTarget::Kind::EdgeType && edge.edge_type != c.target.name) {
      continue;
    }
    return edge.id;
  }
  return std::nullopt;
}

}  // namespace quorvel::graph_engine
