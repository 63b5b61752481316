#!/usr/bin/env python3
"""Eight decode channels on a busy computer: the real `morlith --mode decoder` replays a
recording of four FT8 and four JS8 channels (written once by `morlith-iq-synth`; every FT8
channel holds eight stations from -16 to 0 dB, every JS8 channel three heartbeats), with
the real `jt9` and `tovrek`, pinned to --cpus processors (default the first eight; the smoke pass pins nothing) while
--busy programs (default four) spin on the first of them, each pinned to one. The engine
gets the workers the default gives an eight-processor computer (--workers, default 4) and
the default decoder time limit. A replay hands the periods over as fast as the decoders
take them, so every worker stays busy: harder than live reception, where periods come
every 15 s.

Per run: the periods decoded (summary lines), those lost to a time-out or another
failure, whether the engine ended with status 0, the longest decoder run and the decodes.
--extra-nice LIST runs the decoders that many steps further down (through `nice`), each
value in turn within every run, to compare priorities on the same machine and load (for
example 0,5: five steps below the engine, as built, against ten). Without --smoke, --runs
rounds (default 3), then per value min / median / max, nproc, the processor model and the
load average before and after.

Usage: busy_decode_bench.py BIN_DIR [--runs R] [--cpus FIRST-LAST] [--busy N] [--workers N]
                            [--extra-nice LIST] [--keep DIR] [--smoke]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

CENTRE = 14095000
RATE = 96000
START = "20250101_115958"
FT8_DIALS = [14074000, 14086000, 14098000, 14110000]
JS8_DIALS = [14080000, 14092000, 14104000, 14116000]


def recording(bin_dir, folder, seconds):
    path = os.path.join(folder, "busy.iq")
    if os.path.exists(path) and os.path.getsize(path) == int(seconds * RATE) * 4:
        return path
    args = [os.path.join(bin_dir, "morlith-iq-synth"), "--out", path, "--iq-rate", str(RATE), "--center",
            str(CENTRE), "--start-utc", START, "--seconds", str(seconds), "--seed", "9"]
    for c, dial in enumerate(FT8_DIALS):
        for k in range(8):
            text = f"CQ K{k}{chr(65 + c)}{chr(65 + k)} FN{40 + k}"
            args += ["--signal", f"mode=FT8,dial={dial},audio={400 + 300 * k},snr={-16 + 2 * k},text={text}"]
    for c, dial in enumerate(JS8_DIALS):
        for k in range(3):
            call = f"Q{c}X{chr(65 + k)}"
            args += ["--signal", f"mode=JS8,dial={dial},audio={600 + 800 * k},snr={-10 + 4 * k},call={call},"
                     f"grid=FN42,submode=A,text=CQ CQ CQ FN42"]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return path


def wrapper(folder, name, program, steps):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nexec nice -n {steps} '{program}' \"$@\"\n")
    os.chmod(path, 0o700)
    return path


def one_run(bin_dir, iq, folder, cpus, busy, workers, extra_nice):
    spinners = [subprocess.Popen(["taskset", "-c", str(cpus[k % len(cpus)]), "/bin/sh", "-c", "while :; do :; done"])
                for k in range(busy)]
    try:
        channels = ",".join([f"FT8:{d}" for d in FT8_DIALS] + [f"JS8:{d}" for d in JS8_DIALS])
        pin = ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []
        argv = pin + [os.path.join(bin_dir, "morlith"), "--mode", "decoder",
                "--iq-file", iq, "--iq-rate", str(RATE), "--start-utc", START, "--center-frequency", str(CENTRE),
                "--frequencies", channels, "--workers", str(workers), "--all-txt", os.path.join(folder, "ALL.TXT"),
                "--signal-journal", "off", "--work-dir", folder]
        if extra_nice:
            argv += ["--decoder", wrapper(folder, "jt9-niced", shutil.which("jt9"), extra_nice),
                     "--js8-decoder", wrapper(folder, "tovrek-niced", os.path.join(bin_dir, "tovrek"), extra_nice)]
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(folder, "state"))
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    finally:
        for s in spinners:
            s.kill()
            s.wait()
    out = done.stdout
    final = [l for l in out.splitlines() if l.startswith("Performance: report=final")]
    fields = dict(re.findall(r"(\w+)=(\S+)", final[-1])) if final else {}
    return {
        "status": done.returncode,
        "periods": len(re.findall(r"^(?:FT8|JS8) \d{6}_\d{6} [\d.]+ MHz: \d+ spots", out, re.M)),
        "timeouts": out.count("(timeout)"),
        "failures": len(re.findall(r"decoder failed: ", out)),
        "spots": sum(int(n) for n in re.findall(r"MHz: (\d+) spots", out)),
        "decode_ms_max": int(fields.get("decode_ms_max", "0")),
        "decode_ms_median": int(fields.get("decode_ms_median", "0")),
        "tail": "\n".join(out.splitlines()[-5:]),
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("bin_dir")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--cpus", default="0-7")
    p.add_argument("--busy", type=int, default=4)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--extra-nice", default="0")
    p.add_argument("--keep")
    p.add_argument("--smoke", action="store_true")
    a = p.parse_args()
    first, _, last = a.cpus.partition("-")
    cpus = [] if a.smoke else list(range(int(first), int(last or first) + 1))
    bin_dir = os.path.abspath(a.bin_dir)
    steps = [int(v) for v in a.extra_nice.split(",")]
    seconds = 20 if a.smoke else 65  # one period per channel, or four
    periods = 8 * ((seconds - 2) // 15)
    folder = a.keep or tempfile.mkdtemp(prefix="busy-decode-")
    os.makedirs(folder, exist_ok=True)
    try:
        iq = recording(bin_dir, folder, seconds)
        load_before = open("/proc/loadavg").read().split()[:3]
        runs = {n: [] for n in steps}
        for k in range(1 if a.smoke else a.runs):
            for n in steps:
                r = one_run(bin_dir, iq, folder, cpus, 0 if a.smoke else a.busy, a.workers, n)
                print(f"run {k + 1}, decoders {n} steps further down: status {r['status']}, periods decoded "
                      f"{r['periods']} of {periods}, time-outs {r['timeouts']}, failures {r['failures']}, spots "
                      f"{r['spots']}, decoder run median {r['decode_ms_median']} ms, longest {r['decode_ms_max']} ms",
                      flush=True)
                if r["status"] != 0:
                    print(r["tail"])
                runs[n].append(r)
        load_after = open("/proc/loadavg").read().split()[:3]
        if a.smoke:
            # Every period is decoded or lost to its own decoder's failure; the run ends well.
            r = runs[steps[0]][0]
            return 0 if r["status"] == 0 and r["periods"] + r["failures"] == periods else 1
        model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
        print(f"machine: nproc {os.cpu_count()}, {model}; engine on processors {a.cpus}, {a.busy} of them busy, "
              f"--workers {a.workers}; {periods} periods a run")
        print(f"load average before {' '.join(load_before)}, after {' '.join(load_after)}")
        for n in steps:
            print(f"decoders {n} steps further down (min / median / max of {len(runs[n])}):")
            for key in ("periods", "timeouts", "failures", "spots", "decode_ms_median", "decode_ms_max"):
                v = sorted(r[key] for r in runs[n])
                print(f"  {key}: {v[0]} / {statistics.median(v)} / {v[-1]}")
            print("  engine exit statuses: " + ", ".join(str(r["status"]) for r in runs[n]))
    finally:
        if not a.keep:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
