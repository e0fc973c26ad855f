#include "platform/parallel.hpp"

#include <mutex>

namespace quorvel::platform::parallel {

oneapi::tbb::task_arena& arena() {
  // Built on first use and never destroyed: worker threads may still be parked in it while
  // static destructors run at exit.
  static auto* shared = [] {
    auto* a = new oneapi::tbb::task_arena();
    a->initialize();
    return a;
  }();
  return *shared;
}

std::size_t concurrency() { return static_cast<std::size_t>(arena().max_concurrency()); }

}  // namespace quorvel::platform::parallel
