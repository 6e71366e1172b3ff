/*
 * Runs run() end to end on a FakePlatform. Its ScriptedLoop calls resumed, hands the scripted
 * events to the handler until the first exit request, then closes its sink and returns a preset
 * Status. The tests check the codes run returns: 14 when the loop cannot be created or reports an
 * error, 0 when an interrupt ends the dialog path, and target-dependent codes when connecting to a
 * given address fails.
 */
#include "main/run.h"

#include <gtest/gtest.h>

#include "client/session/signals.h"
#include "fakes/active_event_loop.h"
#include "fakes/log_capture.h"
#include "net/internal_event.h"
#include "unit/client/session_fixture.h"

namespace nolv {
namespace {

// Runs Resumed, then the scripted events, stopping at the first exit request.
class ScriptedLoop : public EventLoop {
 public:
  ScriptedLoop(std::vector<Packet> events, Status result)
      : events_(std::move(events)), result_(std::move(result)) {}
  EventLoopProxy create_proxy() override { return EventLoopProxy(sink_); }
  // Stops handing out events once an exit was requested, so later packets never reach the handler.
  // The sink is closed only after the last event.
  Status run(EventLoopHandler& handler) override {
    handler.resumed(active_);
    for (Packet& p : events_) {
      if (active_.exit_requests > 0) break;
      handler.user_event(active_, std::move(p));
    }
    sink_->close();
    return result_;
  }

 private:
  std::vector<Packet> events_;
  Status result_;
  FakeActiveLoop active_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

class FakePlatform : public Platform {
 public:
  Result<std::unique_ptr<EventLoop>> create_event_loop() override {
    if (fail_loop) return fail("no display here");
    // Each call builds a new ScriptedLoop from copies of events and loop_result, so the same
    // platform can be run more than once, as AConnectionErrorReturnsItsOwnCode does.
    return std::unique_ptr<EventLoop>(std::make_unique<ScriptedLoop>(events, loop_result));
  }
  std::optional<std::string> keyboard_layout() override { return std::nullopt; }
  bool fail_loop = false;
  std::vector<Packet> events;
  Status loop_result;
};

// Captures every line logged during run and hands them back through lines, then clears the stored
// interrupt proxy before returning the code.
int run_with(FakePlatform& platform, std::vector<std::string> args,
             std::vector<std::string>* lines) {
  LogCapture capture;
  const int code = run(std::make_shared<LogForwardSlot>(), args, platform);
  *lines = capture.take_lines();
  // Signals get their default action again once the loop is gone.
  (void)store_interrupt_proxy(std::nullopt);
  return code;
}

// A failed creation and an error Status from a loop that did run both map to 14, each with its own
// error line.
TEST(Run, EventLoopFailuresEndWith14) {
  std::vector<std::string> lines;
  FakePlatform no_loop;
  no_loop.fail_loop = true;
  EXPECT_EQ(run_with(no_loop, {"nolv"}, &lines), 14);
  EXPECT_TRUE(any_line_has(lines, "ERROR [nolv] failed to create the event loop: no display here"));

  FakePlatform broken;
  broken.events = {make_internal_event("interrupt", "Ctrl-C")};
  broken.loop_result = fail("status 3");
  EXPECT_EQ(run_with(broken, {"nolv"}, &lines), 14);
  EXPECT_TRUE(any_line_has(lines, "ERROR [nolv] event loop error: status 3"));
}

// With no target argument run takes the dialog path. The scripted interrupt ends it with 0, and
// the mmap debug line shows set-up ran on the way.
TEST(Run, WithoutATargetTheDialogPathRuns) {
  std::vector<std::string> lines;
  FakePlatform platform;
  platform.events = {make_internal_event("interrupt", "Ctrl-C")};
  EXPECT_EQ(run_with(platform, {"nolv"}, &lines), 0);
  EXPECT_TRUE(any_line_has(lines, "INFO  [nolv] caught Ctrl-C"));
  EXPECT_TRUE(any_line_has(lines,
                           "DEBUG [nolv::client::mmap] mmap picture transfers are not "
                           "supported on this platform"));
}

// No events are scripted. The two calls differ only in --ssh=ssh, which changes the returned code
// for the same unreachable target from 18 to 34.
TEST(Run, AConnectionErrorReturnsItsOwnCode) {
  std::vector<std::string> lines;
  FakePlatform platform;
  EXPECT_EQ(run_with(platform, {"nolv", "tcp://127.0.0.1:1/"}, &lines), 18);
  EXPECT_EQ(run_with(platform, {"nolv", "--ssh=ssh", "tcp://127.0.0.1:1/"}, &lines), 34);
}

}  // namespace
}  // namespace nolv
