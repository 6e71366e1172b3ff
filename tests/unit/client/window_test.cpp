/*
 * Tests the client's windows at three levels. First come the pure helpers that scale sizes and
 * places between server and local units, find the monitor under a point, and parse metadata,
 * applied through ClientWindow::apply_metadata to a FakeWindow. WindowSession then drives packets
 * through the session's dispatcher and checks what the fake windows were asked to do and what
 * packets went to the peer. Many requests reach a window only when deliver_posted runs the loop
 * events that were posted, such as "apply-window-requests" or "make-windows", so ops stay empty
 * until then. DrawScreen checks how draw_screen uses damage, buffer age and damage history against
 * a FakeSurface.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "client/pictures/scaling.h"
#include "client/windows/window.h"
#include "unit/client/session_fixture.h"

namespace nolv {
namespace {

using nlohmann::json;

// Builds a monitor from its place and size alone; the other fields keep their defaults.
MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  MonitorInfo m;
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  return m;
}

// Half values round away from zero: 101*1.5 = 151.5 gives 152, and -3*1.5 = -4.5 gives -5. A size
// of 0 still gives at least 1, and results past the type's range are clamped to its maximum.
// server_size divides back: 3/2.0 = 1.5 gives 2. An absent size limit stays absent.
TEST(WindowGeometry, LocalSizesAndPositions) {
  EXPECT_EQ(local_size(101, 1.5), 152U);  // 151.5 rounds away from zero
  EXPECT_EQ(local_size(1, 1.5), 2U);
  EXPECT_EQ(local_size(0, 2.0), 1U);
  EXPECT_EQ(local_size(4000000000U, 2.0), 4294967295U);
  EXPECT_EQ(local_position(-3, 1.5), -5);  // -4.5 away from zero
  EXPECT_EQ(local_position(2000000000, 2.0), INT32_MAX);
  EXPECT_EQ(server_size(3, 2.0), 2U);
  EXPECT_EQ(scale_size_limit(std::nullopt, 2.0), std::nullopt);
  EXPECT_EQ(scale_size_limit(std::pair(200U, 100U), 1.5), std::pair(300U, 150U));
}

// The offset moves server places by the left-most and top-most monitor corner: 100 + (-1920) =
// -1820 and 5 + (-100) = -95. With no monitors, places are unchanged, and the sum saturates at
// INT32_MIN. monitor_at_point gives the index and the place relative to that monitor: -1820 -
// (-1920) = 100. Right and bottom edges are outside, so x 1920 hits neither monitor.
// pointer_monitor_info is an empty object off every monitor.
TEST(WindowGeometry, VirtualDesktopOffsetAndMonitorAtPoint) {
  const std::vector<MonitorInfo> mons = {monitor(0, 0, 1920, 1080),
                                         monitor(-1920, -100, 1920, 1080)};
  EXPECT_EQ(virtual_desktop_offset(mons, 100, 5), std::pair(-1820, -95));
  EXPECT_EQ(virtual_desktop_offset({}, 100, 5), std::pair(100, 5));
  EXPECT_EQ(virtual_desktop_offset({monitor(INT32_MIN, 0, 1, 1)}, -5, 0), std::pair(INT32_MIN, 0));
  EXPECT_EQ(*monitor_at_point(mons, -1820, -95), (json{{"index", 1}, {"position", {100, 5}}}));
  EXPECT_EQ(*monitor_at_point(mons, 1919, 1079), (json{{"index", 0}, {"position", {1919, 1079}}}));
  EXPECT_FALSE(monitor_at_point(mons, 1920, 0).has_value());
  EXPECT_EQ(pointer_monitor_info(mons, 5000, 0), json::object());
  EXPECT_EQ(pointer_monitor_info(mons, 1, 2),
            (json{{"monitor", {{"index", 0}, {"position", {1, 2}}}}}));
}

// At scale 2, place -300,151 and size 301x3 give -150, 75.5 rounded to 76, 150.5 rounded to 151,
// and 1.5 rounded to 2. An unknown inner place reads as 0,0, and a zero size still gives a width
// of 1.
TEST(WindowGeometry, LogicalGeometryOfAWindow) {
  FakeWindow w(WindowId{1});
  w.inner = PhysicalPosition{-300, 151};
  w.size = PhysicalSize{301, 3};
  const LogicalGeometry g = window_logical_geometry(w, 2.0);
  EXPECT_EQ(g.x, -150);
  EXPECT_EQ(g.y, 76);  // 75.5 away from zero
  EXPECT_EQ(g.width, 151U);
  EXPECT_EQ(g.height, 2U);
  w.inner.reset();
  w.size = PhysicalSize{0, 0};
  const LogicalGeometry unknown = window_logical_geometry(w, 1.0);
  EXPECT_EQ(unknown.x, 0);
  EXPECT_EQ(unknown.width, 1U);
}

// Each key is dropped when its value has the wrong type or range. A parent of -2 is not above 0,
// window-type needs all strings, relative-position needs integers, and a string for maximized
// gives nothing. Some values are taken in other forms: an integer 0 or 2 is read as a bool, the
// string "3" as the workspace, and of three class-instance strings only the first two are used.
TEST(WindowMetadataParse, KeysAndWrongTypes) {
  const Yaml md = H({
      {"transient-for", I(5)},
      {"parent", I(-2)},
      {"title", S("hello")},
      {"class-instance", A({S("a"), S("b"), S("c")})},
      {"window-type", A({S("NORMAL"), I(1)})},
      {"icon-title", S("i")},
      {"workspace", S("3")},
      {"opacity", Yaml::real("-1")},
      {"relative-position", A({Yaml::real("1.5"), I(2)})},
      {"decorations", I(0)},
      {"fullscreen", B(true)},
      {"maximized", S("yes")},
      {"modal", I(2)},
  });
  const WindowMetadata m = WindowMetadata::parse(md);
  EXPECT_EQ(m.transient_for, 5U);
  EXPECT_EQ(m.parent, std::nullopt);  // not greater than 0
  EXPECT_EQ(m.title, "hello");
  EXPECT_EQ(m.class_instance, std::pair(std::string("a"), std::string("b")));
  EXPECT_EQ(m.window_type, std::nullopt);  // not all strings
  EXPECT_EQ(m.icon_title, "i");
  EXPECT_EQ(m.workspace, 3);
  EXPECT_EQ(m.opacity, -1);
  EXPECT_EQ(m.relative_position, std::nullopt);  // items must be Integers
  EXPECT_EQ(m.decorations, false);
  EXPECT_EQ(m.fullscreen, true);
  EXPECT_EQ(m.maximized, std::nullopt);
  EXPECT_EQ(m.modal, true);
  EXPECT_FALSE(m.size_constraints);

  // A transient-for of 0 does not stop the title being read on its own. An empty class string
  // drops the pair. A workspace that is not a number, or 2^40, out of range, is dropped. A value
  // that is not a hash gives empty metadata.
  EXPECT_EQ(WindowMetadata::parse(H({{"title", I(3)}, {"transient-for", I(0)}})).title,
            std::nullopt);
  EXPECT_EQ(WindowMetadata::parse(H({{"class-instance", A({S("a"), S("")})}})).class_instance,
            std::nullopt);
  EXPECT_EQ(WindowMetadata::parse(H({{"workspace", S("x1")}})).workspace, std::nullopt);
  EXPECT_EQ(WindowMetadata::parse(H({{"workspace", I(1LL << 40)}})).workspace, std::nullopt);
  const WindowMetadata none = WindowMetadata::parse(A({S("title")}));
  EXPECT_FALSE(none.title || none.modal || none.size_constraints);

  // size_constraints is true whenever the key holds a hash, even if all its entries are dropped. A
  // maximum with a zero side, or an increment with one item, is dropped. An array in place of the
  // hash sets nothing.
  const WindowMetadata sc =
      WindowMetadata::parse(H({{"size-constraints", H({{"minimum-size", A({I(200), I(100)})},
                                                       {"maximum-size", A({I(0), I(100)})},
                                                       {"increment", A({I(4)})}})}}));
  EXPECT_TRUE(sc.size_constraints);
  EXPECT_EQ(sc.minimum_size, std::pair(200U, 100U));
  EXPECT_EQ(sc.maximum_size, std::nullopt);
  EXPECT_EQ(sc.increment, std::nullopt);
  EXPECT_FALSE(WindowMetadata::parse(H({{"size-constraints", A({})}})).size_constraints);
}

// Builds a window record over a fake window at a scale, with every other field at its default.
ClientWindow record_over(std::shared_ptr<FakeWindow> w, double scale = 1.0) {
  ClientWindow r;
  r.window = std::move(w);
  r.scale = scale;
  return r;
}

// Limits are scaled: 200x100 at 1.5 gives 300x150. Equal minimum and maximum make the window not
// resizable. A later constraints hash whose only entry is dropped clears both limits and makes the
// window resizable again, so each constraints hash replaces the previous one as a whole.
TEST(ApplyMetadata, SizeLimitsLevelsAndAttention) {
  auto w = std::make_shared<FakeWindow>(WindowId{1});
  ClientWindow r = record_over(w, 1.5);
  r.apply_metadata(WindowMetadata::parse(
      H({{"size-constraints",
          H({{"minimum-size", A({I(200), I(100)})}, {"maximum-size", A({I(200), I(100)})}})}})));
  EXPECT_EQ(w->min_size, (PhysicalSize{300, 150}));
  EXPECT_EQ(w->max_size, (PhysicalSize{300, 150}));
  EXPECT_FALSE(w->resizable);
  r.apply_metadata(
      WindowMetadata::parse(H({{"size-constraints", H({{"maximum-size", A({I(0), I(100)})}})}})));
  EXPECT_EQ(w->min_size, std::nullopt);
  EXPECT_EQ(w->max_size, std::nullopt);
  EXPECT_TRUE(w->resizable);

  // With above and below both set, below wins. above alone gives always-on-top and clears the
  // stored below, and above false returns the level to normal.
  r.apply_metadata(WindowMetadata::parse(H({{"above", B(true)}, {"below", B(true)}})));
  EXPECT_EQ(w->level, WindowLevel::AlwaysOnBottom);
  r.apply_metadata(WindowMetadata::parse(H({{"above", B(true)}})));
  EXPECT_EQ(w->level, WindowLevel::AlwaysOnTop);
  EXPECT_FALSE(r.below);
  r.apply_metadata(WindowMetadata::parse(H({{"above", B(false)}})));
  EXPECT_EQ(w->level, WindowLevel::Normal);

  r.apply_metadata(WindowMetadata::parse(H({{"title", S("t")},
                                            {"fullscreen", B(true)},
                                            {"maximized", B(true)},
                                            {"iconic", B(true)},
                                            {"skip-taskbar", B(true)},
                                            {"attention-requested", B(true)}})));
  EXPECT_EQ(w->title, "t");
  EXPECT_TRUE(w->fullscreen && w->maximized && *w->minimized && w->skip_taskbar && w->attention);

  // An override-redirect window stays undecorated even when the metadata asks for decorations. An
  // attention request on it clears the attention already set rather than setting it.
  auto o = std::make_shared<FakeWindow>(WindowId{2});
  ClientWindow menu = record_over(o);
  menu.override_redirect = true;
  o->attention = true;
  menu.apply_metadata(
      WindowMetadata::parse(H({{"decorations", B(true)}, {"attention-requested", B(true)}})));
  EXPECT_FALSE(o->decorations);
  EXPECT_FALSE(o->attention);  // cancelled, not requested
}

class WindowSession : public SessionTest {
 protected:
  // Each test starts from a session that SessionTest has built and resume() has resumed.
  void SetUp() override {
    SessionTest::SetUp();
    resume();
  }
  // A new session on `monitors`, given in server units at `scale`.
  void restart_on(double scale, const std::vector<MonitorInfo>& monitors = {}) {
    std::vector<Monitor> local;
    for (const MonitorInfo& m : monitors) {
      local.push_back(Monitor{
          m.name, static_cast<std::int32_t>(m.x * scale), static_cast<std::int32_t>(m.y * scale),
          static_cast<std::uint32_t>(m.width * scale), static_cast<std::uint32_t>(m.height * scale),
          m.refresh_rate, m.primary});
    }
    restart(scale, std::move(local));
  }
  // Creates a window and returns the fake behind it; the window-map (if any) stays unread.
  FakeWindow& create(std::int64_t wid, std::int32_t x, std::int32_t y, std::uint32_t w,
                     std::uint32_t h, Yaml props = H({}), const char* name = "new-window") {
    // The fake returned is the last window the loop made. The window-map stays in the peer until
    // sent() drains it.
    dispatch({S(name), I(wid), I(x), I(y), I(w), I(h), std::move(props)});
    return *loop.windows.back();
  }
  std::vector<json> sent() { return peer.drain(); }
  // Windows 1, 2 and 3, made and with their operations so far forgotten.
  std::tuple<FakeWindow&, FakeWindow&, FakeWindow&> three_made_windows() {
    FakeWindow& a = create(1, 0, 0, 10, 10);
    FakeWindow& b = create(2, 0, 0, 10, 10);
    FakeWindow& c = create(3, 0, 0, 10, 10);
    deliver_posted();
    for (FakeWindow* w : {&a, &b, &c}) w->ops.clear();
    return {a, b, c};
  }
};

// The left monitor at -1920 moves x 100 to -1820. A width of 0 gives a 1x50 window and a 50-pixel
// buffer. The window-map reports the server's width 0 as sent, plus two empty objects and the
// monitor under the place: index 0, at 100,20 within it.
TEST_F(WindowSession, NewWindowSizesPositionAndWindowMap) {
  restart_on(1.0, {monitor(-1920, 0, 1920, 1080), monitor(0, 0, 1920, 1080)});
  FakeWindow& w = create(7, 100, 20, 0, 50, H({{"title", S("term")}}));
  EXPECT_EQ(w.attributes.title, "term");
  EXPECT_EQ(w.attributes.inner_size, (PhysicalSize{1, 50}));
  EXPECT_EQ(w.attributes.position, (PhysicalPosition{-1820, 20}));
  EXPECT_TRUE(w.attributes.decorations && w.attributes.resizable);
  EXPECT_EQ(record(7).server_w, 1U);
  EXPECT_EQ(record(7).pixels(kMayWaitForDecoder).size(), 50U);
  EXPECT_EQ(w.surface->width(), 1U);
  const auto packets = sent();
  ASSERT_EQ(packets.size(), 1U);
  // The fake window reports no monitor, so the position gives it.
  EXPECT_EQ(packets[0], (json{"window-map",
                              7,
                              -1820,
                              20,
                              0,
                              50,
                              json::object(),
                              json::object(),
                              {{"index", 0}, {"position", {100, 20}}}}));
  EXPECT_EQ(windows().wid_of(w.id()), 7U);
}

// With no monitors, no monitor item is added, so the map has eight items.
TEST_F(WindowSession, WindowMapWithoutMonitorHasEightItems) {
  create(1, 10, 10, 5, 5);
  const auto packets = sent();
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_EQ(packets[0].size(), 8U);
}

// At 1.5, 101x1 gives 152x2 and x 3 gives 4.5, rounded to 5. Both local rows take server row 0. At
// 2.0 each server column fills two local columns.
TEST_F(WindowSession, ScaledSizesAndTables) {
  restart_on(1.5);
  FakeWindow& w = create(1, 3, 0, 101, 1);
  EXPECT_EQ(w.attributes.inner_size, (PhysicalSize{152, 2}));
  EXPECT_EQ(w.attributes.position, (PhysicalPosition{5, 0}));
  EXPECT_EQ(record(1).column_map.size(), 152U);
  EXPECT_EQ(record(1).row_map, (std::vector<std::uint32_t>{0, 0}));
  restart_on(2.0);
  FakeWindow& big = create(2, 0, 0, 3, 2);
  EXPECT_EQ(big.attributes.inner_size, (PhysicalSize{6, 4}));
  EXPECT_EQ(record(2).column_map, (std::vector<std::uint32_t>{0, 0, 1, 1, 2, 2}));
}

// The new-override-redirect packet and an override-redirect property of true or 1 all make an
// undecorated, non-resizable window, and none of them sends a window-map. decorations false keeps
// the window managed and resizable, and override-redirect false keeps it managed.
TEST_F(WindowSession, OverrideRedirectAndDecorations) {
  FakeWindow& menu = create(1, 0, 0, 10, 10, H({}), "new-override-redirect");
  EXPECT_EQ(menu.attributes.kind, WindowKind::OverrideRedirect);
  EXPECT_FALSE(menu.attributes.decorations);
  EXPECT_FALSE(menu.attributes.resizable);
  FakeWindow& flagged = create(2, 0, 0, 10, 10, H({{"override-redirect", I(1)}}));
  EXPECT_EQ(flagged.attributes.kind, WindowKind::OverrideRedirect);
  EXPECT_FALSE(flagged.attributes.decorations);
  FakeWindow& tooltip = create(4, 0, 0, 10, 10, H({{"override-redirect", B(true)}}));
  EXPECT_EQ(tooltip.attributes.kind, WindowKind::OverrideRedirect);
  EXPECT_TRUE(sent().empty());  // no window-map for any of them
  FakeWindow& plain = create(3, 0, 0, 10, 10, H({{"decorations", B(false)}}));
  EXPECT_EQ(plain.attributes.kind, WindowKind::Managed);
  EXPECT_FALSE(plain.attributes.decorations);
  EXPECT_TRUE(plain.attributes.resizable);
  FakeWindow& unflagged = create(5, 0, 0, 10, 10, H({{"override-redirect", B(false)}}));
  EXPECT_EQ(unflagged.attributes.kind, WindowKind::Managed);
}

// override-redirect is fixed when the window is made. A different value in later metadata is
// logged and ignored, and the same value (1 on window 2) logs nothing, so exactly two lines. No
// window is remade and both records keep their first native window.
TEST_F(WindowSession, OverrideRedirectStaysAsCreated) {
  FakeWindow& main = create(1, 0, 0, 10, 10);
  FakeWindow& menu = create(2, 0, 0, 10, 10, H({}), "new-override-redirect");
  const std::size_t created = loop.windows.size();
  LogCapture log;
  dispatch({S("window-metadata"), I(1), H({{"override-redirect", B(true)}})});
  dispatch({S("window-metadata"), I(2), H({{"override-redirect", B(false)}})});
  dispatch({S("window-metadata"), I(2), H({{"override-redirect", I(1)}})});  // no change
  const auto lines = log.take_lines();
  EXPECT_TRUE(any_line_has(lines, "window 0x1: cannot change override-redirect to true"));
  EXPECT_TRUE(any_line_has(lines, "window 0x2: cannot change override-redirect to false"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("cannot change override-redirect") != std::string::npos;
                          }),
            2);
  EXPECT_EQ(loop.windows.size(), created);  // nothing recreated
  EXPECT_FALSE(record(1).override_redirect);
  EXPECT_TRUE(record(2).override_redirect);
  EXPECT_EQ(record(1).window.get(), &main);
  EXPECT_EQ(record(2).window.get(), &menu);
}

// A transient-for naming an unknown window leaves no owner. A parent that exists becomes the
// owner, and the relative place is added to the parent's inner place: 100+10, 50+20 = 110,70. The
// window-map reports that place.
TEST_F(WindowSession, OwnersAndRelativePosition) {
  FakeWindow& parent = create(1, 100, 50, 300, 200);
  parent.inner = PhysicalPosition{100, 50};
  FakeWindow& orphan = create(2, 0, 0, 10, 10, H({{"transient-for", I(99)}}));
  EXPECT_EQ(orphan.attributes.owner, nullptr);
  EXPECT_EQ(record(2).owner, std::nullopt);
  FakeWindow& popup =
      create(3, 0, 0, 10, 10, H({{"parent", I(1)}, {"relative-position", A({I(10), I(20)})}}));
  EXPECT_EQ(popup.attributes.owner.get(), &parent);
  EXPECT_EQ(record(3).owner, 1U);
  EXPECT_EQ(popup.attributes.position, (PhysicalPosition{110, 70}));
  const auto packets = sent();
  ASSERT_EQ(packets.size(), 3U);
  EXPECT_EQ(packets[2][2], 110);
  EXPECT_EQ(packets[2][3], 70);
}

// A decorated window is placed by its inner place as its first op. An undecorated one never gets
// an inner_position op.
TEST_F(WindowSession, DecoratedWindowIsPlacedByItsClientArea) {
  FakeWindow& w = create(1, 40, 30, 10, 10);
  EXPECT_EQ(w.ops.front(), "inner_position 40,30");
  FakeWindow& bare = create(2, 40, 30, 10, 10, H({{"decorations", B(false)}}));
  for (const auto& op : bare.ops) EXPECT_EQ(op.find("inner_position"), std::string::npos);
}

// A second new-window for the same wid replaces the record. Only the loop's list still holds the
// old fake, and the old native id no longer maps to a wid.
TEST_F(WindowSession, SecondNewWindowReplacesTheFirst) {
  FakeWindow& first = create(1, 0, 0, 10, 10);
  const WindowId first_id = first.id();
  FakeWindow& second = create(1, 0, 0, 20, 10);
  EXPECT_EQ(loop.windows.front().use_count(), 1L);  // only the test holds the old one
  EXPECT_EQ(windows().size(), 1U);
  EXPECT_EQ(windows().wid_of(first_id), std::nullopt);
  EXPECT_EQ(windows().wid_of(second.id()), 1U);
  EXPECT_EQ(record(1).server_w, 20U);
}

// A packet without properties, a native window the loop refuses, and a 100000x100000 window all
// leave no record and send no packet.
TEST_F(WindowSession, ShortOrFailedCreationsStoreNothing) {
  dispatch({S("new-window"), I(1), I(0), I(0), I(5), I(5)});
  loop.fail_windows = true;
  dispatch({S("new-window"), I(2), I(0), I(0), I(5), I(5), H({})});
  loop.fail_windows = false;
  dispatch({S("new-window"), I(3), I(0), I(0), I(100000), I(100000), H({})});
  EXPECT_TRUE(windows().empty());
  EXPECT_TRUE(sent().empty());
}

// Each side is bounded, in server units and once scaled, not only the picture's area: a window
// one pixel high and wider than any display passes the area bound alone.
TEST_F(WindowSession, EachSideIsBoundedAtCreation) {
  struct Case {
    std::uint32_t w, h;
    double scale;
    bool created;
  };
  const std::vector<Case> cases = {
      {kMaxWindowSide, 1, 1.0, true}, {kMaxWindowSide + 1, 1, 1.0, false},
      {1, kMaxWindowSide, 1.0, true}, {1, kMaxWindowSide + 1, 1.0, false},
      {20000000, 1, 1.0, false},      {1, 20000000, 1.0, false},
      {40000, 10, 1.0, false},        {16383, 1, 2.0, true},
      {16384, 1, 2.0, false},         {1, 16384, 2.0, false},
  };
  std::int64_t wid = 0;
  for (const Case& c : cases) {
    ++wid;
    restart_on(c.scale);
    const std::size_t windows_before = loop.windows.size();
    LogCapture log;
    dispatch({S("new-window"), I(wid), I(0), I(0), I(c.w), I(c.h), H({})});
    const auto packets = sent();
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);
    EXPECT_EQ(windows().contains(wid), c.created) << what;
    if (c.created) {
      ASSERT_EQ(packets.size(), 1U) << what;
      EXPECT_EQ(packets[0][0], "window-map") << what;
      EXPECT_EQ(record(wid).local_w, local_size(c.w, c.scale)) << what;
      dispatch({S("lost-window"), I(wid)});  // leave the shared pixel budget to the next case
    } else {
      EXPECT_TRUE(packets.empty()) << what;
      EXPECT_EQ(loop.windows.size(), windows_before) << what;  // refused before any window
      EXPECT_TRUE(
          any_line_has(log.take_lines(), "failed to create window: " + what + " is too large"))
          << what;
    }
  }
}

// A surface the display refuses makes the window a failed creation; the session goes on.
TEST_F(WindowSession, RefusedSurfaceIsAFailedCreation) {
  struct Case {
    bool no_surface;
    const char* logged;
  };
  // Each case first loses window 2 from the case before. A refused surface, or one that cannot be
  // sized, logs its reason, stores nothing and sends nothing. The native window is then released,
  // so only the loop's list holds it, and the next creation succeeds.
  for (const Case& c :
       {Case{true, "failed to create window: failed to create softbuffer surface"},
        Case{false, "failed to create window: failed to size softbuffer surface"}}) {
    dispatch({S("lost-window"), I(2)});  // the window of the case before
    loop.fail_surfaces = c.no_surface;
    loop.fail_surface_sizes = !c.no_surface;
    LogCapture log;
    dispatch({S("new-window"), I(1), I(0), I(0), I(10), I(10), H({})});
    EXPECT_TRUE(any_line_has(log.take_lines(), c.logged)) << c.logged;
    EXPECT_TRUE(windows().empty()) << c.logged;
    EXPECT_TRUE(std::none_of(loop.windows.begin(), loop.windows.end(), [&](const auto& w) {
      return windows().wid_of(w->id()).has_value();
    })) << c.logged;
    EXPECT_EQ(loop.windows.back().use_count(), 1L) << c.logged;  // the window closed again
    EXPECT_TRUE(sent().empty()) << c.logged;
    loop.fail_surfaces = false;
    loop.fail_surface_sizes = false;
    create(2, 0, 0, 10, 10);
    EXPECT_TRUE(windows().contains(2)) << c.logged;
    EXPECT_EQ(sent().size(), 1U) << c.logged;
  }
}

// At scale 2, a resize to 16384x1 becomes 32768 and passes the bound, while 1x20000000 is past it
// in server units. A move-resize to 40000x10 still moves the window to 5*2 = 10,10 but drops the
// size. 16383x1 is within the bound and asks for 32766x2.
TEST_F(WindowSession, ResizesPastTheSideBoundAreRefused) {
  restart_on(2.0);
  FakeWindow& w = create(1, 0, 0, 10, 10);
  sent();
  w.ops.clear();
  LogCapture requests;
  // Server-side requests: past the bound once scaled, or in server units already.
  dispatch({S("window-resized"), I(1), I(16384), I(1)});
  deliver_posted();
  dispatch({S("window-resized"), I(1), I(1), I(20000000)});
  deliver_posted();
  dispatch({S("window-move-resize"), I(1), I(5), I(5), I(40000), I(10)});
  deliver_posted();
  EXPECT_EQ(w.ops, (std::vector<std::string>{"inner_position 10,10"}));  // moved, not resized
  const auto lines = requests.take_lines();
  EXPECT_TRUE(any_line_has(lines, "cannot resize: window 0x1: 16384x1 is too large"));
  EXPECT_TRUE(any_line_has(lines, "cannot resize: window 0x1: 40000x10 is too large"));
  dispatch({S("window-resized"), I(1), I(16383), I(1)});
  deliver_posted();
  EXPECT_EQ(w.ops.back(), "request_inner_size 32766x2");

  // Local resizes, as the display reports them.
  struct Case {
    std::uint32_t lw, lh;
    bool taken;
  };
  // A local resize past the bound keeps the old sizes and surface and logs it. A resize at exactly
  // kMaxWindowSide is taken.
  for (const Case& c :
       {Case{kMaxWindowSide + 1, 2, false}, Case{2, kMaxWindowSide + 1, false},
        Case{20000000, 2, false}, Case{kMaxWindowSide, 2, true}, Case{2, kMaxWindowSide, true}}) {
    const std::uint32_t before = record(1).local_w;
    LogCapture log;
    w.size = PhysicalSize{c.lw, c.lh};
    WindowEvent resized = Resized{{c.lw, c.lh}};
    windows().handle_window_event(1, resized);
    EXPECT_EQ(record(1).local_w, c.taken ? c.lw : before) << c.lw << "x" << c.lh;
    EXPECT_EQ(w.surface->width(), c.taken ? c.lw : before) << c.lw << "x" << c.lh;
    if (!c.taken) {
      EXPECT_TRUE(any_line_has(
          log.take_lines(), "failed to resize softbuffer surface: " + std::to_string(c.lw) + "x" +
                                std::to_string(c.lh) + " is too large"));
    }
  }
  // Size limits past the bound are the bound.
  dispatch({S("window-metadata"), I(1),
            H({{"size-constraints", H({{"minimum-size", A({I(20000000), I(1)})}})}})});
  deliver_posted();
  EXPECT_EQ(w.min_size, (PhysicalSize{kMaxWindowSide, 2}));
}

// Each window is bounded on its own; all of them together share one budget, so a server cannot
// take memory without end by opening window after window.
TEST_F(WindowSession, AllWindowsShareOnePixelBudget) {
  // Each 10x10 window costs 100 back-buffer plus 100 surface pixels, so five fill the 1000 and a
  // sixth is refused with no native window.
  windows().set_pixel_budget(1000);  // five 10x10 windows: 100 back buffer + 100 surface each
  for (std::int64_t wid = 1; wid <= 5; ++wid) create(wid, 0, 0, 10, 10);
  sent();
  LogCapture log;
  dispatch({S("new-window"), I(6), I(0), I(0), I(10), I(10), H({})});
  EXPECT_TRUE(any_line_has(log.take_lines(),
                           "failed to create window: 10x10 exceeds the memory left for windows"));
  EXPECT_FALSE(windows().contains(6));
  EXPECT_EQ(loop.windows.size(), 5U);
  EXPECT_TRUE(sent().empty());

  // Replacing wid 1 returns its 200 pixels before taking 200, so it fits. Growing wid 2 to 20x20
  // would need 800 with nothing left, so it keeps its 10x10 size and 100 pixels.
  create(1, 0, 0, 10, 10);  // a replaced window gives its own pixels back first
  EXPECT_EQ(windows().size(), 5U);
  FakeWindow& second = *loop.windows[1];
  second.size = PhysicalSize{20, 20};
  WindowEvent resized = Resized{{20, 20}};
  windows().handle_window_event(2, resized);
  EXPECT_EQ(record(2).local_w, 10U);
  EXPECT_EQ(record(2).pixels(kMayWaitForDecoder).size(), 100U);

  // Losing wid 3 frees 200 pixels, enough for window 6.
  dispatch({S("lost-window"), I(3)});
  create(6, 0, 0, 10, 10);
  EXPECT_TRUE(windows().contains(6));
}

// Metadata changes reach the window at deliver_posted. An unknown window is logged with its id in
// hex, and a packet without the properties item is logged by its item count.
TEST_F(WindowSession, MetadataPacket) {
  FakeWindow& w = create(1, 0, 0, 10, 10);
  sent();
  LogCapture log;
  dispatch({S("window-metadata"), I(1),
            H({{
                   "title",
                   S("new"),
               },
               {"maximized", B(true)}})});
  dispatch({S("window-metadata"), I(9), H({{"title", S("x")}})});
  dispatch({S("window-metadata"), I(1)});
  deliver_posted();
  const auto lines = log.take_lines();
  EXPECT_EQ(w.title, "new");
  EXPECT_TRUE(w.maximized);
  EXPECT_TRUE(any_line_has(lines, "window 0x9 not found!"));
  EXPECT_TRUE(any_line_has(lines, "ignoring window-metadata packet with 2 items"));
}

// The windows take the server's requests as values, without packets.
TEST_F(WindowSession, RequestsAreTakenAsValues) {
  // item_count 3 marks the first request as short, and 7 marks the second as complete.
  NewWindowRequest short_request;
  short_request.wid = 5;
  short_request.name = "new-window";
  short_request.item_count = 3;
  NewWindowRequest request;
  request.wid = 6;
  request.name = "new-window";
  request.item_count = 7;
  request.width = 30;
  request.height = 20;
  request.metadata.title = "made";
  LogCapture log;
  windows().handle_new_window(short_request);
  windows().handle_new_window(request);
  // A window destroyed before it was made is never made, even one that could not be.
  windows().lose_window(WindowRef{5});
  deliver_posted();
  const auto lines = log.take_lines();
  EXPECT_FALSE(any_line_has(lines, "not found"));
  EXPECT_FALSE(any_line_has(lines, "ignoring new-window packet with 3 items"));
  ASSERT_EQ(loop.windows.size(), 1u);
  FakeWindow& w = *loop.windows.back();
  EXPECT_EQ(w.attributes.title, "made");
  EXPECT_EQ(w.attributes.inner_size, (PhysicalSize{30, 20}));

  // At scale 1 the resize asks for 40x10 as given. update_window_metadata takes an already failed
  // result and changes no window.
  windows().resize(WindowResize{6, 40, 10});
  deliver_posted();
  EXPECT_EQ(w.requested_size, (PhysicalSize{40, 10}));
  windows().update_window_metadata(fail("ignoring window-metadata packet with 2 items"));
  EXPECT_EQ(w.attributes.title, "made");
}

// The owner's input stays off while any modal transient of it exists. Losing one of two modals
// keeps it off, and clearing modal on the other turns it back on. Input changes at once, while the
// modal mark for the window manager only follows at deliver_posted. window-destroy acts as
// lost-window.
TEST_F(WindowSession, TwoModalsKeepTheirOwnerDisabled) {
  FakeWindow& owner = create(1, 0, 0, 10, 10);
  FakeWindow& other = create(4, 0, 0, 10, 10);
  create(2, 0, 0, 10, 10, H({{"transient-for", I(1)}, {"modal", B(true)}}));
  EXPECT_FALSE(owner.input_enabled);
  EXPECT_TRUE(other.input_enabled);
  FakeWindow& second = create(3, 0, 0, 10, 10, H({{"transient-for", I(1)}, {"modal", B(true)}}));
  // Marked modal for the window manager from its creation on, and as the metadata changes.
  EXPECT_TRUE(second.modal);
  EXPECT_FALSE(owner.modal || other.modal);
  dispatch({S("lost-window"), I(2)});
  EXPECT_FALSE(owner.input_enabled);
  dispatch({S("window-metadata"), I(3), H({{"modal", B(false)}})});
  EXPECT_TRUE(owner.input_enabled);
  deliver_posted();
  EXPECT_FALSE(second.modal);
  dispatch({S("window-metadata"), I(3), H({{"modal", B(true)}})});
  EXPECT_FALSE(owner.input_enabled);
  deliver_posted();
  EXPECT_TRUE(second.modal);
  dispatch({S("window-destroy"), I(3)});
  EXPECT_TRUE(owner.input_enabled);
  // A modal window whose owner is unknown disables nothing.
  create(5, 0, 0, 10, 10, H({{"transient-for", I(77)}, {"modal", B(true)}}));
  EXPECT_TRUE(owner.input_enabled && other.input_enabled);
}

// The monitors at -3840 after scaling give x 100*2 - 3840 = -3640 and y 10. A height of 0 becomes
// 1, so 60x1. A resize of 0x7 gives 1x14.
TEST_F(WindowSession, MoveResizeAndResize) {
  restart_on(2.0, {monitor(-1920, 0, 1920, 1080), monitor(0, 0, 1920, 1080)});
  FakeWindow& w = create(1, 0, 0, 10, 10);
  w.ops.clear();
  dispatch({S("window-move-resize"), I(1), I(100), I(5), I(30), I(0)});
  deliver_posted();
  EXPECT_EQ(w.ops,
            (std::vector<std::string>{"inner_position -3640,10", "request_inner_size 60x1"}));
  w.ops.clear();
  dispatch({S("window-resized"), I(1), I(0), I(7)});
  deliver_posted();
  EXPECT_EQ(w.ops, (std::vector<std::string>{"request_inner_size 1x14"}));
  w.inner.reset();
  w.ops.clear();
  LogCapture log;
  // For this window with no known inner place, configure-override-redirect only applies its size
  // (2x2 becomes 4x4) and logs that absolute positioning is not supported. A move-resize for
  // unknown window 9 is logged.
  dispatch({S("configure-override-redirect"), I(1), I(1), I(1), I(2), I(2)});
  dispatch({S("window-move-resize"), I(9), I(1), I(1), I(2), I(2)});
  deliver_posted();
  const auto lines = log.take_lines();
  EXPECT_EQ(w.ops, (std::vector<std::string>{"request_inner_size 4x4"}));
  EXPECT_TRUE(any_line_has(lines, "absolute positioning is not supported"));
  EXPECT_TRUE(any_line_has(lines, "cannot move-resize: window 0x9 not found"));
}

TEST_F(WindowSession, InitiateMoveResizeDirections) {
  FakeWindow& w = create(1, 0, 0, 10, 10);
  w.ops.clear();
  // The six directions give only four ops, so some directions do nothing. The numbers passed to
  // drag_resize are not the directions as sent, and one direction starts a window drag instead.
  for (int d : {0, 3, 7, 8, 9, 11}) dispatch({S("initiate-moveresize"), I(1), I(0), I(0), I(d)});
  EXPECT_EQ(w.ops, (std::vector<std::string>{"drag_resize 3", "drag_resize 0", "drag_resize 7",
                                             "drag_window"}));
}

// Within one turn only each window's last place and size reach the window manager; a resize
// alone keeps a move that waits, and a window gone within the turn gets nothing.
TEST_F(WindowSession, MovesAndResizesOfATurnAreCoalescedPerWindow) {
  // 1000 move-resizes per window post one "apply-window-requests". Window a gets only its last
  // place and size: 999,999 and 20+999 = 1019 by 30. Window b's later resize keeps its waiting
  // move 999,0 and takes the size 7x8. Window c, lost in the turn, gets no size.
  auto [a, b, c] = three_made_windows();
  for (int i = 0; i < 1000; ++i) {
    dispatch({S("window-move-resize"), I(1), I(i), I(i), I(20 + i), I(30)});
    dispatch({S("window-move-resize"), I(2), I(i), I(0), I(40), I(50)});
    dispatch({S("window-move-resize"), I(3), I(i), I(0), I(40), I(50)});
  }
  dispatch({S("window-resized"), I(2), I(7), I(8)});
  dispatch({S("lost-window"), I(3)});
  EXPECT_TRUE(a.ops.empty());
  EXPECT_EQ(deliver_posted(), (std::vector<std::string>{"apply-window-requests"}));
  EXPECT_EQ(a.ops,
            (std::vector<std::string>{"inner_position 999,999", "request_inner_size 1019x30"}));
  EXPECT_EQ(b.ops, (std::vector<std::string>{"inner_position 999,0", "request_inner_size 7x8"}));
  EXPECT_EQ(std::count(c.ops.begin(), c.ops.end(), "request_inner_size 40x50"), 0);
}

// A flood of state toggles costs one request per state per window in a turn, each the last one
// asked; above and below, which clear each other, end as they would one by one.
TEST_F(WindowSession, StateRequestsOfATurnAreCoalescedPerWindow) {
  // On the last round, i = 999: fullscreen is 999%2 == 0, false; maximized is 999%3 == 0, true;
  // show-desktop false gives "minimized false". Window b's title "999" goes out once. Its below is
  // cleared by the later above, since 999 is odd, ending at level top. Window c is lost, and a
  // second delivery has nothing queued.
  auto [a, b, c] = three_made_windows();
  for (int i = 0; i < 1000; ++i) {
    dispatch({S("window-metadata"), I(1),
              H({{"fullscreen", B(i % 2 == 0)}, {"maximized", B(i % 3 == 0)}})});
    dispatch(
        {S("window-metadata"), I(2), H({{"below", B(true)}, {"title", S(std::to_string(i))}})});
    dispatch({S("window-metadata"), I(2), H({{"above", B(i % 2 == 1)}})});
    dispatch({S("window-metadata"), I(3), H({{"fullscreen", B(true)}})});
    dispatch({S("show-desktop"), B(i % 2 == 0)});
  }
  dispatch({S("lost-window"), I(3)});
  EXPECT_TRUE(a.ops.empty() && b.ops.empty());
  EXPECT_EQ(deliver_posted(), (std::vector<std::string>{"apply-window-requests"}));
  EXPECT_EQ(a.ops,
            (std::vector<std::string>{"fullscreen false", "maximized true", "minimized false"}));
  EXPECT_EQ(b.ops, (std::vector<std::string>{"title 999", "minimized false", "level top"}));
  EXPECT_TRUE(c.ops.empty());
  EXPECT_TRUE(deliver_posted().empty());
}

// Of a window's place and state asked within a turn, the kind asked last goes last: the window
// ends as the requests one by one would leave it.
TEST_F(WindowSession, PlaceAndStateOfATurnGoOutInTheOrderAsked) {
  using Items = std::vector<Yaml>;
  // The cases mix moves and fullscreen or maximize requests in different orders. Moves are
  // coalesced to the last, and states go out together. Whichever of the two kinds was asked last
  // goes out last.
  const Items move_a = {S("window-move-resize"), I(1), I(3), I(4), I(20), I(30)};
  const Items move_b = {S("window-move-resize"), I(1), I(5), I(6), I(40), I(50)};
  const Items full = {S("window-metadata"), I(1), H({{"fullscreen", B(true)}})};
  const Items maxi = {S("window-metadata"), I(1), H({{"maximized", B(true)}})};
  const std::vector<std::string> at_a = {"inner_position 3,4", "request_inner_size 20x30"};
  const std::vector<std::string> at_b = {"inner_position 5,6", "request_inner_size 40x50"};
  auto then = [](std::vector<std::string> ops, std::vector<std::string> more) {
    ops.insert(ops.end(), more.begin(), more.end());
    return ops;
  };
  struct Case {
    const char* what;
    std::vector<Items> packets;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"move, then fullscreen", {move_a, full}, then(at_a, {"fullscreen true"})},
      {"fullscreen, then move", {full, move_a}, then({"fullscreen true"}, at_a)},
      {"the last move after the state", {move_a, full, move_b}, then({"fullscreen true"}, at_b)},
      {"the last state after the move",
       {full, move_b, maxi},
       then(at_b, {"fullscreen true", "maximized true"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dispatch({S("lost-window"), I(1)});
    FakeWindow& w = create(1, 0, 0, 10, 10);
    deliver_posted();
    w.ops.clear();
    for (const Items& packet : c.packets) dispatch(packet);
    EXPECT_TRUE(w.ops.empty());
    deliver_posted();
    EXPECT_EQ(w.ops, c.ops);
  }
}

// A raise reaches the window after what was asked of it before, as one by one: a restore
// before a raise lets the raise find the window shown.
TEST_F(WindowSession, ARaiseSendsWhatWaitsForItsWindowFirst) {
  // The raise first sends what was queued for the window, the restore, and then focuses it right
  // away. The later delivery adds no more ops.
  FakeWindow& w = create(1, 0, 0, 10, 10);
  FakeWindow& other = create(2, 0, 0, 10, 10);
  deliver_posted();
  other.focused = true;
  w.minimized = true;
  w.ops.clear();
  dispatch({S("window-metadata"), I(1), H({{"iconic", B(false)}})});
  dispatch({S("raise-window"), I(1)});
  EXPECT_EQ(w.ops, (std::vector<std::string>{"minimized false", "focus_window"}));
  deliver_posted();
  EXPECT_EQ(w.ops.size(), 2u);
}

TEST_F(WindowSession, ARaiseTakesTheKeyboardOnlyFromThisSessionsOwnWindows) {
  struct Case {
    const char* what;
    bool target_focused;
    bool other_focused;
    bool minimized;
    std::vector<std::string> ops;
  };
  // A focused target gets nothing. If another window of this session has the keyboard, the target
  // is focused. If no session window has it, the target only asks for attention. A minimised
  // target gets nothing.
  const Case cases[] = {
      {"already focused: nothing", true, false, false, {}},
      {"another of ours has the keyboard: activated", false, true, false, {"focus_window"}},
      {"a local program has it: only asks for attention", false, false, false, {"attention true"}},
      {"minimised: nothing", false, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dispatch({S("lost-window"), I(1)});
    dispatch({S("lost-window"), I(2)});
    FakeWindow& w = create(1, 0, 0, 10, 10);
    FakeWindow& other = create(2, 0, 0, 10, 10);
    w.focused = c.target_focused;
    other.focused = c.other_focused;
    w.minimized = c.minimized;
    w.ops.clear();
    dispatch({S("raise-window"), I(1)});
    EXPECT_EQ(w.ops, c.ops);
  }
}

// window-raise acts like raise-window. show-desktop true minimises at delivery, and without its
// item it reads false and restores.
TEST_F(WindowSession, RaiseAndShowDesktop) {
  FakeWindow& w = create(1, 0, 0, 10, 10);
  FakeWindow& other = create(2, 0, 0, 10, 10);
  other.focused = true;
  w.focused = true;
  w.ops.clear();
  dispatch({S("raise-window"), I(1)});
  EXPECT_TRUE(w.ops.empty());
  w.focused = false;
  dispatch({S("window-raise"), I(1)});
  EXPECT_EQ(w.ops, (std::vector<std::string>{"focus_window"}));
  dispatch({S("show-desktop"), B(true)});
  deliver_posted();
  EXPECT_TRUE(*w.minimized);
  dispatch({S("show-desktop")});
  deliver_posted();
  EXPECT_FALSE(*w.minimized);
}

// A second grab of the same window sends no op. Grabbing another window releases the first. An
// ungrab with any wid (77 here) releases the current grab. An override-redirect window, a failed
// grab and a packet with no wid all leave no grab. Losing the grabbed window releases it.
TEST_F(WindowSession, PointerGrabRules) {
  FakeWindow& a = create(1, 0, 0, 10, 10);
  FakeWindow& b = create(2, 0, 0, 10, 10);
  create(3, 0, 0, 10, 10, H({}), "new-override-redirect");
  a.ops.clear();
  dispatch({S("pointer-grab"), I(1)});
  dispatch({S("pointer-grab"), I(1)});
  EXPECT_EQ(a.ops, (std::vector<std::string>{"cursor_grab confined"}));
  dispatch({S("window-grab"), I(2)});
  EXPECT_EQ(a.ops.back(), "cursor_grab none");
  EXPECT_EQ(windows().pointer_grab(), 2U);
  dispatch({S("pointer-ungrab"), I(77)});
  EXPECT_EQ(b.ops.back(), "cursor_grab none");
  EXPECT_EQ(windows().pointer_grab(), std::nullopt);
  dispatch({S("pointer-grab"), I(3)});
  EXPECT_EQ(windows().pointer_grab(), std::nullopt);
  b.fail_grab = true;
  dispatch({S("pointer-grab"), I(2)});
  EXPECT_EQ(windows().pointer_grab(), std::nullopt);
  dispatch({S("pointer-grab")});
  dispatch({S("pointer-grab"), I(1)});
  a.ops.clear();
  dispatch({S("lost-window"), I(1)});
  EXPECT_EQ(a.ops, (std::vector<std::string>{"cursor_grab none"}));
  EXPECT_EQ(windows().pointer_grab(), std::nullopt);
}

TEST_F(WindowSession, GrabEndedByTheDisplayOrByAReplacementIsTakenAgain) {
  FakeWindow& a = create(1, 0, 0, 10, 10);
  create(2, 0, 0, 10, 10);
  dispatch({S("pointer-grab"), I(1)});
  // a loss reported by another window changes nothing
  WindowEvent lost = PointerGrabLost{};
  windows().handle_window_event(2, lost);
  EXPECT_EQ(windows().pointer_grab(), 1U);
  windows().handle_window_event(1, lost);
  EXPECT_EQ(windows().pointer_grab(), std::nullopt);
  a.ops.clear();
  dispatch({S("pointer-grab"), I(1)});
  EXPECT_EQ(a.ops, (std::vector<std::string>{"cursor_grab confined"}));
  // the replaced window lets go; the new one grabs on the next request
  a.ops.clear();
  // Replacing window 1 releases the old window's grab, and the new window grabs only on the next
  // request.
  FakeWindow& replacement = create(1, 0, 0, 10, 10);
  EXPECT_EQ(a.ops, (std::vector<std::string>{"cursor_grab none"}));
  EXPECT_EQ(windows().pointer_grab(), std::nullopt);
  dispatch({S("pointer-grab"), I(1)});
  EXPECT_EQ(replacement.grab, CursorGrabMode::Confined);
  EXPECT_EQ(windows().pointer_grab(), 1U);
}

TEST_F(WindowSession, LostWindowTakesTheWindowAndAnUnknownOneIsLogged) {
  FakeWindow& w = create(1, 0, 0, 10, 10);
  const WindowId id = w.id();
  LogCapture log;
  dispatch({S("lost-window"), I(1)});
  dispatch({S("window-destroy"), I(42)});
  // The unknown window is logged in hex: 42 is 0x2a. The lost window's record, wid mapping and
  // last reference (apart from the loop's list) are all gone.
  EXPECT_TRUE(any_line_has(log.take_lines(), "window 0x2a not found!"));
  EXPECT_TRUE(windows().empty());
  EXPECT_EQ(windows().wid_of(id), std::nullopt);
  EXPECT_EQ(loop.windows.front().use_count(), 1L);
}

TEST_F(WindowSession, DockIconFollowsTheWindows) {
  LogCapture log;
  create(1, 0, 0, 10, 10);
  create(2, 0, 0, 10, 10);
  dispatch({S("lost-window"), I(1)});
  dispatch({S("lost-window"), I(2)});
  const auto lines = log.take_lines();
  // Two windows made and lost log exactly two dock-icon lines, and the icon ends hidden.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("dock icon") != l.npos; }),
            2);
  EXPECT_EQ(seen(*client).tray().dock_icon(), false);
}

// ---- window events ----

TEST_F(WindowSession, CloseFocusAndOtherEvents) {
  // Only a close request (even for wid 99) and focus gained by a managed window send packets.
  // Focus lost, focus on the override-redirect window and other events send nothing.
  create(1, 0, 0, 10, 10);
  create(2, 0, 0, 10, 10, H({}), "new-override-redirect");
  sent();
  WindowEvent close = CloseRequested{};
  windows().handle_window_event(99, close);
  WindowEvent in = Focused{true};
  WindowEvent out = Focused{false};
  windows().handle_window_event(1, in);
  windows().handle_window_event(1, out);
  windows().handle_window_event(2, in);
  WindowEvent other = OtherWindowEvent{"CursorLeft"};
  windows().handle_window_event(1, other);
  EXPECT_EQ(sent(), (std::vector<json>{{"window-close", 99}, {"window-focus", 1}}));
}

TEST_F(WindowSession, PointerMotionButtonsAndWheelInServerUnits) {
  restart_on(2.0, {monitor(0, 0, 1920, 1080)});
  FakeWindow& w = create(1, 0, 0, 100, 100);
  // At scale 2 with the inner place 200,101, the cursor at 10.5,0 is reported at 105,50 in server
  // units, with monitor 0's info. The right button is 3 and an unknown button is -1. The line
  // wheel sends one press and release of 5 for the vertical -2, then of 6 for the horizontal 0.5.
  w.inner = PhysicalPosition{200, 101};
  sent();
  WindowEvent moved = CursorMoved{10.5, 0.0};
  windows().handle_window_event(1, moved);
  WindowEvent press = MouseInput{{MouseButtonKind::Right, 0}, true};
  windows().handle_window_event(1, press);
  WindowEvent other = MouseInput{{MouseButtonKind::Other, 0x1FF}, false};
  windows().handle_window_event(1, other);
  WindowEvent wheel = MouseWheel{LineDelta{0.5F, -2.0F}};
  windows().handle_window_event(1, wheel);
  const json mon = {{"monitor", {{"index", 0}, {"position", {105, 50}}}}};
  const std::vector<json> expected = {
      {"pointer-motion", 0, 0, 1, {105, 50}, mon},
      {"pointer-button", 0, 0, 1, 3, true, {105, 50}, mon},
      {"pointer-button", 0, 0, 1, -1, false, {105, 50}, mon},
      {"pointer-button", 0, 0, 1, 5, true, {105, 50}, mon},
      {"pointer-button", 0, 0, 1, 5, false, {105, 50}, mon},
      {"pointer-button", 0, 0, 1, 6, true, {105, 50}, mon},
      {"pointer-button", 0, 0, 1, 6, false, {105, 50}, mon},
  };
  EXPECT_EQ(sent(), expected);
  // A NaN pixel delta is still a step. It is not above 0, so it becomes button 5, press and
  // release.
  WindowEvent nan_wheel = MouseWheel{PixelDelta{0.0, std::nan("")}};
  windows().handle_window_event(1, nan_wheel);
  const auto nan_packets = sent();
  ASSERT_EQ(nan_packets.size(), 2U);  // NaN counts as a step: button 5 (not > 0)
  EXPECT_EQ(nan_packets[0][4], 5);
}

TEST_F(WindowSession, KeysCarryTheModifierState) {
  create(1, 0, 0, 10, 10);
  sent();
  // The stored modifiers go with the next key: shift and alt appear as "shift" and "mod1", next to
  // the keycode.
  WindowEvent mods = ModifiersChanged{kModifierShift | kModifierAlt};
  windows().handle_window_event(1, mods);
  WindowEvent key = KeyboardInput{CharacterKey{"A"}, 0x1E, true, false, false};
  windows().handle_window_event(1, key);
  const auto packets = sent();
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_EQ(packets[0][0], "keyboard-event");
  EXPECT_EQ(packets[0][2], "A");
  EXPECT_EQ(packets[0][4]["modifiers"], (json{"shift", "mod1"}));
  EXPECT_EQ(packets[0][4]["keycode"], 0x1E);
}

// A resize while minimised sends nothing and keeps the sizes.
TEST_F(WindowSession, GeometryChanges) {
  FakeWindow& w = create(1, 0, 0, 10, 10);
  w.inner = PhysicalPosition{30, 40};
  sent();
  w.minimized = true;
  w.size = PhysicalSize{50, 60};
  WindowEvent resized = Resized{{50, 60}};
  windows().handle_window_event(1, resized);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(record(1).local_w, 10U);
  // Once restored, the resize takes 50x60 at scale 1: a 3000-pixel buffer, cleared damage, one
  // redraw request and a window-configure of x,y,w,h from the inner place and size.
  w.minimized = false;
  record(1).damage.push_back(Rect{0, 0, 1, 1});
  windows().handle_window_event(1, resized);
  EXPECT_EQ(record(1).local_w, 50U);
  EXPECT_EQ(record(1).server_h, 60U);
  EXPECT_EQ(record(1).pixels(kMayWaitForDecoder).size(), 3000U);
  EXPECT_TRUE(record(1).damage.empty());
  EXPECT_EQ(w.redraw_requests, 1);
  EXPECT_EQ(sent(), (std::vector<json>{{"window-configure", 1, {{"geometry", {30, 40, 50, 60}}}}}));
  // A move sends one packet and does not resize the surface, so the surface has been resized
  // twice: at creation and by the resize.
  WindowEvent moved = Moved{{0, 0}};
  windows().handle_window_event(1, moved);
  EXPECT_EQ(w.surface->resizes, 2);  // creation and the one resize
  EXPECT_EQ(sent().size(), 1U);
  // With a 0x0 size and a failing surface resize, the sizes stay at 50x60, but the geometry is
  // still reported.
  w.size = PhysicalSize{0, 0};
  w.surface->fail_resize = true;
  windows().handle_window_event(1, resized);
  EXPECT_EQ(record(1).local_w, 50U);  // the failed resize keeps the sizes
  EXPECT_EQ(sent().size(), 1U);       // and still reports the geometry
}

// ---- draw_screen ----

class DrawScreen : public ::testing::Test {
 protected:
  // The record takes its surface from the fake window, and size() sets it up as 4x3 at scale 1.
  void SetUp() override {
    ensure_test_logger();
    window = std::make_shared<FakeWindow>(WindowId{1});
    auto s = window->create_surface();
    r.surface = std::move(*s);
    r.window = window;
    size(4, 3, 4, 3, 1.0);
  }
  // Fills the back buffer with 1..n, so any pixel copied from the wrong place shows. Then builds
  // the column and row maps and sizes the surface to the local size.
  void size(std::uint32_t sw, std::uint32_t sh, std::uint32_t lw, std::uint32_t lh, double scale) {
    r.server_w = sw;
    r.server_h = sh;
    r.local_w = lw;
    r.local_h = lh;
    r.scale = scale;
    const std::span<std::uint32_t> pixels = r.pixels(kMayWaitForDecoder);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint32_t>(i + 1);
    r.column_map = build_index_map(lw, sw, scale);
    r.row_map = build_index_map(lh, sh, scale);
    ASSERT_TRUE(r.surface->resize(lw, lh).ok());
  }
  FakeSurface& surface() { return *window->surface; }
  std::vector<std::uint32_t> back_buffer() {
    const std::span<const std::uint32_t> pixels = r.pixels(kMayWaitForDecoder);
    return {pixels.begin(), pixels.end()};
  }
  std::shared_ptr<FakeWindow> window;
  ClientWindow r;
};

// With no damage the whole buffer is copied and presented without rectangles (nullopt), and the
// whole window enters the history.
TEST_F(DrawScreen, EmptyDamageIsAFullCopy) {
  surface().ages = {1};
  ASSERT_TRUE(r.draw_screen().ok());
  ASSERT_EQ(surface().presents.size(), 1U);
  EXPECT_EQ(surface().presents[0], std::nullopt);
  EXPECT_EQ(surface().pixels, back_buffer());
  ASSERT_EQ(r.damage_history.size(), 1U);
  EXPECT_EQ(r.damage_history[0], (std::vector<Rect>{{0, 0, 4, 3}}));
}

// Age 0 gives a full copy. Age 1 needs only the new damage. Age n needs the n-1 newest history
// entries, so age 2 with none or age 4 with two falls back to a full copy. Partial draws present
// the new damage first, plus one rectangle per entry used. Pixel 5 is (1,1), inside the damage,
// and holds 6. Pixel 11 is (3,2), outside all rectangles, and stays 0.
TEST_F(DrawScreen, AgeDecidesBetweenFullAndPartial) {
  struct Case {
    std::uint8_t age;
    std::size_t history;  // entries before the redraw
    bool partial;
    std::size_t rects;
  };
  const std::vector<Case> cases = {
      {0, 3, false, 0}, {1, 0, true, 1}, {2, 0, false, 0},
      {2, 1, true, 2},  {3, 2, true, 3}, {4, 2, false, 0},
  };
  for (const Case& c : cases) {
    r.damage_history.clear();
    // Apart from each other and from the new damage, so that none is merged.
    for (std::size_t i = 0; i < c.history; ++i)
      r.damage_history.push_back({Rect{static_cast<std::uint32_t>(2 * i), 2, 1, 1}});
    r.damage = {Rect{1, 1, 2, 1}};
    r.unknown_age_count = 0;
    surface().presents.clear();
    surface().ages = {c.age};
    std::fill(surface().pixels.begin(), surface().pixels.end(), 0);
    ASSERT_TRUE(r.draw_screen().ok());
    ASSERT_EQ(surface().presents.size(), 1U);
    EXPECT_EQ(surface().presents[0].has_value(), c.partial) << int(c.age) << " " << c.history;
    if (c.partial) {
      EXPECT_EQ(surface().presents[0]->size(), c.rects);
      EXPECT_EQ(surface().presents[0]->front(), (Rect{1, 1, 2, 1}));
      EXPECT_EQ(surface().pixels[5], 6U);   // inside the damage
      EXPECT_EQ(surface().pixels[11], 0U);  // outside every rectangle
    } else {
      EXPECT_EQ(surface().pixels, back_buffer());
    }
    EXPECT_TRUE(r.damage.empty());
  }
}

TEST_F(DrawScreen, OverlappingDamageIsPresentedOnceAsDisjointRectangles) {
  // At 1.5, 4x3 becomes 6x5. Two whole-window rectangles, a corner inside them and last frame's
  // corner merge into one 6x5 rectangle. The pixels equal a full scale_rect, and the history keeps
  // the merged rectangle.
  size(4, 3, 6, 5, 1.5);
  std::fill(surface().pixels.begin(), surface().pixels.end(), 0);
  // Two draws of the whole window, one of its corner, and last frame's corner again (age 2).
  r.damage_history.push_back({Rect{0, 0, 3, 3}});
  r.damage = {Rect{0, 0, 6, 5}, Rect{0, 0, 6, 5}, Rect{1, 1, 2, 2}};
  surface().ages = {2};
  ASSERT_TRUE(r.draw_screen().ok());
  ASSERT_EQ(surface().presents.size(), 1U);
  ASSERT_TRUE(surface().presents[0].has_value());
  EXPECT_EQ(*surface().presents[0], (std::vector<Rect>{{0, 0, 6, 5}}));
  std::vector<std::uint32_t> full(surface().pixels.size());
  scale_rect(back_buffer(), 4, full, 6, Rect{0, 0, 6, 5}, r.column_map, r.row_map);
  EXPECT_EQ(surface().pixels, full);
  EXPECT_EQ(r.damage_history.front(), (std::vector<Rect>{{0, 0, 6, 5}}));
}

// Ten draws leave eight entries, newest first: i = 9 gives x 9%4 = 1, and the oldest kept, i = 2,
// gives x 2.
TEST_F(DrawScreen, HistoryKeepsEightNewestFirst) {
  for (std::uint32_t i = 0; i < 10; ++i) {
    r.damage = {Rect{i % 4, 0, 1, 1}};
    ASSERT_TRUE(r.draw_screen().ok());
  }
  ASSERT_EQ(r.damage_history.size(), 8U);
  EXPECT_EQ(r.damage_history.front(), (std::vector<Rect>{{1, 0, 1, 1}}));  // i = 9
  EXPECT_EQ(r.damage_history.back(), (std::vector<Rect>{{2, 0, 1, 1}}));   // i = 2
}

// next_age 0 makes every frame report an unknown age. Seven in a row keep tracking. One known age
// resets the count, and eight in a row then stop tracking and clear the history. The stop is
// logged once.
TEST_F(DrawScreen, UnknownAgeEightTimesStopsTracking) {
  surface().next_age = 0;
  LogCapture log;
  for (int i = 0; i < 7; ++i) {
    r.damage = {Rect{0, 0, 1, 1}};
    ASSERT_TRUE(r.draw_screen().ok());
  }
  EXPECT_TRUE(r.track_damage);
  surface().ages = {1};
  r.damage = {Rect{0, 0, 1, 1}};
  ASSERT_TRUE(r.draw_screen().ok());  // one known age resets the count
  EXPECT_EQ(r.unknown_age_count, 0U);
  for (int i = 0; i < 8; ++i) {
    r.damage = {Rect{0, 0, 1, 1}};
    ASSERT_TRUE(r.draw_screen().ok());
  }
  EXPECT_FALSE(r.track_damage);
  EXPECT_TRUE(r.damage_history.empty());
  // Once tracking has stopped, even a surface reporting age 1 gets full presents, and the history
  // stays empty.
  surface().next_age = 1;
  surface().presents.clear();
  r.damage = {Rect{0, 0, 1, 1}};
  ASSERT_TRUE(r.draw_screen().ok());
  ASSERT_TRUE(r.draw_screen().ok());
  EXPECT_EQ(surface().presents[0], std::nullopt);
  EXPECT_TRUE(r.damage_history.empty());
  const auto lines = log.take_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("never reports a buffer age") != l.npos;
                          }),
            1);
}

// A missing buffer or one of the wrong size fails before anything is presented, keeps the damage
// and says why. A failed present still puts the frame in the history.
TEST_F(DrawScreen, FailuresKeepTheDamageAndSayWhy) {
  r.damage = {Rect{0, 0, 1, 1}};
  surface().fail_buffer = true;
  Status shown = r.draw_screen();
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.message(), "failed to get softbuffer buffer: no buffer");
  EXPECT_EQ(r.damage.size(), 1U);
  surface().fail_buffer = false;
  surface().buffer_size_override = PhysicalSize{2, 2};
  shown = r.draw_screen();
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.message(), "failed to get softbuffer buffer: 2x2 pixels for a 4x3 window");
  EXPECT_EQ(r.damage.size(), 1U);
  EXPECT_TRUE(surface().presents.empty());
  surface().buffer_size_override.reset();
  surface().fail_present = true;
  shown = r.draw_screen();
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.message(), "failed to present softbuffer buffer: present refused");
  EXPECT_EQ(r.damage_history.size(), 1U);  // a failed present still enters the history
}

TEST_F(DrawScreen, RescalesThroughTheTables) {
  // At scale 2 each server pixel fills a 2x2 block. Damage 2,2,2,2 redraws only the bottom-right
  // block: pixel 15 gets 4 and pixel 0 stays 0.
  size(2, 2, 4, 4, 2.0);
  ASSERT_TRUE(r.draw_screen().ok());
  EXPECT_EQ(surface().pixels,
            (std::vector<std::uint32_t>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
  std::fill(surface().pixels.begin(), surface().pixels.end(), 0);
  r.damage = {Rect{2, 2, 2, 2}};
  ASSERT_TRUE(r.draw_screen().ok());
  EXPECT_EQ(surface().pixels[15], 4U);
  EXPECT_EQ(surface().pixels[0], 0U);
}

}  // namespace
}  // namespace nolv

namespace nolv {
namespace {

// Windows are made at the end of the turn, or before any packet that may concern them: one
// destroyed within the turn is never made, and costs neither a native window nor an answer.
TEST_F(WindowSession, AWindowDestroyedBeforeItWasMadeNeverIsMade) {
  sent();
  // Dispatches a packet straight to the client, without the fixture's dispatch.
  const auto direct = [&](std::vector<Yaml> items) {
    Packet p = packet_of(std::move(items));
    const std::string name = *p.items[0].as_string();
    client->dispatch_packet(loop, name, std::move(p));
  };
  const std::size_t before = loop.windows.size();
  LogCapture log;
  // Each window from 3 on loses the window made two steps before, while both are still waiting. No
  // native window is made until one posted "make-windows" makes only 99 and 100, in order, with
  // their maps. Losing a waiting window logs no "not found".
  for (int wid = 1; wid <= 100; ++wid) {
    direct({S("new-window"), I(wid), I(0), I(0), I(10), I(10), H({})});
    if (wid > 2) direct({S("lost-window"), I(wid - 2)});
  }
  EXPECT_EQ(loop.windows.size(), before);
  EXPECT_EQ(deliver_posted(), (std::vector<std::string>{"make-windows"}));
  EXPECT_EQ(loop.windows.size(), before + 2);
  EXPECT_TRUE(windows().find(99) != nullptr && windows().find(100) != nullptr);
  EXPECT_EQ(windows().find(98), nullptr);
  const auto maps = sent();
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0][1], 99);
  EXPECT_EQ(maps[1][1], 100);
  EXPECT_FALSE(any_line_has(log.take_lines(), "not found"));

  // Any other packet finds the windows before it made.
  direct({S("new-window"), I(7), I(0), I(0), I(10), I(10), H({})});
  // Metadata for waiting window 7 makes it first, so it is found before delivery. The title then
  // goes out with the delivered requests.
  direct({S("window-metadata"), I(7), H({{"title", S("seven")}})});
  ASSERT_NE(windows().find(7), nullptr);
  deliver_posted();
  EXPECT_EQ(loop.windows.back()->ops.back(), "title seven");
}

}  // namespace
}  // namespace nolv
