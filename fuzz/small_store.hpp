#pragma once

// Stores for one fuzz input each. At its default sizes a fresh store costs more than most
// inputs' work (it makes room for a large blob segment and a large cache ring up front), so
// the targets that build one per input build a small one.

#include <memory>

#include "platform/env/env.hpp"
#include "tensor_store/slabs/slab_router.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::fuzzing {

inline std::unique_ptr<tensor_store::SlabRouter> small_router(
    platform::Env& env = platform::Env::posix()) {
  tensor_store::SlabRouterConfig config;
  config.cache_capacity = 64;
  config.blob_segment_size = 4 << 10;
  return tensor_store::SlabRouter::with_config(config, env);
}

inline tensor_store::TensorStore small_store(platform::Env& env = platform::Env::posix()) {
  return tensor_store::TensorStore(small_router(env));
}

}  // namespace quorvel::fuzzing
