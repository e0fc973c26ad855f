/*
 * Turns the router's C++ answers into Python dicts through the interpreter's C API. Small helpers
 * stack up: `of` makes one object from a scalar or text, `list_of` and `text_map` build containers
 * out of those, and `set` files them under cached keys. For a whole answer the kind picks the
 * payload and its converter; a packed row block skips the intermediate rows and goes from cells to
 * dicts directly. The cached keys, the kind names and the last row shape are process-wide and have
 * no lock of their own, so they rely on calls being serialised by the interpreter lock.
 */
#include "_native/convert.hpp"

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::native {
namespace {

namespace nb = nanobind;
namespace qr = query_router;
using relational_engine::Value;

// Takes ownership of a new reference, turning the interpreter's failure into an exception
// that unwinds (and so releases) everything built around it.
nb::object own(PyObject* object) {
  // Testing here, before anything wraps the pointer, means a null never reaches a container; the
  // thrown object carries off the pending Python exception.
  if (object == nullptr) throw nb::python_error();
  return nb::steal(object);
}

// A dict key built once and kept for the life of the process: result dicts repeat the same
// few keys millions of times, and an interned key also hashes once.
class Key {
 public:
  // Being constexpr, this lets the global keys below be initialised with constants, so loading the
  // library makes no Python call and needs no running interpreter. The string itself is made by
  // the first `get`.
  constexpr explicit Key(const char* text) : text_(text) {}
  // Answers a borrowed reference: the key keeps its own, so a caller that stores the pointer in an
  // owner must borrow it, not steal it.
  PyObject* get() {
    if (object_ == nullptr) {
      object_ = PyUnicode_InternFromString(text_);
      // object_ is still null at this point, so the next use of the key tries again.
      if (object_ == nullptr) throw nb::python_error();
    }
    return object_;
  }

 private:
  const char* text_;
  PyObject* object_ = nullptr;
};

Key kType("type"), kData("data");
Key kId("id"), kLabel("label"), kProperties("properties"), kSource("source"), kTarget("target");
Key kKey("key"), kScore("score"), kDescription("description"), kItems("items"),
    kEmbedding("embedding");
Key kFilename("filename"), kContentType("content_type"), kSize("size"), kChecksum("checksum"),
    kChunkCount("chunk_count"), kCreated("created"), kModified("modified"),
    kCreatedBy("created_by"), kTags("tags"), kLinkedTo("linked_to"), kCustom("custom");
Key kArtifactCount("artifact_count"), kTotalBytes("total_bytes"), kUniqueBytes("unique_bytes"),
    kDedupRatio("dedup_ratio"), kOrphanedChunks("orphaned_chunks");
Key kName("name"), kCreatedAt("created_at"), kIsAuto("is_auto");
Key kChainType("chain_type"), kTxId("tx_id"), kBlockHash("block_hash"), kHeight("height"),
    kToHeight("to_height"), kEntries("entries"), kTransactionType("transaction_type"),
    kSimilarity("similarity"), kFromHeight("from_height"), kTotalDrift("total_drift"),
    kAvgDriftPerBlock("avg_drift_per_block"), kMaxDrift("max_drift"), kHash("hash"),
    kPrevHash("prev_hash"), kTimestamp("timestamp"), kTransactionCount("transaction_count"),
    kProposer("proposer"), kScope("scope"), kEntryCount("entry_count"), kDimension("dimension"),
    kDomain("domain"), kOk("ok"), kErrors("errors"), kTotalTransitions("total_transitions"),
    kValidTransitions("valid_transitions"), kInvalidTransitions("invalid_transitions"),
    kAvgValidityScore("avg_validity_score");
Key kNodeId("node_id"), kIterations("iterations"), kConvergence("convergence"),
    kConverged("converged"), kCommunityId("community_id"), kCommunityCount("community_count");
// kTargetName has the same text as kTarget, and interning gives both the same Python string.
Key kTargetName("target"), kProperty("property"), kConstraintType("constraint_type");
Key kOperation("operation"), kAffectedCount("affected_count"), kCreatedIds("created_ids");
Key kKind("kind"), kNode("node"), kEdge("edge"), kPath("path"), kNodes("nodes"), kEdges("edges"),
    kLength("length");

// The unsigned and signed overloads stay apart so that large ids keep their value:
// 18446744073709551615 comes out as that number, where the signed call would make it -1.
nb::object of(std::uint64_t v) { return own(PyLong_FromUnsignedLongLong(v)); }
nb::object of(std::int64_t v) { return own(PyLong_FromLongLong(v)); }
nb::object of(double v) { return own(PyFloat_FromDouble(v)); }
// A 32-bit value reaches Python widened exactly, not re-rounded from its decimal text.
nb::object of(float v) { return own(PyFloat_FromDouble(static_cast<double>(v))); }
// A plain `const char*` would land on this overload, because pointer to bool is a built-in
// conversion and beats the one to string_view. Wrap C strings in std::string_view before passing
// them, as the chain converter does with its kind name.
nb::object of(bool v) { return nb::borrow(v ? Py_True : Py_False); }
// The size is passed along, so a NUL inside the text survives. Text that is not valid UTF-8 makes
// the call fail, and `own` then throws the decoding error.
nb::object of(std::string_view text) {
  return own(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
nb::object of(const std::string& text) { return of(std::string_view(text)); }
// Used where a cached word is a value rather than a key. Borrowing adds a reference, so the key's
// own one is untouched when the result is released.
nb::object of(Key& key) { return nb::borrow(key.get()); }
nb::object of_bytes(std::span<const std::uint8_t> bytes) {
  return own(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<Py_ssize_t>(bytes.size())));
}

// `own` checks for null first; release and steal then only change the wrapper's type from object
// to dict, leaving the reference count as it was.
nb::dict new_dict() { return nb::steal<nb::dict>(own(PyDict_New()).release()); }

// The dict takes references of its own to key and value, so callers may pass temporaries. Setting
// a key that is already there replaces the value and keeps the key's position.
void set(const nb::dict& dict, PyObject* key, const nb::object& value) {
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) != 0) throw nb::python_error();
}
void set(const nb::dict& dict, Key& key, const nb::object& value) { set(dict, key.get(), value); }

// A list of one converted object per element, in the elements' order.
template <typename Range, typename Convert>
nb::object list_of(const Range& elements, Convert&& convert) {
  // The list is created at full length, so the number of elements visited below must equal
  // std::size(elements). Each slot takes over the reference it is given, which is why the
  // converted object is released into it.
  nb::object list = own(PyList_New(static_cast<Py_ssize_t>(std::size(elements))));
  Py_ssize_t i = 0;
  for (const auto& element : elements) {
    // Until filled, an item is NULL, which a list being released skips.
    PyList_SET_ITEM(list.ptr(), i++, convert(element).release().ptr());
  }
  return list;
}

// For built-in and standard library element types the compiler finds only the `of` overloads
// declared above this point; one added further down would not be seen here.
template <typename T>
nb::object list_of(const std::vector<T>& elements) {
  return list_of(elements, [](const T& element) { return of(element); });
}

// The dict's order is the map's iteration order. Values go through `of`, so a map works here when
// its value type has a matching overload.
template <typename Map>
nb::object text_map(const Map& map) {
  nb::dict dict = new_dict();
  for (const auto& [name, value] : map) set(dict, of(name).ptr(), of(value));
  return dict;
}

nb::object cell(const Value& value) {
  return std::visit(
      [](const auto& payload) -> nb::object {
        using P = std::decay_t<decltype(payload)>;
        // A missing value becomes None instead of dropping the column, so the row's dict still has
        // every key.
        if constexpr (std::is_same_v<P, std::monostate>) {
          return nb::none();
        } else if constexpr (std::is_same_v<P, std::vector<std::uint8_t>>) {
          return of_bytes(payload);
        } else if constexpr (std::is_same_v<P, relational_engine::JsonDocument>) {
          // A document reaches Python as a str of its compact text, not as nested dicts and lists;
          // the caller parses it if needed.
          return of(payload.compact_text());
        } else {
          // Overload resolution picks the conversion for the remaining payloads, so a new
          // alternative that no `of` accepts stops the build here.
          return of(payload);
        }
      },
      value.payload());
}

// Rows of one answer nearly always share their column names, so each name becomes a Python
// string once, and each row's dict starts as a copy of a dict already holding those keys in
// order: copying a small dict clones its key table at once, far cheaper than growing a new
// one key by key. A repeated name keeps its first place and takes its last value.
nb::object rows(const std::vector<qr::Row>& rows) {
  // keys[i] belongs to column position i, repeated names included, so it can be longer than the
  // dict. Columns a, b, a give three keys but a two-key shape; the values 1, 2, 3 then end up as
  // {a: 3, b: 2}.
  std::vector<nb::object> keys;
  nb::object shape;
  // The row whose columns the current shape was built from. It points into the `rows` argument,
  // which is not changed during the call, so the pointer stays good.
  const qr::Row* keyed = nullptr;
  auto same_columns = [](const qr::Row& a, const qr::Row& b) {
    // Comparing the sizes first also keeps the index below within `b`. Order counts: columns a, b
    // and b, a are different shapes, since the dicts must keep each row's own order.
    if (a.values.size() != b.values.size()) return false;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
      if (a.values[i].first != b.values[i].first) return false;
    }
    return true;
  };
  return list_of(rows, [&](const qr::Row& row) -> nb::object {
    // The null test makes the first row build a shape even if it has no columns; otherwise there
    // would be no dict to copy. With rows (a, b), (a, b), (a, c) the shape is built for the first,
    // reused for the second and rebuilt for the third.
    if (keyed == nullptr || !same_columns(*keyed, row)) {
      keys.clear();
      nb::dict fresh = new_dict();
      for (const auto& [name, value] : row.values) {
        keys.push_back(of(name));
        set(fresh, keys.back().ptr(), nb::none());
      }
      shape = std::move(fresh);
      keyed = &row;
    }
    // A copy per row is required: the shape itself must keep its None values and must not be
    // shared between rows.
    nb::object dict = own(PyDict_Copy(shape.ptr()));
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      // The temporary cell lives until the end of this full expression, by which time the dict
      // holds its own reference.
      if (PyDict_SetItem(dict.ptr(), keys[i].ptr(), cell(row.values[i].second).ptr()) != 0)
        throw nb::python_error();
    }
    return dict;
  });
}

