"""The real nolv under Xvfb with openbox and with xfwm4: a pointer grab holds only while the
client has the focus, a modal window is marked modal and takes its owner's focus, and size
increments come with a real base size, so the window manager's resizes land on their grid."""

import re
import time
import unittest

from Xlib import X
from Xlib import display as xdisplay

from focus_case import TIMEOUT, FocusCase


class GrabsAndModals(FocusCase):
    def pointer(self):
        out = self.x.query("xdotool", "getmouselocation", "--shell")
        fields = dict(line.split("=", 1) for line in out.split())
        return int(fields["X"]), int(fields["Y"])

    def pointer_inside_after_warp(self, window):
        x, y, w, h = self.x.geometry(window)
        self.x.run("xdotool", "mousemove", "790", "590")
        px, py = self.pointer()
        return x <= px < x + w and y <= py < y + h

    def test_a_pointer_grab_holds_only_while_the_client_has_the_focus(self):
        session = self.open_session()
        one = self.new_window(1, 20, 20, 300, 200, {"title": "one"})
        elsewhere = self.other_program()
        self.focus_on(1, one)
        session.send(["pointer-grab", 1])
        self.wait_until(lambda: self.pointer_inside_after_warp(one),
                        lambda: f"not confined: pointer at {self.pointer()}")
        self.activate(elsewhere)
        self.wait_until(lambda: not self.pointer_inside_after_warp(one),
                        lambda: f"still confined after the focus left: {self.pointer()}")
        self.activate(one)
        self.wait_until(lambda: self.pointer_inside_after_warp(one),
                        lambda: f"not confined again: pointer at {self.pointer()}")
        session.send(["pointer-ungrab", 1])
        self.wait_until(lambda: not self.pointer_inside_after_warp(one),
                        lambda: f"confined after the ungrab: {self.pointer()}")
        # Asked for while the user works in another program: it waits for the focus to return.
        # Shift held in the window is released by the client once it has taken in that the
        # focus left, so the grab below arrives after that.
        self.x.run("xdotool", "keydown", "shift")
        self.assertEqual([p[1:4] for p in self.keys(1)], [[1, "Shift_L", True]])
        self.activate(elsewhere)
        self.assertEqual([p[1:4] for p in self.keys(1)], [[1, "Shift_L", False]])
        self.x.run("xdotool", "keyup", "shift")
        session.send(["pointer-grab", 1])
        session.send(["ping", 77, 0])
        while session.wait_for("ping-echo", TIMEOUT)[1] != 77:
            pass
        self.assertFalse(self.pointer_inside_after_warp(one),
                         f"confined while another program has the focus: {self.pointer()}")
        self.activate(one)
        self.wait_until(lambda: self.pointer_inside_after_warp(one),
                        lambda: f"not confined once the focus came back: {self.pointer()}")

    def test_keys_after_clicking_a_modal_windows_owner_reach_the_modal_window(self):
        session = self.open_session()
        owner = self.new_window(1, 20, 20, 400, 300, {"title": "owner"})
        modal = self.new_window(2, 60, 60, 150, 100, {"title": "modal", "transient-for": 1,
                                                      "modal": True})
        self.wait_until(lambda: "_NET_WM_STATE_MODAL" in self.x.property(modal, "_NET_WM_STATE"),
                        lambda: self.x.property(modal, "_NET_WM_STATE"))
        elsewhere = self.other_program()
        self.focus_on(2, modal)
        self.activate(elsewhere)
        ox, oy, _, _ = self.x.geometry(owner)
        self.x.run("xdotool", "mousemove", "--sync", str(ox + 350), str(oy + 250), "click", "1")
        deadline = time.monotonic() + TIMEOUT
        while session.wait_for("window-focus", deadline - time.monotonic()) != ["window-focus", 2]:
            pass
        self.x.run("xdotool", "key", "a")
        self.assertEqual([p[1:4] for p in self.keys(2)], [[2, "a", True], [2, "a", False]])


class Increments(FocusCase):
    def grid_window(self):
        session = self.open_session()
        window = self.new_window(1, 20, 20, 300, 200, {"title": "grid"})
        session.send(["window-metadata", 1, {"size-constraints": {
            "minimum-size": [200, 150], "maximum-size": [400, 300], "increment": [10, 10]}}])

        def hints():
            text = self.x.property(window, "WM_NORMAL_HINTS")
            base = re.search(r"base size: (-?\d+) by (-?\d+)", text)
            step = re.search(r"resize increment: (\d+) by (\d+)", text)
            return (tuple(map(int, base.groups())) if base else None,
                    tuple(map(int, step.groups())) if step else None)

        self.wait_until(lambda: hints() == ((200, 150), (10, 10)), lambda: f"hints {hints()}")
        return window

    def test_size_hints_carry_a_real_base_size(self):
        self.grid_window()


class IncrementsXfwm4(Increments):
    WINDOW_MANAGER = "xfwm4"

    def keyboard_grabbed(self):
        """True while another client (the manager in its keyboard resize) holds the keyboard.
        Asked only once the manager holds it: asked earlier, it may take the keyboard just as
        the manager asks for it."""
        d = xdisplay.Display(self.x.env["DISPLAY"])
        try:
            status = d.screen().root.grab_keyboard(False, X.GrabModeAsync, X.GrabModeAsync,
                                                   X.CurrentTime)
            d.ungrab_keyboard(X.CurrentTime)
            d.sync()
            return status == X.AlreadyGrabbed
        finally:
            d.close()

    def keyboard_resize(self, window, keys):
        """The manager's keyboard resize: Right tapped until the window grows, which shows the
        manager holds the keyboard (taps before that reach the client as plain keys), then the
        keys and Return; the size it ends at. Asking for the keyboard to see whether the manager
        holds it would race the manager's own grab, which then fails: no resize starts."""
        self.activate(window)
        width = self.x.geometry(window)[2]
        self.x.run("xdotool", "key", "alt+F8")
        deadline = time.monotonic() + TIMEOUT
        while self.x.geometry(window)[2] == width:
            self.assertGreater(deadline - time.monotonic(), 0,
                               f"the keyboard resize did not start\n{self.log()}")
            self.x.run("xdotool", "key", "Right")
            # a tap the manager took but has not yet acted on only adds a step
            answered = time.monotonic() + 1
            while self.x.geometry(window)[2] == width and time.monotonic() < answered:
                time.sleep(0.05)
        self.x.run("xdotool", "key", "--delay", "20", *keys, "Return")
        self.wait_until(lambda: not self.keyboard_grabbed(),
                        lambda: "the keyboard resize did not end")
        return self.x.geometry(window)[2:]

    def test_keyboard_resizes_land_on_the_grid(self):
        window = self.grid_window()
        sizes = [self.keyboard_resize(window, ["Right", "Right", "Right", "Down", "Down"])]
        # far past the maximum: the last step lands on it
        sizes.append(self.keyboard_resize(window, ["Right"] * 15 + ["Down"] * 15))
        for width, height in sizes:
            self.assertEqual(((width - 200) % 10, (height - 150) % 10), (0, 0), sizes)
        self.assertEqual(sizes[-1], (400, 300), sizes)


class GrabsAndModalsXfwm4(GrabsAndModals):
    WINDOW_MANAGER = "xfwm4"


if __name__ == "__main__":
    unittest.main()
