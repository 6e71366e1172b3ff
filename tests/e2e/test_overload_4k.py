"""The real nolv binary under a 4K stream sent faster than it can decode it: what waits to be
decoded is bounded by the pixels it will cost, so the reader stops after a few 4K draws and TCP
holds the server back. Counted as draws written by the server and not yet answered: with only
the count bound (128 draws, seconds of work at 4K) far more than the bound below wait behind
the one being decoded. Every draw is still answered, in order."""
import socket
import subprocess
import threading
import time
import unittest

from nolv_peer import frame, yaml_text
from pictures import draw_items
from test_backpressure import FloodCase, PacketCollector

WIDTH, HEIGHT = 3840, 2160
DRAWS = 160
# A few draws waiting in the client (two 4K pictures' worth, one decoding, one to be painted)
# and what the sockets hold between the two: some 6 MiB of receive buffer at about 400 KiB a
# picture. Generous; the count bound alone lets more than 128 wait.
MOST_BEHIND = 48


def picture_4k():
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           f"testsrc2=size={WIDTH}x{HEIGHT}:rate=30", "-frames:v", "1",
                           "-c:v", "mjpeg", "-q:v", "2", "-f", "image2pipe", "-"],
                          stdout=subprocess.PIPE, check=True, timeout=120).stdout


class Overload4k(FloodCase):
    def test_draws_answered_behind_a_4k_stream_stay_few(self):
        jpeg = picture_4k()
        session = self.start_session()
        # A small send buffer: what waits is the client's, not the server's.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 256 * 1024)
        session.send(["new-window", 1, 0, 0, WIDTH, HEIGHT, {"title": "4k"}])
        collector = PacketCollector(self.sock, session.buffer)
        picture = frame(jpeg, index=7, flags=0)
        written = [0]

        def send_all():
            for i in range(DRAWS):
                items = draw_items(1, 0, 0, WIDTH, HEIGHT, "jpeg", i + 1)
                try:
                    self.sock.sendall(picture + frame(yaml_text(items).encode()))
                except OSError:
                    return
                written[0] = i + 1

        sender = threading.Thread(target=send_all, daemon=True)
        sender.start()
        most_behind = 0
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline and self.client.process.poll() is None:
            answered = len(collector.named("window-ack"))
            most_behind = max(most_behind, written[0] - answered)
            if answered >= DRAWS:
                break
            time.sleep(0.01)
        acks = collector.named("window-ack")
        self.assertEqual([ack[4] for ack in acks], list(range(1, DRAWS + 1)),
                         self.client.log()[-3000:])
        self.assertTrue(all(ack[6] == "" for ack in acks), acks[:3])
        self.assertLessEqual(most_behind, MOST_BEHIND)
        self.assertGreater(most_behind, 1)  # the stream did run ahead of the client


if __name__ == "__main__":
    unittest.main()
