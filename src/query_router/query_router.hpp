#pragma once

// `QueryRouter`: the executor that the Python module drives, the owner of one database and the
// front door to it. It holds the relational and graph engines built over clones of one
// `TensorStore` (a clone shares the store's state, so every engine sees every write), the
// unified engine over the store itself and those engines, a cursor store, the caller's
// identity, and slots for the services a host may attach (vault, cache, blob store with its
// runtime, checkpoint manager, chain, cluster with its runtime and shard planner) and for an
// HNSW index over the stored embeddings. Every slot is empty after construction, and nothing
// in the router fills one; statements that need an empty slot answer with an error saying so.
//
// The router itself only enters: `execute` hands a command text to the text commands
// (text_commands/), `execute_parsed` parses and `execute_statement` hands each statement kind
// to its runner, a free function in statements/<family>.cpp; the forms of the answers are in
// results/.
//
// Every command and statement answers a `QueryResult` or a `RouterError`; nothing is thrown.
//
// Thread safety: calls run one at a time through one exclusion, the router's turn
// (execution_turn.hpp), which `execute`, `execute_blockwise`, `execute_parsed`,
// `execute_parsed_local` and `execute_statement` each hold for their whole run (re-entrantly,
// so one entry point may call another). The statements that peers of an attached cluster send
// run through `execute_parsed_local` and so take the same turn: a remote statement and the
// host's own call never run on one router at the same time, whichever threads they come from.
// The one exception: while a call waits for other nodes' answers (a statement planned across
// the shards) it steps aside, so a remote statement may run here during that wait, and two
// nodes that query each other never wait on each other. A host that needs several calls to run
// without a remote statement between them holds `hold_turn()` across them. The host operations
// (`set_identity`, the `init_*` attachments, `shutdown_cluster`) need exclusive access as
// before. The Python module also serialises calls on one router behind a readers-writer lock.
//
// The router is movable, not copyable; dropping it releases its fields in declaration order,
// and with them the engines' handles to the store.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph_engine/graph_engine.hpp"
#include "query_router/cursor_store.hpp"
#include "query_router/error.hpp"
#include "query_router/execution_turn.hpp"
#include "query_router/results/result.hpp"
#include "relational_engine/lib.hpp"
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
class VaultEventHandler;
struct VaultConfig;
}  // namespace quorvel::tensor_vault
namespace quorvel::tensor_cache {
class Cache;
struct CacheConfig;
}  // namespace quorvel::tensor_cache
namespace quorvel::tensor_blob {
class BlobStore;
struct BlobConfig;
}  // namespace quorvel::tensor_blob
namespace quorvel::tensor_checkpoint {
class CheckpointManager;
class ConfirmationHandler;
struct CheckpointConfig;
}  // namespace quorvel::tensor_checkpoint
namespace quorvel::tensor_chain {
class TensorChain;
struct QueryResponse;
class ClusterOrchestrator;
}  // namespace quorvel::tensor_chain

namespace quorvel::quorvel_parser {
struct Statement;
}  // namespace quorvel::quorvel_parser

namespace quorvel::query_router {

class QueryPlanner;
struct QueryPlan;
struct ShardResult;
struct BlockwiseAnswer;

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

  // Holds this router's turn until the result goes out of scope: no other thread's call, and
  // no statement from a cluster peer, runs on this router meanwhile. Calls made while holding
  // it run as usual (the turn is re-entrant).
  ExecutionTurn::Hold hold_turn() const { return ExecutionTurn::Hold(turn_.get()); }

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

  // The attached services, each null until a host attaches it.
  const std::shared_ptr<tensor_vault::Vault>& vault() const { return vault_; }
  const std::shared_ptr<tensor_cache::Cache>& cache() const { return cache_; }
  const std::shared_ptr<tensor_blob::BlobStore>& blob() const { return blob_; }
  // The runtime the blob store and the checkpoint manager run on.
  const std::shared_ptr<platform::AsyncRuntime>& blob_runtime() const { return blob_runtime_; }
  const std::shared_ptr<tensor_checkpoint::CheckpointManager>& checkpoint() const {
    return checkpoint_;
  }
  const std::shared_ptr<tensor_chain::TensorChain>& chain() const { return chain_; }
  const std::shared_ptr<tensor_chain::ClusterOrchestrator>& cluster() const { return cluster_; }
  const std::shared_ptr<platform::AsyncRuntime>& cluster_runtime() const {
    return cluster_runtime_;
  }
  const std::shared_ptr<QueryPlanner>& query_planner() const { return query_planner_; }

