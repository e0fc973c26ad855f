// Property indexes: creation, maintenance on writes, the rebuild at start and the lookups.

#include "graph_engine/indexes.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "graph_engine/engine_state.hpp"
#include "graph_engine/graph_engine.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

// A marker key is this prefix, a target word, a colon and the property, as in
// "_graph_idx:node:age". rebuild_indexes_from_store splits it at the colons and reads the second
// and third pieces, so the prefix has to remain one piece ending in a colon. The target words are
// part of stored keys too: changing one would stop existing markers from being recognised.
constexpr std::string_view kIndexMarkerPrefix =
    tensor_store::family_prefix(tensor_store::KeyFamily::GraphIndex);
constexpr std::string_view kMarkerTypeText = "index";
constexpr std::string_view kNodeTargetWord = "node";
constexpr std::string_view kEdgeTargetWord = "edge";

std::string_view target_word(IndexTarget target) {
  return target == IndexTarget::Node ? kNodeTargetWord : kEdgeTargetWord;
}

std::string_view entity_prefix(IndexTarget target) {
  return target == IndexTarget::Node ? kNodePrefix : kEdgePrefix;
}

std::string marker_key(IndexTarget target, std::string_view property) {
  std::string key(kIndexMarkerPrefix);
  key += target_word(target);
  key += ':';
  key += property;
  return key;
}

// The name under which the label or edge-type index is registered. It takes the place of a
// property name in the same map, and record_keys and find_by_property compare against it to know
// that labels or the type are meant rather than a raw field.
std::string_view special_property(IndexTarget target) {
  return target == IndexTarget::Node ? kLabelIndexProperty : kEdgeTypeIndexProperty;
}

// Label and type lookups arrive at their key through index_key instead, so a string keyed here
// must equal the same string keyed there, or filed entries would not be found.
OrderedPropertyValue string_key(std::string text) {
  return OrderedPropertyValue(
      OrderedPropertyValue::Payload(std::in_place_index<4>, std::move(text)));
}

// Null stands alike for a missing field, a field that is not a scalar and a scalar that is not a
// string, so callers need one check.
const std::string* scalar_string(const TensorValue* value) {
  if (value == nullptr || value->as_scalar() == nullptr) return nullptr;
  return value->as_scalar()->as_string();
}

// Calls `file(key)` for each key a stored record is filed under in the index (target,
// property): labels for the label index, the type for the edge-type index, else the key of
// the raw field of that name when it holds a scalar.
template <typename File>
void record_keys(const TensorData& record, IndexTarget target, std::string_view property,
                 File&& file) {
  if (property == special_property(target)) {
    if (target == IndexTarget::Node) {
      const TensorValue* labels = record.get(kFieldLabels);
      // A label list takes precedence over the single label field. A list of two labels files the
      // record under two keys, and an empty list files it under none, without falling back to the
      // single field.
      if (labels != nullptr && labels->as_pointers() != nullptr) {
        for (const std::string& label : *labels->as_pointers()) file(string_key(label));
        return;
      }
      if (const std::string* label = scalar_string(record.get(kFieldLabel))) {
        file(string_key(*label));
      }
    } else if (const std::string* type = scalar_string(record.get(kFieldEdgeType))) {
      file(string_key(*type));
    }
    return;
  }
  const TensorValue* field = record.get(property);
  if (field != nullptr && field->as_scalar() != nullptr) {
    // The key is made from the stored scalar, whereas index_key starts from a live value. The two
    // have to agree for every kind of value, because lookups check a hit against the key made
    // here.
    file(OrderedPropertyValue::from(PropertyValue::from_scalar(*field->as_scalar())));
  }
}

bool record_files_under(const TensorData& record, IndexTarget target, std::string_view property,
                        const OrderedPropertyValue& key) {
  bool found = false;
  record_keys(record, target, property,
              [&](const OrderedPropertyValue& k) { found = found || k == key; });
  return found;
}

