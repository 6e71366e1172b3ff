"""Speaker forwarding on a desktop that misbehaves: the sound server restarts mid-stream, a
stream ends right after its last sound, the client process is stopped for a while, and a long
even stream is reported to the server. A private PulseAudio null sink plays what the client
sends, and parec records its monitor."""
import os
import signal
import subprocess
import time
import unittest
import wave

from nolv_peer import Peer
from test_audio import (CpuWaitWatch, PulseCase, PulseServer, ogg_packets, send_paced,
                        silent_gaps)
from watched_client import WatchedClient
from xsession import stop_process

TONE_HZ = 440
# The client gives up on a sound server that stays away this long (its rebuild window).
REBUILD_WINDOW_SECONDS = 10
# How long the client process is stopped, three times in a stream, and the longest wait for a
# CPU, of the client, the sound server or the recorder, that still lets a run say something about
# the client: the sound server holds the whole jitter target (120 ms, less up to a packet's
# 20 ms by the phase of the stall), which must cover the stall and that wait. A 100 ms stall
# that starts just after a packet went out leaves it 0 to 20 ms, too little to tell the client
# from the machine, so those start half a packet later; a 5 ms window only partly silent does not
# count. Each length maps to (the longest wait, the stall's start after a packet went out).
STALLS = {0.05: (0.04, 0.0), 0.1: (0.015, 0.01)}
# Runs per stall length: on a busy machine some runs wait for a CPU too long to count.
TRIALS = 5
# A wait for a CPU this long can drain the sound server and make a real underrun, which is
# reported; such a run says nothing about an even stream.
SYNC_SLACK = 0.05
# A null sink that never rewinds, for a recording of a stream's whole length. A rewinding one
# takes back what it rendered ahead when a stream starts, to play it at once, but its monitor has
# already given that to the recorder: the recording loses the stream's first milliseconds (3 to
# 30 with the recorder's latency), which a sound card, rewriting what it has not played, plays.
NO_REWIND_SINK = "module-null-sink sink_name=testsink rate=48000 channels=2 norewinds=1"


def loud_span(path, window=0.001, floor=1000):
    """(start, end) in seconds of the part of the recording where channel 0 reaches `floor`."""
    with wave.open(path, "rb") as w:
        rate, channels = w.getframerate(), w.getnchannels()
        data = w.readframes(w.getnframes())
    samples = memoryview(data).cast("h")[::channels]
    size = int(rate * window)
    loud = [i for i in range(0, len(samples) - size + 1, size)
            if max(abs(v) for v in samples[i:i + size]) >= floor]
    if not loud:
        return None
    return loud[0] / rate, (loud[-1] + size) / rate


