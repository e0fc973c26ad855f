#pragma once

// `QueryRouter`: the executor that the Python module drives. One router owns one database: the
// relational and graph engines built over clones of one `TensorStore` (a clone shares the
// store's state, so every engine sees every write), the unified engine over the store itself
// and those engines, a cursor store, the caller's identity, and
// slots for the services a host may attach (vault, cache, blob store with its runtime,
// checkpoint manager, chain, cluster with its runtime and shard planner) and for an HNSW index
// over the stored embeddings. Every slot is empty after construction, and nothing in the router
// fills one; statements that need an empty slot answer with an error saying so.
//
// Every command and statement answers a `QueryResult` or a `RouterError`; nothing is thrown.
//
// Thread safety: the router takes no lock of its own. `set_identity` needs exclusive access;
// everything else reads the router's fields and calls engines that lock internally. The Python
// module serialises calls on one router behind a readers-writer lock.
//
// The router is movable, not copyable; dropping it releases its fields in declaration order,
// and with them the engines' handles to the store.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph_engine/graph_engine.hpp"
#include "query_router/cursor_store.hpp"
#include "query_router/error.hpp"
#include "query_router/result.hpp"
#include "relational_engine/lib.hpp"
#include "tensor_checkpoint/destructive_op.hpp"
#include "tensor_store/tensor_store.hpp"
#include "tensor_unified/unified_engine.hpp"
#include "vector_engine/vector_engine.hpp"

// The attached services are only held here; their headers stay with the code that uses them.
namespace quorvel::platform {
class AsyncRuntime;
}
namespace quorvel::tensor_store {
class HNSWIndex;
}
namespace quorvel::tensor_vault {
class Vault;
}
namespace quorvel::tensor_cache {
class Cache;
}
namespace quorvel::tensor_blob {
class BlobStore;
}
namespace quorvel::tensor_checkpoint {
class CheckpointManager;
}
namespace quorvel::tensor_chain {
class TensorChain;
class ClusterOrchestrator;
}  // namespace quorvel::tensor_chain

namespace quorvel::quorvel_parser {
struct Statement;
struct StatementKind;
}  // namespace quorvel::quorvel_parser

namespace quorvel::query_router {

class QueryPlanner;

// Cluster settings. Execution on every shard reads the time-out and the fail-fast switch.
struct DistributedConfig {
  std::uint64_t reserved_first = 10;  // read by no operation
  // The time-out of every query sent to a remote shard ("Query timeout after {}ms").
  std::uint64_t shard_timeout_ms = 5'000;
  std::uint64_t reserved_second = 2;  // read by no operation
  // Stop at the first shard this router executes itself that fails, and answer that failure;
  // otherwise record each shard's failure and run the others.
  bool fail_fast = false;
};

class QueryRouter {
 public:
  // A router over a new empty store with the store's default settings.
  QueryRouter();

  // A router over `store` and whatever it already holds. Cannot fail.
  static QueryRouter with_shared_store(tensor_store::TensorStore store);

  QueryRouter(QueryRouter&&) noexcept;
  QueryRouter& operator=(QueryRouter&&) noexcept;
  QueryRouter(const QueryRouter&) = delete;
  QueryRouter& operator=(const QueryRouter&) = delete;
  ~QueryRouter();

  // Keeps `identity` for this and every later call until it is replaced; the empty text is
  // kept like any other.
  void set_identity(std::string identity) { identity_ = std::move(identity); }
  const std::optional<std::string>& identity() const { return identity_; }

  // A new asynchronous runtime for one call, which the caller drops when the call ends. Fails
  // with InvalidArgument "Failed to create runtime: {}" and the operating system's message.
  static Result<std::unique_ptr<platform::AsyncRuntime>> create_runtime();

