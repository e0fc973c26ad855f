#pragma once

namespace quorvel::platform {

// Readies libsodium before its first use in this process: its generator, and the fastest of
// its hash and stream implementations for this processor. Idempotent and thread-safe; for
// every source that calls libsodium itself.
void ensure_sodium();

}  // namespace quorvel::platform
