#pragma once

namespace quorvel::platform {

// Readies libsodium before its first use in this process: its generator, and the fastest of
// its hash implementations for this processor. Idempotent and thread-safe; for the platform's
// own sources.
void ensure_sodium();

}  // namespace quorvel::platform
