/*
 * Reads or writes one whole file below a configured directory for a statement and turns each
 * failure into a plain reason. Both entry points take the same path: refuse when no base directory
 * is set, open through the environment's confined call, transfer the bytes, and send an IoError
 * through one shared mapping to text. Nothing is kept between calls; the environment, the
 * directory and any size limit come from the caller.
 */
#include "query_router/statements/blob_files.hpp"

#include <fmt/format.h>

namespace quorvel::query_router::blob_files {
namespace {

using platform::fail;
using platform::IoError;

constexpr std::string_view kNoDirectory = "no directory is configured for blob files";
constexpr std::string_view kEmptyPath = "the path is empty";
constexpr std::string_view kAbsolute = "the path must be relative to the blob file directory";
constexpr std::string_view kParent = "the path must not contain '..'";
constexpr std::string_view kSymlink = "the path passes through a symbolic link";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kTooLarge = "the file has {} bytes, more than the maximum of {}";
constexpr std::string_view kNamed = "{}: {}";

// The reason a statement shows for a failure of the environment.
std::string reason(const IoError& error, std::string_view path) {
  // The four path refusals get fixed texts without the path, while NotRegular puts the path in
  // front, as in "sub: not a regular file". NotFound and Other leave the switch and keep the
  // environment's own message.
  switch (error.kind()) {
    case IoError::Kind::EmptyPath:
      return std::string(kEmptyPath);
    case IoError::Kind::AbsolutePath:
      return std::string(kAbsolute);
    case IoError::Kind::ParentPath:
      return std::string(kParent);
    case IoError::Kind::SymbolicLink:
      return std::string(kSymlink);
    case IoError::Kind::NotRegular:
      return fmt::format(kNamed, path, kNotRegular);
    case IoError::Kind::NotFound:
    case IoError::Kind::Other:
      break;
  }
  return error.message();
}

}  // namespace

platform::Result<std::vector<std::uint8_t>, std::string> read_file(
    platform::Env& env, const std::optional<std::string>& base, std::string_view path,
    std::optional<std::uint64_t> max_size) {
  if (!base) return fail(std::string(kNoDirectory));
  auto file = env.open_confined(*base, path);
  if (!file) return fail(reason(file.error(), path));
  const std::uint64_t size = (*file)->size();
  // The comparison is strict: under a limit of 8, a file of 8 bytes is read and one of 10 is
  // refused.
  if (max_size && size > *max_size) return fail(fmt::format(kTooLarge, size, *max_size));
  auto bytes = (*file)->read_all();
  if (!bytes) return fail(reason(bytes.error(), path));
  // The two results differ in their error type, so the vector itself is moved out.
  return std::move(*bytes);
}

platform::Result<void, std::string> write_file(platform::Env& env,
                                               const std::optional<std::string>& base,
                                               std::string_view path,
                                               std::span<const std::uint8_t> bytes) {
  if (!base) return fail(std::string(kNoDirectory));
  auto file = env.create_confined(*base, path);
  if (!file) return fail(reason(file.error(), path));
  if (auto written = (*file)->append(bytes); !written) return fail(reason(written.error(), path));
  return {};
}

}  // namespace quorvel::query_router::blob_files