  const std::shared_ptr<relational_engine::RelationalEngine>& relational() const {
    return relational_;
  }
  const std::shared_ptr<graph_engine::GraphEngine>& graph() const { return graph_; }
  const std::shared_ptr<vector_engine::VectorEngine>& vector() const { return vector_; }
  // Present from construction on: the store itself and handles to the engines.
  const std::optional<tensor_unified::UnifiedEngine>& unified() const { return unified_; }
  const std::shared_ptr<CursorStore>& cursor_store() const { return cursor_store_; }
  const DistributedConfig& distributed_config() const { return distributed_config_; }
  // The shard this router executes itself when a statement runs on every shard.
  std::uint64_t local_shard() const { return local_shard_; }

  // An index over embeddings with its key list (position i names the key of index node i),
  // or null. Searches that find it use it; nothing in the router builds or changes it.
  using HnswSlot = std::pair<tensor_store::HNSWIndex, std::vector<std::string>>;
  const std::shared_ptr<HnswSlot>& hnsw_index() const { return hnsw_index_; }
  // Tests only: fills the slot as a host would.
  void TEST_set_hnsw_index(std::shared_ptr<HnswSlot> slot) { hnsw_index_ = std::move(slot); }

  // ---- similarity over entities (vector_arms.cpp) -------------------------------------------
  //
  // Both fail with InvalidArgument "Unified engine not initialized" without a unified engine,
  // and turn unified failures into router errors kind by kind (`RouterError::from_unified`).

  // Entities similar to the entity `key` that are graph neighbours of the entity `target`, at
  // most `top_k`, best first. With an HNSW index attached, the candidates are the index's
  // 2 x top_k nearest to the entity's own embedding (VectorError when it has none); otherwise
  // the unified engine searches exactly.
  Result<std::vector<UnifiedItem>> find_similar_connected(std::string_view key,
                                                          std::string_view target,
                                                          std::uint64_t top_k) const;
  // The graph neighbours of the entity `key`, ranked by the similarity of their embeddings to
  // `query`, at most `top_k`.
  Result<std::vector<UnifiedItem>> find_neighbors_by_similarity(std::string_view key,
                                                                std::span<const float> query,
                                                                std::uint64_t top_k) const;

  // ---- unified scans and entities (unified_arms.cpp) ----------------------------------------
  //
  // Each fails with InvalidArgument "Unified engine not initialized" without a unified engine
  // and keeps a unified failure's whole message under the router kind named below.

  // The nodes (of `label` when given) or edges (of `edge_type`) that satisfy `condition` (all
  // when null), in the engine's order; the first `offset` passed over, then at most `limit`.
  Result<std::vector<UnifiedItem>> scan_find_nodes(std::optional<std::string_view> label,
                                                   const relational_engine::Condition* condition,
                                                   std::uint64_t limit, std::uint64_t offset) const;
  Result<std::vector<UnifiedItem>> scan_find_edges(std::optional<std::string_view> edge_type,
                                                   const relational_engine::Condition* condition,
                                                   std::uint64_t limit, std::uint64_t offset) const;
  // The first `limit` rows of `table` that satisfy `condition`; RelationalError.
  Result<std::vector<UnifiedItem>> scan_find_rows(std::string_view table,
                                                  const relational_engine::Condition* condition,
                                                  std::uint64_t limit) const;
  // Creates or extends the entity `key`; VectorError.
  Result<void> create_unified_entity(std::string_view key, tensor_unified::EntityFields fields,
                                     std::optional<std::vector<float>> embedding) const;
  // A new edge of `edge_type` between the entities' graph nodes, named "edge:{type}:{id}";
  // GraphError.
  Result<std::string> connect_entities(std::string_view from, std::string_view to,
                                       std::string_view edge_type) const;

  // ---- command entry ----------------------------------------------------------------------

  // Runs one command text. The first word, upper-cased, picks the road: SELECT, INSERT,
  // UPDATE, DELETE, CREATE and DROP the relational text commands; NODE, EDGE, PATH and
  // NEIGHBORS the graph text commands; EMBED and SIMILAR the vector commands; the words of the
  // query language's statements the parsed road. Empty text fails with ParseError "Empty
  // command", any other word with UnknownCommand naming it. Text commands are answered by
  // this router alone: never planned across shards, never cached.
  Result<QueryResult> execute(std::string_view command) const;

