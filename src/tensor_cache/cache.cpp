/*
 * Answers prompts from responses kept as records in a tensor store, first by the exact prompt,
 * then by the nearest embedding. A full put writes one record for each way and links the two in
 * memory, so that a later put of the same prompt can retire the old embedding entry. Two ledgers,
 * each under its own mutex, track the keys that take room; lookups go to the store and the index
 * without them. The store can drop records itself, so ledgers and index are reconciled when room
 * runs out and after an eviction. Construction fills only the ledgers; reload also fills the
 * index.
 */
#include "tensor_cache/cache.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/crypto/crypto.hpp"
#include "platform/crypto/siphash.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/env/duration.hpp"
#include "tensor_cache/tokenizer.hpp"

namespace quorvel::tensor_cache {

using tensor_store::ScalarValue;
using tensor_store::SparseVector;
using tensor_store::TensorData;
using tensor_store::TensorValue;

namespace {

// A semantic lookup asks for the single nearest entry. When that one turns out expired or gone,
// the lookup is a miss; no second candidate is tried.
constexpr std::uint64_t kSearchResults = 1;

// When an entry made at `created` (never before the epoch) with `ttl` expires.
std::int64_t expiry(std::int64_t created, const Duration& ttl) {
  // Both steps saturate, so a huge ttl gives the largest Int instead of wrapping into the past.
  // Created at 1000 with a ttl of 500 ms, an entry expires at 1500.
  return platform::saturating_int64(platform::saturating_add_millis(
      static_cast<std::uint64_t>(created), static_cast<std::uint64_t>(ttl.millis())));
}

std::optional<std::int64_t> int_field(const TensorData& record, std::string_view name) {
  const TensorValue* value = record.get(name);
  const ScalarValue* scalar = value ? value->as_scalar() : nullptr;
  if (!scalar || scalar->kind() != ScalarValue::Kind::Int) return std::nullopt;
  return scalar->as_int();
}

// Token counts read back: negative or absent values are 0.
std::uint64_t count_field(const TensorData& record, std::string_view name) {
  auto value = int_field(record, name);
  return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

// Borrows from the record: the pointer is good only while the record lives unchanged. Null when
// the field is absent or not a string.
const std::string* string_field(const TensorData& record, std::string_view name) {
  const TensorValue* value = record.get(name);
  const ScalarValue* scalar = value ? value->as_scalar() : nullptr;
  return scalar ? scalar->as_string() : nullptr;
}

const std::string* response_of(const TensorData& record) {
  return string_field(record, kFieldResponse);
}

// The embedding a semantic entry was written with, dense; none when it holds none. A sparse
// one is laid out only at the index's own length (`dimension`): any other the index refuses,
// and its declared dimension is a stored number, not a size.
std::optional<std::vector<float>> embedding_of(const TensorData& record, std::uint64_t dimension) {
  const TensorValue* value = record.get(kFieldEmbedding);
  if (value == nullptr) return std::nullopt;
  // A dense vector is returned at whatever length it has; reload leaves it to the index to refuse
  // a wrong one.
  if (const auto* dense = value->as_vector()) return *dense;
  if (const auto* sparse = value->as_sparse(); sparse && sparse->dimension() == dimension)
    return sparse->to_dense();
  return std::nullopt;
}

// Absent, not an integer, or 0: never expires. Otherwise served through its expiry
// millisecond.
bool expired(const TensorData& record, std::int64_t now) {
  // With an expiry of 1500 the entry is still served at 1500 and is expired at 1501.
  auto expires = int_field(record, kFieldExpiresAt);
  return expires && *expires != 0 && now > *expires;
}

// The exact key holds only a 64-bit hash, so the full digest is stored in the entry to tell
// colliding prompts apart.
std::vector<std::uint8_t> prompt_digest(std::string_view prompt) {
  auto digest = platform::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(prompt.data()), prompt.size()));
  return {digest.begin(), digest.end()};
}

// The lower-case text that build_entry stores in the record, unlike the capitalised layer_name.
// Changing it would make new records differ from those already in the store.
std::string_view layer_field(CacheLayer layer) {
  switch (layer) {
    case CacheLayer::Exact:
      return "exact";
    case CacheLayer::Semantic:
      return "semantic";
    case CacheLayer::Embedding:
      return "embedding";
  }
  return "exact";
}

}  // namespace