  // ---- attaching services (hosts only; not offered to Python) --------------------------------

  // Attaches a new response cache over this router's store, built with `config`, replacing
  // any cache attached before (whose counters go with it; its records stay in the store and
  // count toward the new cache's capacities). From then on CACHE statements use it and the
  // parsed road keeps read results in its exact layer. Needs exclusive access, like
  // `set_identity`.
  void init_cache(const tensor_cache::CacheConfig& config);
  // Attaches a new vault over this router's store and graph, built with `config` (its keys
  // chosen by the host) and sending its events to `handler` (none: they are dropped),
  // replacing any vault attached before. VAULT statements then ask it on behalf of the
  // router's identity. Fails with VaultError "the helm identity must not be empty", attaching
  // nothing, when `config` names no helm identity: an empty identity names nobody, and no
  // caller could act as the helm. Needs exclusive access, like `set_identity`.
  Result<void> init_vault(const tensor_vault::VaultConfig& config,
                          std::shared_ptr<tensor_vault::VaultEventHandler> handler = nullptr);
  // Attaches a new blob store over this router's store, built with `config`, and `runtime`
  // as the runtime on which blob and checkpoint work runs (none: BLOB statements other than
  // INIT answer that no runtime is attached), replacing any store and runtime attached
  // before. A checkpoint manager attached before keeps the store it was made with. Fails with
  // BlobError and the store's message when the store cannot be made, attaching nothing.
  // Needs exclusive access, like `set_identity`.
  Result<void> init_blob(const tensor_blob::BlobConfig& config,
                         std::shared_ptr<platform::AsyncRuntime> runtime);
  // The directory below which BLOB PUT ... FROM reads and BLOB GET ... TO writes files
  // (none, the default: statements touch no file). Statement paths are relative to it and may
  // neither leave it nor pass through a symbolic link. Needs exclusive access.
  void set_blob_file_dir(std::optional<std::string> directory) {
    blob_file_dir_ = std::move(directory);
  }
  const std::optional<std::string>& blob_file_dir() const { return blob_file_dir_; }
  // Attaches a new checkpoint manager, built with `config`, over the attached blob store,
  // checkpointing this router's store (which the blob store keeps its records in), asking
  // `handler` to confirm destructive operations (none: they are never asked about), replacing
  // any manager attached before. Fails with CheckpointError "Blob store not initialized" when
  // no blob store is attached. Needs exclusive access.
  Result<void> init_checkpoint(
      const tensor_checkpoint::CheckpointConfig& config,
      std::shared_ptr<tensor_checkpoint::ConfirmationHandler> handler = nullptr);

  // Brings what the engines keep in memory (graph id counters and indexes, graph
  // constraints, relational ordered indexes, cached vector indexes) and the cache's layers
  // back in line with the store after its contents were replaced wholesale, as a rollback
  // does; kept query results are dropped.
  void reload_engines_after_restore() const;

  // Host operations (cluster_host.cpp): attach the chain the chain statements read, and the
  // cluster node with the runtime it runs on, which CLUSTER reads. `shutdown_cluster` closes
  // the node's transport and detaches both; it does nothing without a cluster.
  void init_chain(std::shared_ptr<tensor_chain::TensorChain> chain);
  // The node answers its peers' queries through this router's local road (under the router's
  // identity, in the router's turn), so the router must stay where it is (not be moved) while
  // a cluster is attached. Which peers may send statements at all is the transport's security
  // mode: in Strict mode only nodes whose certificates prove their node ids.
  void init_cluster(std::shared_ptr<tensor_chain::ClusterOrchestrator> cluster,
                    std::shared_ptr<platform::AsyncRuntime> runtime);
  void shutdown_cluster();
  // With a planner beside the cluster, the parsed road runs statements across the shards;
  // `local_shard` is the shard this router answers itself.
  void init_shard_planner(std::shared_ptr<QueryPlanner> planner, std::uint64_t local_shard,
                          DistributedConfig config = {});

  // ---- execution across shards (cluster_host.cpp) ------------------------------------------

