// What the tests read of a session's private state. Reading only: a test changes a session
// through its inputs (packets, the Resumed event, what it is built with), and its components
// through their own interface (windows(), keyboard(), challenge(), tray()).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/session/client.h"

namespace nolv {

class ClientTestAccess {
 public:
  explicit ClientTestAccess(const Client& client) : client_(client) {}

  bool resumed() const { return client_.resumed; }
  bool reader_started() const { return client_.reader_started; }
  bool startup_complete() const { return client_.startup_complete; }
  bool server_ping() const { return client_.server_ping; }
  bool ping_started() const { return client_.ping_started; }
  std::int64_t round_trip_ms() const { return client_.round_trip_ms; }
  const std::string& server_version() const { return client_.server_version; }
  const std::optional<std::string>& username() const { return client_.username; }
  double scale() const { return client_.scale; }
  const std::vector<MonitorInfo>& monitors() const { return client_.monitors; }
  const std::optional<std::pair<std::uint32_t, std::uint32_t>>& desktop_size() const {
    return client_.desktop_size;
  }
  // Whether everything queued has been written within `timeout`.
  bool writer_idle_within(std::chrono::milliseconds timeout) const {
    return client_.writer->wait_idle(timeout);
  }

  const Keyboard& keyboard() const { return client_.keyboard; }
  const CursorsAndIcons& cursors_and_icons() const { return client_.cursors_and_icons; }
  const Challenge& challenge() const { return client_.challenge; }
  const TrayAndNotifications& tray() const { return client_.tray; }
  const ClipboardSync& clipboard_sync() const { return client_.clipboard_sync; }
  const SpeakerForwarding& speaker() const { return client_.speaker; }

  // The session's windows, which a test may also drive directly: records of exact sizes, a
  // lower pixel budget, the events of a server window by its id.
  static Windows& windows(Client& client) { return client.windows; }
  // The components the event loop's handler reaches through the session, driven directly.
  static Keyboard& keyboard(Client& client) { return client.keyboard; }
  static Challenge& challenge(Client& client) { return client.challenge; }
  static TrayAndNotifications& tray(Client& client) { return client.tray; }

 private:
  const Client& client_;
};

inline ClientTestAccess seen(const Client& client) {
  return ClientTestAccess(client);
}

}  // namespace nolv
