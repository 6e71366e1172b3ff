"""A server flood with pings woven in: every packet goes through one sending thread, a ping
among them every PING_INTERVAL, and a reader thread notes when each echo comes back. Whether the
client's event loop kept up shows as how long its pings waited, not as a timing of its own work."""
import time

from nolv_peer import encode_server_packet
from test_backpressure import PacketCollector

PING_INTERVAL = 0.25
# The floods this guards against left pings unanswered for 35 seconds; on a machine loaded with
# tests side by side a client that keeps up still answers within a second or two.
PING_WAIT_BOUND = 5.0
# Ping times start here, apart from any a test sends itself.
FIRST_PING = 1_000_000


class TimedCollector(PacketCollector):
    """A PacketCollector that also notes when each ping's echo arrived."""

    def __init__(self, sock, buffered):
        self.echoed_at = {}
        super().__init__(sock, buffered)

    def note(self, packet):
        if packet and packet[0] == "ping-echo" and len(packet) > 1:
            self.echoed_at.setdefault(packet[1], time.monotonic())


class PingedFlood:
    """Takes over the session's socket: use only `send` from here on, from one thread."""

    def __init__(self, session):
        self.sock = session.stream.raw_socket()
        self.collector = TimedCollector(self.sock, session.buffer)
        self.sent_at = {}
        self.next_ping = time.monotonic()

    def send(self, items, chunks=None):
        self.send_raw(encode_server_packet(items, chunks))

    def send_raw(self, data):
        self.ping_if_due()
        self.sock.sendall(data)

    def ping_if_due(self):
        now = time.monotonic()
        if now < self.next_ping:
            return
        self.next_ping = now + PING_INTERVAL
        stamp = FIRST_PING + len(self.sent_at)
        self.sent_at[stamp] = now
        self.sock.sendall(encode_server_packet(["ping", stamp, 0]))

    def keep_pinging(self, seconds):
        """Pings on with nothing else sent, for `seconds`."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.ping_if_due()
            time.sleep(0.02)

    def finish(self, timeout=60):
        """One last ping; waits until every ping is echoed. Returns the longest wait of any ping
        (infinite when one was never echoed), after which everything sent before was handled."""
        self.next_ping = 0
        self.ping_if_due()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.collector.echoed_at) < len(self.sent_at):
            time.sleep(0.05)
        return max(self.collector.echoed_at.get(stamp, float("inf")) - sent
                   for stamp, sent in self.sent_at.items())

    def describe(self):
        return (f"{len(self.collector.echoed_at)} of {len(self.sent_at)} pings echoed; reading "
                f"{self.collector.ended}")
