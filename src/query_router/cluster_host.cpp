#include "query_router/query_router.hpp"
#include "tensor_chain/chain.hpp"
#include "tensor_chain/orchestrator.hpp"

namespace quorvel::query_router {

void QueryRouter::init_chain(std::shared_ptr<tensor_chain::TensorChain> chain) {
  chain_ = std::move(chain);
}

void QueryRouter::init_cluster(std::shared_ptr<tensor_chain::ClusterOrchestrator> cluster,
                               std::shared_ptr<platform::AsyncRuntime> runtime) {
  cluster_ = std::move(cluster);
  cluster_runtime_ = std::move(runtime);
}

void QueryRouter::shutdown_cluster() {
  if (cluster_) cluster_->shutdown();
  // The node goes before its runtime: its tasks run on it.
  cluster_.reset();
  cluster_runtime_.reset();
}

}  // namespace quorvel::query_router
