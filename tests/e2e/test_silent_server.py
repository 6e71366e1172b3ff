"""The real nolv binary against servers that go silent while their connection stays open, over
every transport: one that stops reading and answering after the start-up is given up as a lost
connection (exit 1) once its pings go unanswered for the silence bound, and one that reads the
hello (or the answer to its challenge) and never answers is given up at the set-up deadline
(exit 18). The bounds are shortened through the client's test-only variable, so that the tests
take seconds; the shipped values are checked by the unit tests and by the tests of the set-up
deadlines and of a survived silence."""
import base64
import os
import select
import tempfile
import threading
import time
import unittest

from nolv_peer import Peer, make_certificates
from watched_client import WatchedClient

SHORT_MS = 2000
SHORT_ENV = {"NOLV_TEST_SERVER_DEADLINES_MS": str(SHORT_MS)}
# The first ping leaves 5 s after the start-up; the bound and a check period follow. Generous.
EXIT_WITHIN_SECONDS = 40
SILENCE = "connection lost: nothing heard from the server for 2s"
HELLO_UNANSWERED = "session set-up failed: the server did not answer the hello within 2s"
ANSWER_UNANSWERED = (
    "session set-up failed: the server did not answer the challenge response within 2s")

# The fake ssh: the scripted server on its standard input and output, silent from `MODE` on.
FAKE_SSH = r'''#!/usr/bin/python3
import select, sys
sys.path.insert(0, {peer_dir!r})
from nolv_peer import stdio_session

session = stdio_session()
session.wait_for("hello", timeout=20)
if {mode!r} == "after-startup":
    session.send(["hello", {{"version": "6.1", "ping": True}}])
    session.send(["startup-complete"])
out = select.poll()
out.register(1, select.POLLERR)
out.poll(60000)  # silent, reading nothing, until the client has gone
'''


def silent_after(session, mode, sessions_done):
    """Plays the server up to `mode` ("after-startup" or "after-hello"), then neither reads nor
    answers until the test ends."""
    session.expect("hello", timeout=20)
    if mode == "after-startup":
        session.send(["hello", {"version": "6.1", "ping": True}])
        session.send(["startup-complete"])
    sessions_done.wait(120)


class SilentServer(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.dir = directory.name
        self.certs = make_certificates(directory.name)
        self.done = threading.Event()
        self.addCleanup(self.done.set)

    def socket_peers(self):
        return {"tcp": (Peer.tcp(), []),
                "ssl": (Peer.tls(self.certs.cert, self.certs.key), ["--ssl-insecure"]),
                "ws": (Peer.ws(), []),
                "wss": (Peer.wss(self.certs.cert, self.certs.key), ["--ssl-insecure"])}

    def fake_ssh(self, mode):
        path = os.path.join(self.dir, f"fake-ssh-{mode}")
        with open(path, "w") as f:
            f.write(FAKE_SSH.format(peer_dir=os.environ["NOLV_TEST_PEER"], mode=mode))
        os.chmod(path, 0o755)
        return path

    def start_all(self, mode):
        """One client per transport, each against a server silent from `mode` on."""
        clients = {}
        for kind, (peer, args) in self.socket_peers().items():
            self.addCleanup(peer.close)
            client = WatchedClient(peer.target, args, env=SHORT_ENV)
            self.addCleanup(client.close)
            session = peer.accept(timeout=20)
            self.addCleanup(session.close)
            threading.Thread(target=silent_after, args=(session, mode, self.done),
                             daemon=True).start()
            clients[kind] = client
        client = WatchedClient("ssh://tester@127.0.0.1/", [f"--ssh={self.fake_ssh(mode)}"],
                               env=SHORT_ENV)
        self.addCleanup(client.close)
        clients["ssh"] = client
        return clients

    def assert_each_ends(self, clients, code, line):
        deadline = time.monotonic() + EXIT_WITHIN_SECONDS
        for kind, client in clients.items():
            with self.subTest(transport=kind):
                left = max(1, deadline - time.monotonic())
                self.assertEqual(client.exit_code_within(left), code, client.log())
                self.assertIn(line, client.log())

    def test_a_server_silent_after_the_start_up_ends_the_session_as_lost(self):
        clients = self.start_all("after-startup")
        for kind, client in clients.items():
            self.assertTrue(client.wait_for_log("startup complete!", timeout=20),
                            f"{kind}: {client.log()}")
        self.assert_each_ends(clients, 1, SILENCE)

    def test_a_server_that_never_answers_the_hello_fails_the_set_up(self):
        self.assert_each_ends(self.start_all("after-hello"), 18, "ERROR [nolv] " + HELLO_UNANSWERED)

    def test_a_server_that_never_answers_the_challenge_response_fails_the_set_up(self):
        peer = Peer.tcp()
        self.addCleanup(peer.close)
        client = WatchedClient(peer.target, env={**SHORT_ENV, "NOLV_PASSWORD": "secret"})
        self.addCleanup(client.close)
        session = peer.accept(timeout=20)
        self.addCleanup(session.close)
        session.expect("hello", timeout=20)
        session.send(["challenge", base64.b64encode(os.urandom(32)).decode(), "", "hmac+sha256",
                      "hmac+sha256"])
        self.assertIn("challenge_response", session.expect("hello", timeout=20)[1])
        self.assertEqual(client.exit_code_within(EXIT_WITHIN_SECONDS), 18, client.log())
        self.assertIn("ERROR [nolv] " + ANSWER_UNANSWERED, client.log())


if __name__ == "__main__":
    unittest.main()