// A new reference to the Python object of one packed cell (what `cell` gives for the value
// the block's row holds), or nullptr with the interpreter's error set. Raw references: this
// runs for every cell of an answer, and the binding layer's checked reference counting costs
// more than the conversion itself.
PyObject* packed_cell(const relational_engine::RowBlock& block,
                      const relational_engine::RowBlock::Cell& c) {
  using Kind = relational_engine::RowBlock::CellKind;
  switch (c.kind) {
    case Kind::Null:
      // Leaves the switch for the None at the end, the same result `cell` gives for an empty
      // value.
      break;
    case Kind::Int:
      return PyLong_FromLongLong(block.cells.integer(c));
    case Kind::Float:
      return PyFloat_FromDouble(block.cells.number(c));
    case Kind::String:
    // Both kinds become a str of the text as the block stores it, without parsing, just as `cell`
    // does for a document.
    case Kind::Json: {
      const std::string_view text = block.cells.text(c);
      return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    case Kind::Bool:
      // True and False are shared objects, but the caller drops one reference for every cell, so a
      // new one must be taken here. The None below needs it for the same reason.
      return Py_NewRef(c.word != 0 ? Py_True : Py_False);
    case Kind::Bytes: {
      const std::string_view bytes = block.cells.text(c);
      return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    }
  }
  return Py_NewRef(Py_None);
}

// The keys of a block's dicts, and a dict holding them in order (each with None) that every
// row's dict starts as a copy of. Kept from one answer to the next, since statements ask the
// same table again and again: a point select would otherwise build more keys than values.
// Only touched under the interpreter lock.
struct RowShape {
  // A copy of the block's column names, because the shape is compared with later blocks after this
  // one may be gone.
  std::vector<std::string> names;
  // One key per column position, in step with `names`; a repeated name appears again here but only
  // once in `dict`.
  std::vector<nb::object> keys;
  nb::object dict;
};

// The answered reference points at the single cached shape, so it describes these names only until
// a call with other names replaces it. Use it up before asking for another.
const RowShape& row_shape(const std::vector<std::string>& names) {
  static RowShape* last = new RowShape();  // never freed: it may outlive the interpreter
  // The validity test matters for a first block without columns: its empty name list equals the
  // empty one in the new cache, and without the test a shape with no dict would be answered.
  if (last->dict.is_valid() && last->names == names) return *last;
  // Built apart and moved into the cache only when complete, so an exception halfway leaves the
  // previous shape whole and usable.
  RowShape fresh;
  fresh.names = names;
  fresh.keys.reserve(names.size());
  nb::dict dict = new_dict();
  for (const std::string& name : names) {
    // Held as a raw pointer because interning may drop this string and put a reference to an
    // equal, already interned one in its place. Whichever remains is the reference stolen below.
    PyObject* key = of(name).release().ptr();
    // Interned, a key compares by identity in these dicts and in the caller's lookups.
    PyUnicode_InternInPlace(&key);
    // From here the vector owns the reference and `key` is only borrowed for the call that
    // follows. The earlier reserve keeps this push from having to allocate.
    fresh.keys.push_back(nb::steal(key));
    set(dict, key, nb::none());
  }
  fresh.dict = std::move(dict);
  *last = std::move(fresh);
  return *last;
}

// As `rows`, with the column names shared by every row of the block.
nb::object row_block(const relational_engine::RowBlock& block) {
  // No row, no key: an answer without rows converts its column names no more than `rows` does.
  if (block.row_count() == 0) return own(PyList_New(0));
  const RowShape& shape = row_shape(block.columns);
  // Counts column positions, not distinct names, so each cell of a row is visited and a repeated
  // name ends with its last value.
  const std::size_t width = shape.keys.size();
  nb::object list = own(PyList_New(static_cast<Py_ssize_t>(block.row_count())));
  for (std::size_t row = 0; row < block.row_count(); ++row) {
    PyObject* dict = PyDict_Copy(shape.dict.ptr());
    if (dict == nullptr) throw nb::python_error();
    // The list owns the dict from here on, and releases it with itself on a failure.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(row), dict);
    for (std::size_t j = 0; j < width; ++j) {
      PyObject* value = packed_cell(block, block.cell(row, j));
      // A null here means a failed conversion, not an empty cell, which arrives as None.
      if (value == nullptr) throw nb::python_error();
      // The result is kept so that `value` can be released before the throw: it is a raw
      // reference, and unwinding would not release it.
      const int failed = PyDict_SetItem(dict, shape.keys[j].ptr(), value);
      Py_DECREF(value);
      if (failed != 0) throw nb::python_error();
    }
  }
  return list;
}

nb::object node(const qr::NodeResult& n) {
  nb::dict dict = new_dict();
  set(dict, kId, of(n.id));
  set(dict, kLabel, of(n.label));
  set(dict, kProperties, text_map(n.properties));
  return dict;
}

// The label is published as "type" and the two ends as "source" and "target"; edges inside a
// pattern binding use the same names, so a change here should be made there too.
nb::object edge(const qr::EdgeResult& e) {
  nb::dict dict = new_dict();
  set(dict, kId, of(e.id));
  set(dict, kType, of(e.label));
  set(dict, kSource, of(e.from));
  set(dict, kTarget, of(e.to));
  return dict;
}

nb::object similar(const qr::SimilarResult& hit) {
  nb::dict dict = new_dict();
  set(dict, kKey, of(hit.key));
  set(dict, kScore, of(hit.score));
  return dict;
}

nb::object unified_item(const qr::UnifiedItem& item) {
  nb::dict dict = new_dict();
  set(dict, kSource, of(item.source));
  set(dict, kId, of(item.id));
  set(dict, kData, text_map(item.data));
  // An absent embedding or score leaves its key out altogether instead of storing None, so callers
  // have to test for the key. An embedding that is present but empty still appears, as an empty
  // list.
  if (item.embedding) set(dict, kEmbedding, list_of(*item.embedding));
  if (item.score) set(dict, kScore, of(*item.score));
  return dict;
}

nb::object checkpoint(const qr::CheckpointInfo& info) {
  nb::dict dict = new_dict();
  set(dict, kId, of(info.id));
  set(dict, kName, of(info.name));
  set(dict, kCreatedAt, of(info.created_at));
  set(dict, kIsAuto, of(info.is_auto));
  return dict;
}

// Shared by the PageRank and centrality answers, which keeps their items identical in keys and
// order.
nb::object scored_node(std::uint64_t node_id, double score) {
  nb::dict dict = new_dict();
  set(dict, kNodeId, of(node_id));
  set(dict, kScore, of(score));
  return dict;
}

nb::object constraint(const qr::ConstraintInfo& c) {
  nb::dict dict = new_dict();
  set(dict, kName, of(c.name));
  set(dict, kTargetName, of(c.target));
  set(dict, kProperty, of(c.property));
  set(dict, kConstraintType, of(c.constraint_type));
  return dict;
}

// The count is tried first, so it reaches Python as an exact int; the other aggregates become a
// float. A value that offers neither form comes out as 0.0.
nb::object aggregate(const qr::AggregateResultValue& value) {
  if (std::optional<std::uint64_t> count = value.as_count()) return of(*count);
  return of(value.as_float().value_or(0.0));
}

nb::object batch(const qr::BatchOperationResult& result) {
  nb::dict dict = new_dict();
  set(dict, kOperation, of(result.operation));
  set(dict, kAffectedCount, of(result.affected_count));
  // The key is there only when the operation reports ids; a reported but empty list still gives
  // [].
  if (result.created_ids) set(dict, kCreatedIds, list_of(*result.created_ids));
  return dict;
}

// A binding is a dict tagged by "kind", with the keys the node and edge answers use.
nb::object binding(const qr::BindingValue& value) {
  nb::dict dict = new_dict();
  // The last branch takes whatever is neither a node nor an edge, so a new alternative would be
  // tagged "path" if it happened to have nodes, edges and length, and would otherwise fail to
  // compile.
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, qr::BindingNode>) {
          set(dict, kKind, of(kNode));
          set(dict, kId, of(payload.id));
          set(dict, kLabel, of(payload.label));
        } else if constexpr (std::is_same_v<P, qr::BindingEdge>) {
          set(dict, kKind, of(kEdge));
          set(dict, kId, of(payload.id));
          set(dict, kType, of(payload.edge_type));
          set(dict, kSource, of(payload.from));
          set(dict, kTarget, of(payload.to));
        } else {
          set(dict, kKind, of(kPath));
          set(dict, kNodes, list_of(payload.nodes));
          set(dict, kEdges, list_of(payload.edges));
          set(dict, kLength, of(payload.length));
        }
      },
      value.payload());
  return dict;
}

