#pragma once

// The environment's former name, from when it held only files.
#include "platform/env/env.hpp"

namespace quorvel::platform {
using FileSystem = Env;
}  // namespace quorvel::platform
