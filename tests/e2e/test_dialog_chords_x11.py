"""The real nolv under Xvfb with openbox and with xfwm4: Control chords type nothing in the
connection and password dialogs, and a prompter that cannot ask without a terminal falls back to
the password dialog."""

import base64
import os
import subprocess
import unittest

from focus_case import TIMEOUT, FocusCase, challenge_response
from xsession import NOLV


class Dialogs(FocusCase):
    def test_control_chords_type_nothing_in_the_password_dialog(self):
        session, server_salt, dialog = self.challenge_in_own_dialog()
        self.activate(dialog)
        self.x.run("xdotool", "type", "--delay", "50", "s3")
        self.x.run("xdotool", "key", "ctrl+v", "ctrl+a", "ctrl+space", "ctrl+shift+x")
        self.x.run("xdotool", "type", "--delay", "50", "c")
        self.x.run("xdotool", "key", "Return")
        caps = session.expect("hello", timeout=TIMEOUT)[1]
        self.assertEqual(caps["challenge_response"],
                         challenge_response("s3c", caps["challenge_client_salt"], server_salt))

    def test_control_chords_type_nothing_in_the_connection_dialog(self):
        env = dict(self.x.env, NOLV_DESKTOP_SCALING="1", NOLV_KEYBOARD_LAYOUT="us")
        env.pop("NOLV_PASSWORD", None)
        with open(self.log_path, "w") as log:
            self.client = subprocess.Popen([NOLV, "-v"], env=env, stdout=log,
                                           stderr=subprocess.STDOUT)
        dialog = self.x.find_window("Connect to an Nolv server")
        self.activate(dialog)
        # Host, then the port (its default deleted), two Tabs to the password
        self.x.run("xdotool", "type", "--delay", "30", "127.0.")
        self.x.run("xdotool", "key", "ctrl+v")
        self.x.run("xdotool", "type", "--delay", "30", "0.1")
        self.x.run("xdotool", "key", "Tab", *(["BackSpace"] * 5))
        self.x.run("xdotool", "type", "--delay", "30", str(self.peer.port))
        self.x.run("xdotool", "key", "Tab", "Tab")
        self.x.run("xdotool", "type", "--delay", "30", "pw")
        self.x.run("xdotool", "key", "ctrl+v", "ctrl+c")
        self.x.run("xdotool", "type", "--delay", "30", "x")
        self.x.run("xdotool", "key", "Return")
        self.session = session = self.peer.accept(timeout=TIMEOUT)
        session.wait_for("hello", TIMEOUT)
        server_salt = os.urandom(32)
        session.send(["challenge", base64.b64encode(server_salt).decode(), "", "hmac+sha256",
                      "hmac+sha256", "Password"])
        caps = session.expect("hello", timeout=TIMEOUT)[1]
        self.assertEqual(caps["challenge_response"],
                         challenge_response("pwx", caps["challenge_client_salt"], server_salt))

    def test_a_prompter_without_a_terminal_falls_back_to_the_dialog(self):
        # Debian's default prompter, found on PATH, in a session without a terminal.
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        os.symlink("/usr/bin/pinentry-curses", os.path.join(bin_dir, "pinentry"))
        env = dict(self.x.env, NOLV_DESKTOP_SCALING="1", NOLV_KEYBOARD_LAYOUT="us",
                   PATH=bin_dir + ":/usr/bin:/bin")
        for name in ("NOLV_PASSWORD", "PINENTRY_PROGRAM", "GPG_TTY"):
            env.pop(name, None)
        with open(self.log_path, "w") as log:
            self.client = subprocess.Popen([NOLV, "-v", self.peer.target], env=env, stdout=log,
                                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                           start_new_session=True)
        self.session = session = self.peer.accept(timeout=TIMEOUT)
        session.wait_for("hello", TIMEOUT)
        server_salt = os.urandom(32)
        session.send(["challenge", base64.b64encode(server_salt).decode(), "", "hmac+sha256",
                      "hmac+sha256", "Password"])
        dialog = self.x.find_window("Nolv Authentication", timeout=30)
        self.assertIn("falling back to the built-in dialog", self.log())
        self.activate(dialog)
        self.x.run("xdotool", "type", "--delay", "50", "ok")
        self.x.run("xdotool", "key", "Return")
        caps = session.expect("hello", timeout=TIMEOUT)[1]
        self.assertEqual(caps["challenge_response"],
                         challenge_response("ok", caps["challenge_client_salt"], server_salt))
        self.assertIsNone(self.client.poll(), self.log())


class DialogsXfwm4(Dialogs):
    WINDOW_MANAGER = "xfwm4"


if __name__ == "__main__":
    unittest.main()
