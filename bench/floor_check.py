#!/usr/bin/python3
"""The receive bench's floor against the bare floor program, run in turn.

Each round runs morlith-fft-floor, then one round of morlith-receive-bench (which times
its own floor and then its engine), for one input; after the rounds it prints the medians
of both floors' fastest and median runs and how far the bench's lies from the bare one's.

    bench/floor_check.py BIN_DIR [--only raw-64.8] [--rounds 5] [--teams 4] [--load N]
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
parser.add_argument("--teams", default="4")
parser.add_argument("--load", default="0")
args = parser.parse_args()

bare_line = re.compile(r"fastest ([0-9.]+) ms, median ([0-9.]+) ms")
bench_line = re.compile(r"cpu ([0-9.]+) ms, floor ([0-9.]+) / ([0-9.]+) ms")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


load_before = load_average()
bare, bench, cpu = [], [], []
for round_ in range(args.rounds):
    # Its messages (a floor not yet in the wisdom is planned first, for minutes) show as they come.
    out = subprocess.run([f"{args.bin_dir}/morlith-fft-floor", "--only", args.only],
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    m = bare_line.search(out)
    bare.append((float(m.group(1)), float(m.group(2))))
    err = subprocess.run([f"{args.bin_dir}/morlith-receive-bench", "--only", args.only, "--teams", args.teams,
                          "--rounds", "1", "--load", args.load],
                         capture_output=True, text=True, check=True).stderr
    m = bench_line.search(err)
    bench.append((float(m.group(2)), float(m.group(3))))
    cpu.append(float(m.group(1)))
    print(f"round {round_ + 1}: bare floor {bare[-1][0]:.3f} / {bare[-1][1]:.3f} ms, "
          f"bench floor {bench[-1][0]:.3f} / {bench[-1][1]:.3f} ms, engine {cpu[-1]:.3f} CPU ms a frame",
          flush=True)

print(f"{args.only}, {args.rounds} rounds in turn, load average {load_before} before, {load_average()} after")
for k, what in ((0, "fastest"), (1, "median")):
    b = statistics.median(x[k] for x in bare)
    o = statistics.median(x[k] for x in bench)
    print(f"floor's {what} run: bare {b:.3f} ms, bench {o:.3f} ms (bench / bare {o / b:.3f}); "
          f"engine CPU per frame over it: {statistics.median(cpu) / o:.2f} (bench), "
          f"{statistics.median(cpu) / b:.2f} (bare)")
    # The two floors are the same transform on the same processors: they should agree.
    print(f"  bare floor {min(x[k] for x in bare):.3f} / {b:.3f} / {max(x[k] for x in bare):.3f} ms, "
          f"bench floor {min(x[k] for x in bench):.3f} / {o:.3f} / {max(x[k] for x in bench):.3f} ms "
          f"(min / median / max); within 3 %: {'yes' if abs(o / b - 1) <= 0.03 else 'no'}")
sys.exit(0)