  // Runs `query` on the node `target` as shard `shard` and waits up to `timeout_ms` for its
  // reply; a transport failure or time-out is ChainError with the chain error's text.
  Result<tensor_chain::QueryResponse> execute_on_shard(const std::string& target, std::string query,
                                                       std::uint64_t request_id,
                                                       std::uint64_t shard,
                                                       std::uint64_t timeout_ms) const;
  // One result per shard of `shards`, strictly one shard after the other: the local shard
  // through the local road, the others by node id from `nodes` (the membership view's order).
  std::vector<ShardResult> execute_scatter_gather(const std::vector<std::uint64_t>& shards,
                                                  std::string_view query,
                                                  const std::vector<std::string>& nodes) const;

  // ---- command entry (text_commands/) ------------------------------------------------------

  // Runs one command text. The first word, upper-cased, picks the road: SELECT, INSERT,
  // UPDATE, DELETE, CREATE and DROP the relational text commands; NODE, EDGE, PATH and
  // NEIGHBORS the graph text commands; EMBED and SIMILAR the vector commands; the words of the
  // query language's statements the parsed road. Empty text fails with ParseError "Empty
  // command", any other word with UnknownCommand naming it. Text commands are answered by
  // this router alone: never planned across shards, never cached.
  Result<QueryResult> execute(std::string_view command) const;
  // As execute, except that a text SELECT answers its rows as one block
  // (results/row_block_answer.hpp), for a reader that turns cells into objects of its own.
  Result<BlockwiseAnswer> execute_blockwise(std::string_view command) const;

  // ---- the parsed road (parsed_road.cpp) ----------------------------------------------------

  // Parses `text` as one statement of the query language and executes it. A text that does
  // not parse fails with ParseError carrying the error rendered against `text` (line, column,
  // carets; a long line is shown around the error). Any statement is refused the same way when
  // a token other than one ";" follows it, so a mistyped clause never widens what it changes or
  // answers; a second statement after the ";" is refused with ParseError "You can only execute
  // one statement at a time.". SELECT, NEIGHBORS, PATH and SIMILAR are answered from the result
  // cache when one is attached, under their text with the surrounding white space removed;
  // every successful statement that may change stored data drops the results kept there (the
  // service statements only when they replace the store: ROLLBACK TO), and leaves the entries
  // a user put.
  Result<QueryResult> execute_parsed(std::string_view text) const;
  // The same road without the shard planner and the result cache.
  Result<QueryResult> execute_parsed_local(std::string_view text) const;
  // The cached result for `text`, or nothing; nothing while no cache is attached. Only an
  // entry kept by `try_cache_put` answers, never one a user put under the same prompt.
  std::optional<QueryResult> try_cache_get(std::string_view text) const;
  // Keeps `result` for `text` when a cache is attached; a cache failure is not reported.
  void try_cache_put(std::string_view text, const QueryResult& result) const;
  // Drops the read results kept in the attached cache, if any, after a write, so that none
  // kept before it is answered after it; other entries stay. Both roads call it after every
  // successful statement or text command that may change stored data.
  void invalidate_result_cache() const;

  // Executes one parsed statement by its kind (statements/dispatch.cpp): the kind's runner in
  // statements/<family>.cpp, as the list of statement kinds names it. Every guard (identity,
  // attached services, destructive-operation protection) belongs to the runner; its answer is
  // returned unchanged. The statement is only read.
  Result<QueryResult> execute_statement(const quorvel_parser::Statement& statement) const;

 private:
  explicit QueryRouter(tensor_store::TensorStore store);

  // The parsed road of a plan that leaves this router. A scatter-gather in which a shard
  // failed answers an error naming the shard and its failure, never a partial answer.
  Result<QueryResult> execute_distributed(const QueryPlan& plan) const;
  // Stops the attached node from answering through this router; returns once no remote
  // statement runs on it any more.
  void detach_cluster_executor();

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
  std::optional<std::string> blob_file_dir_;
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
  // Shared with the attached node's query executor, which must find out under the turn
  // whether the router is still there (the link is null once it is detached).
  std::shared_ptr<ExecutionTurn> turn_;
  std::shared_ptr<std::atomic<const QueryRouter*>> cluster_link_;
};

}  // namespace quorvel::query_router