// One dict per match, from variable name to its tagged binding. No matches give an empty list.
nb::object pattern_match(const qr::PatternMatchResultValue& result) {
  return list_of(result.matches, [](const qr::PatternMatchBinding& match) -> nb::object {
    nb::dict dict = new_dict();
    for (const auto& [variable, value] : match.bindings)
      set(dict, of(variable).ptr(), binding(value));
    return dict;
  });
}

nb::object history_entry(const qr::ChainHistoryEntry& entry) {
  nb::dict dict = new_dict();
  set(dict, kHeight, of(entry.height));
  set(dict, kTransactionType, of(entry.transaction_type));
  // Without data the key is missing; data of zero length still gives b''.
  if (entry.data) set(dict, kData, of_bytes(*entry.data));
  return dict;
}

nb::object chain_similar(const qr::ChainSimilarResult& hit) {
  nb::dict dict = new_dict();
  set(dict, kBlockHash, of(hit.block_hash));
  set(dict, kHeight, of(hit.height));
  set(dict, kSimilarity, of(hit.similarity));
  return dict;
}

// These words are what Python callers compare "type" with, so altering one changes the interface.
// With no default in the switch, compilers that check enum switches can point out a kind left
// without a name.
const char* type_name(qr::QueryResult::Kind kind) {
  using K = qr::QueryResult::Kind;
  switch (kind) {
    case K::Empty:
      return "empty";
    case K::Value:
      return "value";
    case K::Count:
      return "count";
    case K::Ids:
      return "ids";
    case K::Rows:
      return "rows";
    case K::Nodes:
      return "nodes";
    case K::Edges:
      return "edges";
    case K::Path:
      return "path";
    case K::Similar:
      return "similar";
    case K::Unified:
      return "unified";
    case K::TableList:
      return "table_list";
    case K::Blob:
      return "blob";
    case K::ArtifactInfo:
      return "artifact_info";
    case K::ArtifactList:
      return "artifact_list";
    case K::BlobStats:
      return "blob_stats";
    case K::CheckpointList:
      return "checkpoint_list";
    case K::Chain:
      return "chain";
    case K::PageRank:
      return "pagerank";
    case K::Centrality:
      return "centrality";
    case K::Communities:
      return "communities";
    case K::Constraints:
      return "constraints";
    case K::GraphIndexes:
      return "graph_indexes";
    case K::Aggregate:
      return "aggregate";
    case K::BatchResult:
      return "batch";
    case K::PatternMatch:
      return "pattern_match";
  }
  // Reached only for a value that matches none of the cases above.
  return "unknown";
}