std::string_view layer_name(CacheLayer layer) {
  switch (layer) {
    case CacheLayer::Exact:
      return "Exact";
    case CacheLayer::Semantic:
      return "Semantic";
    case CacheLayer::Embedding:
      return "Embedding";
  }
  return "Exact";
}

std::int64_t Duration::millis() const {
  return platform::saturating_int64(platform::saturating_millis(platform::Duration{secs, nanos}));
}

// The three counters are loaded one after another, so under concurrent writes the sum may mix
// values of slightly different moments.
std::uint64_t CacheStats::total_entries() const {
  return entries_[0].load() + entries_[1].load() + entries_[2].load();
}

std::uint64_t hash_content(std::string_view text) { return platform::siphash13_str(text); }

// The hash is padded to 16 hexadecimal digits, so keys have one fixed length: a hash of 0x1a2b
// ends the key with 0000000000001a2b. Two prompts can share a key; read_exact tells them apart.
std::string exact_key(std::string_view prompt) {
  return fmt::format("{}{:016x}", kExactPrefix, hash_content(prompt));
}

TensorData build_entry(std::string_view response, std::string_view model,
                       std::optional<std::span<const float>> embedding, std::uint64_t input_tokens,
                       std::uint64_t output_tokens, std::int64_t created_at,
                       std::int64_t expires_at, CacheLayer layer) {
  auto text = [](std::string_view s) {
    return TensorValue::of_scalar(ScalarValue::of_string(std::string(s)));
  };
  auto integer = [](std::int64_t v) { return TensorValue::of_scalar(ScalarValue::of_int(v)); };
  TensorData entry;
  // Nine fields are set in every case and two more with an embedding. The prompt digest is not
  // among them: write_exact adds it, since only exact entries carry it.
  entry.reserve(embedding ? 11 : 9);
  entry.set(kFieldLayer, text(layer_field(layer)));
  entry.set(kFieldResponse, text(response));
  entry.set(kFieldInputTokens, integer(platform::saturating_int64(input_tokens)));
  entry.set(kFieldOutputTokens, integer(platform::saturating_int64(output_tokens)));
  entry.set(kFieldModel, text(model));
  entry.set(kFieldCreatedAt, integer(created_at));
  entry.set(kFieldExpiresAt, integer(expires_at));
  entry.set(kFieldAccessCount, integer(0));
  entry.set(kFieldLastAccess, integer(created_at));
  if (embedding) {
    // The length is kept as its own field because the embedding itself may be held in dense or
    // sparse form; embedding_of reads both back.
    entry.set(kFieldEmbeddingDim, integer(static_cast<std::int64_t>(embedding->size())));
    entry.set(kFieldEmbedding,
              TensorValue::of_embedding({embedding->begin(), embedding->end()}, 0.5f));
  }
  return entry;
}

// The index is built from the member config_, as the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so config_ must stay declared before
// index_.
Cache::Cache(tensor_store::TensorStore store, CacheConfig config)
    : store_(std::move(store)),
      config_(std::move(config)),
      index_(config_.hnsw, config_.embedding_dim) {
  // Entries left by an earlier process still take room.
  seed(exact_, kExactPrefix);
  // Only the ledger learns of these entries here, so they count against the capacity; their
  // embeddings enter the index in reload.
  seed(semantic_, kSemanticPrefix);
}

