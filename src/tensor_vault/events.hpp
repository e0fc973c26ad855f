#pragma once

// What the vault reports beside its results: anomalies found by the monitor, cleanup steps
// that failed without failing their operation, recovered locks and reads of legacy values.
// Event texts name identities, secrets (by name or id) and failing steps, never a value.

#include <cstdint>
#include <string>
#include <variant>

namespace quorvel::tensor_vault {

struct AnomalyEvent {
  struct Burst {
    std::string identity;
    std::uint64_t count = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const Burst&, const Burst&) = default;
  };
  struct AccessCountReached {
    std::string identity;
    std::uint64_t count = 0;
    std::uint64_t threshold = 0;
    friend bool operator==(const AccessCountReached&, const AccessCountReached&) = default;
  };
  struct InactivityGap {
    std::string identity;
    std::int64_t gap_ms = 0;
    friend bool operator==(const InactivityGap&, const InactivityGap&) = default;
  };
  struct UnfamiliarSecret {
    std::string identity;
    std::string secret_id;
    friend bool operator==(const UnfamiliarSecret&, const UnfamiliarSecret&) = default;
  };
  std::variant<Burst, AccessCountReached, InactivityGap, UnfamiliarSecret> kind;
  friend bool operator==(const AnomalyEvent&, const AnomalyEvent&) = default;
};

struct VaultEvent {
  struct Anomaly {
    AnomalyEvent event;
    friend bool operator==(const Anomaly&, const Anomaly&) = default;
  };
  struct CleanupFailed {
    std::string context;
    std::string error;
    friend bool operator==(const CleanupFailed&, const CleanupFailed&) = default;
  };
  struct LockRecovered {
    std::string context;
    friend bool operator==(const LockRecovered&, const LockRecovered&) = default;
  };
  struct LegacyDecryption {
    std::string requester;
    std::string secret_name;
    friend bool operator==(const LegacyDecryption&, const LegacyDecryption&) = default;
  };
  std::variant<Anomaly, CleanupFailed, LockRecovered, LegacyDecryption> kind;
  friend bool operator==(const VaultEvent&, const VaultEvent&) = default;
};

// Supplied by the host; called synchronously on the thread of the vault operation, possibly
// from several threads at once.
class VaultEventHandler {
 public:
  virtual ~VaultEventHandler() = default;
  virtual void on_event(const VaultEvent& event) = 0;
};

}  // namespace quorvel::tensor_vault
