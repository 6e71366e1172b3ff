"""The real nolv under Xvfb and openbox, shown thousands of windows made and destroyed in a
burst: pings keep being answered, and once it is over the window manager lists the windows
still alive and no others, with the X server no bigger than they need."""

import time
import unittest

from Xlib import X
from Xlib import display as xdisplay

import picture_demo
from nolv_peer import encode_server_packet
from pinged_flood import PING_WAIT_BOUND, PingedFlood
from test_hostile_server import rss_bytes
from xsession import X11Case, close_quietly

WINDOWS = 5000
ALIVE = 10  # each window is destroyed once ten younger ones exist
PER_WRITE = 250
# What the X server may grow by over the burst: the windows alive at the end are a few hundred
# kilobytes; the burst unchecked grew it by hundreds of megabytes.
X_GROWTH_BOUND = 64 * 1024 * 1024


class WindowBurst(X11Case):
    def managed_titles(self, d):
        root = d.screen().root
        prop = root.get_full_property(d.intern_atom("_NET_CLIENT_LIST"), X.AnyPropertyType)
        titles = []
        for wid in (prop.value if prop is not None else []):
            try:
                name = d.create_resource_object("window", wid).get_wm_name()
            except Exception:  # noqa: BLE001  (gone between the list and the look)
                continue
            titles.append(name if isinstance(name, str) else "")
        return sorted(t for t in titles if t.startswith("burst "))

    def test_a_burst_of_windows_costs_what_the_windows_left_need(self):
        session = self.start()
        picture_demo.start_session(session)
        session.send(picture_demo.open_window(WINDOWS + 1, 100, 100, "first"))
        session.wait_for("window-map", 30)
        xvfb = dict(self.x.processes)["Xvfb"]
        before = rss_bytes(xvfb.pid)

        flood = PingedFlood(session)
        packets = []
        for wid in range(1, WINDOWS + 1):
            packets.append(encode_server_packet(
                ["new-window", wid, (wid * 7) % 500, (wid * 3) % 400, 300, 200,
                 {"title": f"burst {wid}"}]))
            if wid > ALIVE:
                packets.append(encode_server_packet(["lost-window", wid - ALIVE]))
            if len(packets) >= PER_WRITE:
                flood.send_raw(b"".join(packets))
                packets = []
        flood.send_raw(b"".join(packets))
        longest = flood.finish(timeout=120)
        self.assertLessEqual(longest, PING_WAIT_BOUND, flood.describe())

        want = sorted(f"burst {wid}" for wid in range(WINDOWS - ALIVE + 1, WINDOWS + 1))
        d = xdisplay.Display(self.x.env["DISPLAY"])
        self.addCleanup(close_quietly, d)
        deadline = time.monotonic() + 30
        while self.managed_titles(d) != want and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.managed_titles(d), want)
        growth = rss_bytes(xvfb.pid) - before
        self.assertLess(growth, X_GROWTH_BOUND, f"the X server grew by {growth >> 20} MiB")
        print(f"X server grew by {growth >> 20} MiB; longest ping wait {longest:.2f} s")


if __name__ == "__main__":
    unittest.main()