  // EMBED key vector -> Empty: stores the embedding under the key.
  Result<QueryResult> execute_embed(std::string_view text) const;
  // SIMILAR key-or-vector [TOP k] -> Similar: the k (10 when not given) nearest embeddings,
  // through the HNSW index when one is held, else by the vector engine's own search. A key
  // may stand in double quotes.
  Result<QueryResult> execute_similar(std::string_view text) const;

  // A vector literal: comma-separated floats, brackets at either end optional. Every piece
  // counts, so an empty text, a trailing comma or two commas in a row fail with
  // InvalidArgument "Invalid float: {}" naming the piece.
  static Result<std::vector<float>> parse_vector(std::string_view text);

  // ---- relational text commands -----------------------------------------------------------
  //
  // Each takes the whole trimmed command text. Keywords (FROM, WHERE, LIMIT, SET, AND, OR) are
  // words of their own between runs of white space, in any case, and are never looked for
  // inside quoted values.

  // SELECT [anything FROM] table [WHERE condition] [LIMIT n] -> Rows.
  Result<QueryResult> execute_select(std::string_view text) const;
  // INSERT table column=value, ... -> Ids with the new row id.
  Result<QueryResult> execute_insert(std::string_view text) const;
  // UPDATE table SET column=value, ... [WHERE condition] -> Count of rows changed. A condition
  // naming a column the table lacks is refused.
  Result<QueryResult> execute_update(std::string_view text) const;
  // DELETE table [WHERE condition] -> Count of rows deleted, after the destructive-operation
  // guard has seen the matching rows. A condition naming a column the table lacks is refused.
  Result<QueryResult> execute_delete(std::string_view text) const;
  // CREATE TABLE name (column:type[?], ...) or CREATE INDEX table column -> Empty.
  Result<QueryResult> execute_create(std::string_view text) const;
  // DROP TABLE name or DROP INDEX table column -> Empty, after the guard.
  Result<QueryResult> execute_drop(std::string_view text) const;

  // A comparison (column, one of = != < <= > >=, value), or conditions joined by AND and OR.
  // AND is cut first and binds loosest; chains group to the right. Never recurses, so any
  // number of joins is read. ParseError "Invalid condition: {}" for a comparison without an
  // operator or with an unquoted value holding white space.
  static Result<relational_engine::Condition> parse_condition(std::string_view text);
  // column=value, ... with commas and "=" inside quoted values kept. ParseError
  // "Invalid assignment: {}" for a piece without "=" or with an unquoted value holding white
  // space. A later assignment to a column replaces an earlier one.
  static Result<relational_engine::ValueMap> parse_values(std::string_view text);
  // NULL, TRUE, FALSE (any case), a quoted text, an integer, a float, else the text itself.
  static relational_engine::Value parse_value(std::string_view text);

  // ---- graph text commands ----------------------------------------------------------------

  // NODE GET id | LIST [label] | CREATE label [key=value, ...] | DELETE id.
  Result<QueryResult> execute_node(std::string_view text) const;
  // EDGE GET id | CREATE from x to [type] [DIRECTED | UNDIRECTED].
  Result<QueryResult> execute_edge(std::string_view text) const;
  // PATH from x to -> Path, empty when the nodes are not connected.
  Result<QueryResult> execute_path(std::string_view text) const;
  // NEIGHBORS id [OUT | IN | BOTH] -> Ids.
  Result<QueryResult> execute_neighbors(std::string_view text) const;

  // The node's neighbour count in both directions (0 when that fails) and its preview line
  // "label='{}', {}" (none when the node cannot be read). Never fails.
  std::pair<std::uint64_t, std::vector<std::string>> collect_node_info(std::uint64_t id) const;

  // ---- destructive operations -------------------------------------------------------------

  // Asked by every command that destroys data, before it changes anything. Answers true when
  // the operation was cancelled and must not run. Without a checkpoint manager on its runtime
  // there is nothing to preview, confirm or save, and every operation goes ahead.
  Result<bool> protect_destructive_op(std::string_view command, tensor_checkpoint::DestructiveOp op,
                                      std::vector<std::string> samples) const;
  // protect_destructive_op with the callers' common answer: its error unchanged, a
  // cancellation as CheckpointError "Operation cancelled by user".
  Result<void> guard_destructive_op(std::string_view command, tensor_checkpoint::DestructiveOp op,
                                    std::vector<std::string> samples) const;

