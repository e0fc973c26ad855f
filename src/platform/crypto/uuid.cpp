/*
 * Has libuuid draw a random UUID and returns its 36 characters without the terminating zero.
 */
#include "platform/crypto/uuid.hpp"

#include <uuid/uuid.h>

namespace quorvel::platform {

std::string uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

}  // namespace quorvel::platform
