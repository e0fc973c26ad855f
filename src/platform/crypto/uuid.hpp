#pragma once

#include <string>

namespace quorvel::platform {

// A random (version 4) UUID in its lower-case hyphenated text form,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

}  // namespace quorvel::platform
