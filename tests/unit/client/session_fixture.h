// A Client over a socketpair transport, a recording proxy and a fake active loop.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/session/client.h"
#include "fakes/active_event_loop.h"
#include "fakes/event_sink.h"
#include "fakes/log_capture.h"
#include "fakes/socket_transport.h"
#include "unit/client/client_test_access.h"
#include "unit/yaml_builders.h"

namespace nolv {

inline Packet packet_of(std::vector<Yaml> items) {
  Packet p;
  p.items = std::move(items);
  return p;
}

// Sets or unsets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline bool any_line_has(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    peer.settle = [this] {
      if (client) (void)seen(*client).writer_idle_within(std::chrono::seconds(10));
    };
  }
  void SetUp() override {
    ensure_test_logger();
    client =
        Client::create(ClientContext{EventLoopProxy(sink), {}, slot, services},
                       peer.make_transport(), "tcp://127.0.0.1:1/", std::nullopt, std::nullopt);
  }
  // The Resumed event on a loop whose primary monitor scales by `scale` and whose monitors are
  // `monitors`; the hello it sends is read away.
  void resume(double scale = 1.0, std::vector<Monitor> monitors = {}) {
    ScopedEnv scaling("NOLV_DESKTOP_SCALING", nullptr);
    loop.scale_factor = scale;
    loop.monitor_list = std::move(monitors);
    client->startup(loop);
    (void)peer.drain();
  }
  // A new session, resumed so.
  void restart(double scale, std::vector<Monitor> monitors = {}) {
    SessionTest::SetUp();
    resume(scale, std::move(monitors));
  }
  // A new session on a clock that moves only by `advance`.
  void use_manual_clock() {
    services.clock = [this] { return clock_now; };
    SessionTest::SetUp();
  }
  void advance(std::chrono::milliseconds by) { clock_now += by; }
  void dispatch(std::vector<Yaml> items) {
    Packet p = packet_of(std::move(items));
    const std::string name = *p.items[0].as_string();
    client->dispatch_packet(loop, name, std::move(p));
    // Each packet a turn of its own: a new window is made at its end.
    if (name == "new-window" || name == "window-create" || name == "new-override-redirect")
      windows().make_waiting_windows(loop);
  }
  Windows& windows() { return ClientTestAccess::windows(*client); }
  // The record of server window `wid`; a missing one fails the test that asks for it.
  ClientWindow& record(std::uint64_t wid) {
    ClientWindow* found = windows().find(wid);
    if (found == nullptr) throw std::out_of_range("no window " + std::to_string(wid));
    return *found;
  }
  // Delivers what the session posted to itself, as the loop would; returns the names.
  std::vector<std::string> deliver_posted() {
    std::vector<std::string> names;
    for (Packet& p : sink->take()) {
      names.push_back(packet_get_str(p.items, 0));
      client->dispatch_packet(loop, names.back(), std::move(p));
    }
    return names;
  }
  // The names of the events posted so far.
  std::vector<std::string> posted_names() {
    std::vector<std::string> names;
    for (const Packet& p : sink->take()) names.push_back(packet_get_str(p.items, 0));
    return names;
  }

  SocketPeer peer;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<LogForwardSlot> slot = std::make_shared<LogForwardSlot>();
  // What the session is built with; a fixture fills it before SessionTest::SetUp.
  SessionServices services;
  std::chrono::steady_clock::time_point clock_now = std::chrono::steady_clock::now();
  FakeActiveLoop loop;
  std::unique_ptr<Client> client;
};

}  // namespace nolv
