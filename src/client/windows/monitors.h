// The local monitors as the session reports them to the server and places windows on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/event_loop.h"

namespace nolv {

// One local monitor as the session reports it, in server units.
struct MonitorInfo {
  std::string name;
  std::optional<std::uint32_t> refresh_rate;  // millihertz
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool primary = false;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// A monitor's position and size divided by `scale`, rounded half away from zero.
MonitorInfo monitor_logical_rect(const Monitor& monitor, double scale);

}  // namespace nolv