  // ---- The parsed road (parsed_road.cpp) ----

  // Parses `text` as one statement of the query language and executes it. A text that does
  // not parse fails with ParseError carrying the error rendered against `text` (line, column,
  // carets). A statement that writes is refused the same way when any token other than one
  // ";" follows it, so a mistyped clause never widens what it changes; read statements ignore
  // what follows them. SELECT, NEIGHBORS, PATH and SIMILAR are answered from the result
  // cache when one is attached, and writes to tables and indexes empty it.
  Result<QueryResult> execute_parsed(std::string_view text) const;
  // The same road without the shard planner and the result cache.
  Result<QueryResult> execute_parsed_local(std::string_view text) const;
  // The cached result for `text`, or nothing; nothing while no cache is attached.
  std::optional<QueryResult> try_cache_get(std::string_view text) const;
  // Keeps `result` for `text` when a cache is attached; a cache failure is not reported.
  void try_cache_put(std::string_view text, const QueryResult& result) const;

  // Executes one parsed statement by its kind (dispatch.cpp). Every guard (identity, attached
  // services, destructive-operation protection) belongs to the statement's arm; the answer of
  // the arm is returned unchanged. The statement is only read.
  Result<QueryResult> execute_statement(const quorvel_parser::Statement& statement) const;

 private:
  explicit QueryRouter(tensor_store::TensorStore store);

  // Statement arms by family, each family in its own source file; `execute_statement` hands
  // every kind to exactly one of them (`statement_family`, dispatch.hpp).
  Result<QueryResult> exec_relational(const quorvel_parser::StatementKind& kind) const;
  Result<QueryResult> exec_graph(const quorvel_parser::StatementKind& kind) const;
  Result<QueryResult> exec_vector(const quorvel_parser::StatementKind& kind) const;
  Result<QueryResult> exec_unified(const quorvel_parser::StatementKind& kind) const;
  Result<QueryResult> exec_service(const quorvel_parser::StatementKind& kind) const;
  Result<QueryResult> exec_cypher(const quorvel_parser::StatementKind& kind) const;

  // Refuses a condition naming a column that `table` lacks (RelationalError "Column not
  // found: {}"); a table that cannot be read is left for the engine call to report.
  Result<void> check_condition_columns(std::string_view table,
                                       const relational_engine::Condition& condition) const;

  std::shared_ptr<relational_engine::RelationalEngine> relational_;
  std::shared_ptr<graph_engine::GraphEngine> graph_;
  std::shared_ptr<vector_engine::VectorEngine> vector_;
  std::optional<tensor_unified::UnifiedEngine> unified_;
  std::shared_ptr<tensor_vault::Vault> vault_;
  std::shared_ptr<tensor_cache::Cache> cache_;
  std::shared_ptr<tensor_blob::BlobStore> blob_;
  // The runtime the blob store and the checkpoint manager run on.
  std::shared_ptr<platform::AsyncRuntime> blob_runtime_;
  std::optional<std::string> identity_;
  // An index over embeddings and its keys: position i names the key of index node i.
  std::shared_ptr<std::pair<tensor_store::HNSWIndex, std::vector<std::string>>> hnsw_index_;
  std::shared_ptr<tensor_checkpoint::CheckpointManager> checkpoint_;
  std::shared_ptr<tensor_chain::TensorChain> chain_;
  std::shared_ptr<tensor_chain::ClusterOrchestrator> cluster_;
  std::shared_ptr<platform::AsyncRuntime> cluster_runtime_;
  std::shared_ptr<QueryPlanner> query_planner_;
  std::shared_ptr<CursorStore> cursor_store_;
  DistributedConfig distributed_config_;
  std::uint64_t local_shard_ = 0;
};

}  // namespace quorvel::query_router