// Takes no lock itself: the constructor has no rivals yet, and reload holds both mutexes. Expired
// entries are taken in as well and leave through reclaim.
void Cache::seed(Ledger& ledger, std::string_view prefix) {
  for (std::string& key : store_.scan(prefix)) {
    auto record = store_.get(key);
    // The record may have gone between the scan and this read.
    if (!record) continue;
    Slot slot;
    // An absent expiry becomes 0, which reclaim, like expired, takes as never expiring. The link
    // to a semantic entry lives only in the ledger, so a seeded slot has none.
    slot.expires_at = int_field(*record, kFieldExpiresAt).value_or(0);
    if (const std::string* model = string_field(*record, kFieldModel)) slot.model = *model;
    ledger.entries.try_emplace(std::move(key), std::move(slot));
  }
}

std::int64_t Cache::now() const { return platform::saturating_int64(store_.env().now_millis()); }

// Reads the store directly, without the ledger or its mutex. Expiry is not checked here; each
// caller does that with its own time.
std::optional<TensorData> Cache::read_exact(std::string_view prompt) const {
  auto record = store_.get(exact_key(prompt));
  if (!record) return std::nullopt;
  // A record of another prompt that shares the 64-bit key is not this prompt's entry.
  const TensorValue* value = record->get(kFieldPromptDigest);
  const ScalarValue* scalar = value ? value->as_scalar() : nullptr;
  const auto* stored = scalar ? scalar->as_bytes() : nullptr;
  // A record without a digest is treated like one of another prompt: its response cannot be shown
  // to belong here.
  if (!stored || *stored != prompt_digest(prompt)) return std::nullopt;
  return std::move(*record);
}

// Looks at the exact layer only and leaves the hit, miss and savings counters alone. An expired
// entry reads as absent but is not removed.
std::optional<std::string> Cache::get_simple(std::string_view prompt) const {
  auto record = read_exact(prompt);
  if (!record || expired(*record, now())) return std::nullopt;
  const std::string* response = response_of(*record);
  if (!response) return std::nullopt;
  return *response;
}

std::optional<std::string> Cache::get_simple(std::string_view prompt,
                                             std::string_view model) const {
  auto record = read_exact(prompt);
  if (!record || expired(*record, now())) return std::nullopt;
  const std::string* written_by = string_field(*record, kFieldModel);
  const std::string* response = response_of(*record);
  // An entry without a model name matches no model, not even an empty one.
  if (!response || !written_by || *written_by != model) return std::nullopt;
  return *response;
}

// Frees room in a full ledger by dropping the entries that have expired and those whose record the
// store no longer has. The caller must hold the ledger's mutex. It visits every entry and asks the
// store about each, so it runs only when the capacity is reached.
void Cache::reclaim(Ledger& ledger, std::int64_t at) {
  bool semantic = &ledger == &semantic_;
  for (auto it = ledger.entries.begin(); it != ledger.entries.end();) {
    const auto& [key, entry] = *it;
    bool gone = !store_.exists(key);
    // The same rule as expired, applied to the ledger's copy of the expiry so that the record need
    // not be read.
    bool stale = entry.expires_at != 0 && at > entry.expires_at;
    if (!gone && !stale) {
      ++it;
      continue;
    }
    // The key is a reference into the ledger, so store and index must be done with it before the
    // entry is erased.
    if (stale && !gone) (void)store_.remove(key);
    if (semantic) index_.remove(key);
    // The iterator moves on before the erase invalidates the entry it pointed to.
    ledger.entries.erase(it++);
  }
}

