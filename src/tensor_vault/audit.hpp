#pragma once

// The audit log and the vault's events.
//
// Every vault operation that passes its checks ends with one audit record under
// "_va:{ms}:{counter}". A record names the secret only by its 32-hex-digit id, stores the
// acting identity (and a grant's or revoke's target) encrypted under the audit key, and
// carries a keyed BLAKE2b-512 MAC over the clear contents and the key's epoch.
//
// Thread safety: the process-wide counter is the only shared state; `AuditLog` is a view made
// per record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tensor_store/tensor_store.hpp"
#include "tensor_vault/cipher.hpp"

namespace quorvel::tensor_vault {

// The operation kind of an audit record, with its payload for the kinds that have one.
class AuditOperation {
 public:
  enum class Kind : std::uint8_t {
    Get,
    Set,
    Delete,
    Rotate,
    Grant,
    Revoke,
    List,
    RotateMasterKey,
    TransitEncrypt,
    TransitDecrypt,
    BreakGlass,
    BatchGet,
    BatchSet,
    DynamicGenerate,
    Wrap,
    Unwrap,
    AddDependency,
    RemoveDependency,
    ImpactAnalysis,
    AutoRotate,
    SetQuota,
    RemoveQuota,
    AddPolicy,
    RemovePolicy,
    Seal,
    Unseal,
    CreateSnapshot,
    RestoreSnapshot,
    EngineGenerate,
    EngineRevoke,
    IssueCertificate,
    RevokeCertificate,
    SyncPush,
    SyncSubscribe,
    LegacyDecrypt,
    DiffVersions,
    SaveTemplate,
    DeleteTemplate,
    FindSimilar,
    HeatKernelTrust,
    BuildAccessTensor,
    AnalyzeTemporalPatterns,
    WeightedImpactAnalysis,
    RotationPlan,
    RecommendPlacement,
  };

  // The kinds without payload.
  explicit AuditOperation(Kind kind) : kind_(kind) {}

  static AuditOperation grant(std::string target, std::string permission);
  static AuditOperation revoke(std::string target);
  static AuditOperation rotate_master_key(std::uint64_t secrets_count);
  static AuditOperation break_glass(std::string justification, std::uint64_t duration_secs);
  static AuditOperation batch_get(std::uint64_t count);
  static AuditOperation batch_set(std::uint64_t count);
  static AuditOperation diff_versions(std::uint32_t version_a, std::uint32_t version_b);
  static AuditOperation save_template(std::string name);
  static AuditOperation delete_template(std::string name);
  static AuditOperation find_similar(std::uint64_t k);
  static AuditOperation heat_kernel_trust(double diffusion_time);
  static AuditOperation build_access_tensor(std::uint64_t buckets);
  static AuditOperation recommend_placement(std::string region);

  Kind kind() const { return kind_; }
  // "get", "set", ..., "recommend_placement".
  std::string_view name() const;
  // The text payloads the MAC covers after the timestamp, in order.
  std::vector<std::pair<std::string_view, std::string_view>> mac_pairs() const;

 private:
  friend class AuditLog;

  struct Texts {
    std::string first;
    std::string second;
  };
  struct Numbers {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
  };
  struct Justification {
    std::string text;
    std::uint64_t duration_secs = 0;
  };
  using Payload = std::variant<std::monostate, Texts, Numbers, double, Justification>;

  AuditOperation(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

inline constexpr std::string_view kAuditPrefix = "_va:";

// The process-wide counter behind audit record keys.
std::uint64_t next_audit_counter();
// Moves the counter past the highest counter of the audit records in `store` (records kept
// from an earlier run may carry higher ones); it never moves back.
void advance_audit_counter_past(const tensor_store::TensorStore& store);

class AuditLog {
 public:
  // Records are stamped by the wall clock of `store`'s environment.
  AuditLog(tensor_store::TensorStore store, std::optional<Key32> key)
      : store_(std::move(store)), key_(key) {}

  // Writes one record. The key's counter is advanced past any record already stored under
  // the same millisecond and counter (after a clock step back or a restart), so no older
  // record is ever overwritten. Returns the store's error text when the write failed.
  std::optional<std::string> record(std::string_view entity, std::string_view secret_id,
                                    const AuditOperation& operation);

  std::optional<std::vector<std::uint8_t>> encrypt_field(std::string_view text) const;
  std::optional<std::array<std::uint8_t, 64>> compute_hmac(
      std::string_view entity, std::string_view secret_id, std::string_view op_name,
      std::int64_t ts_ms,
      const std::vector<std::pair<std::string_view, std::string_view>>& pairs) const;
  std::optional<std::array<std::uint8_t, 8>> audit_epoch() const;

 private:
  tensor_store::TensorStore store_;
  std::optional<Key32> key_;
};

}  // namespace quorvel::tensor_vault
