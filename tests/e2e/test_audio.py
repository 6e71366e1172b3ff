"""Speaker forwarding end to end: the scripted server negotiates Opus audio and streams a sine
tone; nolv plays it on a private PulseAudio server's null sink, whose monitor parec records, and
sox checks the recording's pitch and loudness."""
import contextlib
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import wave

from nolv_peer import Peer
from watched_client import WatchedClient
from xsession import stop_process

TONE_HZ = 440
TONE_SECONDS = 3
PACKET_SECONDS = 0.02
# The client hands the sound server 40 ms ahead and keeps the rest of its 120 ms target queued,
# so its queue covers a stream up to 40 ms late, and the sound server plays on while the client
# waits up to 40 ms. Past that an underrun or a silence is the right outcome: when the scripted
# server falls that far behind its schedule, or the client, a sound server or the recorder waits
# that long for a CPU (a loaded machine stalls them), the run says nothing about the client and
# is played again.
STALL_SLACK_SECONDS = 0.04
TRIALS = 3
# How often the waits for a CPU are sampled; a sample covers every wait since the last one.
CPU_WAIT_SAMPLE_SECONDS = 0.01


def ogg_packets(path):
    """The packets of an Ogg stream, joined across pages by their lacing values."""
    with open(path, "rb") as f:
        data = f.read()
    packets, partial, pos = [], b"", 0
    while pos < len(data):
        if data[pos:pos + 4] != b"OggS":
            raise ValueError(f"no Ogg page at {pos}")
        segments = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + segments]
        pos += 27 + segments
        for size in lacing:
            partial += data[pos:pos + size]
            pos += size
            if size < 255:
                packets.append(partial)
                partial = b""
    return packets


def send_paced(session, packets, at=None):
    """Sends `packets` of sequence 1 in real time, one every PACKET_SECONDS, then the end of the
    stream; `at` maps a packet index to a call made before that packet goes out. Returns how
    late the latest packet went out, in s."""
    at = at or {}
    start, late = time.monotonic(), 0.0
    for i, packet in enumerate(packets):
        if i in at:
            at[i]()
        delay = start + i * PACKET_SECONDS - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        session.send(["audio-data", "opus", b"",
                      {"sequence": 1, "timestamp": int(i * PACKET_SECONDS * 1e9),
                       "duration": int(PACKET_SECONDS * 1e9)}], chunks={2: packet})
        late = max(late, time.monotonic() - (start + i * PACKET_SECONDS))
    session.send(["audio-data", "opus", b"", {"sequence": 1, "end-of-stream": True}])
    return late


def silent_gaps(path, seconds, window=0.005, floor=1000):
    """Windows of the first `seconds` after the tone's start in which channel 0 stays below
    `floor`: the gaps a dropout leaves in a steady tone."""
    with wave.open(path, "rb") as w:
        rate, channels = w.getframerate(), w.getnchannels()
        data = w.readframes(w.getnframes())
    samples = memoryview(data).cast("h")[::channels]
    size = int(rate * window)
    peaks = [max(abs(v) for v in samples[i:i + size])
             for i in range(0, len(samples) - size + 1, size)]
    start = next((i for i, p in enumerate(peaks) if p >= floor), None)
    if start is None:
        return None
    return [round((i - start) * window, 3)
            for i in range(start, min(len(peaks), start + int(seconds / window)))
            if peaks[i] < floor]


class CpuWaitWatch:
    """Keeps the longest time any thread of the processes `pids()` names waited for a CPU at
    once, from the kernel's per-thread run-queue delay, while it runs."""

    def __init__(self, pids):
        self.pids = pids
        self.longest = 0.0
        self._delays = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(CPU_WAIT_SAMPLE_SECONDS):
            for pid in self.pids():
                for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
                    try:
                        with open(path) as f:
                            delay = int(f.read().split()[1]) / 1e9
                    except (OSError, ValueError, IndexError):
                        continue  # the thread has ended
                    if path in self._delays:
                        self.longest = max(self.longest, delay - self._delays[path])
                    self._delays[path] = delay

    def close(self):
        self._stop.set()
        self._thread.join()
        return self.longest


