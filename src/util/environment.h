// Reading the process environment.
#pragma once

#include <optional>
#include <string>

namespace nolv {

// An environment variable that is set and valid UTF-8.
std::optional<std::string> environment_text(const char* name);

}  // namespace nolv