// Writes the exact record and its ledger slot. If the prompt's old slot named a semantic entry,
// that key is handed out through the last parameter, which may be null; for a new prompt it is
// empty.
platform::Result<void, CacheError> Cache::write_exact(std::string_view prompt, std::string_view key,
                                                      TensorData entry, Slot slot,
                                                      std::string* replaced_semantic) {
  entry.set(kFieldPromptDigest,
            TensorValue::of_scalar(ScalarValue::of_bytes(prompt_digest(prompt))));
  std::string owned_key(key);
  // Held from the capacity check to the ledger update, so that two puts cannot both take the last
  // free place.
  std::lock_guard lock(exact_.mutex);
  auto existing = exact_.entries.find(owned_key);
  // Overwriting a known key needs no room. With a capacity of 100 and 100 entries, a put of a
  // known prompt goes through, while a new one first triggers a reclaim and fails if that frees
  // nothing.
  if (existing == exact_.entries.end() && exact_.entries.size() >= config_.exact_capacity) {
    reclaim(exact_, now());
    if (exact_.entries.size() >= config_.exact_capacity) {
      return platform::fail(CacheError::full(exact_.entries.size(), config_.exact_capacity));
    }
  }
  // The store comes first: when it refuses the record, no slot is added or changed for this key.
  if (auto stored = store_.put(key, std::move(entry)); !stored) {
    return platform::fail(CacheError::storage(stored.error().message()));
  }
  Slot& present = exact_.entries[owned_key];
  // Takes the old link out of the slot, which then names no semantic entry until put sets the link
  // again.
  std::string semantic = std::exchange(present.semantic, std::string());
  if (replaced_semantic) *replaced_semantic = std::move(semantic);
  present.expires_at = slot.expires_at;
  present.model = std::move(slot.model);
  stats_.entries_[CacheStats::index(CacheLayer::Exact)].fetch_add(1);
  return {};
}

// The entry is recorded under the model "cli", so a lookup by model or remove_model finds it under
// that name.
platform::Result<void, CacheError> Cache::put_simple(std::string_view prompt,
                                                     std::string_view response) {
  return put_simple(prompt, response, "cli");
}

// Writes no semantic entry and records zero tokens, so a later hit on it adds nothing to the
// savings.
platform::Result<void, CacheError> Cache::put_simple(std::string_view prompt,
                                                     std::string_view response,
                                                     std::string_view model) {
  std::int64_t created = now();
  std::int64_t expires = expiry(created, config_.default_entry_ttl);
  std::string key = exact_key(prompt);
  return write_exact(
      prompt, key,
      build_entry(response, model, std::nullopt, 0, 0, created, expires, CacheLayer::Exact),
      Slot{expires, {}, std::string(model)}, nullptr);
}

// Writes the exact entry, then the semantic one, then the link between them, and only then drops
// the semantic entry of the prompt's earlier put. If the exact write fails, nothing semantic
// changes. If the semantic write fails, its error is returned although the new exact entry stays.
// The two mutexes are taken in turn, never together.
platform::Result<void, CacheError> Cache::put(std::string_view prompt,
                                              std::span<const float> embedding,
                                              std::string_view response, std::string_view model,
                                              std::optional<Duration> ttl) {
  std::uint64_t input = count_tokens(prompt);
  std::uint64_t output = count_tokens(response);
  std::int64_t created = now();
  std::int64_t expires = expiry(created, ttl.value_or(config_.default_entry_ttl));

  std::string key = exact_key(prompt);
  std::string replaced;
  QUORVEL_RETURN_IF_ERROR(write_exact(prompt, key,
                                      build_entry(response, model, std::nullopt, input, output,
                                                  created, expires, CacheLayer::Exact),
                                      Slot{expires, {}, std::string(model)}, &replaced));

  // A fresh random key lets the new semantic entry stand beside the one it replaces until the
  // write has succeeded.
  std::string semantic_key = fmt::format("{}{}", kSemanticPrefix, platform::uuid_v4());
  auto written = write_semantic(semantic_key, replaced, embedding,
                                build_entry(response, model, embedding, input, output, created,
                                            expires, CacheLayer::Semantic),
                                Slot{expires, {}, std::string(model)});
  {
    // The exact entry names its semantic entry: the new one, or on failure the old one,
    // which then stays searchable.
    std::lock_guard exact_lock(exact_.mutex);
    // The lock was released in between, so the entry may have been removed meanwhile; the link is
    // then dropped rather than creating a slot for it.
    if (auto it = exact_.entries.find(key); it != exact_.entries.end()) {
      it->second.semantic = written ? semantic_key : replaced;
    }
  }
  if (!written) return written;
  if (!replaced.empty()) drop_semantic(replaced);
  return {};
}

