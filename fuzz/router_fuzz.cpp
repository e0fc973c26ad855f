// Runs each input as a short session against a new, empty database: every line is one
// statement, given first to the command entry and then to the query language's own road.
// A statement may fail with an error; nothing may crash, hang, leak, read outside its memory
// or leave a result that cannot be written out.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "query_router/query_router.hpp"
#include "query_router/results/result_json.hpp"
#include "tensor_store/slabs/slab_router.hpp"
#include "tensor_store/tensor_store.hpp"

namespace {

// Enough for a statement to meet the state a few earlier ones built, few enough that one
// input stays quick.
constexpr std::size_t kMaxStatements = 8;

// No statement reaches the blob log, and reserving the default segment for every input would
// cost more than running its statements.
constexpr std::uint64_t kBlobSegmentSize = 64 << 10;

quorvel::query_router::QueryRouter empty_router() {
  namespace ts = quorvel::tensor_store;
  ts::SlabRouterConfig config;
  config.blob_segment_size = kBlobSegmentSize;
  return quorvel::query_router::QueryRouter::with_shared_store(
      ts::TensorStore(ts::SlabRouter::with_config(config)));
}

void run(const quorvel::query_router::QueryRouter& router, std::string_view statement) {
  using quorvel::query_router::to_json;
  if (auto result = router.execute(statement)) {
    (void)to_json(*result);
  } else {
    (void)result.error().message();
  }
  if (auto result = router.execute_parsed(statement)) {
    (void)to_json(*result);
  } else {
    (void)result.error().message();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Each input starts from an empty database, so what it finds replays on its own.
  const quorvel::query_router::QueryRouter router = empty_router();
  for (std::size_t count = 0; count < kMaxStatements && !input.empty(); ++count) {
    const std::size_t end = input.find('\n');
    run(router, input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}
