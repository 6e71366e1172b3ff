"""The real nolv against the test server: H.264 streams at the sizes real windows have, most of
them not whole 16-pixel blocks wide, are decoded, painted and answered draw after draw, and the
session goes on (offscreen); under Xvfb the rightmost columns of such a picture show its own
colour, not what another window's picture left in a reused buffer."""

import time
import unittest

import picture_demo
import pictures
from nolv_peer import Peer
from watched_client import start_client_session
from xsession import X11Case

# (width, height, chroma): widths whose remainder modulo 16 is below 16, 8 to 14 and 2 to 6.
SIZES = [(1000, 200, "yuv420p"), (1000, 200, "yuv422p"), (1368, 768, "yuv420p"),
         (1368, 768, "yuv422p"), (1366, 768, "yuv420p"), (24, 64, "yuv420p"),
         (8, 64, "yuv422p"), (70, 33, "yuv444p")]
FRAMES = 6
TOLERANCE = 14  # limited-range H.264 of a solid colour comes back within a few steps


def near(a, b):
    return all(abs((a >> s & 0xFF) - (b >> s & 0xFF)) <= TOLERANCE for s in (0, 8, 16))


def acks_for(test, session, count):
    acks = [session.wait_for("window-ack", 60) for _ in range(count)]
    for ack in acks:
        test.assertGreaterEqual(ack[5], 0, ack)
        test.assertEqual(ack[6], "", ack)
    return acks


class VideoSizesOffscreen(unittest.TestCase):
    def test_every_frame_of_every_size_is_painted_and_the_session_goes_on(self):
        client, session = start_client_session(self, Peer.tcp(), [])
        sequence = 0
        for wid, (w, h, chroma) in enumerate(SIZES, start=1):
            with self.subTest(size=f"{w}x{h} {chroma}"):
                session.send(picture_demo.open_window(wid, w, h, f"video-{wid}"))
                units = pictures.h264_access_units(f"testsrc2=size={w}x{h}:rate=30", FRAMES,
                                                   chroma=chroma)
                self.assertEqual(len(units), FRAMES)
                first = sequence + 1
                for unit in units:
                    sequence += 1
                    session.send(pictures.draw_items(wid, 0, 0, w, h, "h264", sequence),
                                 chunks={7: unit})
                acks = acks_for(self, session, FRAMES)
                self.assertEqual([a[4] for a in acks], list(range(first, sequence + 1)))
                self.assertEqual({tuple(a[1:4]) for a in acks}, {(wid, w, h)})
                session.send(["lost-window", wid])
        session.send(["ping", 91, 0])
        self.assertEqual(session.wait_for("ping-echo", 10)[1], 91)
        self.assertIsNone(client.process.poll(), client.log())


class VideoColumnsX11(X11Case):
    SCREEN = "1600x1000"
    WIDTH, HEIGHT = 1366, 400
    GREEN, BLUE = 0x20C040, 0x3050D0

    def test_the_last_columns_show_the_pictures_own_colour(self):
        session = self.start()
        picture_demo.start_session(session)
        w, h = self.WIDTH, self.HEIGHT
        # A green picture first, so a reused buffer holds green where a column could be missed.
        session.send(picture_demo.open_window(1, w, h, "green", (40, 40)))
        session.send(pictures.draw_items(1, 0, 0, w, h, "jpeg", 1),
                     chunks={7: pictures.solid_jpeg(w, h, self.GREEN)})
        acks_for(self, session, 1)
        session.send(["lost-window", 1])
        session.send(picture_demo.open_window(2, w, h, "blue", (40, 40)))
        units = pictures.h264_access_units(f"color=c=0x{self.BLUE:06x}:size={w}x{h}:rate=30", 2)
        for sequence, unit in enumerate(units, start=2):
            session.send(pictures.draw_items(2, 0, 0, w, h, "h264", sequence), chunks={7: unit})
        acks_for(self, session, len(units))
        ox, oy = self.x.window_origin("blue")
        points = [(ox + x, oy + y) for x in (0, w // 2, w - 16, w - 7, w - 6, w - 1)
                  for y in (1, h // 2, h - 2)]
        deadline = time.monotonic() + 20
        while True:
            got = self.x.pixels(points, f"{self.tmp}/shot.png")
            if all(near(g, self.BLUE) for g in got) or time.monotonic() > deadline:
                break
            time.sleep(0.3)
        wrong = [(x - ox, y - oy, f"{g:06x}") for (x, y), g in zip(points, got)
                 if not near(g, self.BLUE)]
        self.assertEqual(wrong, [], self.log())


class WholePicturesX11(X11Case):
    """Whole-window pictures go straight into the window's surface: each one shows whole, a
    partial draw after them lands on the last one, and after a resize the next picture of the
    new size shows whole too."""
    SCREEN = "1600x1000"
    RED, GREEN, BLUE = 0xC03020, 0x20C040, 0x3050D0

    def shows(self, title, expected):
        """Waits until every (x, y) -> colour of `expected` (window coordinates) is on screen."""
        ox, oy = self.x.window_origin(title)
        points = [(ox + x, oy + y) for (x, y) in expected]
        deadline = time.monotonic() + 20
        while True:
            got = self.x.pixels(points, f"{self.tmp}/shot.png")
            wrong = [(x, y, f"{g:06x}") for (x, y), g in zip(expected, got)
                     if not near(g, expected[(x, y)])]
            if not wrong or time.monotonic() > deadline:
                return wrong
            time.sleep(0.3)

    def test_pictures_partial_draws_and_a_resize(self):
        session = self.start()
        picture_demo.start_session(session)
        w, h = 1000, 300
        session.send(picture_demo.open_window(1, w, h, "whole", (40, 40)))
        sequence = 0
        for colour in (self.RED, self.GREEN, self.RED, self.GREEN):
            sequence += 1
            session.send(pictures.draw_items(1, 0, 0, w, h, "jpeg", sequence),
                         chunks={7: pictures.solid_jpeg(w, h, colour)})
        acks_for(self, session, sequence)
        sequence += 1
        session.send(pictures.draw_items(1, 100, 50, 64, 64, "png", sequence),
                     chunks={7: pictures.solid_png(64, 64, self.BLUE)})
        acks_for(self, session, 1)
        expected = {(x, y): self.GREEN for x in (0, w // 2, w - 1) for y in (0, h // 2, h - 1)}
        expected.update({(100, 50): self.BLUE, (163, 113): self.BLUE, (164, 114): self.GREEN})
        self.assertEqual(self.shows("whole", expected), [], self.log())

        w2, h2 = 1200, 360
        session.send(["window-resized", 1, w2, h2])
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            configure = session.wait_for("window-configure", 20)
            if configure[2]["geometry"][2:] == [w2, h2]:
                break
        units = pictures.h264_access_units(f"color=c=0x{self.BLUE:06x}:size={w2}x{h2}:rate=30", 2)
        for unit in units:
            sequence += 1
            session.send(pictures.draw_items(1, 0, 0, w2, h2, "h264", sequence), chunks={7: unit})
        acks_for(self, session, len(units))
        expected = {(x, y): self.BLUE for x in (0, w2 // 2, w2 - 1) for y in (0, h2 // 2, h2 - 1)}
        self.assertEqual(self.shows("whole", expected), [], self.log())


if __name__ == "__main__":
    unittest.main()