// Fills fresh entries for each of `properties` from every stored entity of `target`. A key
// under the entity prefix counts when the rest of it is an id ("node:+7" is node 7).
std::vector<GraphEngine::IndexEntries> backfill(const TensorStore& store, IndexTarget target,
                                                const std::vector<std::string>& properties) {
  // One result per property, in the order of `properties`. All of them are filled in a single
  // pass, so each record is read once however many indexes are being built.
  std::vector<GraphEngine::IndexEntries> filled(properties.size());
  const std::string_view prefix = entity_prefix(target);
  for (const std::string& key : store.scan(prefix)) {
    auto id = parse_id(std::string_view(key).substr(prefix.size()));
    if (!id) continue;
    auto record = store.get(key);
    // A key seen by the scan may have no record left by the time it is read; that id is then left
    // out.
    if (!record) continue;
    for (std::size_t i = 0; i < properties.size(); ++i) {
      record_keys(*record, target, properties[i],
                  [&](OrderedPropertyValue k) { filled[i][std::move(k)].push_back(*id); });
    }
  }
  return filled;
}

// An id can turn up more than once in a lookup, for instance when a record repeats a label and was
// filed twice under it. std::unique drops only neighbours, so the sort has to come first; it also
// gives callers their results in ascending id order.
template <typename Entity>
void sort_unique_by_id(std::vector<Entity>& entities) {
  auto by_id = [](const Entity& a, const Entity& b) { return a.id < b.id; };
  std::sort(entities.begin(), entities.end(), by_id);
  entities.erase(std::unique(entities.begin(), entities.end(),
                             [](const Entity& a, const Entity& b) { return a.id == b.id; }),
                 entities.end());
}

// The value as it reads back from its record, which is what the scan path compares with.
PropertyValue stored_form(const PropertyValue& value) {
  return PropertyValue::from_scalar(value.to_scalar());
}

}  // namespace

