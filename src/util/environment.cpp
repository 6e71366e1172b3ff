/*
 * Reads an environment variable, giving none when it is unset or not valid UTF-8.
 */
#include "util/environment.h"

#include <cstdlib>

#include "util/text.h"

namespace nolv {

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace nolv
