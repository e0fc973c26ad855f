/*
 * Keeps secrets as encrypted records in a tensor store and decides who may use them by signed
 * edges in a graph. A secret's name becomes an id, under which sit a metadata record and an index
 * entry; every value version has a blob of its own, and the metadata points at the current one.
 * Operations check the seal, then the access right and whichever rate, size and quota limits
 * apply, before they write or delete a secret's records. Changes to a secret's metadata run under
 * a lock kept for that secret, while its blob is encrypted and stored before the lock is taken.
 * Expired grants are swept out of the graph before access is judged, and a successful operation
 * ends up in the audit log and the anomaly check.
 */
#include "tensor_vault/vault.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace quorvel::tensor_vault {
using graph_engine::Direction;
using graph_engine::PropertyMap;
using graph_engine::PropertyValue;
using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;

namespace {

// Associated data for encrypted key names. create_secret_metadata and decrypt_key_name must use
// the same text: if it changed, names already stored would no longer decrypt and a scanning list
// would skip them.
constexpr std::string_view kKeyNameAad = "key_name";

VaultError error(VaultError::Kind kind, std::string text) { return {kind, std::move(text)}; }

// Takes the place of a missing handler, so emit can call handler_ without testing it for null.
class NullHandler final : public VaultEventHandler {
 public:
  void on_event(const VaultEvent&) override {}
};

TensorValue bytes_value(std::span<const std::uint8_t> bytes) {
  return TensorValue::of_scalar(ScalarValue::of_bytes({bytes.begin(), bytes.end()}));
}

TensorValue int_value(std::int64_t value) {
  return TensorValue::of_scalar(ScalarValue::of_int(value));
}

// The result points into the record, so the record must outlive it and stay unchanged while it is
// used. A missing field and a field that is not a scalar both give null.
const std::vector<std::uint8_t>* field_bytes(const TensorData& record, std::string_view name) {
  const TensorValue* value = record.get(name);
  if (value == nullptr || value->as_scalar() == nullptr) return nullptr;
  return value->as_scalar()->as_bytes();
}

// A missing field and one of another shape look the same to the caller: no value. For
// "_expires_at" that means the secret has no expiry.
std::optional<std::int64_t> field_int(const TensorData& record, std::string_view name) {
  const TensorValue* value = record.get(name);
  if (value == nullptr || value->as_scalar() == nullptr) return std::nullopt;
  return value->as_scalar()->as_int();
}

std::string_view permission_edge_type(Permission permission) {
  switch (permission) {
    case Permission::Read:
      return "VAULT_ACCESS_READ";
    case Permission::Write:
      return "VAULT_ACCESS_WRITE";
    case Permission::Admin:
      return "VAULT_ACCESS_ADMIN";
  }
  // Reached only by a value outside the three cases. It maps to read, so a bad value cannot turn
  // into a write or admin grant.
  return "VAULT_ACCESS_READ";
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char beyond ASCII can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Holds a secret's version lock for one operation. C++ mutexes are not poisoned, so the guard
// marks the lock itself when its holder unwinds by an exception; the next holder reports the
// recovery and goes on.
class Vault::LockGuard {
 public:
  // The count of exceptions in flight is taken here, so a guard made while another exception is
  // already unwinding does not blame its own holder for it. The recovery event is sent with the
  // mutex held, so a handler must not start an operation that locks the same secret.
  LockGuard(Vault& vault, std::shared_ptr<VersionLock> lock, std::string_view context)
      : lock_(std::move(lock)), guard_(lock_->mutex), exceptions_(std::uncaught_exceptions()) {
    if (lock_->poisoned) {
      // Cleared under the mutex, so one recovery is reported once, by the next holder alone.
      lock_->poisoned = false;
      vault.emit({VaultEvent::LockRecovered{std::string(context)}});
    }
  }
  ~LockGuard() {
    // Compares with the count at construction: 0 then and 1 now means the holder threw, while 1
    // and 1 means it finished normally inside someone else's unwinding. An early return with an
    // error does not mark the lock. The flag is written before guard_ is destroyed, so the mutex
    // still protects it.
    if (std::uncaught_exceptions() > exceptions_) lock_->poisoned = true;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  // Must stay declared before guard_: it is then built first, which guard_ needs to reach the
  // mutex, and destroyed last, so the mutex is still alive when guard_ unlocks it.
  std::shared_ptr<VersionLock> lock_;
  std::lock_guard<std::mutex> guard_;
  int exceptions_;
};

Vault::Vault(tensor_store::TensorStore store, graph_engine::GraphEngine graph, VaultConfig config,
             std::shared_ptr<VaultEventHandler> handler)
    : store_(std::move(store)),
      graph_(std::move(graph)),
      config_(std::move(config)),
      sealed_(std::make_shared<std::atomic<bool>>(false)),
      handler_(handler ? std::move(handler) : std::make_shared<NullHandler>()),
      cipher_(config_.keys.value_key),
      obfuscator_(config_.keys.name_hash_key, config_.keys.metadata_key),
      signer_(config_.keys.edge_key),
      quota_(store_.env()),
      ttl_(store_.env()),
      anomaly_(config_.anomaly) {
  // At least one version has to be kept. With 0, append_and_prune would empty the list and delete
  // the blob just written, while the metadata went on to point at it.
  config_.max_versions = std::max<std::size_t>(config_.max_versions, 1);
  // Without configured limits the pointer stays null, which check_rate takes as no limit.
  if (config_.rate_limits) {
    rate_limiter_ = std::make_unique<RateLimiter>(*config_.rate_limits, store_.env());
  }
  // Grant expiries persisted by an earlier start still end when they were meant to.
  ttl_.restore(store_);
}

Vault::~Vault() = default;

// ---- Common steps ----

void Vault::emit(VaultEvent event) { handler_->on_event(event); }

Result<void> Vault::check_sealed() const {
  if (is_sealed()) return fail(error(VaultError::Kind::Sealed, "vault is sealed; unseal required"));
  return {};
}

// The helm identity is not limited. For others the request is recorded as it is checked, and
// callers do this before the access check, so requests later denied have passed through the
// limiter too.
Result<void> Vault::check_rate(std::string_view requester, RateLimitOp op) {
  if (is_helm(requester) || !rate_limiter_) return {};
  if (auto refusal = rate_limiter_->check_and_record(requester, op)) {
    return fail(error(VaultError::Kind::RateLimited, std::move(*refusal)));
  }
  return {};
}

// The limit is inclusive and counts the bytes of the value as given, before padding and
// encryption: with a limit of 1024, 1024 bytes pass and 1025 fail.
Result<void> Vault::check_size(std::string_view value) const {
  if (value.size() > config_.max_value_size) {
    return fail(
        error(VaultError::Kind::InvalidKey,
              fmt::format("value exceeds maximum size of {} bytes", config_.max_value_size)));
  }
  return {};
}

// The map's mutex covers only the lookup. Callers wait on the returned lock after it is released,
// so a busy secret does not hold up work on others. The shared pointer keeps the lock alive for
// its holder, and remove() leaves the entry in place, so a secret made again under the same name
// uses the same lock.
std::shared_ptr<Vault::VersionLock> Vault::version_lock(std::string_view metadata_key) {
  std::lock_guard lock(version_locks_mutex_);
  auto& slot = version_locks_[std::string(metadata_key)];
  if (!slot) slot = std::make_shared<VersionLock>();
  return slot;
}

// Sizes are those of the plain value, not of the padded or encrypted one. A key with no entry
// counts as 0, so the next write treats its whole value as growth.
std::uint64_t Vault::stored_size(std::string_view metadata_key) const {
  std::lock_guard lock(sizes_mutex_);
  const auto it = stored_sizes_.find(std::string(metadata_key));
  return it == stored_sizes_.end() ? 0 : it->second;
}

// An empty size drops the entry, after which stored_size gives 0 again.
void Vault::set_stored_size(std::string_view metadata_key, std::optional<std::uint64_t> size) {
  std::lock_guard lock(sizes_mutex_);
  if (size) {
    stored_sizes_[std::string(metadata_key)] = *size;
  } else {
    stored_sizes_.erase(std::string(metadata_key));
  }
}

// Pads, encrypts and stores one value, and returns the blob's key with the nonce that get needs.
// Nothing refers to the blob until the caller puts both into the metadata. That lets callers do
// this slow part before they take the version lock.
Result<std::pair<std::string, Nonce>> Vault::write_version(std::string_view name,
                                                           std::string_view metadata_key,
                                                           std::string_view value,
                                                           std::int64_t now) {
  QUORVEL_ASSIGN_OR_RETURN(auto padded, pad_plaintext(as_bytes(value)));
  // The metadata key is bound in as associated data, so get must decrypt with the same key.
  QUORVEL_ASSIGN_OR_RETURN(auto sealed, cipher_.encrypt_with_aad(padded, as_bytes(metadata_key)));
  // The nonce goes into the storage id so that versions of one name do not share a key and an
  // older blob is not overwritten.
  std::string storage_key = obfuscator_.generate_storage_id(name, sealed.nonce);
  QUORVEL_RETURN_IF_ERROR(store_blob(storage_key, sealed.data, sealed.nonce, now));
  return std::pair{std::move(storage_key), sealed.nonce};
}

// The list runs from oldest to newest. With a limit of 3, a, b, c plus d becomes b, c, d, and the
// blob of a is deleted. The loop, rather than a single step, also shortens a list written under a
// higher limit.
void Vault::append_and_prune(std::vector<std::string>& versions, std::string storage_key,
                             std::string_view context) {
  versions.push_back(std::move(storage_key));
  while (versions.size() > config_.max_versions) {
    if (auto removed = store_.remove(versions.front()); !removed) {
      emit({VaultEvent::CleanupFailed{std::string(context), removed.error().message()}});
    }
    // Dropped even when its blob could not be deleted; otherwise the list would never shrink and
    // the loop would not end.
    versions.erase(versions.begin());
  }
}

// ---- Operations ----

Result<std::string> Vault::get(std::string_view requester, std::string_view name) {
  QUORVEL_RETURN_IF_ERROR(check_sealed());
  // check_access returns early for helm before its own sweep, so this call makes a read by helm
  // clear expired grants as well.
  cleanup_expired_grants();
  QUORVEL_RETURN_IF_ERROR(check_rate(requester, RateLimitOp::Get));
  const SecretKeys keys = keys_of(name);
  QUORVEL_RETURN_IF_ERROR(check_access(requester, name, keys.index, Permission::Read));

  const std::string& key = keys.metadata;
  auto metadata = store_.get(key);
  if (!metadata) return fail(error(VaultError::Kind::SecretNotFound, std::string(name)));
  // The bound is inclusive: a secret that expires at 100 is refused at 100. The record itself is
  // left in the store, and set can still give it a new value.
  if (auto expires = field_int(*metadata, "_expires_at");
      expires && current_timestamp(store_.env()) >= *expires) {
    return fail(error(VaultError::Kind::SecretExpired, std::string(name)));
  }
  const TensorValue* blob = metadata->get("_blob");
  if (blob == nullptr || blob->as_pointer() == nullptr) {
    return fail(error(VaultError::Kind::SecretNotFound, std::string(name)));
  }
  auto ciphertext = store_.get(*blob->as_pointer());
  if (!ciphertext) return fail(error(VaultError::Kind::CryptoError, "Blob not found"));
  const auto* data = field_bytes(*ciphertext, "_data");
  if (data == nullptr) return fail(error(VaultError::Kind::CryptoError, "Blob data missing"));
  // Taken from the metadata, where it is replaced together with "_blob"; the two must always
  // belong to the same version.
  const auto* nonce = field_bytes(*metadata, "_nonce");
  if (nonce == nullptr) return fail(error(VaultError::Kind::CryptoError, "Missing nonce"));

  // The associated data must be the metadata key, as in write_version. Padding can only be removed
  // once decryption has succeeded.
  QUORVEL_ASSIGN_OR_RETURN(auto padded, cipher_.decrypt_with_aad(*data, *nonce, as_bytes(key)));
  QUORVEL_ASSIGN_OR_RETURN(auto plain, unpad_plaintext(padded));
  // Data in the older, unversioned format is still readable. Such a read leaves two audit entries,
  // LegacyDecrypt and then Get, and an event, so that the secrets still stored that way can be
  // found.
  if (!Cipher::is_versioned(*data)) {
    audit(requester, keys.id, AuditOperation(AuditOperation::Kind::LegacyDecrypt));
    emit({VaultEvent::LegacyDecryption{std::string(requester), std::string(name)}});
  }
  audit(requester, keys.id, AuditOperation(AuditOperation::Kind::Get));

  std::string text(plain.begin(), plain.end());
  // The audit entry is already written here, so a value that decrypts but is not valid text still
  // counts as read. For two good bytes followed by a bad one the message names index 2.
  if (const std::size_t valid = platform::utf8::valid_prefix_length(text); valid != text.size()) {
    // The conversion error names a position only, never the bytes.
    return fail(error(VaultError::Kind::CryptoError,
                      fmt::format("Invalid UTF-8: invalid utf-8 sequence from index {}", valid)));
  }
  return text;
}

// Passing no lifetime also means that overwriting a secret clears any expiry it had.
Result<void> Vault::set(std::string_view requester, std::string_view name, std::string_view value) {
  return set_inner(requester, name, value, std::nullopt);
}

// Creates or overwrites a secret. The seal, rate and size checks come first because they need no
// lookup. An existing secret then asks for Write access, while a new one can be made only by helm,
// since there is no grant yet to judge by.
Result<void> Vault::set_inner(std::string_view requester, std::string_view name,
                              std::string_view value, std::optional<std::chrono::nanoseconds> ttl) {
  QUORVEL_RETURN_IF_ERROR(check_sealed());
  QUORVEL_RETURN_IF_ERROR(check_rate(requester, RateLimitOp::Set));
  QUORVEL_RETURN_IF_ERROR(check_size(value));

  const SecretKeys keys = keys_of(name);
  const std::string& key = keys.metadata;
  const std::string& index_key = keys.index;
  // The index entry, not the metadata, says whether a secret exists. For a new secret it is stored
  // only after the metadata has been.
  const bool exists = store_.exists(index_key);
  if (exists) {
    QUORVEL_RETURN_IF_ERROR(check_access(requester, name, index_key, Permission::Write));
  } else if (!is_helm(requester)) {
    return fail(error(VaultError::Kind::AccessDenied, "only helm can create new secrets"));
  }
  const std::string ns = extract_namespace(name);
  const std::uint64_t old_size = exists ? stored_size(key) : 0;
  const std::uint64_t new_size = value.size();
  // Only growth is charged: going from 100 to 140 bytes asks for 40, and from 140 to 100 asks for
  // 0. The comparison also keeps the unsigned subtraction from wrapping around.
  QUORVEL_RETURN_IF_ERROR(
      quota_.check_quota(ns, exists ? 0 : 1, new_size > old_size ? new_size - old_size : 0));

  const std::int64_t now = current_timestamp(store_.env());
  QUORVEL_ASSIGN_OR_RETURN(auto version, write_version(name, key, value, now));

  // Held to the end of the function, so the metadata, index entry, graph edge and size of one
  // secret change under one lock.
  LockGuard lock(*this, version_lock(key), "set_inner: version metadata lock");
  TensorData metadata;
  // An existing record is read and changed in place, which keeps its encrypted name and its
  // creator fields.
  if (exists) {
    auto read = store_.get(key);
    if (!read) return fail(error(VaultError::Kind::SecretNotFound, std::string(name)));
    metadata = std::move(*read);
  } else {
    QUORVEL_ASSIGN_OR_RETURN(metadata, create_secret_metadata(name, requester, now));
  }
  std::vector<std::string> versions = get_version_blobs(metadata);
  // The key is passed as a copy, so version.first is still intact for "_blob" below.
  append_and_prune(versions, version.first, "set_inner: old version prune");

  metadata.set("_blob", TensorValue::of_pointer(version.first));
  metadata.set("_nonce", bytes_value(version.second));
  metadata.set("_versions", TensorValue::of_pointers(std::move(versions)));
  metadata.set("_version_count", int_value(1));
  if (ttl) {
    // Rounds down to whole seconds: 2500 ms become 2, so now + 2 is stored.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*ttl).count();
    metadata.set("_expires_at", int_value(current_timestamp(store_.env()) + secs));
  } else if (exists) {
    metadata.remove("_expires_at");
  }
  // From this point get returns the new value, because it finds the blob through this record.
  if (auto put = store_.put(key, std::move(metadata)); !put) {
    return fail(error(VaultError::Kind::StorageError, put.error().message()));
  }

  if (exists) {
    quota_.record_secret_resized(store_, ns, old_size, new_size);
  } else {
    TensorData index;
    index.set("_type", TensorValue::of_scalar(ScalarValue::of_string("vault_secret")));
    index.set("_secret_key", TensorValue::of_scalar(ScalarValue::of_string(std::string(name))));
    if (auto put = store_.put(index_key, std::move(index)); !put) {
      return fail(error(VaultError::Kind::StorageError, put.error().message()));
    }
    // Helm passes access checks without this edge, but making it also creates the secret's node in
    // the graph, to which later grants are attached.
    QUORVEL_RETURN_IF_ERROR(
        add_entity_graph_edge(config_.helm_identity, index_key, "VAULT_ACCESS_ADMIN"));
    quota_.record_secret_added(store_, ns, new_size);
  }
  // Must come after the quota has been adjusted with old_size, so that the next write measures its
  // growth from the new value.
  set_stored_size(key, new_size);
  audit(requester, keys.id, AuditOperation(AuditOperation::Kind::Set));
  return {};
}

Result<std::vector<std::string>> Vault::list(std::string_view requester, std::string_view pattern) {
  QUORVEL_RETURN_IF_ERROR(check_sealed());
  cleanup_expired_grants();
  QUORVEL_RETURN_IF_ERROR(check_rate(requester, RateLimitOp::List));

  std::vector<std::string> names;
  // A pattern without a star is a full name, so one lookup does instead of decrypting the name in
  // every record. An empty pattern goes to the scan and matches everything.
  if (!pattern.empty() && pattern.find('*') == std::string_view::npos) {
    const std::string key = vault_key(pattern);
    if (store_.exists(key) && has_access(requester, pattern)) {
      auto record = store_.get(key);
      const auto expires = record ? field_int(*record, "_expires_at") : std::nullopt;
      if (!(expires && *expires <= current_timestamp(store_.env()))) names.emplace_back(pattern);
    }
  } else {
    const std::int64_t now = current_timestamp(store_.env());
    for (const std::string& key : store_.scan(kMetadataPrefix)) {
      auto record = store_.get(key);
      if (!record) continue;
      if (auto expires = field_int(*record, "_expires_at"); expires && *expires <= now) continue;
      auto name = decrypt_key_name(*record);
      // A record whose name cannot be recovered is left out, and the rest of the list is still
      // returned.
      if (!name) continue;
      const bool matches =
          pattern.empty() || pattern == "*" ||
          (pattern.ends_with('*') && name->starts_with(pattern.substr(0, pattern.size() - 1))) ||
          *name == pattern;
      // The access test comes last because it may walk the graph; names that do not match never
      // reach it.
      if (matches && has_access(requester, *name)) names.push_back(std::move(*name));
    }
  }
  // The pattern is turned into an id just as a name would be, so the audit entry does not carry
  // its text.
  log_operation(requester, pattern, AuditOperation(AuditOperation::Kind::List));
  return names;
}

Result<void> Vault::grant(std::string_view requester, std::string_view grantee,
                          std::string_view name) {
  QUORVEL_RETURN_IF_ERROR(check_sealed());
  // A grant without a stated permission gives Admin, which includes granting to others and
  // deleting the secret. Use grant_with_permission for anything less.
  return grant_with_permission(requester, grantee, name, Permission::Admin);
}

Result<void> Vault::grant_with_permission(std::string_view requester, std::string_view grantee,
                                          std::string_view name, Permission permission) {
  QUORVEL_RETURN_IF_ERROR(check_sealed());
  QUORVEL_RETURN_IF_ERROR(check_rate(requester, RateLimitOp::Grant));
  const SecretKeys keys = keys_of(name);
  const std::string& index_key = keys.index;
  // Judged before existence, so a requester without rights gets the same kind of refusal whether
  // or not the secret exists.
  QUORVEL_RETURN_IF_ERROR(check_access(requester, name, index_key, Permission::Admin));
  if (!store_.exists(index_key)) {
    return fail(error(VaultError::Kind::SecretNotFound, std::string(name)));
  }
  QUORVEL_RETURN_IF_ERROR(
      add_entity_graph_edge(grantee, index_key, permission_edge_type(permission)));
  audit(requester, keys.id,
        AuditOperation::grant(std::string(grantee), lower(debug_name(permission))));
  return {};
}

// Deletes blobs, metadata, index entry, graph edges and node, in that order. Only missing metadata
// ends it with an error; other leftovers are reported as CleanupFailed events and the deletion
// carries on.
Result<void> Vault::remove(std::string_view requester, std::string_view name) {
  QUORVEL_RETURN_IF_ERROR(check_sealed());
  const SecretKeys keys = keys_of(name);
  const std::string& key = keys.metadata;
  const std::string& index_key = keys.index;
  QUORVEL_RETURN_IF_ERROR(check_access(requester, name, index_key, Permission::Admin));

  {
    LockGuard lock(*this, version_lock(key), "delete: version metadata lock");
    if (auto metadata = store_.get(key)) {
      // Blobs go before the metadata because that record is the only list of their keys.
      for (const std::string& storage_key : get_version_blobs(*metadata)) {
        if (auto removed = store_.remove(storage_key); !removed) {
          emit({VaultEvent::CleanupFailed{"delete: version blob cleanup",
                                          removed.error().message()}});
        }
      }
    }
    if (!store_.remove(key))
      return fail(error(VaultError::Kind::SecretNotFound, std::string(name)));
    if (auto removed = store_.remove(index_key); !removed) {
      emit({VaultEvent::CleanupFailed{"delete: secret node cleanup", removed.error().message()}});
    }

    if (const auto node = find_entity_node(index_key)) {
      if (auto edges = graph_.edges_of(*node, Direction::Incoming)) {
        for (const auto& edge : *edges) {
          if (edge.edge_type.starts_with(kAccessPrefix)) {
            // Expiry entries go by entity and name, not by edge. One left behind could later cut
            // off a fresh grant on a new secret with the same name.
            if (auto source = node_entity_key(graph_, edge.from)) ttl_.remove(*source, name);
          }
          if (auto deleted = delete_graph_edge(edge.id); !deleted) {
            emit({VaultEvent::CleanupFailed{"delete: graph edge cleanup",
                                            deleted.error().message()}});
          }
        }
      }
      if (auto deleted = graph_.delete_node(*node); !deleted) {
        emit({VaultEvent::CleanupFailed{"delete: graph node cleanup", deleted.error().message()}});
      }
      if (auto persisted = ttl_.persist(store_); !persisted) {
        emit({VaultEvent::CleanupFailed{"delete: TTL persist", persisted.error().message()}});
      }
    }
  }
  audit(requester, keys.id, AuditOperation(AuditOperation::Kind::Delete));
  // The size has to be read before the next line erases it; after that it would be 0 and the quota
  // would get nothing back.
  quota_.record_secret_removed(store_, extract_namespace(name), stored_size(key));
  set_stored_size(key, std::nullopt);
  return {};
}

Result<void> Vault::revoke(std::string_view requester, std::string_view grantee,
                           std::string_view name) {
  QUORVEL_RETURN_IF_ERROR(check_sealed());
  const SecretKeys keys = keys_of(name);
  const std::string& index_key = keys.index;
  QUORVEL_RETURN_IF_ERROR(check_access(requester, name, index_key, Permission::Admin));
  // Deletes the access edges that run straight from the grantee to the secret, whatever their
  // level, so someone with both a read and a write edge loses both. The loop goes over a copied
  // list, so deleting edges does not disturb it. Having no such edge is not an error.
  for (const auto& [target, edge_id, edge_type] : get_entity_outgoing_edges(grantee)) {
    if (target == index_key && edge_type.starts_with(kAccessPrefix)) {
      QUORVEL_RETURN_IF_ERROR(delete_graph_edge(edge_id));
    }
  }
  // The expiry entry goes too, or it would later end a new grant to the same grantee. Saving it is
  // best effort: the edges are already gone.
  if (ttl_.remove(grantee, name)) (void)ttl_.persist(store_);
  audit(requester, keys.id, AuditOperation::revoke(std::string(grantee)));
  return {};
}

// Replaces the value of an existing secret. Unlike set it never creates one, leaves the expiry as
// it is, and notes who rotated it and when.
Result<void> Vault::rotate(std::string_view requester, std::string_view name,
                           std::string_view new_value) {
  QUORVEL_RETURN_IF_ERROR(check_sealed());
  QUORVEL_RETURN_IF_ERROR(check_size(new_value));
  const SecretKeys keys = keys_of(name);
  const std::string& key = keys.metadata;
  QUORVEL_RETURN_IF_ERROR(check_access(requester, name, keys.index, Permission::Write));
  if (!store_.exists(key)) return fail(error(VaultError::Kind::SecretNotFound, std::string(name)));
  const std::string ns = extract_namespace(name);
  const std::uint64_t old_size = stored_size(key);
  const std::uint64_t new_size = new_value.size();
  QUORVEL_RETURN_IF_ERROR(quota_.check_quota(ns, 0, new_size > old_size ? new_size - old_size : 0));

  const std::int64_t now = current_timestamp(store_.env());
  QUORVEL_ASSIGN_OR_RETURN(auto version, write_version(name, key, new_value, now));

  {
    LockGuard lock(*this, version_lock(key), "rotate: version metadata lock");
    // Read again under the lock, because the secret may have been removed since the check above.
    auto metadata = store_.get(key);
    if (!metadata) return fail(error(VaultError::Kind::SecretNotFound, std::string(name)));
    std::vector<std::string> versions = get_version_blobs(*metadata);
    append_and_prune(versions, version.first, "rotate: old version prune");
    metadata->set("_blob", TensorValue::of_pointer(version.first));
    metadata->set("_nonce", bytes_value(version.second));
    metadata->set("_versions", TensorValue::of_pointers(std::move(versions)));
    // Requester and time are stored in encrypted form, like the creator fields, so the record does
    // not show them in the clear.
    QUORVEL_ASSIGN_OR_RETURN(auto rotator, obfuscator_.encrypt_metadata(as_bytes(requester)));
    QUORVEL_ASSIGN_OR_RETURN(
        auto rotated, obfuscator_.encrypt_metadata(le_bytes(static_cast<std::uint64_t>(now))));
    metadata->set("_rotator_obf", bytes_value(rotator));
    metadata->set("_rotated_obf", bytes_value(rotated));
    if (auto put = store_.put(key, std::move(*metadata)); !put) {
      return fail(error(VaultError::Kind::StorageError, put.error().message()));
    }
  }
  audit(requester, keys.id, AuditOperation(AuditOperation::Kind::Rotate));
  quota_.record_secret_resized(store_, ns, old_size, new_size);
  set_stored_size(key, new_size);
  return {};
}

// ---- Access ----

bool Vault::has_access(std::string_view requester, std::string_view name) {
  if (is_helm(requester)) return true;
  cleanup_expired_grants();
  // Any level is enough here, read included. Operations that need a certain right go through
  // check_access.
  return AccessController::get_permission_level_verified(graph_, requester, secret_node_key(name),
                                                         signer_, config_.depth_limits)
      .has_value();
}

Result<void> Vault::check_access_with_permission(std::string_view requester, std::string_view name,
                                                 Permission required) {
  return check_access(requester, name, secret_node_key(name), required);
}

Result<void> Vault::check_access(std::string_view requester, std::string_view name,
                                 const std::string& index_key, Permission required) {
  if (is_helm(requester)) return {};
  // A grant past its expiry counts for nothing, whichever operation asks.
  cleanup_expired_grants();
  const auto level = AccessController::get_permission_level_verified(graph_, requester, index_key,
                                                                     signer_, config_.depth_limits);
  // Relies on Permission being ordered from weakest to strongest: Write passes a check for Read
  // and fails one for Admin.
  if (level && *level >= required) return {};
  // Only chooses between the two error kinds. A path found here never gives access, since both
  // branches fail.
  if (AccessController::check_path(graph_, requester, index_key)) {
    return fail(error(VaultError::Kind::InsufficientPermission,
                      fmt::format("{} has access but not {} permission on '{}'", requester,
                                  display(required), name)));
  }
  return fail(error(VaultError::Kind::AccessDenied,
                    fmt::format("No path from {} to secret '{}'", requester, name)));
}

// ---- Records and keys ----

Vault::SecretKeys Vault::keys_of(std::string_view name) const {
  // Derives the id once and builds both store keys from it, so operations need not repeat the
  // work. The keys must stay identical to those of vault_key and secret_node_key.
  SecretKeys keys{obfuscator_.name_id(name), {}, {}};
  keys.metadata = std::string(kMetadataPrefix) + keys.id;
  keys.index = std::string(kIndexPrefix) + keys.id;
  return keys;
}

std::string Vault::vault_key(std::string_view name) const {
  return std::string(kMetadataPrefix) + obfuscator_.name_id(name);
}

std::string Vault::secret_node_key(std::string_view name) const {
  return std::string(kIndexPrefix) + obfuscator_.name_id(name);
}

Result<void> Vault::store_blob(std::string_view storage_key,
                               std::span<const std::uint8_t> ciphertext, const Nonce& nonce,
                               std::int64_t timestamp) {
  TensorData record;
  record.set("_data", bytes_value(ciphertext));
  record.set("_nonce", bytes_value(nonce));
  record.set("_ts", int_value(timestamp));
  if (auto put = store_.put(storage_key, std::move(record)); !put) {
    return fail(error(VaultError::Kind::StorageError, put.error().message()));
  }
  return {};
}

// The id cannot be relied on to give the name back, so the name is kept encrypted for list to
// show. The record has no version fields yet; set_inner adds them before storing it.
Result<TensorData> Vault::create_secret_metadata(std::string_view name, std::string_view creator,
                                                 std::int64_t created) const {
  QUORVEL_ASSIGN_OR_RETURN(auto sealed,
                           cipher_.encrypt_with_aad(as_bytes(name), as_bytes(kKeyNameAad)));
  QUORVEL_ASSIGN_OR_RETURN(auto creator_obf, obfuscator_.encrypt_metadata(as_bytes(creator)));
  QUORVEL_ASSIGN_OR_RETURN(auto created_obf, obfuscator_.encrypt_metadata(
                                                 le_bytes(static_cast<std::uint64_t>(created))));
  TensorData record;
  record.set("_key_enc", bytes_value(sealed.data));
  record.set("_key_nonce", bytes_value(sealed.nonce));
  record.set("_creator_obf", bytes_value(creator_obf));
  record.set("_created_obf", bytes_value(created_obf));
  return record;
}

// A missing field, a failed decryption and text that is not valid UTF-8 all give no name, which
// list treats as a record to skip.
std::optional<std::string> Vault::decrypt_key_name(const TensorData& record) const {
  const auto* enc = field_bytes(record, "_key_enc");
  const auto* nonce = field_bytes(record, "_key_nonce");
  if (enc == nullptr || nonce == nullptr) return std::nullopt;
  auto plain = cipher_.decrypt_with_aad(*enc, *nonce, as_bytes(kKeyNameAad));
  if (!plain) return std::nullopt;
  std::string name(plain->begin(), plain->end());
  if (!platform::utf8::is_valid(name)) return std::nullopt;
  return name;
}

// Oldest first, as append_and_prune expects. A record that has only "_blob" counts as having that
// single version, so its blob is still pruned or deleted; one with neither gives an empty list.
std::vector<std::string> Vault::get_version_blobs(const TensorData& record) {
  if (const TensorValue* versions = record.get("_versions"); versions && versions->as_pointers()) {
    return *versions->as_pointers();
  }
  if (const TensorValue* blob = record.get("_blob"); blob && blob->as_pointer()) {
    return {*blob->as_pointer()};
  }
  return {};
}

// ---- Graph bookkeeping ----

std::optional<std::uint64_t> Vault::find_entity_node(std::string_view entity_key) const {
  return lookup_entity_node(graph_, entity_key);
}

std::uint64_t Vault::get_or_create_entity_node(std::string_view entity_key) {
  if (auto node = find_entity_node(entity_key)) return *node;
  // Access checks look entities up without making anything, so the index that spares them
  // reading every node is made here, with the first entity. Losing a race to make it, or
  // failing to, only leaves the lookups reading every node.
  if (!graph_.has_index(graph_engine::IndexTarget::Node, kEntityKeyProperty)) {
    (void)graph_.create_node_property_index(kEntityKeyProperty);
  }
  PropertyMap properties;
  properties.emplace(kEntityKeyProperty, PropertyValue::of_string(std::string(entity_key)));
  auto created = graph_.create_node(std::string(kEntityLabel), std::move(properties));
  return created ? *created : 0;
}

// Makes any missing node, then adds a signed edge. No earlier edge is looked for, so granting
// twice can leave two, and revoke deletes all it finds.
Result<std::uint64_t> Vault::add_entity_graph_edge(std::string_view source, std::string_view target,
                                                   std::string_view edge_type) {
  const std::uint64_t from = get_or_create_entity_node(source);
  const std::uint64_t to = get_or_create_entity_node(target);
  const std::int64_t ts = current_timestamp(store_.env());
  // The signature covers source, target, type and time. The time is stored beside it because
  // checking needs the same four values; changing one of them afterwards makes the signature fail.
  const Digest32 sig = signer_.compute_mac(source, target, edge_type, ts);
  PropertyMap properties;
  properties.emplace(kSigProperty, PropertyValue::of_bytes({sig.begin(), sig.end()}));
  properties.emplace(kSigTsProperty, PropertyValue::of_int(ts));
  if (auto capacity = capacity_for(edge_type)) {
    properties.emplace(kCapacityProperty, PropertyValue::of_int(*capacity));
  }
  auto edge = graph_.create_edge(from, to, std::string(edge_type), std::move(properties), true);
  if (!edge) return fail(error(VaultError::Kind::GraphError, edge.error().message()));
  return *edge;
}

// Gives target key, edge id and edge type for each edge, as copies, so callers may delete edges
// while they loop. An unknown entity and a failed read both give an empty list.
std::vector<std::tuple<std::string, std::uint64_t, std::string>> Vault::get_entity_outgoing_edges(
    std::string_view entity_key) const {
  std::vector<std::tuple<std::string, std::uint64_t, std::string>> out;
  const auto node = find_entity_node(entity_key);
  if (!node) return out;
  auto edges = graph_.edges_of(*node, Direction::Outgoing);
  if (!edges) return out;
  for (auto& edge : *edges) {
    auto target = node_entity_key(graph_, edge.to);
    if (!target) continue;
    out.emplace_back(std::move(*target), edge.id, std::move(edge.edge_type));
  }
  return out;
}

Result<void> Vault::delete_graph_edge(std::uint64_t edge_id) {
  if (auto deleted = graph_.delete_edge(edge_id); !deleted) {
    return fail(error(VaultError::Kind::GraphError, deleted.error().message()));
  }
  return {};
}

// ---- Monitoring ----

std::uint64_t Vault::cleanup_expired_grants() {
  // Counts deleted edges, not grants: an entity with two access edges to the same secret adds 2.
  std::uint64_t removed = 0;
  for (const auto& [entity, name] : ttl_.get_expired()) {
    const std::string index_key = secret_node_key(name);
    for (const auto& [target, edge_id, edge_type] : get_entity_outgoing_edges(entity)) {
      // The deletion stands last in the condition, so it runs only for a matching edge, and the
      // edge is counted only if it was really deleted.
      if (target == index_key && edge_type.starts_with(kAccessPrefix) &&
          delete_graph_edge(edge_id)) {
        ++removed;
      }
    }
  }
  // Saved only when something was deleted, because this sweep runs ahead of nearly every access
  // decision.
  if (removed > 0) (void)ttl_.persist(store_);
  return removed;
}

void Vault::log_operation(std::string_view requester, std::string_view name,
                          const AuditOperation& operation) {
  audit(requester, obfuscator_.name_id(name), operation);
}

// Takes an id that is already derived, so operations holding their SecretKeys do not hash the name
// again. A failed audit write does not undo or fail the operation; it is reported as a
// CleanupFailed event.
void Vault::audit(std::string_view requester, const std::string& id,
                  const AuditOperation& operation) {
  std::optional<std::string> failed =
      refuse_audit_writes_
          ? std::optional<std::string>("write refused")
          : AuditLog(store_, config_.keys.audit_key).record(requester, id, operation);
  if (failed) emit({VaultEvent::CleanupFailed{"log_operation: audit record", std::move(*failed)}});
  // Runs even if the audit write failed. Its clock is in milliseconds, unlike the timestamps in
  // the stored records, and one operation can raise several events.
  for (auto& event : anomaly_.check(requester, id, operation, current_millis(store_.env()))) {
    emit({VaultEvent::Anomaly{std::move(event)}});
  }
}

}  // namespace quorvel::tensor_vault
