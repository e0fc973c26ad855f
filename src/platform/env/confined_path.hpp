#pragma once

// The checks of a confined path that need no file system, shared by the environments.

#include <string>
#include <string_view>
#include <vector>

#include "platform/env/env.hpp"

namespace quorvel::platform {

// The components of `relative`: the directories to pass, then the file's own name.
struct ConfinedPath {
  std::vector<std::string> directories;
  std::string file;
};

// Splits `relative` into its components, skipping empty ones and "."; the refusals
// EmptyPath, AbsolutePath and ParentPath of `Env::open_confined`.
IoResult<ConfinedPath> split_confined(std::string_view relative);

// The refusal of `kind` (EmptyPath, AbsolutePath, ParentPath, SymbolicLink, NotRegular) of
// the confined path `relative`, with its message.
IoError confined_refusal(IoError::Kind kind, std::string_view relative);

}  // namespace quorvel::platform
