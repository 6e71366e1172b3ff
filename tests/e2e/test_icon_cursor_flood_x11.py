"""The real nolv under Xvfb and openbox, flooded with large window icons and cursors: each
replaces the one before, so of a burst only the newest is decoded. Pings keep being answered,
the icon too large for any desktop is refused with a warning, and the last icon and cursor sent
are the ones shown."""

import time
import unittest

from Xlib import display as xdisplay
from Xlib.ext import xfixes  # noqa: F401  (registers the extension's requests)

import picture_demo
import pictures
from pinged_flood import PING_WAIT_BOUND, PingedFlood
from xsession import X11Case

CURSOR_SIDE = 2048  # the largest a cursor may be
ICON_SIDE = 1024  # the largest icon taken
OVERSIZED_ICON_SIDE = 4096
ROUNDS = 150
VARIANTS = 3


def plain(side, first_pixel, field=b"\x40\x80\xc0\xff"):
    """An RGBA image of one colour but for its first pixel, as PNG bytes."""
    rgba = first_pixel + field * (side * side - 1)
    return pictures.rgba_png(side, side, rgba)


class IconAndCursorFlood(X11Case):
    def cursor_image(self):
        d = xdisplay.Display(self.x.env["DISPLAY"])
        try:
            d.xfixes_query_version()
            image = d.xfixes_get_cursor_image(d.screen().root)
            return image.width, image.height, list(image.cursor_image[:1])
        finally:
            d.close()

    def net_wm_icon_head(self, window):
        d = xdisplay.Display(self.x.env["DISPLAY"])
        try:
            atom = d.intern_atom("_NET_WM_ICON")
            prop = d.create_resource_object("window", int(window, 0)).get_property(
                atom, 0, 0, 3)
            return list(prop.value) if prop is not None else []
        finally:
            d.close()

    def test_a_burst_of_large_icons_and_cursors_keeps_the_pings_and_shows_the_last(self):
        cursors = [plain(CURSOR_SIDE, bytes([n, 0, 0, 255])) for n in range(VARIANTS)]
        icons = [plain(ICON_SIDE, bytes([0, n, 0, 255])) for n in range(VARIANTS)]
        oversized = plain(OVERSIZED_ICON_SIDE, b"\0\0\0\xff")
        session = self.start()
        picture_demo.start_session(session)
        session.send(picture_demo.open_window(1, 300, 200, "flooded"))
        session.wait_for("window-map", 30)
        session.send(picture_demo.open_window(2, 100, 100, "beside", position=(400, 0)))
        session.wait_for("window-map", 30)
        window = self.x.find_window("flooded")
        self.x.run("xdotool", "mousemove", "--window", window, "50", "50")

        flood = PingedFlood(session)
        for n in range(ROUNDS):
            flood.send(["window-icon", 1, ICON_SIDE, ICON_SIDE, "png", ""],
                       chunks={5: icons[n % VARIANTS]})
            flood.send(["cursor-data", "png", CURSOR_SIDE, CURSOR_SIDE, 1, 1, n, ""],
                       chunks={7: cursors[n % VARIANTS]})
            if n % 50 == 0:
                flood.send(["window-icon", 2, OVERSIZED_ICON_SIDE, OVERSIZED_ICON_SIDE, "png",
                            ""], chunks={5: oversized})
        flood.send(["window-icon", 1, 3, 2, "png", ""],
                   chunks={5: pictures.rgba_png(3, 2, b"\x11\x22\x33\xff" * 6)})
        flood.send(["cursor-data", "png", 48, 40, 2, 2, ROUNDS, ""],
                   chunks={7: pictures.rgba_png(48, 40, b"\x44\x55\x66\xff" * 48 * 40)})
        longest = flood.finish()
        self.assertLessEqual(longest, PING_WAIT_BOUND, flood.describe())

        self.x.run("xdotool", "mousemove", "--window", window, "60", "60")
        deadline = time.monotonic() + 20
        while self.cursor_image()[:2] != (48, 40) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.cursor_image(), (48, 40, [0xFF445566]))
        self.assertEqual(self.net_wm_icon_head(window), [3, 2, 0xFF112233])
        self.assertIn(f"refusing window icon for 0x2: {OVERSIZED_ICON_SIDE}x"
                      f"{OVERSIZED_ICON_SIDE} is more than the {ICON_SIDE}x{ICON_SIDE} a desktop "
                      "shows", self.log())


if __name__ == "__main__":
    unittest.main()
