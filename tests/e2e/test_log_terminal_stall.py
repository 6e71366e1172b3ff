"""The real nolv logging to a pseudo-terminal that nobody reads, as a terminal held with Ctrl-S
is: a server that makes it log thousands of lines still has its pings answered, and once the
terminal reads again the lines come in order with the count of those that were dropped."""
import os
import pty
import re
import subprocess
import tempfile
import time
import unittest

from nolv_peer import Peer, encode_server_packet
from pinged_flood import PING_WAIT_BOUND, PingedFlood
from watched_client import NOLV

# Each of these makes one warning of about 150 bytes: megabytes in all, far more than the
# terminal's buffer and the client's own queue hold.
WARNINGS = 30000
TYPE_NAME = "no-such-packet-" + "x" * 100


class LogTerminalStall(unittest.TestCase):
    def setUp(self):
        self.peer = Peer.tcp()
        self.addCleanup(self.peer.close)
        self.master, slave = pty.openpty()
        self.addCleanup(os.close, self.master)
        self.tmp = self.enterContext(tempfile.TemporaryDirectory())
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QT_QPA_PLATFORM": "offscreen",
               "XDG_RUNTIME_DIR": self.tmp, "USER": "tester", "HOSTNAME": "testhost",
               "NO_COLOR": "1"}
        with open(os.path.join(self.tmp, "stderr.log"), "w") as err:
            self.client = subprocess.Popen([NOLV, self.peer.target], stdin=subprocess.DEVNULL,
                                           stdout=slave, stderr=err, env=env)
        os.close(slave)
        self.addCleanup(self.stop_client)
        self.session = self.peer.accept(timeout=20)
        self.session.expect("hello", timeout=20)
        self.session.send(["hello", {"version": "6.1"}])
        self.session.send(["startup-complete"])

    def stop_client(self):
        if self.client.poll() is None:
            self.client.kill()
        self.client.wait()

    def read_terminal(self, until, timeout, quiet=0.5):
        """What the terminal shows from now on, read until `until` matches it and then nothing
        more comes for `quiet` seconds."""
        data = b""
        deadline = time.monotonic() + timeout
        last = time.monotonic()
        os.set_blocking(self.master, False)
        while time.monotonic() < deadline:
            text = data.decode("utf-8", "replace")
            if re.search(until, text) and time.monotonic() - last > quiet:
                return text
            try:
                chunk = os.read(self.master, 1 << 16)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            except OSError:
                break  # the client closed its end
            data += chunk
            last = time.monotonic()
        return data.decode("utf-8", "replace")

    def test_a_terminal_that_stops_reading_costs_lines_not_pings(self):
        # Nobody reads the terminal from here on; the hello above already filled some of it.
        flood = PingedFlood(self.session)
        packet = encode_server_packet([TYPE_NAME])
        batch = packet * 500
        for _ in range(WARNINGS // 500):
            flood.send_raw(batch)
        flood.keep_pinging(2)
        longest = flood.finish()
        self.assertLessEqual(longest, PING_WAIT_BOUND, flood.describe())
        self.assertIsNone(self.client.poll())

        # The terminal reads again: the lines that waited come, and the count of those that did
        # not fit where they went missing.
        text = self.read_terminal(r"dropped: standard output was not being read", 60)
        found = re.findall(r"WARN  \[nolv\] (\d+) log lines? (?:was|were) dropped: standard "
                           r"output was not being read", text)
        self.assertTrue(found, text[-2000:])
        dropped = sum(int(n) for n in found)
        written = text.count(f"unhandled packet type {TYPE_NAME}")
        self.assertGreater(dropped, 0)
        self.assertGreater(written, 0)
        self.assertLessEqual(written, WARNINGS)
        self.assertGreaterEqual(written + dropped, WARNINGS)  # each line written or counted
        # Every line is whole: none was cut where the terminal stopped.
        for line in text.splitlines()[1:]:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT[\d:.]+Z ", line)
        # The session goes on, and what it logs now reaches the terminal at once.
        self.session.stream.send(encode_server_packet(["after-the-stall"]))
        later = self.read_terminal(r"unhandled packet type after-the-stall", 30)
        self.assertIn("unhandled packet type after-the-stall", later)


if __name__ == "__main__":
    unittest.main()