const char* chain_type_name(qr::ChainResult::Kind kind) {
  using K = qr::ChainResult::Kind;
  switch (kind) {
    case K::TransactionBegun:
      return "transaction_begun";
    case K::Committed:
      return "committed";
    case K::RolledBack:
      return "rolled_back";
    case K::History:
      return "history";
    case K::Similar:
      return "similar";
    case K::Drift:
      return "drift";
    case K::Height:
      return "height";
    case K::Tip:
      return "tip";
    case K::Block:
      return "block";
    case K::Codebook:
      return "codebook";
    case K::Verified:
      return "verified";
    case K::TransitionAnalysis:
      return "transition_analysis";
  }
  return "unknown";
}

// The interned name of each kind, built on first use.
PyObject* interned(const char* name) {
  // The caller receives a new reference and must keep or release it; type_key keeps it for good.
  PyObject* text = PyUnicode_InternFromString(name);
  if (text == nullptr) throw nb::python_error();
  return text;
}

// Answers a borrowed reference, since the table keeps its own. Callers wrap it with nb::borrow, as
// stealing it would take away the table's reference.
PyObject* type_key(qr::QueryResult::Kind kind) {
  // Indexed by the kind's numeric value, so kKindCount has to be larger than the value of every
  // kind. The table starts out all null and fills one slot at a time.
  static PyObject* names[qr::QueryResult::kKindCount] = {};
  PyObject*& slot = names[static_cast<std::size_t>(kind)];
  // If interning throws, the slot stays null and the next answer of this kind tries again.
  if (slot == nullptr) slot = interned(type_name(kind));
  return slot;
}

}  // namespace