platform::Result<void, CacheError> Cache::write_semantic(const std::string& key,
                                                         const std::string& replaced,
                                                         std::span<const float> embedding,
                                                         TensorData entry, Slot slot) {
  std::lock_guard lock(semantic_.mutex);
  // The entry this put replaces does not take room from it.
  auto present = [&] {
    // With a capacity of 10 and 10 entries, one of them the replaced entry, this gives 9 and the
    // put is accepted; the ledger then holds 11 until put drops the old one. It is computed anew
    // after the reclaim, which may itself have removed the replaced entry.
    return semantic_.entries.size() - (semantic_.entries.contains(replaced) ? 1 : 0);
  };
  if (present() >= config_.semantic_capacity) {
    reclaim(semantic_, now());
    if (present() >= config_.semantic_capacity) {
      return platform::fail(CacheError::full(present(), config_.semantic_capacity));
    }
  }
  if (auto stored = store_.put(key, std::move(entry)); !stored) {
    return platform::fail(CacheError::storage(stored.error().message()));
  }
  // The key enters the ledger only once both the store and the index have taken the entry.
  QUORVEL_RETURN_IF_ERROR(index_.insert(key, embedding));
  semantic_.entries.try_emplace(key, std::move(slot));
  stats_.entries_[CacheStats::index(CacheLayer::Semantic)].fetch_add(1);
  return {};
}

// Takes the semantic mutex itself, so the caller must not hold it. The index goes first, so that
// searches stop finding the key before its record disappears.
void Cache::drop_semantic(const std::string& key) {
  index_.remove(key);
  (void)store_.remove(key);
  std::lock_guard lock(semantic_.mutex);
  semantic_.entries.erase(key);
}

std::optional<CacheHit> Cache::get_with_metric(std::string_view prompt,
                                               const tensor_store::SparseVector& embedding,
                                               std::optional<DistanceMetric> metric,
                                               std::optional<float> threshold) const {
  // Of another length the index refuses the embedding, so only one of its own is laid out.
  if (embedding.dimension() == index_.embedding_dim() &&
      embedding.dimension() <= tensor_store::SparseVector::kMaxDenseDimension) {
    // The dense copy lives in this frame, and the span passed on is used only during the call.
    const std::vector<float> dense = embedding.to_dense();
    return get_with_metric(prompt, std::span<const float>(dense), metric, threshold);
  }
  std::optional<CacheHit> hit = get_with_metric(prompt, std::nullopt, metric, threshold);
  // Without an embedding the other overload returns before it counts the semantic layer, so that
  // miss is counted here. An exact hit counts none.
  if (!hit) stats_.misses_[static_cast<std::size_t>(CacheLayer::Semantic)].fetch_add(1);
  return hit;
}

