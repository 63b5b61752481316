#!/usr/bin/python3
"""The receive bench's floor against the bare floor program, run in turn.

Each round runs morlith-fft-floor and two rounds of morlith-receive-bench (each times
its own floor and then its engine; the second round's floor is the one compared, timed
after the engine's runs as the bench's later rounds time it) for one input, the bare program first in odd rounds
and second in even ones, so neither floor is always the one timed straight after the
engine's heavy runs. Both time the same number of runs on each processor (--runs).
After the rounds it prints the min / median / max over the rounds of both floors'
fastest and median runs and how far the bench's medians lie from the bare one's.

--self sets the bare program against itself in the same way (a second bare run where the
bench's would be, no engine): how far two floors taken one after the other lie apart on
this machine at this time, the method's own noise.

    bench/floor_check.py BIN_DIR [--only raw-64.8|raw-129.6] [--rounds 5] [--runs N] [--teams 4] [--load N] [--self]
"""
import argparse
import re
import statistics
import subprocess
import sys

parser = argparse.ArgumentParser()
parser.add_argument("bin_dir")
parser.add_argument("--only", default="raw-64.8")
parser.add_argument("--rounds", type=int, default=5)
parser.add_argument("--runs", type=int, default=30, help="timed runs of each floor on each processor")
parser.add_argument("--teams", default="4")
parser.add_argument("--load", default="0")
parser.add_argument("--self", action="store_true", help="the bare program against itself")
args = parser.parse_args()

bare_line = re.compile(r"fastest ([0-9.]+) ms, median ([0-9.]+) ms")
bench_line = re.compile(r"cpu ([0-9.]+) ms, floor ([0-9.]+) / ([0-9.]+) ms")
other_name = "bare again" if args.self else "bench"


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def bare_floor():
    # Its messages (a floor not yet in the wisdom is planned first, for minutes) show as they come.
    out = subprocess.run([f"{args.bin_dir}/morlith-fft-floor", "--only", args.only, "--runs", str(args.runs)],
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    m = bare_line.search(out)
    return (float(m.group(1)), float(m.group(2))), None


def bench_floor():
    # Two of the bench's rounds, and the second's floor: in a run of the bench every floor
    # but the first is timed straight after the engine's runs in the same process.
    err = subprocess.run([f"{args.bin_dir}/morlith-receive-bench", "--only", args.only, "--teams", args.teams,
                          "--rounds", "2", "--floor-runs", str(args.runs), "--load", args.load],
                         capture_output=True, text=True, check=True).stderr
    m = bench_line.findall(err)[-1]
    return (float(m[1]), float(m[2])), float(m[0])


load_before = load_average()
bare, other, cpu = [], [], []
for round_ in range(args.rounds):
    takes = [(bare, bare_floor), (other, bare_floor if args.self else bench_floor)]
    if round_ % 2:
        takes.reverse()
    for into, take in takes:
        floor, engine = take()
        into.append(floor)
        if engine is not None:
            cpu.append(engine)
    engine_text = "" if args.self else f", engine {cpu[-1]:.3f} CPU ms a frame"
    print(f"round {round_ + 1} ({'bare first' if round_ % 2 == 0 else other_name + ' first'}): "
          f"bare floor {bare[-1][0]:.3f} / {bare[-1][1]:.3f} ms, "
          f"{other_name} floor {other[-1][0]:.3f} / {other[-1][1]:.3f} ms{engine_text}", flush=True)

print(f"{args.only}, {args.rounds} rounds in turn, {args.runs} runs on each processor, "
      f"load average {load_before} before, {load_average()} after")
for k, what in ((0, "fastest"), (1, "median")):
    b = statistics.median(x[k] for x in bare)
    o = statistics.median(x[k] for x in other)
    engine_text = "" if args.self else (f"; engine CPU per frame over it: {statistics.median(cpu) / o:.2f} (bench), "
                                        f"{statistics.median(cpu) / b:.2f} (bare)")
    print(f"floor's {what} run: bare {b:.3f} ms, {other_name} {o:.3f} ms ({other_name} / bare {o / b:.3f})"
          f"{engine_text}")
    # The two floors are the same transform on the same processors: they should agree.
    print(f"  bare floor {min(x[k] for x in bare):.3f} / {b:.3f} / {max(x[k] for x in bare):.3f} ms, "
          f"{other_name} floor {min(x[k] for x in other):.3f} / {o:.3f} / {max(x[k] for x in other):.3f} ms "
          f"(min / median / max); within 3 %: {'yes' if abs(o / b - 1) <= 0.03 else 'no'}")
sys.exit(0)
