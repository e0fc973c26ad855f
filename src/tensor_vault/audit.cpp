/*
 * Turns vault operations into audit records and writes them to the tensor store. An operation
 * pairs a kind with a payload; the log reads that payload by kind, both to fill the record's
 * fields and to pick the texts that go into its keyed hash. Record keys join the time in
 * milliseconds with a counter shared by the whole process, which can be moved past the records
 * already in a store. With a key configured, identities are encrypted and the record gains a hash
 * and a short tag of the key; without one they are stored as clear text.
 */
#include "tensor_vault/audit.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/crypto/crypto.hpp"

namespace quorvel::tensor_vault {
namespace crypto = platform::crypto;
using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

namespace {

// clang-format off
constexpr std::array<std::string_view, 45> kOperationNames = {
    "get", "set", "delete", "rotate", "grant", "revoke", "list", "rotate_master_key",
    "transit_encrypt", "transit_decrypt", "break_glass", "batch_get", "batch_set",
    "dynamic_generate", "wrap", "unwrap", "add_dependency", "remove_dependency",
    "impact_analysis", "auto_rotate", "set_quota", "remove_quota", "add_policy",
    "remove_policy", "seal", "unseal", "create_snapshot", "restore_snapshot", "engine_generate",
    "engine_revoke", "issue_certificate", "revoke_certificate", "sync_push", "sync_subscribe",
    "legacy_decrypt", "diff_versions", "save_template", "delete_template", "find_similar",
    "heat_kernel_trust", "build_access_tensor", "analyze_temporal_patterns",
    "weighted_impact_analysis", "rotation_plan", "recommend_placement",
};
// clang-format on

std::atomic<std::uint64_t> g_audit_counter{0};

TensorValue string_value(std::string text) {
  return TensorValue::of_scalar(ScalarValue::of_string(std::move(text)));
}
// The store's integers are signed; counts up to 2^63 - 1 read back unchanged.
TensorValue int_value(std::uint64_t value) {
  return TensorValue::of_scalar(ScalarValue::of_int(static_cast<std::int64_t>(value)));
}
TensorValue bytes_value(std::span<const std::uint8_t> bytes) {
  return TensorValue::of_scalar(ScalarValue::of_bytes({bytes.begin(), bytes.end()}));
}

}  // namespace

// Each factory must choose the payload type that record() and mac_pairs() expect for its kind.
// They dereference the result of get_if without a null test, so a Grant built with Numbers would
// be undefined behaviour.
AuditOperation AuditOperation::grant(std::string target, std::string permission) {
  return {Kind::Grant, Texts{std::move(target), std::move(permission)}};
}
AuditOperation AuditOperation::revoke(std::string target) {
  return {Kind::Revoke, Texts{std::move(target), {}}};
}
AuditOperation AuditOperation::rotate_master_key(std::uint64_t secrets_count) {
  // The second number is a filler here; only DiffVersions has its second number read.
  return {Kind::RotateMasterKey, Numbers{secrets_count, 0}};
}
AuditOperation AuditOperation::break_glass(std::string justification, std::uint64_t duration_secs) {
  return {Kind::BreakGlass, Justification{std::move(justification), duration_secs}};
}
AuditOperation AuditOperation::batch_get(std::uint64_t count) {
  return {Kind::BatchGet, Numbers{count, 0}};
}
AuditOperation AuditOperation::batch_set(std::uint64_t count) {
  return {Kind::BatchSet, Numbers{count, 0}};
}
AuditOperation AuditOperation::diff_versions(std::uint32_t version_a, std::uint32_t version_b) {
  return {Kind::DiffVersions, Numbers{version_a, version_b}};
}
AuditOperation AuditOperation::save_template(std::string name) {
  return {Kind::SaveTemplate, Texts{std::move(name), {}}};
}
AuditOperation AuditOperation::delete_template(std::string name) {
  return {Kind::DeleteTemplate, Texts{std::move(name), {}}};
}
AuditOperation AuditOperation::find_similar(std::uint64_t k) {
  return {Kind::FindSimilar, Numbers{k, 0}};
}
AuditOperation AuditOperation::heat_kernel_trust(double diffusion_time) {
  return {Kind::HeatKernelTrust, diffusion_time};
}
AuditOperation AuditOperation::build_access_tensor(std::uint64_t buckets) {
  return {Kind::BuildAccessTensor, Numbers{buckets, 0}};
}
AuditOperation AuditOperation::recommend_placement(std::string region) {
  return {Kind::RecommendPlacement, Texts{std::move(region), {}}};
}

std::string_view AuditOperation::name() const {
  // Indexed by the enumerator's value, so the name table must keep the order of Kind. The name is
  // stored in the record and also hashed, so renaming an entry makes a hash recomputed for an
  // older record differ.
  return kOperationNames[static_cast<std::size_t>(kind_)];
}

// The views point into this operation's payload and are valid only while it lives and is
// unchanged. The order of the pairs is part of the hashed message.
std::vector<std::pair<std::string_view, std::string_view>> AuditOperation::mac_pairs() const {
  // Null for kinds that carry no texts; only the Grant and Revoke cases use it.
  const auto* texts = std::get_if<Texts>(&payload_);
  switch (kind_) {
    case Kind::Grant:
      return {{"target", texts->first}, {"permission", texts->second}};
    case Kind::Revoke:
      return {{"target", texts->first}};
    case Kind::BreakGlass:
      return {{"justification", std::get<Justification>(payload_).text}};
    default:
      return {};
  }
}

// Returns the value before the increment, so concurrent callers get different numbers.
std::uint64_t next_audit_counter() { return g_audit_counter.fetch_add(1); }

// Takes the highest counter found at the end of the stored audit keys and moves the process
// counter to one above it. With keys ending in ":5" and ":12" the next counter is at least 13.
void advance_audit_counter_past(const TensorStore& store) {
  std::optional<std::uint64_t> highest;
  for (const std::string& key : store.scan(kAuditPrefix)) {
    // Without a colon rfind gives npos, and npos + 1 wraps to 0, so the whole key is tried as a
    // number.
    const std::string_view digits = std::string_view(key).substr(key.rfind(':') + 1);
    std::uint64_t counter = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), counter);
    // The whole tail must be a number that fits: "12a" stops early, an overlong number reports an
    // error, and both are passed over.
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty())
      highest = std::max(highest.value_or(0), counter);
  }
  // At the maximum value, adding one would wrap to 0, so the counter is left as it is.
  if (!highest || *highest == std::numeric_limits<std::uint64_t>::max()) return;
  std::uint64_t current = g_audit_counter.load();
  // A failed exchange reloads current, and the loop ends once the counter is beyond the highest.
  // It thus never moves back, even when other threads draw numbers meanwhile: with 9 as highest, 3
  // becomes 10 and 20 stays 20.
  while (current <= *highest && !g_audit_counter.compare_exchange_weak(current, *highest + 1)) {
  }
}

