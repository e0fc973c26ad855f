/*
 * Builds a router whose relational, graph and vector engines work on one tensor store, and
 * attaches, refreshes and releases its optional services. Each attachment function here makes the
 * new service first and assigns its slot last, so a reported failure leaves whatever was attached
 * before in place. A blob store has to be attached before a checkpoint manager, which is built
 * over it. When the store's contents are replaced, the engines and the cache are brought back in
 * step by one reload call.
 */
#include "query_router/query_router.hpp"

#include <fmt/format.h>

#include "platform/async/async_runtime.hpp"
#include "tensor_blob/blob_store.hpp"
#include "tensor_cache/cache.hpp"
#include "tensor_checkpoint/manager.hpp"
#include "tensor_vault/vault.hpp"

namespace quorvel::query_router {
namespace {

constexpr std::string_view kRuntimeFailed = "Failed to create runtime: {}";

// Value-initialised, so the limits are CursorConfig's own defaults, among them 10000 cursors and a
// default lifetime of 300 seconds.
constexpr CursorConfig kCursorConfig{};
constexpr std::string_view kNoBlobStore = "Blob store not initialized";
constexpr std::string_view kEmptyHelm = "the helm identity must not be empty";

}  // namespace

void QueryRouter::init_cache(const tensor_cache::CacheConfig& config) {
  cache_ = std::make_shared<tensor_cache::Cache>(relational_->store(), config);
}

Result<void> QueryRouter::init_vault(const tensor_vault::VaultConfig& config,
                                     std::shared_ptr<tensor_vault::VaultEventHandler> handler) {
  // Checked before anything is built, so a config without a helm identity leaves an attached vault
  // in use.
  if (config.helm_identity.empty())
    return platform::fail(RouterError::vault_error(std::string(kEmptyHelm)));
  vault_ = std::make_shared<tensor_vault::Vault>(relational_->store(), *graph_, config,
                                                 std::move(handler));
  return {};
}

Result<void> QueryRouter::init_blob(const tensor_blob::BlobConfig& config,
                                    std::shared_ptr<platform::AsyncRuntime> runtime) {
  auto store = tensor_blob::BlobStore::create(relational_->store(), config);
  if (!store) return platform::fail(RouterError::blob_error(store.error().message()));
  // Store and runtime change together, after creation has succeeded, so a failure cannot pair the
  // old store with the new runtime.
  blob_ = std::move(*store);
  blob_runtime_ = std::move(runtime);
  return {};
}

Result<void> QueryRouter::init_checkpoint(
    const tensor_checkpoint::CheckpointConfig& config,
    std::shared_ptr<tensor_checkpoint::ConfirmationHandler> handler) {
  if (!blob_) return platform::fail(RouterError::checkpoint_error(std::string(kNoBlobStore)));
  auto manager =
      tensor_checkpoint::CheckpointManager::with_store(blob_, relational_->store(), config);
  if (!manager) return platform::fail(RouterError::checkpoint_error(manager.error().message()));
  // A null handler is skipped, which leaves the manager as with_store made it.
  if (handler) (*manager)->set_confirmation_handler(std::move(handler));
  checkpoint_ = std::move(*manager);
  return {};
}

void QueryRouter::reload_engines_after_restore() const {
  graph_->reload_from_store();
  relational_->forget_cached_indexes();
  vector_->invalidate_all_hnsw_caches();
  // The cache takes up the entries the restored store holds; the kept query results among
  // them go all the same, as after any write.
  if (cache_) cache_->reload();
  invalidate_result_cache();
}

QueryRouter::QueryRouter() : QueryRouter(tensor_store::TensorStore()) {}

QueryRouter QueryRouter::with_shared_store(tensor_store::TensorStore store) {
  return QueryRouter(std::move(store));
}

// The store is copied into the three engines and moved only into unified_, its last user. This
// relies on the fields being declared in that order, since initialisation follows the declarations
// and not this list.
QueryRouter::QueryRouter(tensor_store::TensorStore store)
    : relational_(std::make_shared<relational_engine::RelationalEngine>(
          relational_engine::RelationalEngine::with_store(store))),
      graph_(std::make_shared<graph_engine::GraphEngine>(
          graph_engine::GraphEngine::with_store(store))),
      vector_(std::make_shared<vector_engine::VectorEngine>(
          vector_engine::VectorEngine::with_store(store))),
      unified_(tensor_unified::UnifiedEngine::with_engines(std::move(store), *relational_, *graph_,
                                                           *vector_)),
      cursor_store_(new CursorStore(CursorStore::with_config(kCursorConfig))),
      turn_(std::make_shared<ExecutionTurn>()) {}

QueryRouter::QueryRouter(QueryRouter&&) noexcept = default;
QueryRouter& QueryRouter::operator=(QueryRouter&&) noexcept = default;
// The fields go in declaration order, the engines first, as the router's owners expect.
QueryRouter::~QueryRouter() {
  // Remote statements run on this router's engines, so the node must stop answering through it
  // before the first engine is released.
  detach_cluster_executor();
  relational_.reset();
  graph_.reset();
  vector_.reset();
  unified_.reset();
  vault_.reset();
  cache_.reset();
  blob_.reset();
  blob_runtime_.reset();
  identity_.reset();
  hnsw_index_.reset();
  checkpoint_.reset();
  chain_.reset();
  cluster_.reset();
  cluster_runtime_.reset();
  query_planner_.reset();
  cursor_store_.reset();
}

Result<std::unique_ptr<platform::AsyncRuntime>> QueryRouter::create_runtime() {
  auto runtime = platform::AsyncRuntime::create();
  if (!runtime) {
    return platform::fail(
        RouterError::invalid_argument(fmt::format(kRuntimeFailed, runtime.error())));
  }
  return std::move(*runtime);
}

}  // namespace quorvel::query_router
