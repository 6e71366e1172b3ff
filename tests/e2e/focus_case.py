"""A test with its own display under a chosen window manager, the scripted server, and another
local program that can take the focus; with the waits the keyboard and focus tests share."""

import hashlib
import hmac
import os
import time

from xsession import X11Case

PLAIN_WINDOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plain_window.py")
TIMEOUT = 15


def challenge_response(password, client_salt, server_salt):
    salt = hmac.new(client_salt.encode(), server_salt, hashlib.sha256).hexdigest()
    return hmac.new(password.encode(), salt.encode(), hashlib.sha256).hexdigest()


class FocusCase(X11Case):
    WINDOW_MANAGER = "openbox"
    WAIT_TIMEOUT = TIMEOUT

    def new_window(self, wid, x, y, w, h, metadata):
        self.session.send(["new-window", wid, x, y, w, h, metadata])
        self.session.wait_for("window-map", 30)
        return self.x.find_window(metadata["title"])

    def other_program(self):
        """Another local program's window, which takes the focus when activated."""
        self.x.spawn("plain window", ["/usr/bin/python3", PLAIN_WINDOW, "elsewhere"],
                     log="plain.log")
        return self.x.find_window("elsewhere")

    def activate(self, window):
        self.x.run("xdotool", "windowactivate", "--sync", window)

    def focus_on(self, wid, window):
        """Activates the window and returns once a key typed there reached the server as the
        window's: every packet sent before it has been read by then."""
        self.keys_through_marker(wid, window)

    def keys(self, count):
        """The next `count` keyboard-event packets."""
        deadline = time.monotonic() + TIMEOUT
        out = []
        while len(out) < count:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"only {out}\n{self.log()}")
            out.append(self.session.wait_for("keyboard-event", left))
        return out

    def keys_through_marker(self, wid, window):
        """Gives the window the focus, taps "b" there and returns every keyboard-event up to
        and including the release of that "b"."""
        self.activate(window)
        self.x.run("xdotool", "key", "b")
        deadline = time.monotonic() + TIMEOUT
        out = []
        while not out or out[-1][1:4] != [wid, "b", False]:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"no release of the marker: {out}\n{self.log()}")
            out.append(self.session.wait_for("keyboard-event", left))
        return out

    def assert_only_marker(self, wid, window):
        got = self.keys_through_marker(wid, window)
        self.assertEqual([p[1:4] for p in got], [[wid, "b", True], [wid, "b", False]], got)