class PulseServer:
    """A PulseAudio daemon of its own (a null sink unless other modules are given), reached
    through its socket only."""

    def __init__(self, directory, modules=("module-null-sink sink_name=testsink rate=48000 "
                                           "channels=2",)):
        self.dir = directory
        self.socket = os.path.join(directory, "pulse.sock")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": directory,
               "XDG_RUNTIME_DIR": directory}
        self.process = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "-n",
             "--disallow-exit", f"--log-target=file:{directory}/pulse.log",
             *(f"--load={m}" for m in modules),
             f"--load=module-native-protocol-unix auth-anonymous=1 socket={self.socket}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env = {**env, "PULSE_SERVER": f"unix:{self.socket}"}
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(self.socket) and subprocess.run(
                    ["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.05)
        self.close()
        raise RuntimeError("PulseAudio did not start")

    def close(self):
        stop_process(self.process)


@unittest.skipUnless(all(shutil.which(t) for t in ("pulseaudio", "parec", "sox", "opusenc")),
                     "needs pulseaudio, parec, sox and opusenc")
class PulseCase(unittest.TestCase):
    """A private sound server in a private folder for each test."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        os.chmod(self.tmp.name, 0o700)
        self.pulse = PulseServer(self.tmp.name)
        # Through a lambda: a test may put a restarted server in its place.
        self.addCleanup(lambda: self.pulse.close())

    def path(self, name):
        return os.path.join(self.tmp.name, name)


class SpeakerForwarding(PulseCase):

    def opus_tone(self):
        wav, opus = self.path("tone.wav"), self.path("tone.opus")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth",
                        str(TONE_SECONDS), "sine", str(TONE_HZ), "vol", "0.5"], check=True)
        subprocess.run(["opusenc", "--quiet", "--bitrate", "96", "--framesize", "20", wav, opus],
                       check=True)
        packets = ogg_packets(opus)
        self.assertTrue(packets[0].startswith(b"OpusHead"))
        self.assertTrue(packets[1].startswith(b"OpusTags"))
        return packets

    def record(self):
        capture = self.path("capture.wav")
        parec = subprocess.Popen(
            ["parec", "--latency-msec=20", "-d", "testsink.monitor", "--rate=48000",
             "--channels=2", "--format=s16le", "--file-format=wav", capture], env=self.pulse.env)
        return parec, capture

    def play_unstalled_tone(self, pulse):
        """play_tone until a run is not stalled beyond the slack, at most TRIALS times."""
        stalls = []
        for _ in range(TRIALS):
            trial = contextlib.ExitStack()
            self.addCleanup(trial.close)
            syncs, capture, client, stall = self.play_tone(pulse, trial)
            if stall <= STALL_SLACK_SECONDS:
                return syncs, capture, client
            stalls.append(round(stall * 1000))
            trial.close()
        self.fail(f"every run stalled: the scripted server late or a wait for a CPU of {stalls} ms")

    def play_tone(self, pulse, trial):
        """Streams the tone in real time to a client playing on `pulse`; returns the "sync"
        delays it reported after the two zeros, the recording of the null sink, the client and
        the longest stall while it played, in seconds: how late the stream came at its latest or
        how long the client, a sound server or the recorder waited for a CPU. `trial` stops what
        it starts."""
        packets = self.opus_tone()
        # The recorder's low latency settles the idle null sink, which otherwise renders up to
        # 2 s ahead and leaves a new stream waiting that long.
        parec, capture = self.record()
        trial.callback(stop_process, parec)
        time.sleep(2.5)
        peer = Peer.tcp()
        trial.callback(peer.close)
        client = WatchedClient(peer.target, ["-v"], {"PULSE_SERVER": pulse.env["PULSE_SERVER"],
                                                     "HOME": self.tmp.name})
        trial.callback(client.close)
        session = peer.accept(timeout=10)
        trial.callback(session.close)
        hello = session.expect("hello", timeout=10)
        self.assertEqual(hello[1]["audio"], {"async": True})
        session.send(["hello", {"version": "6.1", "audio": {"async": True},
                                "av-sync": {"enabled": True}}])
        caps = session.wait_for("audio-capabilities", timeout=10)
        self.assertEqual(caps[1], {"decoders": ["opus"], "encoders": [], "receive": True,
                                   "send": False})
        session.send(["startup-complete"])
        session.send(["audio-capabilities", {"send": True, "encoders": ["opus"]}])
        self.assertEqual(session.wait_for("audio-control", timeout=10),
                         ["audio-control", "start", "opus"])

        session.send(["audio-data", "opus", b"", {"sequence": 1, "start-of-stream": True}],
                     chunks={2: packets[0]})
        session.send(["audio-data", "opus", b"", {"sequence": 1}], chunks={2: packets[1]})
        # The recorder's reads pace the null sink, and with it every stream above it.
        waits = CpuWaitWatch(lambda: {client.process.pid, pulse.process.pid,
                                      self.pulse.process.pid, parec.pid})
        trial.callback(waits.close)
        late = send_paced(session, packets[2:])
        self.assertEqual(session.wait_for("audio-control", timeout=10)[:2],
                         ["audio-control", "sync"])
        session.collect(1.0)
        parec.send_signal(signal.SIGINT)
        parec.wait(timeout=10)
        stall = max(late, waits.close())

        controls = [p for p in session.received if p[0] == "audio-control"]
        syncs = [p[2] for p in controls if p[1] == "sync"]
        # 0 at negotiation and at the stream's start, then the playback latency.
        self.assertEqual(syncs[:2], [0, 0], controls)
        self.assertIn(["audio-control", "new-sequence", 2], controls)
        return syncs[2:], capture, client, stall

    def test_an_opus_tone_plays_on_the_default_output_and_latency_reaches_the_server(self):
        syncs, capture, client = self.play_unstalled_tone(self.pulse)
        self.assertTrue(any(80 <= s <= 400 for s in syncs), syncs)

        # From the tone's start (the silence before it cut), past its first half second.
        stat = subprocess.run(["sox", capture, "-n", "silence", "1", "0.05", "1%", "trim", "0.5",
                               "1.5", "remix", "1", "stat"],
                              capture_output=True, text=True, check=True).stderr
        frequency = float(re.search(r"Rough\s+frequency:\s+(\d+)", stat).group(1))
        rms = float(re.search(r"RMS\s+amplitude:\s+([\d.]+)", stat).group(1))
        self.assertAlmostEqual(frequency, TONE_HZ, delta=25, msg=stat)
        self.assertGreater(rms, 0.2, stat)
        log = client.log()
        self.assertIn("Opus speaker forwarding negotiated", log)
        self.assertNotIn("speaker forwarding disabled", log)
        self.assertNotIn("audio underrun", log)

    def test_a_sink_with_a_large_fixed_latency_plays_cleanly_near_the_target(self):
        # A second server whose only sink tunnels to the null sink: the server grants such a
        # sink's streams a buffer of about 140 ms, more than the client's whole target.
        front_dir = self.path("front")
        os.mkdir(front_dir, 0o700)
        front = PulseServer(front_dir, (f"module-tunnel-sink server=unix:{self.pulse.socket} "
                                        "sink_name=tun sink=testsink",))
        self.addCleanup(front.close)
        syncs, capture, client = self.play_unstalled_tone(front)
        log = client.log()
        self.assertNotIn("speaker forwarding disabled", log)
        # The delay reported is what the client holds, not the granted buffer on top of it: its
        # reports peak at 133 to 173 ms here, and near 200 when a loaded machine stalls the sound
        # server or lets packets pile up before the start; with the granted 140 ms counted they
        # peak at 273 ms and above.
        self.assertTrue(any(syncs), log)
        self.assertLess(max(syncs), 260, syncs)
        self.assertEqual([line for line in log.splitlines() if "audio underrun" in line], [])
        self.assertEqual(silent_gaps(capture, 1.0), [],
                         "silent 5 ms windows, in s after the tone's start")


if __name__ == "__main__":
    unittest.main()
