"""The real nolv under Xvfb and openbox, flooded with what a server asks of its windows: moves,
resizes and state changes reach the window manager about once per window per turn of the
client's loop, so a local window opened after the flood is managed at once; and raises never take
the keyboard from a local window that has it."""

import time
import unittest

from Xlib import X
from Xlib import display as xdisplay

import picture_demo
from nolv_peer import encode_server_packet
from pinged_flood import PING_WAIT_BOUND, PingedFlood
from xsession import X11Case, close_quietly

MOVES = 30000
MOVES_PER_WRITE = 1000
# Coalesced, the moves reach the window manager once per turn of the client's loop, and a turn
# takes in whatever the reader handed over since the last: far fewer than one in ten. Passed on
# one by one, every move changes the window, which the manager answers with its own.
CONFIGURES_BOUND = MOVES // 10
STATE_TOGGLES = 6000
TOGGLES_PER_WRITE = 1000
# Each toggle passed on changes the window's state, which the manager writes back to the window:
# one property change per toggle. Coalesced, one a turn for each state that changed.
STATE_CHANGES_BOUND = STATE_TOGGLES // 10
RAISES = 300
RAISES_PER_SECOND = 100


class LocalWindow:
    """A window of a local program, on a connection of its own."""

    def __init__(self, env, title):
        self.d = xdisplay.Display(env["DISPLAY"])
        screen = self.d.screen()
        self.window = screen.root.create_window(400, 300, 200, 100, 0, screen.root_depth,
                                                background_pixel=screen.white_pixel)
        self.window.set_wm_name(title)
        self.window.map()
        self.d.sync()

    def viewable(self):
        return self.window.get_attributes().map_state == X.IsViewable

    def close(self):
        close_quietly(self.d)


class WindowRequestFloods(X11Case):
    def open_remote(self, session, title):
        session.send(picture_demo.open_window(1, 300, 200, title, position=(20, 40)))
        session.wait_for("window-map", 30)
        return int(self.x.find_window(title), 0)

    def active_window(self, d):
        root = d.screen().root
        prop = root.get_full_property(d.intern_atom("_NET_ACTIVE_WINDOW"), X.AnyPropertyType)
        return prop.value[0] if prop is not None and len(prop.value) else 0

    def watched_remote(self, session, title, event_mask):
        """Opens a remote window; returns a display of the test's own and the window on it,
        which reports the events of `event_mask` there."""
        session.send(picture_demo.open_window(1, 300, 200, title, position=(20, 40)))
        session.wait_for("window-map", 30)
        watch = xdisplay.Display(self.x.env["DISPLAY"])
        self.addCleanup(close_quietly, watch)
        window = watch.create_resource_object("window", int(self.x.find_window(title), 0))
        window.change_attributes(event_mask=event_mask)
        watch.sync()
        return watch, window

    def flood_then_open_local(self, session, count, per_write, packet):
        """Sends packet(n) for n below `count`, `per_write` at a time, with pings woven in;
        checks the pings were answered and that a local program's window opened afterwards is
        managed and shown at once: the manager has no backlog."""
        flood = PingedFlood(session)
        for first in range(0, count, per_write):
            flood.send_raw(b"".join(encode_server_packet(packet(n))
                                    for n in range(first, first + per_write)))
        longest = flood.finish()
        self.assertLessEqual(longest, PING_WAIT_BOUND, flood.describe())
        local = LocalWindow(self.x.env, "local after the flood")
        self.addCleanup(local.close)
        deadline = time.monotonic() + 15
        while not local.viewable() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(local.viewable(), "the local window was not mapped")

    def test_a_move_resize_flood_costs_the_window_manager_one_request_per_turn(self):
        session = self.start()
        picture_demo.start_session(session)
        watch, window = self.watched_remote(session, "moved", X.StructureNotifyMask)
        remote = window.id

        self.flood_then_open_local(
            session, MOVES, MOVES_PER_WRITE,
            lambda n: ["window-move-resize", 1, 10 + n % 200, 40 + n % 100, 200 + n % 300,
                       100 + n % 200])

        configures = 0
        while watch.pending_events():
            if watch.next_event().type == X.ConfigureNotify:
                configures += 1
        self.assertGreater(configures, 0)
        self.assertLessEqual(configures, CONFIGURES_BOUND)
        # The last place and size asked for are where the window ends up.
        last = MOVES - 1
        want = (200 + last % 300, 100 + last % 200)
        deadline = time.monotonic() + 15
        while self.x.geometry(hex(remote))[2:] != want and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.x.geometry(hex(remote))[2:], want)
        print(f"{configures} ConfigureNotify for {MOVES} moves")

    def window_states(self, d, window):
        prop = window.get_full_property(d.intern_atom("_NET_WM_STATE"), X.AnyPropertyType)
        return {d.get_atom_name(a) for a in prop.value} if prop is not None else set()

    def test_a_state_toggle_flood_costs_the_window_manager_one_request_per_turn(self):
        session = self.start()
        picture_demo.start_session(session)
        watch, remote = self.watched_remote(session, "toggled", X.PropertyChangeMask)
        state_atom = watch.intern_atom("_NET_WM_STATE")

        def toggle(n):
            return {"fullscreen": n % 2 == 1, "maximized": n % 3 == 0}

        self.flood_then_open_local(session, STATE_TOGGLES, TOGGLES_PER_WRITE,
                                   lambda n: ["window-metadata", 1, toggle(n)])

        # The last state asked for is the one the window ends in.
        last = toggle(STATE_TOGGLES - 1)
        want_full = "_NET_WM_STATE_FULLSCREEN"
        want_max = "_NET_WM_STATE_MAXIMIZED_HORZ"
        self.assertTrue(last["fullscreen"] and not last["maximized"])

        def settled():
            states = self.window_states(watch, remote)
            return want_full in states and want_max not in states

        deadline = time.monotonic() + 15
        while not settled() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(settled(), self.window_states(watch, remote))
        changes = 0
        while watch.pending_events():
            event = watch.next_event()
            if event.type == X.PropertyNotify and event.atom == state_atom:
                changes += 1
        self.assertGreater(changes, 0)
        self.assertLessEqual(changes, STATE_CHANGES_BOUND)
        print(f"{changes} _NET_WM_STATE changes for {STATE_TOGGLES} toggles")

    def test_a_raise_storm_leaves_the_keyboard_with_the_local_window(self):
        session = self.start()
        picture_demo.start_session(session)
        self.open_remote(session, "raised")
        local = LocalWindow(self.x.env, "local with the keyboard")
        self.addCleanup(local.close)
        local_id = local.window.id
        self.x.run("xdotool", "windowactivate", "--sync", str(local_id))
        d = xdisplay.Display(self.x.env["DISPLAY"])
        self.addCleanup(close_quietly, d)
        deadline = time.monotonic() + 15
        while self.active_window(d) != local_id and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.active_window(d), local_id)

        flood = PingedFlood(session)
        taken = []
        for n in range(RAISES):
            flood.send(["raise-window", 1])
            time.sleep(1 / RAISES_PER_SECOND)
            if n % 10 == 0:
                active = self.active_window(d)
                if active != local_id:
                    taken.append(active)
        longest = flood.finish()
        self.assertLessEqual(longest, PING_WAIT_BOUND, flood.describe())
        # What the raises did has reached the window manager once a round trip to it is done.
        self.x.run("xdotool", "getactivewindow")
        self.assertEqual(taken, [])
        self.assertEqual(self.active_window(d), local_id)


if __name__ == "__main__":
    unittest.main()