// Two keys can spell the same id, as "node:7" and "node:+7" do, so the ids are made unique after
// sorting. Without that a scan would load the same entity twice.
std::vector<std::uint64_t> stored_ids(const TensorStore& store, IndexTarget target) {
  std::vector<std::uint64_t> ids;
  const std::string_view prefix = entity_prefix(target);
  for (const std::string& key : store.scan(prefix)) {
    if (auto id = parse_id(std::string_view(key).substr(prefix.size()))) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// These spellings go into error messages. Marker keys use the lower-case words of target_word, and
// the two sets are not interchangeable.
std::string_view index_target_name(IndexTarget target) {
  return target == IndexTarget::Node ? "Node" : "Edge";
}

// Turns a live value into the key its stored record would be filed under. A DateTime becomes a
// plain integer, so DateTime 1700 and Int 1700 share one key, and lists, maps and points take the
// form they have after a trip through their scalar. If this differed from what record_keys
// derives, find_by_property would reject its own index hits.
OrderedPropertyValue index_key(const PropertyValue& value) {
  switch (value.kind()) {
    case PropertyValueType::DateTime:
      return OrderedPropertyValue::from(PropertyValue::of_int(*value.as_datetime()));
    case PropertyValueType::List:
    case PropertyValueType::Map:
    case PropertyValueType::Point:
      return OrderedPropertyValue::from(stored_form(value));
    default:
      return OrderedPropertyValue::from(value);
  }
}

// ---- Creating and dropping ----

Result<void> GraphEngine::create_node_property_index(std::string_view property) {
  QUORVEL_RETURN_IF_ERROR(check_governed_property(property));
  return create_property_index(IndexTarget::Node, property);
}

Result<void> GraphEngine::create_edge_property_index(std::string_view property) {
  QUORVEL_RETURN_IF_ERROR(check_governed_property(property));
  return create_property_index(IndexTarget::Edge, property);
}

// Calls create_property_index directly, without the check_governed_property step that the two
// functions for ordinary properties run first.
Result<void> GraphEngine::create_label_index() {
  return create_property_index(IndexTarget::Node, kLabelIndexProperty);
}

Result<void> GraphEngine::create_edge_type_index() {
  return create_property_index(IndexTarget::Edge, kEdgeTypeIndexProperty);
}

// The index is registered before it is filled, so every write made while the store is read
// reaches it; what the back-fill read is merged in afterwards, except for ids written in the
// meantime, whose live entries are newer.
Result<void> GraphEngine::create_property_index(IndexTarget target, std::string_view property) {
  State& s = *state_;
  auto index = std::make_shared<PropertyIndex>();
  // Set before the index becomes visible in the map. While it is true, indexed_ids refuses to
  // answer from the index, so lookups scan the store, and change_index notes the ids it touches.
  index->filling = true;
  {
    // The lock covers only the check and the registration, in one step so that two callers cannot
    // both register. It is released before the back-fill, which would otherwise hold up index
    // lookups and writes for the whole store scan.
    platform::WriterLock lock(s.property_indexes_mutex);
    if (s.property_indexes.contains(IndexSlotView{target, property})) {
      return platform::fail(GraphError::index_already_exists(std::string(index_target_name(target)),
                                                             std::string(property)));
    }
    s.property_indexes.emplace(IndexSlot{target, std::string(property)}, index);
  }

  IndexEntries filled = std::move(backfill(s.store, target, {std::string(property)}).front());

  TensorData marker;
  marker.set(kFieldType,
             TensorValue::of_scalar(ScalarValue::of_string(std::string(kMarkerTypeText))));
  // rebuild_indexes_from_store goes by markers alone, so without this record the index would be
  // gone after a restart. It is written before the index starts answering, and a failed write
  // takes the registration back.
  auto put = s.put(marker_key(target, property), std::move(marker));

  platform::WriterLock lock(s.property_indexes_mutex);
  auto it = s.property_indexes.find(IndexSlotView{target, property});
  // The lock was not held during the back-fill, so the index may have been dropped, or dropped and
  // created anew, under the same name. Comparing the pointers makes sure a failed creation removes
  // only its own entry and not a successor's.
  const bool still_ours = it != s.property_indexes.end() && it->second == index;
  if (!put) {
    if (still_ours) s.property_indexes.erase(it);
    return platform::fail(put.error());
  }
  for (auto& [key, ids] : filled) {
    for (std::uint64_t id : ids) {
      // Suppose the back-fill read node 7 with age 30 and a write then changed it to 31. The write
      // has already filed 7 under 31 and put it in `touched`, so merging the old reading would
      // list 7 under 30 as well.
      if (!index->touched.contains(id)) index->entries[key].push_back(id);
    }
  }
  // Cleared under the same exclusive lock as the merge, so no lookup can use a partly merged
  // index. From here on `touched` has no purpose, as ids are recorded only during filling.
  index->filling = false;
  index->touched.clear();
  return {};
}

void GraphEngine::ensure_label_index() {
  State& s = *state_;
  // Fast path for repeated calls: once the flag is set, neither the index map nor its lock is
  // touched. The acquire load pairs with the release store at the end.
  if (s.label_index_initialized.load(std::memory_order_acquire)) return;
  if (!has_index(IndexTarget::Node, kLabelIndexProperty)) {
    // Another caller may have created it meanwhile; its IndexAlreadyExists means done.
    (void)create_label_index();
  }
  s.label_index_initialized.store(true, std::memory_order_release);
}

void GraphEngine::ensure_edge_type_index() {
  State& s = *state_;
  if (s.edge_type_index_initialized.load(std::memory_order_acquire)) return;
  if (!has_index(IndexTarget::Edge, kEdgeTypeIndexProperty)) (void)create_edge_type_index();
  s.edge_type_index_initialized.store(true, std::memory_order_release);
}

Result<void> GraphEngine::drop_node_index(std::string_view property) {
  return drop_property_index(IndexTarget::Node, property);
}

Result<void> GraphEngine::drop_edge_index(std::string_view property) {
  return drop_property_index(IndexTarget::Edge, property);
}

// The index leaves the map first, so lookups fall back to scanning and later writes find nothing
// to maintain. Removing the marker is what makes the drop last, since a marker still in the store
// would have the index rebuilt at the next start. The map's lock is released before the store is
// written.
Result<void> GraphEngine::drop_property_index(IndexTarget target, std::string_view property) {
  State& s = *state_;
  {
    platform::WriterLock lock(s.property_indexes_mutex);
    auto it = s.property_indexes.find(IndexSlotView{target, property});
    if (it == s.property_indexes.end()) {
      return platform::fail(GraphError::index_not_found(std::string(index_target_name(target)),
                                                        std::string(property)));
    }
    s.property_indexes.erase(it);
  }
  // A marker that is already gone leaves nothing to bring the index back.
  return s.remove(marker_key(target, property), /*missing_ok=*/true);
}

// The answer may be out of date as soon as the lock is released. Callers use it to skip needless
// work; change_index looks the index up again under the exclusive lock before changing it.
bool GraphEngine::has_index(IndexTarget target, std::string_view property) const {
  platform::ReaderLock lock(state_->property_indexes_mutex);
  return state_->property_indexes.contains(IndexSlotView{target, property});
}

// ---- Maintenance ----

namespace {

// Runs `change` on the index (target, property) under the id's stripe and the map's
// exclusive lock, in that order; nothing when there is no such index. An index being
// filled remembers the id, whose live entries then outrank what the back-fill read.
template <typename Change>
void change_index(GraphEngine::State& s, IndexTarget target, std::string_view property,
                  std::uint64_t id, Change&& change) {
  // Taking the stripe first and the map second is the order to keep in any code that needs both,
  // since taking them the other way round could deadlock with this function.
  platform::WriterLock stripe(s.index_lock(id));
  platform::WriterLock lock(s.property_indexes_mutex);
  auto it = s.property_indexes.find(IndexSlotView{target, property});
  if (it == s.property_indexes.end()) return;
  PropertyIndex& index = *it->second;
  // The id is recorded even if the change finds nothing to remove, because whatever the back-fill
  // read for it may already be outdated.
  if (index.filling) index.touched.insert(id);
  change(index.entries);
}

}  // namespace

// Appends without looking for an existing entry, so adding the same id twice lists it twice.
// Lookups remove such repeats, and index_remove erases every copy at once.
void GraphEngine::index_add(IndexTarget target, std::string_view property,
                            const OrderedPropertyValue& key, std::uint64_t id) {
  change_index(*state_, target, property, id,
               [&](IndexEntries& entries) { entries[key].push_back(id); });
}

void GraphEngine::index_remove(IndexTarget target, std::string_view property,
                               const OrderedPropertyValue& key, std::uint64_t id) {
  change_index(*state_, target, property, id, [&](IndexEntries& entries) {
    auto entry = entries.find(key);
    if (entry == entries.end()) return;
    std::erase(entry->second, id);
    // A key without ids is removed, so values no longer in use do not pile up in the map.
    if (entry->second.empty()) entries.erase(entry);
  });
}

// One walk serves both filing and unfiling, so the two cannot drift apart in the keys they use.
// `names` holds the labels of a node or the single type of an edge. For a removal the caller has
// to pass the values that were filed, since the keys are computed from them.
void GraphEngine::index_entity(IndexTarget target, std::string_view special, std::uint64_t id,
                               const std::vector<std::string>& names, const PropertyMap& properties,
                               bool add) {
  auto apply = [&](std::string_view property, const OrderedPropertyValue& key) {
    if (add) {
      index_add(target, property, key, id);
    } else {
      index_remove(target, property, key, id);
    }
  };
  // has_index gives up its shared lock before apply runs. Holding it across the call would
  // deadlock, because change_index takes the same mutex exclusively.
  if (has_index(target, special)) {
    for (const std::string& name : names) apply(special, string_key(name));
  }
  for (const auto& [name, value] : properties) {
    if (has_index(target, name)) apply(name, index_key(value));
  }
}

void GraphEngine::index_node_properties(std::uint64_t id, const std::vector<std::string>& labels,
                                        const PropertyMap& properties) {
  index_entity(IndexTarget::Node, kLabelIndexProperty, id, labels, properties, true);
}

// The edge-type index is there on nearly every engine, so it is filed into without asking
// first; `index_add` does nothing when it is gone.
void GraphEngine::index_edge_properties(std::uint64_t id, std::string_view edge_type,
                                        const PropertyMap& properties) {
  index_add(IndexTarget::Edge, kEdgeTypeIndexProperty, string_key(std::string(edge_type)), id);
  for (const auto& [name, value] : properties) {
    if (has_index(IndexTarget::Edge, name))
      index_add(IndexTarget::Edge, name, index_key(value), id);
  }
}

// Expects the type and properties the edge was filed with; given newer values, it would look under
// the wrong keys and leave the old entries behind.
void GraphEngine::unindex_edge_properties(std::uint64_t id, std::string_view edge_type,
                                          const PropertyMap& properties) {
  index_entity(IndexTarget::Edge, kEdgeTypeIndexProperty, id, {std::string(edge_type)}, properties,
               false);
}

GraphEngine::PropertyIndexMap GraphEngine::rebuild_indexes_from_store(const TensorStore& store) {
  // Different markers can name one index, as "_graph_idx:node:_label" and
  // "_graph_idx:node:_label:extra" do. Collecting the names in a map first means each index is
  // filled once.
  std::map<std::string, bool> node_properties, edge_properties;  // ordered, each once
  for (const std::string& key : store.scan(kIndexMarkerPrefix)) {
    std::vector<std::string_view> pieces;
    std::string_view rest = key;
    while (true) {
      std::size_t colon = rest.find(':');
      // When no colon is left, substr takes all of the remainder, so the last piece is kept as
      // well. "_graph_idx:node:age" yields three pieces, while "_graph_idx:node" yields two and is
      // skipped below for naming no property.
      pieces.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (pieces.size() < 3) continue;
    if (pieces[1] == kNodeTargetWord) {
      node_properties.emplace(pieces[2], true);
    } else if (pieces[1] == kEdgeTargetWord) {
      edge_properties.emplace(pieces[2], true);
    }
  }
  PropertyIndexMap map;
  // Handles all properties of one target together, so the start costs at most one scan over the
  // nodes and one over the edges. With no names it returns before scanning.
  auto fill = [&](IndexTarget target, const std::map<std::string, bool>& wanted) {
    std::vector<std::string> names;
    for (const auto& [name, unused] : wanted) names.push_back(name);
    if (names.empty()) return;
    std::vector<IndexEntries> filled = backfill(store, target, names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      map.emplace(std::pair{target, names[i]}, std::move(filled[i]));
    }
  };
  fill(IndexTarget::Node, node_properties);
  fill(IndexTarget::Edge, edge_properties);
  return map;
}

// ---- Lookups ----

namespace {

// The ids an index lists under `key`, or nothing when there is no index ready to answer.
std::optional<std::vector<std::uint64_t>> indexed_ids(const GraphEngine::State& s,
                                                      IndexTarget target, std::string_view property,
                                                      const OrderedPropertyValue& key) {
  platform::ReaderLock lock(s.property_indexes_mutex);
  auto it = s.property_indexes.find(IndexSlotView{target, property});
  // An empty optional sends the caller to the full scan. An index still being filled counts as
  // absent here, since its entries may lack records the back-fill has not merged yet.
  if (it == s.property_indexes.end() || it->second->filling) return std::nullopt;
  auto entry = it->second->entries.find(key);
  // An empty list, unlike an empty optional, is a final answer: the index is complete and nothing
  // has this value, so no scan follows.
  if (entry == it->second->entries.end()) return std::vector<std::uint64_t>{};
  return entry->second;
}

}  // namespace

namespace {

// The unnamed pointer is never read. Its type alone selects the overload, which lets the
// find_by_property template ask for a Node or an Edge by passing a typed null.
std::optional<Node> entity_from_record(std::uint64_t id, const TensorData& record, Node*) {
  return node_from_record(id, record);
}
std::optional<Edge> entity_from_record(std::uint64_t id, const TensorData& record, Edge*) {
  // A record that cannot be read as an edge is treated as absent, so one such record does not make
  // the whole lookup fail.
  auto edge = edge_from_record(id, record);
  if (!edge) return std::nullopt;
  return std::move(*edge);
}
bool has_special(const Node& node, const std::string& label) { return node.has_label(label); }
bool has_special(const Edge& edge, const std::string& type) { return edge.edge_type == type; }

// The equality lookup shared by nodes and edges: through a ready index when there is one,
// else over every stored record.
template <typename Entity>
std::vector<Entity> find_by_property(const GraphEngine::State& s, IndexTarget target,
                                     std::string_view property, const PropertyValue& value) {
  // Returns the raw record next to the entity because the two paths check different things: the
  // index path compares keys derived from the record, the scan path compares fields of the entity.
  auto load = [&](std::uint64_t id) -> std::optional<std::pair<TensorData, Entity>> {
    auto record = s.store.get(target == IndexTarget::Node ? node_key(id) : edge_key(id));
    if (!record) return std::nullopt;
    auto entity = entity_from_record(id, *record, static_cast<Entity*>(nullptr));
    if (!entity) return std::nullopt;
    return std::pair{std::move(*record), std::move(*entity)};
  };
  std::vector<Entity> found;
  const OrderedPropertyValue key = index_key(value);
  // indexed_ids returns a copy of the list, so the records are loaded without holding the index
  // lock. This is also why an id may have been changed or deleted by the time it is loaded.
  if (auto ids = indexed_ids(s, target, property, key)) {
    // An entry may be stale for a moment while a write replaces it; the record decides.
    for (std::uint64_t id : *ids) {
      auto loaded = load(id);
      if (loaded && record_files_under(loaded->first, target, property, key)) {
        found.push_back(std::move(loaded->second));
      }
    }
  } else {
    // Properties of a loaded entity have been through their stored scalars, so the wanted value
    // takes the same trip first. A DateTime, for example, is compared in the form it reads back
    // in.
    const PropertyValue wanted = stored_form(value);
    const bool special = property == special_property(target);
    for (std::uint64_t id : stored_ids(s.store, target)) {
      auto loaded = load(id);
      if (!loaded) continue;
      const Entity& entity = loaded->second;
      bool match;
      if (special) {
        // Labels and types are strings, so a value of any other kind matches nothing here rather
        // than raising an error.
        match = value.as_string() != nullptr && has_special(entity, *value.as_string());
      } else {
        auto it = entity.properties.find(property);
        match = it != entity.properties.end() && it->second == wanted;
      }
      if (match) found.push_back(std::move(loaded->second));
    }
  }
  sort_unique_by_id(found);
  return found;
}

}  // namespace

Result<std::vector<Node>> GraphEngine::find_nodes_by_property(std::string_view property,
                                                              const PropertyValue& value) const {
  return find_by_property<Node>(*state_, IndexTarget::Node, property, value);
}

Result<std::vector<Edge>> GraphEngine::find_edges_by_property(std::string_view property,
                                                              const PropertyValue& value) const {
  return find_by_property<Edge>(*state_, IndexTarget::Edge, property, value);
}

Result<std::vector<Node>> GraphEngine::find_nodes_by_label(std::string_view label) const {
  return find_nodes_by_property(kLabelIndexProperty, PropertyValue::of_string(std::string(label)));
}

Result<std::vector<Edge>> GraphEngine::find_edges_by_type(std::string_view edge_type) const {
  return find_edges_by_property(kEdgeTypeIndexProperty,
                                PropertyValue::of_string(std::string(edge_type)));
}

// Counts by loading the matching nodes, not by measuring the index list, so stale or repeated
// entries do not inflate the number. The cost is that of the full lookup.
Result<std::uint64_t> GraphEngine::count_nodes_by_label(std::string_view label) const {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Node> nodes, find_nodes_by_label(label));
  return nodes.size();
}

Result<std::uint64_t> GraphEngine::count_edges_by_type(std::string_view edge_type) const {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Edge> edges, find_edges_by_type(edge_type));
  return edges.size();
}

// Copies the entries under the lock, whether or not the index is still being filled. An empty
// result can mean an empty index or no index at all.
GraphEngine::IndexEntries GraphEngine::TEST_index_entries(IndexTarget target,
                                                          std::string_view property) const {
  platform::ReaderLock lock(state_->property_indexes_mutex);
  auto it = state_->property_indexes.find(IndexSlotView{target, property});
  if (it == state_->property_indexes.end()) return {};
  return it->second->entries;
}

namespace {

// A slot pairs the target with the property name. Indexes still being filled are listed too, as
// are the label and edge-type indexes under their reserved names.
std::vector<std::string> indexed_names(const GraphEngine::State& s, IndexTarget target) {
  platform::ReaderLock lock(s.property_indexes_mutex);
  std::vector<std::string> names;
  for (const auto& [slot, index] : s.property_indexes) {
    if (slot.first == target) names.push_back(slot.second);
  }
  return names;
}

}  // namespace

std::vector<std::string> GraphEngine::get_indexed_node_properties() const {
  return indexed_names(*state_, IndexTarget::Node);
}

std::vector<std::string> GraphEngine::get_indexed_edge_properties() const {
  return indexed_names(*state_, IndexTarget::Edge);
}

}  // namespace quorvel::graph_engine