nb::dict convert_unified_to_python(const qr::UnifiedResult& unified) {
  nb::dict dict = new_dict();
  set(dict, kDescription, of(unified.description));
  set(dict, kItems, list_of(unified.items, unified_item));
  return dict;
}

nb::dict convert_blob_stats_to_python(const qr::BlobStatsResult& stats) {
  nb::dict dict = new_dict();
  set(dict, kArtifactCount, of(stats.artifact_count));
  set(dict, kChunkCount, of(stats.chunk_count));
  set(dict, kTotalBytes, of(stats.total_bytes));
  set(dict, kUniqueBytes, of(stats.unique_bytes));
  set(dict, kDedupRatio, of(stats.dedup_ratio));
  set(dict, kOrphanedChunks, of(stats.orphaned_chunks));
  return dict;
}

nb::dict convert_artifact_info_to_python(const qr::ArtifactInfoResult& info) {
  nb::dict dict = new_dict();
  set(dict, kId, of(info.id));
  set(dict, kFilename, of(info.filename));
  set(dict, kContentType, of(info.content_type));
  set(dict, kSize, of(info.size));
  set(dict, kChecksum, of(info.checksum));
  set(dict, kChunkCount, of(info.chunk_count));
  set(dict, kCreated, of(info.created));
  set(dict, kModified, of(info.modified));
  set(dict, kCreatedBy, of(info.created_by));
  set(dict, kTags, list_of(info.tags));
  set(dict, kLinkedTo, list_of(info.linked_to));
  set(dict, kCustom, text_map(info.custom));
  return dict;
}

