#!/usr/bin/python3
"""The README's receiver examples, taken from README.md itself and run as written, with
the stand-ins in place of what is not here: the RTL-SDR dongle is the fake rtl_tcp and
the fake libusb behind a USB device tree, a recording is one morlith-iq-synth makes
for the example's own rate, start and frequencies, and the reporters send to loopback.

usage: readme_test.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station import BUILD, SOURCE, read  # noqa: E402

BIN = os.path.join(BUILD, "bin")


def examples():
    """Every command of the indented blocks of "Running a receiver", continuation lines joined."""
    text = read(os.path.join(SOURCE, "README.md"))
    section = re.search(r"^## Running a receiver\n(.*?)^## ", text, re.S | re.M).group(1)
    commands, current = [], ""
    for line in section.splitlines():
        if not line.startswith("    ") or line.strip().startswith("#"):
            continue
        current += line.strip()
        if current.endswith("\\"):
            current = current[:-1] + " "
            continue
        commands.append(current)
        current = ""
    return commands


def hertz(text):
    scale = {"k": 1e3, "M": 1e6}.get(text[-1], 1)
    return float(text.rstrip("kM")) * scale


def option(args, name):
    return args[args.index(name) + 1] if name in args else None


class UdpSink:
    """A loopback PSK Reporter collector that keeps what it gets."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.settimeout(0.2)
        self.address = f"127.0.0.1:{self.socket.getsockname()[1]}"
        self.stop = False
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while not self.stop:
            try:
                self.socket.recv(65536)
            except OSError:
                pass

    def close(self):
        self.stop = True
        self.thread.join()
        self.socket.close()