std::optional<std::vector<std::uint8_t>> AuditLog::encrypt_field(std::string_view text) const {
  if (!key_) return std::nullopt;
  auto sealed = seal_with_nonce_prefix(*key_, as_bytes(text));
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

// Hashes entity 0 secret 0 operation 0 timestamp (8 bytes), then 0 name 0 value for each pair; a
// revoke of "bob" ends in 0 "target" 0 "bob". The texts go in unencrypted, so recomputing the hash
// of a record with encrypted fields needs them decrypted first. All 64 bytes are kept.
std::optional<std::array<std::uint8_t, 64>> AuditLog::compute_hmac(
    std::string_view entity, std::string_view secret_id, std::string_view op_name,
    std::int64_t ts_ms,
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs) const {
  if (!key_) return std::nullopt;
  std::vector<std::uint8_t> message;
  auto append = [&](std::string_view text) {
    message.insert(message.end(), text.begin(), text.end());
  };
  append(entity);
  message.push_back(0);
  append(secret_id);
  message.push_back(0);
  append(op_name);
  message.push_back(0);
  const auto ts = le_bytes(static_cast<std::uint64_t>(ts_ms));
  message.insert(message.end(), ts.begin(), ts.end());
  for (const auto& [name, value] : pairs) {
    message.push_back(0);
    append(name);
    message.push_back(0);
    append(value);
  }
  return crypto::blake2b_512_keyed(*key_, message);
}

// The first 8 bytes of the key's BLAKE2b-256 hash: records written under the same key share the
// tag, so they can be matched to it without storing the key in them.
std::optional<std::array<std::uint8_t, 8>> AuditLog::audit_epoch() const {
  if (!key_) return std::nullopt;
  // Records are written one view at a time, nearly always under one key: remember the last.
  thread_local std::optional<std::pair<Key32, std::array<std::uint8_t, 8>>> last;
  // The cache belongs to the thread, not to this log, so another log with a different key may have
  // filled it. Hence the key comparison; being per thread, it needs no lock.
  if (!last || last->first != *key_) {
    const auto digest = crypto::blake2b_256(*key_);
    std::array<std::uint8_t, 8> epoch{};
    std::copy_n(digest.begin(), epoch.size(), epoch.begin());
    last.emplace(*key_, epoch);
  }
  return last->second;
}

// Returns the error message when the write fails and nothing on success, so a filled result means
// that the record was not stored.
std::optional<std::string> AuditLog::record(std::string_view entity, std::string_view secret_id,
                                            const AuditOperation& operation) {
  // Read once: the record key, the "_ts" field and the hash must all carry the same time.
  const std::int64_t ts = current_millis(store_.env());
  // The counter separates records of the same millisecond. If the key is already in the store, as
  // can happen when the counter has started again from 0, new numbers are drawn until one is free.
  std::string key = fmt::format("{}{}:{}", kAuditPrefix, ts, next_audit_counter());
  while (store_.exists(key)) key = fmt::format("{}{}:{}", kAuditPrefix, ts, next_audit_counter());

  TensorData record;
  // Exactly one of the two fields is set, so the field name tells a reader whether the text is
  // encrypted.
  auto put_encrypted = [&](std::string_view enc_field, std::string_view clear_field,
                           std::string_view text) {
    if (auto enc = encrypt_field(text)) {
      record.set(enc_field, bytes_value(*enc));
    } else {
      record.set(clear_field, string_value(std::string(text)));
    }
  };
  put_encrypted("_entity_enc", "_entity", entity);
  record.set("_secret", string_value(std::string(secret_id)));
  record.set("_op", string_value(std::string(operation.name())));
  record.set("_ts", TensorValue::of_scalar(ScalarValue::of_int(ts)));

  using Kind = AuditOperation::Kind;
  // Each pointer is null unless the payload holds that type; a case may use only the one its
  // factory fills.
  const auto* texts = std::get_if<AuditOperation::Texts>(&operation.payload_);
  const auto* numbers = std::get_if<AuditOperation::Numbers>(&operation.payload_);
  switch (operation.kind()) {
    case Kind::Grant:
      // The target is an identity and is treated like the entity; the permission stays readable.
      put_encrypted("_target_enc", "_target", texts->first);
      record.set("_permission", string_value(texts->second));
      break;
    case Kind::Revoke:
      put_encrypted("_target_enc", "_target", texts->first);
      break;
    case Kind::RotateMasterKey:
      record.set("_secrets_count", int_value(numbers->first));
      break;
    case Kind::BreakGlass:
      record.set("_justification",
                 string_value(std::get<AuditOperation::Justification>(operation.payload_).text));
      record.set(
          "_duration_secs",
          int_value(std::get<AuditOperation::Justification>(operation.payload_).duration_secs));
      break;
    case Kind::BatchGet:
    case Kind::BatchSet:
      record.set("_count", int_value(numbers->first));
      break;
    case Kind::DiffVersions:
      record.set("_version_a", int_value(numbers->first));
      record.set("_version_b", int_value(numbers->second));
      break;
    case Kind::SaveTemplate:
    case Kind::DeleteTemplate:
      record.set("_template_name", string_value(texts->first));
      break;
    case Kind::FindSimilar:
      record.set("_k", int_value(numbers->first));
      break;
    case Kind::HeatKernelTrust:
      record.set(
          "_diffusion_time",
          TensorValue::of_scalar(ScalarValue::of_float(std::get<double>(operation.payload_))));
      break;
    case Kind::BuildAccessTensor:
      record.set("_num_buckets", int_value(numbers->first));
      break;
    case Kind::RecommendPlacement:
      record.set("_region", string_value(texts->first));
      break;
    // The remaining kinds are fully described by the operation name and add no fields.
    default:
      break;
  }

  // Takes the original entity and the operation's own texts, not the stored fields, so the hash
  // does not depend on how they were encrypted. Without a key the record has no "_hmac" field.
  if (auto mac = compute_hmac(entity, secret_id, operation.name(), ts, operation.mac_pairs())) {
    record.set("_hmac", bytes_value(*mac));
  }
  if (auto epoch = audit_epoch()) record.set("_audit_epoch", bytes_value(*epoch));

  // The record is written in a single put, after all fields are set, so the hash and key tag
  // arrive together with the data they belong to.
  if (auto put = store_.put(key, std::move(record)); !put) return put.error().message();
  return std::nullopt;
}

}  // namespace quorvel::tensor_vault