nb::dict convert_chain_result_to_python(const qr::ChainResult& chain) {
  nb::dict dict = new_dict();
  set(dict, kChainType, of(std::string_view(chain_type_name(chain.kind()))));
  // "chain_type" comes from the kind, while the other keys follow from the payload's C++ type.
  // Kinds that share a payload type would therefore get the same keys, and a bare 64-bit number is
  // always filed under "height".
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, qr::ChainTransactionBegun>) {
          set(dict, kTxId, of(p.tx_id));
        } else if constexpr (std::is_same_v<P, qr::ChainCommitted>) {
          set(dict, kBlockHash, of(p.block_hash));
          set(dict, kHeight, of(p.height));
        } else if constexpr (std::is_same_v<P, qr::ChainRolledBack>) {
          set(dict, kToHeight, of(p.to_height));
        } else if constexpr (std::is_same_v<P, std::vector<qr::ChainHistoryEntry>>) {
          set(dict, kEntries, list_of(p, history_entry));
        } else if constexpr (std::is_same_v<P, std::vector<qr::ChainSimilarResult>>) {
          set(dict, kItems, list_of(p, chain_similar));
        } else if constexpr (std::is_same_v<P, qr::ChainDriftResult>) {
          set(dict, kFromHeight, of(p.from_height));
          set(dict, kToHeight, of(p.to_height));
          set(dict, kTotalDrift, of(p.total_drift));
          set(dict, kAvgDriftPerBlock, of(p.avg_drift_per_block));
          set(dict, kMaxDrift, of(p.max_drift));
        } else if constexpr (std::is_same_v<P, std::uint64_t>) {
          set(dict, kHeight, of(p));
        } else if constexpr (std::is_same_v<P, qr::ChainTip>) {
          set(dict, kHash, of(p.hash));
          set(dict, kHeight, of(p.height));
        } else if constexpr (std::is_same_v<P, qr::ChainBlockInfo>) {
          set(dict, kHeight, of(p.height));
          set(dict, kHash, of(p.hash));
          set(dict, kPrevHash, of(p.prev_hash));
          set(dict, kTimestamp, of(p.timestamp));
          set(dict, kTransactionCount, of(p.transaction_count));
          set(dict, kProposer, of(p.proposer));
        } else if constexpr (std::is_same_v<P, qr::ChainCodebookInfo>) {
          set(dict, kScope, of(p.scope));
          set(dict, kEntryCount, of(p.entry_count));
          set(dict, kDimension, of(p.dimension));
          // The domain key is left out when the codebook has none.
          if (p.domain) set(dict, kDomain, of(*p.domain));
        } else if constexpr (std::is_same_v<P, qr::ChainVerified>) {
          set(dict, kOk, of(p.ok));
          set(dict, kErrors, list_of(p.errors));
        } else {
          // Makes a payload type with no branch of its own a compile error instead of letting it
          // be read as a transition analysis.
          static_assert(std::is_same_v<P, qr::ChainTransitionAnalysis>);
          set(dict, kTotalTransitions, of(p.total_transitions));
          set(dict, kValidTransitions, of(p.valid_transitions));
          set(dict, kInvalidTransitions, of(p.invalid_transitions));
          set(dict, kAvgValidityScore, of(p.avg_validity_score));
        }
      },
      chain.payload());
  return dict;
}

