// The tray and clipboard rows of the session, driven through the dispatcher.
#include <gtest/gtest.h>

#include "fakes/clipboard.h"
#include "fakes/tray.h"
#include "net/base64.h"
#include "session_fixture.h"

namespace nolv {
namespace {

using Json = nlohmann::json;

// Gives the session a fake tray platform. gtest runs the constructor before SetUp, so the client
// that SessionTest builds already has the fake in its services. tray() reaches the client's tray
// through test access.
class TraySessionTest : public SessionTest {
 protected:
  TraySessionTest() { services.tray_platform = platform; }
  TrayAndNotifications& tray() { return ClientTestAccess::tray(*client); }
  std::shared_ptr<FakeTrayPlatform> platform = std::make_shared<FakeTrayPlatform>();
};

// A failed creation returns the platform's reason and leaves no icon. Once the failure is cleared,
// two more calls count only 2 attempts in all, one failure and one success. So a call made while
// the icon exists does not go back to the platform.
TEST_F(TraySessionTest, FailedTrayIsTriedAgainAndItsExitEndsTheSession) {
  platform->fail_with = "no system tray host is running";
  Status first = tray().create_icon();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.message(), "no system tray host is running");
  EXPECT_FALSE(seen(*client).tray().has_icon());

  platform->fail_with.reset();
  ASSERT_TRUE(tray().create_icon().ok());
  ASSERT_TRUE(tray().create_icon().ok());
  EXPECT_EQ(platform->attempts, 2);
  // The tooltip is "Nolv - " followed by the target the fixture connects to.
  EXPECT_EQ(platform->state->spec.tooltip, u"Nolv - tcp://127.0.0.1:1/");

  // The exit menu entry does not close the session itself. It posts a "tray-exit" event, which the
  // test takes from the sink and feeds through dispatch_packet as the event loop would.
  platform->state->spec.on_exit();
  std::vector<Packet> posted = sink->take();
  ASSERT_EQ(posted.size(), 1u);
  const std::string name = packet_get_str(posted[0].items, 0);
  EXPECT_EQ(name, "tray-exit");
  client->dispatch_packet(loop, name, std::move(posted[0]));
  // Dispatching tray-exit sends connection-close with the reason "client exit" and stores
  // ExitCode::Ok.
  EXPECT_EQ(peer.next(), Json::parse(R"(["connection-close","client exit"])"));
  EXPECT_EQ(client->stored_exit_code(), ExitCode::Ok);

  client.reset();  // dropping the Client removes the icon
  EXPECT_FALSE(platform->state->present);
}

// With no tray host, each Resumed retries creation, but only one host watch is set up across the
// two failures.
TEST_F(TraySessionTest, ATrayHostStartingLaterGetsTheIcon) {
  platform->fail_with = "no system tray host is running";
  ASSERT_FALSE(tray().create_icon().ok());
  ASSERT_FALSE(tray().create_icon().ok());  // every Resumed tries; one watch is enough
  EXPECT_EQ(platform->watches, 1);
  ASSERT_TRUE(platform->watching());

  // The host's first sign may come before it can take the icon: the watch goes on.
  auto host_appears = [&] {
    (*platform->host_appeared)();
    std::vector<Packet> posted = sink->take();
    ASSERT_EQ(posted.size(), 1u);
    const std::string name = packet_get_str(posted[0].items, 0);
    ASSERT_EQ(name, "tray-host-appeared");
    client->dispatch_packet(loop, name, std::move(posted[0]));
  };
  host_appears();
  // A host sign while the platform still fails costs one more attempt (3), leaves no icon and
  // keeps the watch, so a later sign can still succeed.
  EXPECT_EQ(platform->attempts, 3);
  EXPECT_FALSE(seen(*client).tray().has_icon());
  EXPECT_TRUE(platform->watching());

  platform->fail_with.reset();
  host_appears();
  // The fourth attempt succeeds, the icon is present and the watch is stopped.
  EXPECT_EQ(platform->attempts, 4);
  EXPECT_TRUE(platform->state->present);
  EXPECT_FALSE(platform->watching());

  // A late sign once the icon is there adds nothing.
  client->dispatch_packet(loop, "tray-host-appeared",
                          make_internal_event("tray-host-appeared", ""));
  // A host sign that arrives while the icon exists makes no further attempt, so the count stays at
  // 4.
  EXPECT_EQ(platform->attempts, 4);

  platform->state->spec.on_exit();
  std::vector<Packet> posted = sink->take();
  ASSERT_EQ(posted.size(), 1u);
  client->dispatch_packet(loop, "tray-exit", std::move(posted[0]));
  EXPECT_EQ(peer.next(), Json::parse(R"(["connection-close","client exit"])"));
}

// The plain fixture sets no tray platform, so creation fails with a fixed message and records no
// icon.
TEST_F(SessionTest, WithoutATrayPlatformCreationFails) {
  Status created = ClientTestAccess::tray(*client).create_icon();
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.message(), "no system tray on this platform");
  EXPECT_FALSE(seen(*client).tray().has_icon());
}

