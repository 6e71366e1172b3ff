// A tray platform that records the icon's spec and balloons, for tests of the tray logic.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace nolv {

struct FakeTrayState {
  TrayIconSpec spec;
  bool present = false;
  int removed = 0;
  struct Balloon {
    std::u16string title;
    std::u16string text;
  };
  std::vector<Balloon> balloons;
  int withdrawn = 0;
  bool balloons_fail = false;
};

class FakeTrayPlatform : public TrayPlatform {
 public:
  std::shared_ptr<FakeTrayState> state = std::make_shared<FakeTrayState>();
  std::optional<std::string> fail_with;  // the reason text of a failed creation
  bool fallback_icon = false;
  int attempts = 0;
  // The callback of the live host watch, if any; `watches` counts the watches made.
  std::shared_ptr<std::function<void()>> host_appeared;
  int watches = 0;

  bool watching() const { return host_appeared != nullptr && host_appeared.use_count() > 1; }

  std::unique_ptr<TrayHostWatch> watch_for_host(std::function<void()> appeared) override {
    ++watches;
    auto callback = std::make_shared<std::function<void()>>(std::move(appeared));
    host_appeared = callback;
    return std::make_unique<Watch>(std::move(callback));
  }

  Result<AddedTrayIcon> add_tray_icon(TrayIconSpec spec) override {
    ++attempts;
    if (fail_with) return Error{*fail_with};
    state->spec = std::move(spec);
    state->present = true;
    return AddedTrayIcon{std::make_unique<Icon>(state), fallback_icon};
  }

 private:
  class Watch : public TrayHostWatch {
   public:
    explicit Watch(std::shared_ptr<std::function<void()>> held) : held_(std::move(held)) {}

   private:
    std::shared_ptr<std::function<void()>> held_;  // shared with the platform while it lives
  };

  class Icon : public TrayIconBackend {
   public:
    Icon(const Icon&) = delete;
    Icon& operator=(const Icon&) = delete;
    explicit Icon(std::shared_ptr<FakeTrayState> s) : s_(std::move(s)) {}
    ~Icon() override {
      s_->present = false;
      ++s_->removed;
    }
    bool show_balloon(const std::u16string& title, const std::u16string& text) override {
      if (s_->balloons_fail) return false;
      s_->balloons.push_back({title, text});
      return true;
    }
    void withdraw_balloon() override { ++s_->withdrawn; }

   private:
    std::shared_ptr<FakeTrayState> s_;
  };
};

}  // namespace nolv