// Tries the exact layer, then the semantic one. An expired exact entry counts as an exact miss and
// falls through to the search. Without an embedding the lookup ends after the exact layer and the
// semantic counters stay untouched.
std::optional<CacheHit> Cache::get_with_metric(std::string_view prompt,
                                               std::optional<std::span<const float>> embedding,
                                               std::optional<DistanceMetric> metric,
                                               std::optional<float> threshold) const {
  auto count = [](std::atomic<std::uint64_t>& counter) { counter.fetch_add(1); };
  CacheStats& stats = stats_;
  constexpr auto kExact = static_cast<std::size_t>(CacheLayer::Exact);
  constexpr auto kSemantic = static_cast<std::size_t>(CacheLayer::Semantic);
  auto hit_from = [&](const TensorData& record, const std::string& response, CacheLayer layer) {
    CacheHit hit;
    hit.response = response;
    hit.layer = layer;
    hit.input_tokens = count_field(record, kFieldInputTokens);
    hit.output_tokens = count_field(record, kFieldOutputTokens);
    stats.input_saved_.fetch_add(hit.input_tokens);
    stats.output_saved_.fetch_add(hit.output_tokens);
    return hit;
  };

  // One reading of the clock judges both layers, so a lookup does not change its mind about the
  // time halfway.
  std::int64_t at = now();
  if (auto record = read_exact(prompt); record && !expired(*record, at)) {
    count(stats.hits_[kExact]);
    if (const std::string* response = response_of(*record)) {
      return hit_from(*record, *response, CacheLayer::Exact);
    }
  }
  count(stats.misses_[kExact]);
  if (!embedding) return std::nullopt;

  // The caller's metric wins; otherwise, if automatic choice is on, a sparse enough embedding gets
  // Jaccard; in all other cases the configured default is used.
  DistanceMetric chosen = config_.default_metric;
  if (metric) {
    chosen = *metric;
  } else if (config_.auto_select_metric) {
    float sparsity = 0.0f;
    if (!embedding->empty()) {
      std::size_t nonzero = 0;
      for (float x : *embedding) nonzero += x != 0.0f;
      // The share of zeros: 3 nonzero values among 10 give 0.7. A threshold of 0.7 or less then
      // selects Jaccard, up to float rounding. An empty embedding keeps 0, which avoids dividing
      // by zero.
      sparsity = 1.0f - static_cast<float>(nonzero) / static_cast<float>(embedding->size());
    }
    if (sparsity >= config_.sparsity_threshold)
      chosen = DistanceMetric(DistanceMetric::Kind::Jaccard);
  }

  auto found = index_.search_with_metric(*embedding, kSearchResults, chosen,
                                         threshold.value_or(config_.similarity_threshold));
  // A search the index refuses is a plain miss; its error is not passed on.
  if (!found || found->empty()) {
    count(stats.misses_[kSemantic]);
    return std::nullopt;
  }
  const IndexSearchResult& match = found->front();
  auto record = store_.get(match.key);
  if (!record) {
    // The store's cache ring dropped it to make room: its node must not keep winning.
    index_.remove(match.key);
    count(stats.misses_[kSemantic]);
    return std::nullopt;
  }
  if (expired(*record, at)) {
    count(stats.misses_[kSemantic]);
    return std::nullopt;
  }
  count(stats.hits_[kSemantic]);
  const std::string* response = response_of(*record);
  if (!response) {
    count(stats.misses_[kSemantic]);
    return std::nullopt;
  }
  CacheHit hit = hit_from(*record, *response, CacheLayer::Semantic);
  // Set for semantic hits only; an exact hit keeps the defaults of both fields.
  hit.similarity = match.similarity;
  hit.metric_used = chosen;
  return hit;
}

void Cache::clear() {
  // Scanning by prefix also reaches records that no ledger holds, and leaves the other records of
  // the shared store alone.
  for (std::string_view prefix : {kExactPrefix, kSemanticPrefix, kEmbeddingPrefix}) {
    for (const std::string& key : store_.scan(prefix)) (void)store_.remove(key);
  }
  index_.clear();
  for (Ledger* ledger : {&exact_, &semantic_}) {
    std::lock_guard lock(ledger->mutex);
    ledger->entries.clear();
  }
  // Only the entry counts restart; hits, misses, savings and evictions go on counting.
  for (auto& counter : stats_.entries_) counter.store(0);
}

