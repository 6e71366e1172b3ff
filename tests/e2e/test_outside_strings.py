"""Strings from a target, a server or the environment stay strings in the real binary: a target
cannot become an option of the ssh program or a line of the websocket request, a server's texts
reach standard output without a byte a terminal would act on, and GPG_TTY adds no line to the
pinentry dialogue."""
import base64
import hashlib
import hmac
import os
import re
import socket
import subprocess
import tempfile
import unittest

import test_session
from nolv_peer import Peer
from watched_client import NOLV, WatchedClient, start_client_session

# Every kind of byte a terminal acts on: a title-setting sequence, a screen clear, a colour,
# CR plus erase-line, BEL, a C1 CSI written as UTF-8, DEL.
HOSTILE = "\x1b]0;owned\x07\x1b[2J\x1b[31mred\r\x1b[K\x07\u009b1m\x7f"
ESCAPED = r"\u{1b}]0;owned\u{7}\u{1b}[2J\u{1b}[31mred\r\u{1b}[K\u{7}\u{9b}1m\u{7f}"


def terminal_bytes(data):
    """The bytes of `data` a terminal would act on, other than the line breaks of its lines."""
    found = [f"{b:#x}" for b in data if (b < 0x20 and b != 0x0A) or b == 0x7F]
    text = data.decode("utf-8", errors="replace")
    found += [f"U+{ord(c):04X}" for c in text if 0x80 <= ord(c) <= 0x9F or c == "\ufffd"]
    return found


class Targets(unittest.TestCase):
    """Refused targets start no ssh program and open no connection."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.argv_file = os.path.join(self.dir.name, "argv")
        self.fake_ssh = os.path.join(self.dir.name, "ssh")
        with open(self.fake_ssh, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\0' \"$@\" > {self.argv_file}\nexit 0\n")
        os.chmod(self.fake_ssh, 0o755)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.setblocking(False)
        self.addCleanup(self.listener.close)
        self.address = f"127.0.0.1:{self.listener.getsockname()[1]}"

    def run_client(self, target):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QT_QPA_PLATFORM": "offscreen"}
        return subprocess.run([NOLV, f"--ssh={self.fake_ssh}", target], capture_output=True,
                              env=env, timeout=60)

    def connections(self):
        count = 0
        while True:
            try:
                conn, _ = self.listener.accept()
            except BlockingIOError:
                return count
            conn.close()
            count += 1

    def test_option_shaped_hosts_and_line_breaks_are_refused(self):
        a = self.address
        cases = [
            ("ssh://-oProxyCommand=touch%20x/", "host must not begin with '-'"),
            ("ssh://alice@-oProxyCommand=CMD/", "host must not begin with '-'"),
            ("ssh://[-oProxyCommand=CMD]:2222/", "host must not begin with '-'"),
            ("tcp://-h:1", "host must not begin with '-'"),
            ("ws://-h:1/", "host must not begin with '-'"),
            ("wss://-h:1/", "host must not begin with '-'"),
            (f"ws://{a}/a\r\nX-Injected: yes", "space or control character in the path"),
            (f"ws://{a}/a\r\n\r\nGET /second HTTP/1.1", "space or control character in the path"),
            (f"ws://{a}/a b", "space or control character in the path"),
            (f"ws://{a}/a\nb", "space or control character in the path"),
            (f"ws://127.0.0.1\r\nX: y:1/", "space or control character in the host"),
            (f"tcp://127.0.0.1 :{a.split(':')[1]}", "space or control character in the host"),
            ("ssh://u@h\nx/", "space or control character in the host"),
        ]
        for target, reason in cases:
            with self.subTest(target=target):
                r = self.run_client(target)
                self.assertEqual(r.returncode, 34, r.stdout)
                self.assertIn(reason.encode(), r.stdout)
                self.assertEqual(terminal_bytes(r.stdout), [])
                self.assertFalse(os.path.exists(self.argv_file), "the ssh program ran")
                self.assertEqual(self.connections(), 0)

    def test_a_user_or_port_with_a_leading_dash_stays_a_value(self):
        r = self.run_client("ssh://-oUser=x@127.0.0.1:-oPort=1/")
        with open(self.argv_file, "rb") as f:
            argv = f.read().split(b"\0")[:-1]
        self.assertEqual(argv[:7], [b"-x", b"-T", b"-p", b"-oPort=1", b"-l", b"-oUser=x",
                                    b"127.0.0.1"], r.stdout)

    def test_a_plain_websocket_path_reaches_the_server_unchanged(self):
        client = WatchedClient(f"ws://{self.address}/a/b?x=1%0D")
        self.addCleanup(client.close)
        self.listener.setblocking(True)
        self.listener.settimeout(20)
        conn, _ = self.listener.accept()
        self.addCleanup(conn.close)
        conn.settimeout(20)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            self.assertTrue(chunk, request)
            request += chunk
        lines = request.split(b"\r\n")
        self.assertEqual(lines[0], b"GET /a/b?x=1%0D HTTP/1.1")
        self.assertEqual([l.split(b":")[0] for l in lines[1:-2]],
                         [b"Host", b"Upgrade", b"Connection", b"Sec-WebSocket-Key",
                          b"Sec-WebSocket-Version", b"Sec-WebSocket-Protocol"])
        self.assertEqual(lines[-2:], [b"", b""])


class ServerStrings(unittest.TestCase):
    """A server's texts in every logged field, at the default level and at -v."""

    def hostile_session(self, args):
        client, session = start_client_session(
            self, Peer.tcp(), args, {"version": HOSTILE, "remote-logging": {"receive": True}})
        session.send(["server-event", HOSTILE, HOSTILE])
        session.send([HOSTILE, 1])
        session.send(["notify_show", 0, 1, HOSTILE, 0, "", HOSTILE, f"{HOSTILE}\n{HOSTILE}", -1,
                      "", [], {}])
        session.send(["new-window", 1, 0, 0, 64, 64, {"title": HOSTILE}])
        session.send(["draw", 1, 0, 0, 4, 4, HOSTILE, b"\x89PNG nonsense", 1, 16, {}])
        session.send(["draw", 1, 0, 0, 4, 4, "png", b"\x89PNG nonsense", 2, 16, {}])
        session.send(["ping", 5, 0])
        session.wait_for("ping-echo", timeout=20)
        session.send(["disconnect", HOSTILE, HOSTILE])
        self.assertEqual(client.exit_code_within(20), 0, client.log())
        with open(client.log_path, "rb") as f:
            return f.read(), session

    def test_standard_output_carries_no_terminal_control(self):
        for args in ([], ["-v"]):
            with self.subTest(args=args):
                out, session = self.hostile_session(args)
                self.assertEqual(terminal_bytes(out), [], out)
                text = out.decode("utf-8")
                for line in [f"server version {ESCAPED}", f"server event: {ESCAPED}",
                             f"unhandled packet type {ESCAPED}",
                             f"notification from {ESCAPED}: {ESCAPED}", f"  {ESCAPED}",
                             f"disconnected by the server: {ESCAPED}, {ESCAPED}"]:
                    self.assertIn(line + "\n", text)
                self.assertIn(f"draw decoding error for {ESCAPED} sequence 1", text)
                self.assertIn('new window 0x1 : "' + ESCAPED + '"', text)
                # The records forwarded to the server carry the values escaped the same way.
                forwarded = [p[2] for p in session.received if p[0] == "logging-event"]
                self.assertIn(f"server event: {ESCAPED}", forwarded)
                self.doCleanups()

    def test_a_body_of_many_lines_gives_a_few_records(self):
        client, session = start_client_session(self, Peer.tcp(),
                                               caps={"remote-logging": {"receive": True}})
        before = len(client.log().splitlines())
        body = "".join(f"line {i}\n" for i in range(200000))
        session.send(["notify_show", 0, 1, "app", 0, "", "many", body, -1, "", [], {}])
        session.send(["ping", 5, 0])
        session.wait_for("ping-echo", timeout=30)
        self.assertTrue(client.wait_for_log("(199995 more lines)"), client.log()[-2000:])
        lines = client.log().splitlines()[before:]
        self.assertLess(len(lines), 20, lines)
        self.assertIn("line 4", lines[-2] if "more lines" in lines[-1] else "\n".join(lines))
        session.send(["ping", 6, 0])
        session.wait_for("ping-echo", timeout=30)
        forwarded = [p for p in session.received if p[0] == "logging-event"]
        self.assertLess(len(forwarded), 20)


