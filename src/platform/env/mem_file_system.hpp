#pragma once

// The in-memory environment's former name, from when it held only files.
#include "platform/env/mem_env.hpp"

namespace quorvel::platform {
using MemFileSystem = MemEnv;
}  // namespace quorvel::platform