// Removes the exact entries of the model first, gathering the semantic keys they name, then adds
// the semantic entries recorded under the model. Both sources are needed: after a put whose
// semantic write failed, an exact entry of the new model can name a semantic entry of an older
// one. A prompt stored by one full put counts as 2 in the result.
std::uint64_t Cache::remove_model(std::string_view model) {
  std::uint64_t removed[2] = {0, 0};
  std::vector<std::string> semantic;
  {
    std::lock_guard lock(exact_.mutex);
    for (auto it = exact_.entries.begin(); it != exact_.entries.end();) {
      if (it->second.model != model) {
        ++it;
        continue;
      }
      (void)store_.remove(it->first);
      if (!it->second.semantic.empty()) semantic.push_back(std::move(it->second.semantic));
      exact_.entries.erase(it++);
      ++removed[0];
    }
  }
  {
    std::lock_guard lock(semantic_.mutex);
    for (auto& [key, slot] : semantic_.entries) {
      if (slot.model == model) semantic.push_back(key);
    }
  }
  for (const std::string& key : semantic) {
    std::lock_guard lock(semantic_.mutex);
    // A key gathered from both ledgers is in the list twice; the second time nothing is erased, so
    // it is counted once.
    if (!semantic_.entries.erase(key)) continue;
    index_.remove(key);
    (void)store_.remove(key);
    ++removed[1];
  }
  for (std::size_t layer = 0; layer < 2; ++layer) {
    std::uint64_t entries = stats_.entries_[layer].load();
    // Clamped at 0, as entries seeded at construction were never added to the counter: a count of
    // 2 with 5 removed becomes 0 instead of wrapping round. A failed exchange reloads the current
    // count and the clamp is worked out again.
    while (!stats_.entries_[layer].compare_exchange_weak(
        entries, entries - std::min(entries, removed[layer]))) {
    }
  }
  return removed[0] + removed[1];
}

void Cache::reload() {
  // Locks both mutexes in one step, which cannot deadlock with a thread that holds one of them.
  std::scoped_lock lock(exact_.mutex, semantic_.mutex);
  index_.clear();
  // The ledgers must be emptied first, because seed does not overwrite a slot that is already
  // there.
  exact_.entries.clear();
  semantic_.entries.clear();
  seed(exact_, kExactPrefix);
  seed(semantic_, kSemanticPrefix);
  for (const auto& [key, slot] : semantic_.entries) {
    auto record = store_.get(key);
    auto embedding = record ? embedding_of(*record, index_.embedding_dim()) : std::nullopt;
    // An entry whose embedding does not fit the index stays out of searches, as when its put
    // was refused.
    if (embedding) (void)index_.insert(key, *embedding);
  }
  // The counters now match the ledgers. The embedding layer has no ledger and restarts at 0.
  stats_.entries_[CacheStats::index(CacheLayer::Exact)].store(exact_.entries.size());
  stats_.entries_[CacheStats::index(CacheLayer::Semantic)].store(semantic_.entries.size());
  stats_.entries_[CacheStats::index(CacheLayer::Embedding)].store(0);
}

// The store chooses what to drop and may drop fewer than asked; the result is what it really
// dropped.
std::uint64_t Cache::evict(std::uint64_t count) {
  std::uint64_t evicted = store_.evict_cache(count);
  stats_.evictions_.fetch_add(evicted);
  if (evicted > 0) {
    // Forget what the ring dropped, so that its room counts as free and its nodes stop
    // competing for search candidates.
    for (Ledger* ledger : {&exact_, &semantic_}) {
      // The store reports only a number, not the keys, so each ledger is checked entry by entry.
      // When nothing was dropped, this pass is skipped.
      std::lock_guard lock(ledger->mutex);
      for (auto it = ledger->entries.begin(); it != ledger->entries.end();) {
        if (store_.exists(it->first)) {
          ++it;
          continue;
        }
        if (ledger == &semantic_) index_.remove(it->first);
        ledger->entries.erase(it++);
      }
    }
  }
  return evicted;
}

}  // namespace quorvel::tensor_cache