class AudioResilience(PulseCase):
    def opus_tone(self, seconds):
        wav, opus = self.path("tone.wav"), self.path("tone.opus")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth",
                        str(seconds), "sine", str(TONE_HZ), "vol", "0.5"], check=True)
        subprocess.run(["opusenc", "--quiet", "--bitrate", "96", "--framesize", "20", wav, opus],
                       check=True)
        return ogg_packets(opus)

    def record(self, name):
        """Records the null sink; returns the recorder and its file. The recorder's low latency
        also settles the idle null sink, which otherwise renders up to 2 s ahead."""
        capture = self.path(name)
        parec = subprocess.Popen(
            ["parec", "--latency-msec=20", "-d", "testsink.monitor", "--rate=48000",
             "--channels=2", "--format=s16le", "--file-format=wav", capture], env=self.pulse.env)
        self.addCleanup(stop_process, parec)
        return parec, capture

    def stop_recording(self, parec):
        parec.send_signal(signal.SIGINT)
        parec.wait(timeout=10)

    def start_session(self):
        peer = Peer.tcp()
        self.addCleanup(peer.close)
        client = WatchedClient(peer.target, ["-v"], {"PULSE_SERVER": self.pulse.env["PULSE_SERVER"],
                                                     "HOME": self.tmp.name})
        self.addCleanup(client.close)
        session = peer.accept(timeout=10)
        self.addCleanup(session.close)
        session.expect("hello", timeout=10)
        session.send(["hello", {"version": "6.1", "audio": {"async": True},
                                "av-sync": {"enabled": True}}])
        session.wait_for("audio-capabilities", timeout=10)
        session.send(["startup-complete"])
        session.send(["audio-capabilities", {"send": True, "encoders": ["opus"]}])
        self.assertEqual(session.wait_for("audio-control", timeout=10),
                         ["audio-control", "start", "opus"])
        return session, client

    def stream(self, session, packets, at=None):
        """Sends the stream in real time, then its end; `at` maps a packet index to a call made
        before that packet goes out. Returns how late the latest packet went out, in s."""
        session.send(["audio-data", "opus", b"", {"sequence": 1, "start-of-stream": True}],
                     chunks={2: packets[0]})
        session.send(["audio-data", "opus", b"", {"sequence": 1}], chunks={2: packets[1]})
        late = send_paced(session, packets[2:], at)
        deadline = time.monotonic() + 10
        while ["audio-control", "new-sequence", 2] not in session.received:
            self.assertLess(time.monotonic(), deadline, "the end of stream was not answered")
            session.wait_for("audio-control", timeout=10)
        return late

    def test_audio_comes_back_when_the_sound_server_restarts(self):
        packets = self.opus_tone(7)
        parec, _ = self.record("before.wav")
        time.sleep(2.5)
        session, client = self.start_session()
        restarted = {}

        def restart():
            self.pulse.process.kill()
            self.pulse.process.wait()
            self.stop_recording(parec)
            if os.path.exists(self.pulse.socket):
                os.unlink(self.pulse.socket)
            self.pulse = PulseServer(self.tmp.name)
            restarted["recorder"], restarted["capture"] = self.record("after.wav")
            restarted["at"] = time.monotonic()

        self.stream(session, packets, at={75: restart})
        self.stop_recording(restarted["recorder"])
        log = client.log()
        self.assertIn("audio output device was invalidated, rebuilding it", log)
        self.assertNotIn("speaker forwarding disabled", log)
        span = loud_span(restarted["capture"])
        self.assertIsNotNone(span, log)
        # Heard again well within the rebuild window, and then for the rest of the tone: the
        # 5.5 s after the restart, less the rebuild and up to 2 s that a fresh null sink may
        # render ahead before the recorder's latency settles it.
        self.assertLess(span[0], REBUILD_WINDOW_SECONDS / 2, log)
        self.assertGreater(span[1] - span[0], 2.5, log)

    def test_an_ended_stream_is_heard_to_its_end(self):
        # Whole packets: the tone and the encoder's pre-skip fill exactly 26 of them, so the
        # stream's decoded sound is the tone.
        tone_seconds = (26 * 960 - 312) / 48000
        packets = self.opus_tone(tone_seconds)
        self.assertEqual(len(packets), 2 + 26)
        self.pulse.close()
        self.pulse = PulseServer(self.tmp.name, (NO_REWIND_SINK,))
        parec, capture = self.record("capture.wav")
        time.sleep(2.5)
        session, client = self.start_session()
        self.stream(session, packets)
        session.collect(0.5)
        self.stop_recording(parec)
        span = loud_span(capture)
        self.assertIsNotNone(span, client.log())
        self.assertAlmostEqual(span[1] - span[0], tone_seconds, delta=0.01)

    def test_stalls_of_the_client_leave_no_gap(self):
        for stall, (slack, phase) in STALLS.items():
            with self.subTest(stall=stall):
                self.stalls_leave_no_gap(stall, slack, phase)

    def stalls_leave_no_gap(self, stall, slack, phase):
        waits = []
        for _ in range(TRIALS):
            gaps, waited = self.play_with_stalls(stall, phase)
            if waited <= slack:
                self.assertEqual(gaps, [], "silent 5 ms windows, in s after the tone's start")
                return
            waits.append(round(waited * 1000))
        self.fail(f"every run stalled: the scripted server late or a wait for a CPU of {waits} ms")

    def play_with_stalls(self, seconds, phase):
        packets = self.opus_tone(3)
        parec, capture = self.record("stalls.wav")
        time.sleep(2.5)
        session, client = self.start_session()
        waits = CpuWaitWatch(lambda: {client.process.pid, self.pulse.process.pid, parec.pid})
        self.addCleanup(waits.close)

        def stall():
            time.sleep(phase)
            client.process.send_signal(signal.SIGSTOP)
            time.sleep(seconds)
            client.process.send_signal(signal.SIGCONT)

        # Three, 400 ms apart, from the first second on; each `phase` after a packet went out.
        late = self.stream(session, packets, at={50 + 20 * k: stall for k in range(3)})
        self.stop_recording(parec)
        # Each stall holds the sender up by its own length: only lateness beyond that counts.
        late = max(0.0, late - seconds - phase)
        waited = max(late, waits.close())
        gaps = silent_gaps(capture, 2.8)
        self.assertIsNotNone(gaps, client.log())
        client.close()
        session.close()
        return gaps, waited

    def test_an_even_stream_gives_few_sync_reports(self):
        waits = []
        for _ in range(TRIALS):
            syncs, waited = self.sync_reports_of_an_even_stream(15)
            if waited <= SYNC_SLACK:
                # Two zeros (negotiation, the stream's start) and one at its end; between them
                # the latency while the stream settles, and then it stays put: at most one a
                # second would still be 15.
                self.assertEqual(syncs[:2], [0, 0], syncs)
                self.assertLessEqual(len(syncs) - 2, 5, syncs)
                return
            waits.append(round(waited * 1000))
        self.fail(f"every run stalled: the scripted server late or a wait for a CPU of {waits} ms")

    def sync_reports_of_an_even_stream(self, seconds):
        packets = self.opus_tone(seconds)
        parec, _ = self.record("capture.wav")
        time.sleep(2.5)
        session, client = self.start_session()
        waits = CpuWaitWatch(lambda: {client.process.pid, self.pulse.process.pid, parec.pid})
        self.addCleanup(waits.close)
        late = self.stream(session, packets)
        self.stop_recording(parec)
        waited = max(late, waits.close())
        syncs = [p[2] for p in session.received if p[:2] == ["audio-control", "sync"]]
        client.close()
        session.close()
        return syncs, waited

if __name__ == "__main__":
    unittest.main()
