"""The real nolv under Xvfb with openbox and with xfwm4, driven through XTest: keys held when the
focus leaves for another program, another server window or a window the server closes are
released once; a held key repeats as presses and one release; modifier keys keep their names
in chords."""

import time
import unittest

from focus_case import TIMEOUT, FocusCase


class HeldKeys(FocusCase):
    def test_keys_held_when_the_focus_leaves_are_released_once(self):
        self.open_session()
        one = self.new_window(1, 20, 20, 300, 200, {"title": "one"})
        two = self.new_window(2, 340, 20, 300, 200, {"title": "two"})
        elsewhere = self.other_program()
        cases = [("another program", elsewhere), ("another server window", two)]
        self.focus_on(1, one)
        for what, leave_to in cases:
            self.x.run("xdotool", "keydown", "shift", "keydown", "ctrl", "keydown", "a")
            pressed = self.keys(3)
            self.assertEqual([p[1:4] for p in pressed],
                             [[1, "Shift_L", True], [1, "Control_L", True], [1, "A", True]],
                             f"{what}: {pressed}")
            self.activate(leave_to)
            released = self.keys(3)
            self.assertEqual(sorted(p[2] for p in released), ["A", "Control_L", "Shift_L"],
                             f"{what}: {released}")
            for packet in released:
                self.assertEqual(packet[1], 1, f"{what}: {released}")
                self.assertIs(packet[3], False, f"{what}: {released}")
                self.assertEqual(packet[4]["modifiers"], ["shift", "control"],
                                 f"{what}: {released}")
            # the real releases land where the focus is now; the server hears none of them
            self.x.run("xdotool", "keyup", "a", "keyup", "ctrl", "keyup", "shift")
            self.assert_only_marker(1, one)

        # a window the server takes away releases what was held on it
        self.focus_on(2, two)
        self.x.run("xdotool", "keydown", "x")
        self.assertEqual(self.keys(1)[0][1:4], [2, "x", True])
        self.session.send(["lost-window", 2])
        self.assertEqual(self.keys(1)[0][1:4], [2, "x", False])
        self.x.run("xdotool", "keyup", "x")
        self.assert_only_marker(1, one)

    def test_a_held_key_repeats_as_presses_and_one_release(self):
        self.open_session()
        one = self.new_window(1, 20, 20, 300, 200, {"title": "one"})
        self.x.run("xset", "r", "on")
        self.x.run("xset", "r", "rate", "200", "30")
        self.focus_on(1, one)
        self.x.run("xdotool", "keydown", "a")
        presses = self.keys(4)  # the press and at least three repeats
        self.x.run("xdotool", "keyup", "a")
        rest = [presses[-1]]
        deadline = time.monotonic() + TIMEOUT
        while rest[-1][3] is not False:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"no release: {presses + rest}")
            rest.append(self.session.wait_for("keyboard-event", left))
        got = presses + rest[1:]
        self.assertTrue(all(p[1:3] == [1, "a"] for p in got), got)
        self.assertEqual([p[3] for p in got], [True] * (len(got) - 1) + [False], got)
        self.assert_only_marker(1, one)

    def test_modifier_keys_keep_their_names_in_chords(self):
        self.open_session()
        one = self.new_window(1, 20, 20, 300, 200, {"title": "one"})
        self.focus_on(1, one)
        # (layout, xdotool keys, [(name, pressed, modifiers)])
        cases = [
            ("us", ["keydown", "shift", "keydown", "alt", "keyup", "alt", "keyup", "shift"],
             [("Shift_L", True, ["shift"]), ("Alt_L", True, ["shift", "mod1"]),
              ("Alt_L", False, ["shift"]), ("Shift_L", False, [])]),
            ("us", ["keydown", "alt", "keydown", "shift", "keyup", "shift", "keyup", "alt"],
             [("Alt_L", True, ["mod1"]), ("Shift_L", True, ["shift", "mod1"]),
              ("Shift_L", False, ["mod1"]), ("Alt_L", False, [])]),
            ("us", ["keydown", "shift", "keydown", "super", "keyup", "super", "keyup", "shift"],
             [("Shift_L", True, ["shift"]), ("Super_L", True, ["shift", "mod4"]),
              ("Super_L", False, ["shift"]), ("Shift_L", False, [])]),
            ("de", ["keydown", "shift", "keydown", "ISO_Level3_Shift", "keyup",
                    "ISO_Level3_Shift", "keyup", "shift"],
             [("Shift_L", True, ["shift"]), ("ISO_Level3_Shift", True, ["shift"]),
              ("ISO_Level3_Shift", False, ["shift"]), ("Shift_L", False, [])]),
        ]
        for layout, keys, want in cases:
            self.x.run("setxkbmap", layout)
            self.x.run("xdotool", *keys)
            got = self.keys(len(want))
            self.assertEqual([(p[2], p[3], p[4]["modifiers"]) for p in got], want,
                             f"{layout} {keys}: {got}")


class HeldKeysXfwm4(HeldKeys):
    WINDOW_MANAGER = "xfwm4"


if __name__ == "__main__":
    unittest.main()
