#!/usr/bin/python3
"""A 4K stream sent faster than the client can decode it: how late the answers come.

    /usr/bin/python3 bench/e2e_overload.py NOLV [NOLV ...] [--seconds=10] [--fps=60]
        [--cpus=0] [--codings=jpeg,h264-1]

For every coding (JPEG; H.264 of one slice a frame) and every binary, one offscreen window of
3840x2160 gets a draw every 1/fps seconds for `seconds`, whether or not the earlier ones are
answered; the writes block once the client stops reading. Figures: draw written -> "window-ack"
read, median and p99, and the client's CPU per frame. With --cpus the client's threads are
held to those cores (as `taskset` would), so that even a fast machine cannot keep up. The goal:
a median under 0.5 s however far behind the client falls. The load average is printed beside
every figure.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peer"))
sys.path.insert(0, HERE)
import e2e_pictures as pictures  # noqa: E402
import e2e_paced  # noqa: E402
from nolv_peer import Peer  # noqa: E402

pictures.WIDTH, pictures.HEIGHT = 3840, 2160
GOAL_MEDIAN_MS = 500


def hold_to(pid, cpus):
    """Every thread of the process on `cpus`; threads started later inherit it."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(task), cpus)
        except OSError:
            pass  # the thread ended meanwhile


def one_run(binary, coding, frames, args):
    with Peer.tcp() as peer:
        client = pictures.Client(binary, peer)
        try:
            if args.cpus:
                hold_to(client.process.pid, {int(c) for c in args.cpus.split(",")})
            return e2e_paced.paced(client, coding, frames, args.seconds, args.fps)
        finally:
            client.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--fps", type=float, default=60.0)
    parser.add_argument("--cpus", default="")
    parser.add_argument("--codings", default="jpeg,h264-1")
    args = parser.parse_args()
    fixtures = {}
    for coding in args.codings.split(","):
        if coding == "jpeg":
            fixtures[coding] = ("jpeg", pictures.jpeg_frames(30))
        elif coding.startswith("h264-"):
            units, _ = pictures.h264_units(int(coding.split("-")[1]), frames=120)
            fixtures[coding] = ("h264", units)
        else:
            pictures.fail(f"unknown coding {coding}")
    print(f"4K overload, {args.fps:g} fps for {args.seconds:g} s, cpus {args.cpus or 'all'}; "
          f"goal: median <= {GOAL_MEDIAN_MS} ms")
    for name, (coding, frames) in fixtures.items():
        for binary in args.binaries:
            r = one_run(binary, coding, frames, args)
            print(f"{name:8} {binary}: median {r['lat_med_ms']:.0f} ms, p99 "
                  f"{r['lat_p99_ms']:.0f} ms, cpu/frame {r['cpu_ms']:.1f} ms "
                  f"(load {pictures.loadavg()})", flush=True)


if __name__ == "__main__":
    main()
