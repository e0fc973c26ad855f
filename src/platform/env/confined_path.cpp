/*
 * Checks a relative path by its text alone and breaks it into directories and a file name.
 * Refusals, from the splitting here or from other callers, take their wording from one function,
 * so equal kinds read alike.
 */
#include "platform/env/confined_path.hpp"

#include <fmt/format.h>

namespace quorvel::platform {

IoResult<ConfinedPath> split_confined(std::string_view relative) {
  if (relative.empty()) return fail(confined_refusal(IoError::Kind::EmptyPath, relative));
  if (relative.front() == '/') {
    return fail(confined_refusal(IoError::Kind::AbsolutePath, relative));
  }
  std::vector<std::string> parts;
  for (std::string_view rest = relative; !rest.empty();) {
    // Without a further slash the part is the whole rest, and the loop ends. "a//./b/" gives the
    // directory "a" and the file "b".
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands, even in "a/../b", which would not leave the root.
    if (part == "..") return fail(confined_refusal(IoError::Kind::ParentPath, relative));
    if (part.find('\0') != std::string_view::npos) {
      return fail(confined_refusal(IoError::Kind::EmptyPath, relative));
    }
    parts.emplace_back(part);
  }
  // Catches paths such as "./" that hold no name, and guarantees the last element taken below
  // exists.
  if (parts.empty()) return fail(confined_refusal(IoError::Kind::EmptyPath, relative));
  ConfinedPath path;
  path.file = std::move(parts.back());
  parts.pop_back();
  path.directories = std::move(parts);
  return path;
}

IoError confined_refusal(IoError::Kind kind, std::string_view relative) {
  switch (kind) {
    case IoError::Kind::EmptyPath:
      return IoError(kind, "the path is empty");
    case IoError::Kind::AbsolutePath:
      return IoError(kind, "the path must be relative");
    case IoError::Kind::ParentPath:
      return IoError(kind, "the path must not contain '..'");
    case IoError::Kind::SymbolicLink:
      return IoError(kind, "the path passes through a symbolic link");
    case IoError::Kind::NotRegular:
      return IoError(kind, fmt::format("{}: not a regular file", relative));
    // These kinds have no fixed wording; the message is the path itself.
    case IoError::Kind::NotFound:
    case IoError::Kind::Other:
      break;
  }
  return IoError(kind, std::string(relative));
}

}  // namespace quorvel::platform
