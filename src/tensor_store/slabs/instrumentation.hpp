#pragma once

// The two optional layers a store handle can put in front of its router: a bloom filter over
// the keys that have been put, which answers most reads of absent keys without touching a
// slab, and access counters per key slot.
//
// Thread safety: both are shared between store handles and safe for concurrent use without a
// lock. Filter bits are set with atomic OR and read without a lock; counters are atomic
// additions, and a slot's `last_access_ms` is a plain store (the last writer wins).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/env/env.hpp"

namespace quorvel::tensor_store {

// The key's slot among 16: the low four bits of SipHash-1-3 (zero keys) of the key's bytes
// followed by 0xFF. It is the instrumentation's slot choice, unrelated to the metadata
// slab's shards.
std::uint64_t shard_for_key(std::string_view key);

class BloomFilter {
 public:
  // A filter of `num_bits` bits (at least 1; 0 is taken as 1), probed `num_hashes` times
  // per key. With `num_hashes` 0 every key passes.
  BloomFilter(std::uint64_t num_bits, std::uint64_t num_hashes);

  BloomFilter(const BloomFilter&) = delete;
  BloomFilter& operator=(const BloomFilter&) = delete;

  void add(std::string_view key);
  // False only when `key` was never added; a filter only ever gains bits.
  bool might_contain(std::string_view key) const;

  std::uint64_t num_bits() const { return num_bits_; }
  std::uint64_t num_hashes() const { return num_hashes_; }

 private:
  // Probe i of a key: SipHash-1-3 over le64(i), the key's bytes and 0xFF, modulo num_bits.
  std::uint64_t probe(std::uint64_t i, std::string_view key) const;

  std::uint64_t num_bits_;
  std::uint64_t num_hashes_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> bits_;
};

// Reads and writes seen per key slot, with optional sampling.
class AccessInstrumentation {
 public:
  struct SlotStats {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    // Milliseconds from the instrumentation's start to the last recorded write.
    std::uint64_t last_access_ms = 0;
  };

  // `shard_count` slots (0 is taken as 1). `sample_rate` 1 records every operation and r
  // every r-th one, the first included; 0, which means nothing, is taken as 1. Times are read
  // from the monotonic clock of `env`, which must outlive the counters.
  AccessInstrumentation(std::uint64_t shard_count, std::uint32_t sample_rate,
                        platform::Env& env = platform::Env::posix());

  AccessInstrumentation(const AccessInstrumentation&) = delete;
  AccessInstrumentation& operator=(const AccessInstrumentation&) = delete;

  void record_read(std::string_view key);
  void record_write(std::string_view key);

  std::uint64_t shard_count() const { return shard_count_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  // The slot's counters as they stand; `slot` must be below `shard_count`.
  SlotStats stats(std::uint64_t slot) const;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> last_access_ms{0};
  };

  bool sampled();
  Slot& slot_of(std::string_view key);

  platform::Env& env_;
  std::uint64_t started_nanos_;
  std::uint64_t shard_count_;
  std::uint32_t sample_rate_;
  std::atomic<std::uint64_t> operation_count_{0};
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace quorvel::tensor_store
