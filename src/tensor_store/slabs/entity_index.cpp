/*
 * Gives each key a dense numeric id and finds it again by hash. The hash selects a chain of links,
 * and the walk along it compares the stored key bytes, because different keys can share a hash.
 * Creation appends to the key list and puts the new id at the head of its chain; removal only sets
 * a bit, so positions and links stay valid. A snapshot flattens the chains into a sorted pair
 * list, from which the restoring constructor links them up again.
 */
#include "tensor_store/slabs/entity_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace quorvel::tensor_store {
namespace {

// Reads the bytes as little-endian on every host, so stored hashes stay usable across machines;
// memcpy allows any alignment.
std::uint64_t word64(const unsigned char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

std::uint64_t word32(const unsigned char* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// The full 128-bit product folded onto 64 bits.
std::uint64_t mix(std::uint64_t x, std::uint64_t y) {
  // A zero operand gives 0 whatever the other one is. For x = 2^63 and y = 4 the product is 2^65:
  // low half 0, high half 2, result 2.
  const unsigned __int128 product = static_cast<unsigned __int128>(x) * y;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

}  // namespace

std::uint64_t hash_key(std::string_view key) {
  const auto* b = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t n = key.size();
  std::uint64_t s0 = 0x243F6A8885A308D3;
  std::uint64_t s1 = 0x13198A2E03707344;
  if (n <= 16) {
    if (n >= 8) {
      s0 ^= word64(b);
      // The two reads overlap below 16 bytes: for n = 12 they cover bytes 0-7 and 4-11, so every
      // byte counts and none past the end is read.
      s1 ^= word64(b + n - 8);
    } else if (n >= 4) {
      s0 ^= word32(b);
      s1 ^= word32(b + n - 4);
    } else if (n > 0) {
      // One to three bytes: "abc" puts 'a' into s0 and 'c' << 8 | 'b' into s1.
      s0 ^= b[0];
      s1 ^= (std::uint64_t{b[n - 1]} << 8) | b[n / 2];
    }
  } else {
    // Leaves the last 1 to 16 bytes to the tail reads: 33 bytes give rounds at 0 and 16, then tail
    // words at 17 and 25.
    for (std::size_t o = 0; o < n - 16; o += 16) {
      const std::uint64_t t = mix(s0 ^ word64(b + o), 0xA4093822299F31D0 ^ word64(b + o + 8));
      s0 = s1;
      s1 = t;
    }
    s0 ^= word64(b + n - 16);
    s1 ^= word64(b + n - 8);
  }
  // The length separates keys that feed in the same words, such as "a" and "aa". The multiplier
  // below is odd, so that last step maps different h to different results.
  const std::uint64_t h = mix(s0, s1) ^ static_cast<std::uint64_t>(n);
  return std::rotl(h * 0x1427BB2D3769B199 + 0x44456F4434471B3B, 26);
}

std::string EntityIndexError::message() const {
  return fmt::format("entity index capacity exceeded: limit {}, current {}", limit_, current_);
}

EntityIndex::EntityIndex(std::uint64_t max_entities) : max_entities_(max_entities) {}

EntityIndex::EntityIndex(EntityIndexSnapshot snapshot)
    : keys_(std::move(snapshot.keys)),
      removed_(std::move(snapshot.removed)),
      count_(snapshot.count),
      max_entities_(snapshot.max_entities) {
  // Pairs of one hash keep their stored order, newest first, as the chain from the head.
  // The tail of each chain is its head (kNoEntry) or a position in `older_`.
  absl::flat_hash_map<std::uint64_t, std::uint32_t> tails;
  for (const auto& [hash, id] : snapshot.key_hashes) {
    // Position kNoEntry would read as the end of a chain, so `older_` must not grow to use it.
    if (id >= keys_.size() || older_.size() >= kNoEntry) continue;
    auto [tail, first] = tails.try_emplace(hash, kNoEntry);
    if (first) {
      newest_.emplace(hash, Link{id, kNoEntry});
      continue;
    }
    // Pairs (h,2), (h,1), (h,0) become head 2 -> older_[0] = 1 -> older_[1] = 0. Links are
    // positions, not pointers, so they survive the vector's growth.
    const auto entry = static_cast<std::uint32_t>(older_.size());
    older_.push_back({id, kNoEntry});
    (tail->second == kNoEntry ? newest_[hash] : older_[tail->second]).older = entry;
    tail->second = entry;
  }
}

platform::Result<void, EntityIndexError> EntityIndex::check_capacity(std::uint64_t max_entities,
                                                                     std::uint64_t current) {
  // Zero is tested first, since the minimum would otherwise be 0 and refuse the first id.
  const std::uint64_t limit = max_entities == 0 ? kMaxIds : std::min(max_entities, kMaxIds);
  if (current >= limit) return platform::fail(EntityIndexError(limit, current));
  return {};
}

bool EntityIndex::is_removed_locked(EntityId id) const {
  const std::uint64_t word = id / 64;
  return word < removed_.size() && (removed_[word] >> (id % 64) & 1) != 0;
}

std::optional<EntityId> EntityIndex::find_live(const Link& head, std::string_view key,
                                               bool stop_at_removed) const {
  for (const Link* link = &head;; link = &older_[link->older]) {
    const EntityId id = link->id;
    if (id < keys_.size() && keys_[id] == key) {
      if (!is_removed_locked(id)) return id;
      // Creation stops here; plain lookups pass false and walk on to older pairs.
      if (stop_at_removed) return std::nullopt;
    }
    if (link->older == kNoEntry) return std::nullopt;
  }
}

std::optional<EntityId> EntityIndex::find_live(std::uint64_t hash, std::string_view key) const {
  const auto head = newest_.find(hash);
  if (head == newest_.end()) return std::nullopt;
  return find_live(head->second, key, /*stop_at_removed=*/false);
}

std::optional<EntityId> EntityIndex::get(std::string_view key) const {
  const std::uint64_t hash = hash_key(key);
  std::shared_lock lock(mutex_);
  return find_live(hash, key);
}

platform::Result<EntityId, EntityIndexError> EntityIndex::try_get_or_create(std::string_view key) {
  // The common case needs only the shared lock. It is released before the exclusive one is taken,
  // hence the second search below.
  if (auto id = get(key)) return *id;

  const std::uint64_t hash = hash_key(key);
  std::unique_lock lock(mutex_);
  // Not returned at once: a full index must still find a live key. At 2^32 keys the cast below
  // wraps to 0, but that id is then never used.
  const auto capacity = check_capacity(max_entities_, keys_.size());
  const auto id = static_cast<std::uint32_t>(keys_.size());  // the new id, if one is made
  Link* head;
  if (capacity) {
    // One probe of the table both finds the hash's chain and starts a new one.
    auto [entry, started] = newest_.try_emplace(hash, Link{id, kNoEntry});
    if (started) {
      keys_.emplace_back(key);
      count_.fetch_add(1, std::memory_order_relaxed);
      return EntityId{id};
    }
    head = &entry->second;
  } else {
    // A plain find, so that a refused key leaves no link behind.
    auto entry = newest_.find(hash);
    if (entry == newest_.end()) return platform::fail(capacity.error());
    head = &entry->second;
  }
  // Another caller may have created the key since the lookup. Its newest id being removed
  // means the key has no live id, whatever older pairs say.
  if (auto existing = find_live(*head, key, /*stop_at_removed=*/true)) return *existing;
  QUORVEL_RETURN_IF_ERROR(capacity);

  keys_.emplace_back(key);
  // The old head moves to `older_` and the new one points at it: with head {0, kNoEntry} and
  // `older_` empty, id 1 gives older_[0] = {0, kNoEntry} and head {1, 0}.
  const auto displaced = static_cast<std::uint32_t>(older_.size());
  older_.push_back(*head);
  *head = {id, displaced};
  count_.fetch_add(1, std::memory_order_relaxed);
  return EntityId{id};
}

std::optional<EntityId> EntityIndex::remove(std::string_view key) {
  const std::uint64_t hash = hash_key(key);
  std::unique_lock lock(mutex_);
  const std::optional<EntityId> id = find_live(hash, key);
  if (!id) return std::nullopt;
  const std::uint64_t word = *id / 64;
  // Id 65 needs word 1, so the list grows to two words and bit 1 is set. The key text and its link
  // stay, which keeps the id from being handed out again.
  if (removed_.size() <= word) removed_.resize(word + 1, 0);
  removed_[word] |= std::uint64_t{1} << (*id % 64);
  count_.fetch_sub(1, std::memory_order_relaxed);
  return id;
}

std::vector<std::pair<std::string, EntityId>> EntityIndex::scan_prefix(
    std::string_view prefix) const {
  std::vector<std::pair<std::string, EntityId>> out;
  std::shared_lock lock(mutex_);
  // Visits every id ever handed out since the last clear, removed ones included, so the cost
  // follows the key list and not the matches.
  for (EntityId id = 0; id < keys_.size(); ++id) {
    if (keys_[id].starts_with(prefix) && !is_removed_locked(id)) out.emplace_back(keys_[id], id);
  }
  return out;
}

void EntityIndex::clear() {
  std::unique_lock lock(mutex_);
  keys_.clear();
  newest_.clear();
  older_.clear();
  removed_.clear();
  count_.store(0, std::memory_order_relaxed);
}

EntityIndexSnapshot EntityIndex::snapshot() const {
  std::shared_lock lock(mutex_);
  EntityIndexSnapshot out;
  out.keys = keys_;
  // Hash table order is unspecified, so the heads are sorted; each hash occurs once among them,
  // which makes the order unique.
  std::vector<std::pair<std::uint64_t, Link>> heads(newest_.begin(), newest_.end());
  std::sort(heads.begin(), heads.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out.key_hashes.reserve(heads.size() + older_.size());
  for (const auto& [hash, head] : heads) {
    for (const Link* link = &head;; link = &older_[link->older]) {
      out.key_hashes.emplace_back(hash, link->id);
      if (link->older == kNoEntry) break;
    }
  }
  out.removed = removed_;
  out.count = count_.load(std::memory_order_relaxed);
  out.max_entities = max_entities_;
  return out;
}

}  // namespace quorvel::tensor_store