// Sets "type" and then "data" in the same order as the general converter, so a caller cannot tell
// which of the two built the answer.
nb::dict convert_row_block_to_python(const relational_engine::RowBlock& block) {
  nb::dict dict = new_dict();
  set(dict, kType, nb::borrow(type_key(qr::QueryResult::Kind::Rows)));
  set(dict, kData, row_block(block));
  return dict;
}

// Each case asks `get` for the very kind the switch has just matched, which is why the pointer is
// dereferenced untested; keep the two in step when adding a kind. The payloads stay inside
// `result`, which lives until the dict is returned.
nb::dict convert_result_to_python(qr::QueryResult result) {
  using K = qr::QueryResult::Kind;
  nb::dict dict = new_dict();
  set(dict, kType, nb::borrow(type_key(result.kind())));
  switch (result.kind()) {
    // Only "type" is set, so the missing "data" key is how this answer differs from one with an
    // empty list.
    case K::Empty:
      break;
    case K::Value:
      set(dict, kData, of(*result.get<K::Value>()));
      break;
    case K::Count:
      set(dict, kData, of(*result.get<K::Count>()));
      break;
    case K::Ids:
      set(dict, kData, list_of(*result.get<K::Ids>()));
      break;
    case K::Rows:
      set(dict, kData, rows(*result.get<K::Rows>()));
      break;
    case K::Nodes:
      set(dict, kData, list_of(*result.get<K::Nodes>(), node));
      break;
    case K::Edges:
      set(dict, kData, list_of(*result.get<K::Edges>(), edge));
      break;
    case K::Path:
      set(dict, kData, list_of(*result.get<K::Path>()));
      break;
    case K::Similar:
      set(dict, kData, list_of(*result.get<K::Similar>(), similar));
      break;
    case K::Unified:
      set(dict, kData, convert_unified_to_python(*result.get<K::Unified>()));
      break;
    case K::TableList:
      set(dict, kData, list_of(*result.get<K::TableList>()));
      break;
    case K::Blob:
      set(dict, kData, of_bytes(*result.get<K::Blob>()));
      break;
    case K::ArtifactInfo:
      set(dict, kData, convert_artifact_info_to_python(*result.get<K::ArtifactInfo>()));
      break;
    case K::ArtifactList:
      set(dict, kData, list_of(*result.get<K::ArtifactList>()));
      break;
    case K::BlobStats:
      set(dict, kData, convert_blob_stats_to_python(*result.get<K::BlobStats>()));
      break;
    case K::CheckpointList:
      set(dict, kData, list_of(*result.get<K::CheckpointList>(), checkpoint));
      break;
    // The chain's own dict is nested under "data", so the outer "type" is "chain" and the precise
    // operation is found in the inner "chain_type".
    case K::Chain:
      set(dict, kData, convert_chain_result_to_python(*result.get<K::Chain>()));
      break;
    // The run's figures sit beside "data" in the outer dict, not inside it, so "data" stays a
    // plain list of scored nodes.
    case K::PageRank: {
      const qr::PageRankResult& rank = *result.get<K::PageRank>();
      set(dict, kData, list_of(rank.items, [](const qr::PageRankItem& item) {
            return scored_node(item.node_id, item.score);
          }));
      set(dict, kIterations, of(rank.iterations));
      set(dict, kConvergence, of(rank.convergence));
      set(dict, kConverged, of(rank.converged));
      break;
    }
    // Gives the same item dicts as PageRank but adds no further keys to the outer dict.
    case K::Centrality:
      set(dict, kData, list_of(result.get<K::Centrality>()->items, [](const qr::CentralityItem& i) {
            return scored_node(i.node_id, i.score);
          }));
      break;
    case K::Communities: {
      const qr::CommunityResult& communities = *result.get<K::Communities>();
      set(dict, kData, list_of(communities.items, [](const qr::CommunityItem& item) {
            nb::dict entry = new_dict();
            set(entry, kNodeId, of(item.node_id));
            set(entry, kCommunityId, of(item.community_id));
            // Returned as a dict, not a plain object; `list_of` accepts either because it only
            // releases what the callback answers.
            return entry;
          }));
      set(dict, kCommunityCount, of(communities.community_count));
      break;
    }
    case K::Constraints:
      set(dict, kData, list_of(*result.get<K::Constraints>(), constraint));
      break;
    case K::GraphIndexes:
      set(dict, kData, list_of(*result.get<K::GraphIndexes>()));
      break;
    // Here "data" is the bare number, with no dict around it.
    case K::Aggregate:
      set(dict, kData, aggregate(*result.get<K::Aggregate>()));
      break;
    case K::BatchResult:
      set(dict, kData, batch(*result.get<K::BatchResult>()));
      break;
    case K::PatternMatch:
      set(dict, kData, pattern_match(*result.get<K::PatternMatch>()));
      break;
  }
  return dict;
}

}  // namespace quorvel::native
