#pragma once

// Files that BLOB PUT ... FROM reads and BLOB GET ... TO writes, confined to the directory the
// host names for them. Statement text comes from whoever can send a statement, so a path in it
// must not reach any file the process can: it is resolved beneath that directory by the
// environment's confined opens, which refuse absolute paths, ".." and every symbolic link.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/env.hpp"
#include "platform/error.hpp"

namespace quorvel::query_router::blob_files {

// The whole file at `path` below `base` (none: no files may be touched), read through `env`.
// A file larger than `max_size` is refused before any of it is read. The error is the reason,
// without a prefix.
platform::Result<std::vector<std::uint8_t>, std::string> read_file(
    platform::Env& env, const std::optional<std::string>& base, std::string_view path,
    std::optional<std::uint64_t> max_size);

// Writes `bytes` to `path` below `base`, creating the file or replacing its contents. Only a
// regular file is written to.
platform::Result<void, std::string> write_file(platform::Env& env,
                                               const std::optional<std::string>& base,
                                               std::string_view path,
                                               std::span<const std::uint8_t> bytes);

}  // namespace quorvel::query_router::blob_files
