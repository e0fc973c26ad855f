/*
 * Hashes keys with SipHash-1-3 both to set and test bloom filter bits and to pick the counter slot
 * an operation is charged to. State is held in arrays of atomics sized at construction, and
 * accesses use relaxed ordering, so they order no other memory between threads.
 */
#include "tensor_store/slabs/instrumentation.hpp"

#include <algorithm>

#include "platform/crypto/siphash.hpp"

namespace quorvel::tensor_store {

std::uint64_t shard_for_key(std::string_view key) { return platform::siphash13_str(key) & 0x0F; }

// The bit count is rounded up to whole 64-bit words, so 65 bits take two. The clamp to 1 also
// keeps the modulo in probe from dividing by zero.
BloomFilter::BloomFilter(std::uint64_t num_bits, std::uint64_t num_hashes)
    : num_bits_(std::max<std::uint64_t>(num_bits, 1)),
      num_hashes_(num_hashes),
      bits_(std::make_unique<std::atomic<std::uint64_t>[]>((num_bits_ + 63) / 64)) {}

std::uint64_t BloomFilter::probe(std::uint64_t i, std::string_view key) const {
  platform::SipHasher13 hasher;
  hasher.write_u64_le(i);
  hasher.write(key);
  hasher.write_u8(0xFF);
  return hasher.finish() % num_bits_;
}

void BloomFilter::add(std::string_view key) {
  for (std::uint64_t i = 0; i < num_hashes_; ++i) {
    const std::uint64_t bit = probe(i, key);
    // Bit 130, for example, is bit 2 of word 2.
    bits_[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_relaxed);
  }
}

bool BloomFilter::might_contain(std::string_view key) const {
  for (std::uint64_t i = 0; i < num_hashes_; ++i) {
    const std::uint64_t bit = probe(i, key);
    if ((bits_[bit / 64].load(std::memory_order_relaxed) & (std::uint64_t{1} << (bit % 64))) == 0)
      return false;
  }
  return true;
}

AccessInstrumentation::AccessInstrumentation(std::uint64_t shard_count, std::uint32_t sample_rate,
                                             platform::Env& env)
    : env_(env),
      started_nanos_(env.monotonic_nanos()),
      shard_count_(std::max<std::uint64_t>(shard_count, 1)),
      sample_rate_(std::max<std::uint32_t>(sample_rate, 1)),
      slots_(std::make_unique<Slot[]>(shard_count_)) {}

bool AccessInstrumentation::sampled() {
  if (sample_rate_ == 1) return true;
  // Reads and writes share this count. At rate 3, operations 0, 3 and 6 are recorded, whatever
  // their kind.
  return operation_count_.fetch_add(1, std::memory_order_relaxed) % sample_rate_ == 0;
}

AccessInstrumentation::Slot& AccessInstrumentation::slot_of(std::string_view key) {
  std::uint64_t slot = shard_for_key(key);
  // With 4 slots, hash slot 13 lands in 1; with more than 16, the slots from 16 up stay at zero.
  if (slot >= shard_count_) slot %= shard_count_;
  return slots_[slot];
}

void AccessInstrumentation::record_read(std::string_view key) {
  if (!sampled()) return;
  slot_of(key).reads.fetch_add(1, std::memory_order_relaxed);
}

void AccessInstrumentation::record_write(std::string_view key) {
  if (!sampled()) return;
  Slot& slot = slot_of(key);
  slot.writes.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t now = env_.monotonic_nanos();
  // The comparison keeps the unsigned subtraction from wrapping.
  const std::uint64_t elapsed = now > started_nanos_ ? now - started_nanos_ : 0;
  slot.last_access_ms.store(elapsed / 1'000'000, std::memory_order_relaxed);
}

AccessInstrumentation::SlotStats AccessInstrumentation::stats(std::uint64_t slot) const {
  const Slot& s = slots_[slot];
  return {s.reads.load(std::memory_order_relaxed), s.writes.load(std::memory_order_relaxed),
          s.last_access_ms.load(std::memory_order_relaxed)};
}

}  // namespace quorvel::tensor_store
