"""The real nolv binary with the shipped silence bound, over tcp://: a server that stops reading
and answering for 20 s while its connection stays open, then answers every ping it missed,
keeps the session; the client went on pinging through the silence."""
import time
import unittest

from nolv_peer import Peer
from watched_client import WatchedClient

SILENCE_SECONDS = 20


class SilenceSurvived(unittest.TestCase):
    def test_twenty_silent_seconds_keep_the_session(self):
        peer = Peer.tcp()
        self.addCleanup(peer.close)
        client = WatchedClient(peer.target)
        self.addCleanup(client.close)
        session = peer.accept(timeout=20)
        self.addCleanup(session.close)
        session.expect("hello", timeout=20)
        session.send(["hello", {"version": "6.1", "ping": True}])
        session.send(["startup-complete"])
        self.assertTrue(client.wait_for_log("startup complete!"), client.log())
        first = session.wait_for("ping", timeout=20)
        session.send(["ping_echo", first[1], 0, 0, 0, 0])

        time.sleep(SILENCE_SECONDS)  # the server is silent, its socket open
        self.assertIsNone(client.process.poll(), client.log())

        missed = 0
        deadline = time.monotonic() + 20
        # The pings queued during the silence, then one sent after it: all answered.
        while time.monotonic() < deadline:
            packet = session.wait_for("ping", timeout=20)
            session.send(["ping_echo", packet[1], 0, 0, 0, 0])
            missed += 1
            if missed >= SILENCE_SECONDS // 5 + 1:
                break
        self.assertGreaterEqual(missed, SILENCE_SECONDS // 5, client.log())
        self.assertIsNone(client.process.poll(), client.log())
        self.assertNotIn("connection lost", client.log())


if __name__ == "__main__":
    unittest.main()
