#!/usr/bin/python3
"""A scripted receiver program for the frequency check scenario.

--config /dev/null --list-devices: lists five idle receivers.
--config PROFILE --no-daemon: records the profile's dial ("frequency", upper sideband)
into its "wav" for "duration" seconds at "audio-rate", as the receiver "serial" would:
  GOOD      every standard heard low by (2 - ppm) ppm
  REVERSED  every standard heard low by (2 + ppm) ppm (it applies corrections reversed)
  DEAF      silence
  BROKEN    records nothing and says that the receiver is busy
  SLOW      records nothing until stopped, then takes two seconds to end
The recording is written at once; only SLOW waits. Stops when its input closes.
"""
import math
import random
import struct
import sys
import threading
import time
import wave

SERIALS = ["REVERSED", "GOOD", "SLOW", "BROKEN", "DEAF"]


def profile(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                key, value = line.split("=", 1)
                value = value.strip()
                if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                    value = value[1:-1]
                values[key.strip()] = value
    return values


def record(path, rate, seconds, tone, level):
    rng = random.Random(7)
    n = int(rate * seconds)
    frames = bytearray()
    for i in range(n):
        v = level * math.sin(2 * math.pi * tone * i / rate) if tone else 0.0
        v += rng.gauss(0, 0.001) if tone else 0.0
        frames += struct.pack("<h", max(-32768, min(32767, int(round(v * 32767)))))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def main():
    args = sys.argv[1:]
    if "--list-devices" in args:
        for i, serial in enumerate(SERIALS):
            print(f"{i}: RSPdx serial={serial} available=1 backend=sdrplay")
        return 0
    values = profile(args[args.index("--config") + 1])
    serial = values.get("serial", "")
    stopped = threading.Event()

    def watch_input():
        sys.stdin.read()
        stopped.set()

    threading.Thread(target=watch_input, daemon=True).start()
    if serial == "BROKEN":
        print("Opening the receiver failed: the receiver is busy", file=sys.stderr)
        return 1
    if serial == "SLOW":
        stopped.wait(60)
        time.sleep(2)
        return 0
    dial = float(values["frequency"])
    carrier = dial + 1500
    ppm = float(values.get("ppm", "0") or 0)
    rate = int(float(values.get("audio-rate", "12000")))
    seconds = float(values.get("duration", "12"))
    tone = None
    if serial == "GOOD":
        tone = 1500 - carrier * (2 - ppm) / 1e6
    elif serial == "REVERSED":
        tone = 1500 - carrier * (2 + ppm) / 1e6
    record(values["wav"], rate, seconds, tone, 0.3)
    return 0


sys.exit(main())