class ReadmeExamples(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="morlith-readme-")
        self.dir = self.tmp.name
        self.collector = UdpSink()

    def tearDown(self):
        self.collector.close()
        self.tmp.cleanup()

    def environment(self, work):
        tools = os.path.join(work, "tools")
        os.makedirs(tools, exist_ok=True)
        # The command's "morlith" is the built engine; rtl_tcp and libusb are the stand-ins.
        os.symlink(os.path.join(BIN, "morlith"), os.path.join(tools, "morlith"))
        os.symlink(os.path.join(BIN, "fake_rtl_tcp"), os.path.join(tools, "rtl_tcp"))
        os.makedirs(os.path.join(work, "lib"))
        os.symlink(os.path.join(BUILD, "lib", "libfake-usb.so"), os.path.join(work, "lib", "libusb-1.0.so.0"))
        return dict(os.environ, PATH=f"{tools}:/usr/bin:/bin", LD_LIBRARY_PATH=os.path.join(work, "lib"),
                    LOCALAPPDATA=os.path.join(work, "state"), APPDATA=os.path.join(work, "config"),
                    MORLITH_CALLSIGN_OFFLINE="1", MORLITH_PSKREPORTER_COLLECTOR=self.collector.address,
                    MORLITH_WSPRNET_URL="http://127.0.0.1:9/post/", MORLITH_USB_ROOT=os.path.join(work, "usb"),
                    FAKE_RTL_TCP_CONFIG=os.path.join(work, "rtl_tcp.conf"))

    def dongle(self, work, serial):
        """A plugged-in RTL-SDR with this serial, as the kernel's device tree and rtl_tcp show it."""
        device = os.path.join(work, "usb", "sys/bus/usb/devices/1-2")
        os.makedirs(os.path.join(device, "1-2:1.0"))
        for name, value in (("idVendor", "0bda"), ("idProduct", "2838"), ("serial", serial),
                            ("product", "RTL2838UHIDIR"), ("manufacturer", "Realtek"), ("busnum", "1"),
                            ("devnum", "4")):
            with open(os.path.join(device, name), "w") as f:
                f.write(value + "\n")
        os.makedirs(os.path.join(work, "usb", "dev/bus/usb/001"))
        open(os.path.join(work, "usb", "dev/bus/usb/001/004"), "w").close()
        with open(os.path.join(work, "rtl_tcp.conf"), "w") as f:
            f.write(f"devices=Realtek,RTL2838UHIDIR,{serial}\nlog={work}/rtl_tcp.log\n")

    def recording(self, work, args, env):
        """The recording the example names, at its rate and start and the engine's own capture
        centre, with a station where the example listens."""
        rate, start = option(args, "--iq-rate"), option(args, "--start-utc")
        signals = []
        for entry in (option(args, "--frequencies") or "").split(","):
            if entry.startswith("FT8:"):
                signals.append(f"mode=FT8,dial={hertz(entry[4:]):.0f},period=0,audio=1200,snr=-5,text=CQ K1ABC FN42")
        channel = option(args, "--analysis-channel")
        if channel:
            fields = dict(part.split("=", 1) for part in channel.split(","))
            signals.append(f"mode=CW,dial={hertz(fields['frequency']):.0f},audio=800,snr=10,text=CQ CQ DE K1ABC K")
        center = option(args, "--center-frequency")
        if center:
            center = hertz(center)
        else:
            # The centre the engine chooses for the channels: what it says on an empty recording.
            open(os.path.join(work, option(args, "--iq-file")), "w").close()
            said = subprocess.run(args, cwd=work, env=env, capture_output=True, text=True, timeout=120).stderr
            center = float(re.search(r"center=([0-9.e+]+) Hz", said).group(1))
        argv = [os.path.join(BIN, "morlith-iq-synth"), "--out", os.path.join(work, option(args, "--iq-file")),
                "--iq-rate", rate, "--center", f"{center:.0f}", "--start-utc", start, "--seconds", "20", "--seed", "7"]
        for s in signals:
            argv += ["--signal", s]
        subprocess.run(argv, check=True, capture_output=True, timeout=300)

    def test_each_example_runs_as_written(self):
        commands = examples()
        self.assertGreaterEqual(len(commands), 3, commands)
        for number, command in enumerate(commands):
            with self.subTest(command=command):
                args = shlex.split(command)
                self.assertEqual(args[0], "morlith")
                work = os.path.join(self.dir, f"example-{number}")
                os.makedirs(work)
                env = self.environment(work)
                if "--iq-file" in args:
                    self.recording(work, args, env)
                    run = args
                    if option(args, "--mode") == "decoder" and "--decoder-timeout" not in args:
                        # jt9 runs at low priority: a busy test machine may need longer than the default.
                        run = args + ["--decoder-timeout", "60"]
                    r = subprocess.run(run, cwd=work, env=env, capture_output=True, text=True, timeout=600)
                    self.assertEqual(r.returncode, 0, r.stderr[-3000:])
                    if option(args, "--mode") == "decoder":
                        # The engine's default decode log, as the programs find it.
                        places = subprocess.run([os.path.join(BIN, "morlith-station-helper"), "folders"], env=env,
                                                capture_output=True, text=True, check=True).stdout
                        all_txt = read(dict(l.split("=", 1) for l in places.splitlines())["decode_log"])
                        self.assertIn("CQ K1ABC FN42", all_txt)
                    if "--analysis-channel" in args:
                        self.assertRegex(r.stderr, r"(?m)^SIG ", r.stderr[-3000:])
                else:
                    # A live receiver: it must come up on the dongle and run until stopped.
                    self.dongle(work, option(args, "--serial"))
                    engine = subprocess.Popen(args, cwd=work, env=env, stdout=subprocess.PIPE,
                                              stderr=subprocess.STDOUT, text=True)
                    output = []
                    reader = threading.Thread(target=lambda: output.extend(engine.stdout), daemon=True)
                    reader.start()
                    deadline = time.monotonic() + 60
                    while time.monotonic() < deadline and engine.poll() is None and \
                            not any(line.startswith("Receiver: RTL-SDR") for line in output):
                        time.sleep(0.2)
                    time.sleep(3)
                    running = engine.poll() is None
                    engine.send_signal(signal.SIGINT)
                    code = engine.wait(60)
                    reader.join(10)
                    engine.stdout.close()
                    said = "".join(output)
                    self.assertTrue(running, said[-3000:])
                    self.assertEqual(code, 0, said[-3000:])
                    self.assertIn("Receiver: RTL-SDR via ", said)
                    self.assertIn("PSK Reporter enabled: receiver=K1ABC", said)
                    for mode in ("FT8", "FT4", "WSPR"):
                        self.assertRegex(said, rf"\b{mode}\b", mode)
                    self.assertNotIn("Error:", said)


if __name__ == "__main__":
    unittest.main(verbosity=2)