class GpgTty(test_session.SessionCase):
    def test_a_line_break_in_gpg_tty_adds_no_command(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        received = os.path.join(tmp.name, "received")
        program = os.path.join(tmp.name, "pinentry")
        # Answers each command in turn, as a real one does: an extra command shifts the replies.
        with open(program, "w") as f:
            f.write("#!/bin/sh\necho OK ready\nwhile read -r cmd; do\n"
                    f"  echo \"$cmd\" >> {received}\n  case \"$cmd\" in\n"
                    "    GETPIN) echo 'D right'; echo OK;;\n    BYE) echo OK; exit 0;;\n"
                    "    *) echo OK;;\n  esac\ndone\n")
        os.chmod(program, 0o755)
        session = self.start(env={"PINENTRY_PROGRAM": program,
                                  "GPG_TTY": "/dev/pts/9\nSETDESC x"})
        server_salt = os.urandom(32)
        session.send(["challenge", base64.b64encode(server_salt).decode(), "", "hmac+sha256",
                      "hmac+sha256"])
        caps = session.expect("hello", timeout=20)[1]
        salt = hmac.new(caps["challenge_client_salt"].encode(), server_salt,
                        hashlib.sha256).hexdigest()
        response = hmac.new(b"right", salt.encode(), hashlib.sha256).hexdigest()
        self.assertEqual(caps["challenge_response"], response, self.client.log())
        with open(received) as f:
            commands = [line.split(" ")[0] for line in f.read().splitlines()]
        self.assertEqual(commands, ["SETTITLE", "SETPROMPT", "SETDESC", "GETPIN", "BYE"])
        # The pinentry thread's line reaches the log through the log thread, maybe after the hello.
        self.assertTrue(self.client.wait_for_log(
            r"GPG_TTY holds a line break, so pinentry is not told the terminal: "
            r"/dev/pts/9\nSETDESC x"), self.client.log())


if __name__ == "__main__":
    unittest.main()