// Items of notification-show are name, 0, id 6, app, 0, icon, summary and body. The log splits the
// body at line breaks and drops the "\r". The balloon keeps the body unchanged. A close for id 5
// does not match and changes nothing. The close for id 6 withdraws the balloon once.
TEST_F(TraySessionTest, NotificationIsLoggedLineByLineAndShownAsABalloon) {
  ASSERT_TRUE(tray().create_icon().ok());
  LogCapture capture;
  dispatch({S("notification-show"), I(0), I(6), S("mail"), I(0), S(""), S("New mail"),
            S("first\r\nsecond")});
  dispatch({S("notification-close"), I(5)});
  dispatch({S("notification-close"), I(6)});
  const auto lines = capture.take_lines();
  EXPECT_TRUE(any_line_has(lines, "INFO  [nolv::client::client] notification from mail: New mail"));
  EXPECT_TRUE(any_line_has(lines, "[nolv::client::client]   first"));
  EXPECT_TRUE(any_line_has(lines, "[nolv::client::client]   second"));
  EXPECT_FALSE(any_line_has(lines, "\r"));
  EXPECT_TRUE(any_line_has(lines, "[nolv::client::tray] notification 6 shown as a tray balloon"));
  EXPECT_TRUE(
      any_line_has(lines, "[nolv::client::tray] withdrawing the tray balloon for notification 6"));
  ASSERT_EQ(platform->state->balloons.size(), 1u);
  EXPECT_EQ(platform->state->balloons[0].title, u"New mail");
  EXPECT_EQ(platform->state->balloons[0].text, u"first\r\nsecond");
  EXPECT_EQ(platform->state->withdrawn, 1);
}

// Services are changed after the fixture's first SetUp, so SetUp is called again to build a client
// that uses the fake clipboard. The hello's "clipboard" capability is what starts the clipboard
// thread.
TEST_F(SessionTest, ClipboardRoundTripThroughTheDispatcherAndTheThread) {
  auto clipboard = std::make_shared<FakeClipboard>(std::string("present at start"));
  services.clipboard_access = clipboard;
  SetUp();
  dispatch({S("hello"), H({{"clipboard", H()}})});  // starts the clipboard thread
  ASSERT_TRUE(seen(*client).clipboard_sync().started());
  EXPECT_TRUE(seen(*client).clipboard_sync().enabled());

  // The server's text goes to the local clipboard; the thread does not announce it back.
  const std::string text = "from the server";
  // Items after the name are selection, four other items, the encoding "bytes" and the data in
  // base64.
  dispatch({S("clipboard-token"), S("CLIPBOARD"), S("a"), S("b"), S("c"), S("d"), S("bytes"),
            S(base64_encode(Bytes(text.begin(), text.end())))});
  // After the thread writes the server's text, the test waits for two more reads. This gives the
  // thread time to see its own write and, as the test expects, not post it back as a local change.
  ASSERT_TRUE(clipboard->wait_writes(1));
  ASSERT_TRUE(clipboard->wait_reads(clipboard->reads() + 2));
  // The answer echoes request id 3, the selection and the target, then a format of 8, the encoding
  // "bytes" and the text.
  dispatch({S("clipboard-request"), I(3), S("CLIPBOARD"), S("UTF8_STRING")});
  EXPECT_EQ(peer.next(), Json::parse(
                             R"(["clipboard-contents",3,"CLIPBOARD","UTF8_STRING",8,"bytes",
                                 "from the server"])"));

  // A local copy comes back as "clipboard-changed", which the dispatcher turns into data.
  clipboard->copy("copied here");
  // Polls the sink up to 50 times at 50 ms (about 2.5 s) for the thread's "clipboard-changed"
  // event. Other posted events are dropped.
  std::optional<Packet> changed;
  for (int i = 0; i < 50 && !changed; ++i) {
    for (Packet& p : sink->take()) {
      if (packet_get_str(p.items, 0) == "clipboard-changed") changed = std::move(p);
    }
    if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(packet_get_str(changed->items, 1), "copied here");
  // Only dispatching the event sends "clipboard-data". The copied text sits at index 3 of the
  // UTF8_STRING entry, and the session's stored text is updated.
  client->dispatch_packet(loop, "clipboard-changed", std::move(*changed));
  auto data = peer.next();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)[0], "clipboard-data");
  EXPECT_EQ((*data)[2]["data"]["UTF8_STRING"][3], "copied here");
  EXPECT_EQ(seen(*client).clipboard_sync().text(), "copied here");
}

}  // namespace
}  // namespace nolv
