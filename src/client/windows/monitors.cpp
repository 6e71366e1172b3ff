/*
 * Turns a platform monitor into the server-unit record the session reports, dividing its position
 * and size by the scale.
 */
#include "client/windows/monitors.h"

#include "client/windows/window.h"
#include "util/saturating.h"

namespace nolv {

MonitorInfo monitor_logical_rect(const Monitor& monitor, double scale) {
  MonitorInfo info;
  info.name = monitor.name;
  info.refresh_rate = monitor.refresh_rate_millihertz;
  // Positions round as signed values because monitors left of or above the primary have negative
  // origins; sizes go through server_size, so they are at least 1.
  info.x = saturate_round<std::int32_t>(monitor.x / scale);
  info.y = saturate_round<std::int32_t>(monitor.y / scale);
  info.width = server_size(monitor.width, scale);
  info.height = server_size(monitor.height, scale);
  info.primary = monitor.primary;
  return info;
}

}  // namespace nolv
