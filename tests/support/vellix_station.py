"""A whole web SDR station for the page test and the listener benchmark.

Spotter engines (`morlith` with its control socket in the spotter's audio-control folder,
each fed in real time by its own fake rtl_tcp with a recording of a carrier 1500 Hz above
a USB dial), the real `vellix` service on a free loopback port and `vellix-broker`, which
attaches to the engines. Every file lives in one temporary folder; `close` ends it all.
"""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time


def free_port():
    """A free port below the range the kernel hands to outgoing connections, so that no
    client connecting elsewhere takes it before the service binds it."""
    import random
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(200):
        port = random.randrange(10000, max(11000, low))
        with socket.socket() as s:
            try:
                s.bind(("", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def wait_for(check, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class UnixHTTP(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("x")
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.unix_path)


class Station:
    RATE = 250000

    def __init__(self, bin_dir, dials, decoders=False, settings=None):
        """One spotter engine per dial (its capture centred 2 kHz above it); with `decoders`
        each engine also runs an FT8 decoder at its dial."""
        self.bin = bin_dir
        self.folder = tempfile.mkdtemp(prefix="vellix-station-")
        self.processes = []
        self.env = dict(os.environ, LOCALAPPDATA=f"{self.folder}/local", APPDATA=f"{self.folder}/roaming",
                        PROGRAMDATA=f"{self.folder}/program", MORLITH_CALLSIGN_OFFLINE="1", HOME=self.folder)
        for sub in ("local/morlith/audio-control", "program/Vellix", "work"):
            os.makedirs(f"{self.folder}/{sub}", exist_ok=True)
        self.all_txt = f"{self.folder}/local/morlith/ALL.TXT"
        open(self.all_txt, "w").close()
        self.engines = []
        self.engine_argv = []
        self.engine_sockets = []
        try:
            for n, dial in enumerate(dials):
                self._engine(n, dial, decoders)
            self.port = free_port()
            # No STUN server: listener peers stay on loopback.
            document = {"network": {"port": self.port, "ice": []}, "directory": {"listed": False}, "attach": True}
            for key, value in (settings or {}).items():
                document.setdefault(key, {}).update(value) if isinstance(value, dict) else document.update({key: value})
            with open(f"{self.folder}/program/Vellix/vellix.json", "w") as f:
                json.dump(document, f)
            self.broker_socket = f"{self.folder}/program/Vellix/run/broker.sock"
            self.settings_socket = f"{self.folder}/program/Vellix/run/settings.sock"
            www = os.path.join(os.path.dirname(bin_dir), "share", "vellix", "www")
            self.service_argv = [f"{bin_dir}/vellix", "--config", f"{self.folder}/program/Vellix/vellix.json",
                                 "--www", www, "--broker-socket", self.broker_socket,
                                 "--settings-socket", self.settings_socket]
            self.service = self._start("vellix", self.service_argv)
            wait_for(lambda: os.path.exists(self.broker_socket), 30, "the service's broker socket")
            self.broker_argv = [f"{bin_dir}/vellix-broker", "--link", self.broker_socket]
            self.broker = self._start("broker", self.broker_argv)
            wait_for(lambda: self.receivers_listed() == len(dials), 90, "the broker's receivers")
        except BaseException:
            self.close()
            raise

    def _start(self, name, argv, again=False):
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=open(f"{self.folder}/{name}.log", "ab" if again else "wb"),
                             stderr=subprocess.STDOUT, env=self.env)
        self.processes.append(p)
        return p

    def _kill(self, p):
        p.kill()
        p.wait()
        self.processes.remove(p)

    def restart_engine(self, n, pause=1.0):
        """Ends engine n at once (SIGKILL) and starts it again with its command line after
        `pause` seconds, as the desktop program does with a failed engine; returns when its
        control socket answers."""
        self._kill(self.engines[n])
        time.sleep(pause)
        self.engines[n] = self._start(f"engine-{n}", self.engine_argv[n], again=True)

        def answers():
            with socket.socket(socket.AF_UNIX) as s:
                try:
                    s.connect(self.engine_sockets[n])
                    return True
                except OSError:
                    return False
        wait_for(answers, 60, f"engine {n}'s control socket")

    def restart_broker(self):
        """Ends the broker at once and starts it again."""
        self._kill(self.broker)
        self.broker = self._start("broker", self.broker_argv, again=True)

    def restart_service(self):
        """Ends the service at once and starts it again; returns once it listens again."""
        self._kill(self.service)
        self.service = self._start("vellix", self.service_argv, again=True)

        def listening():
            with socket.socket() as s:
                try:
                    s.connect(("127.0.0.1", self.port))
                    return True
                except OSError:
                    return False
        wait_for(listening, 30, "the service's public port")

    def _engine(self, n, dial, decoders):
        centre = dial + 2000
        recording = f"{self.folder}/engine-{n}.iq"
        subprocess.run([f"{self.bin}/morlith-iq-synth", "--out", recording, "--iq-rate", str(self.RATE),
                        "--center", str(centre), "--start-utc", "20261217_120000", "--seconds", "2",
                        "--noise-dbfs", "-60", "--analog", f"mode=USB,freq={dial},audio=1500,level=-20"],
                       check=True, stdout=subprocess.DEVNULL)
        with open(f"{self.folder}/fake-{n}.conf", "w") as f:
            f.write(f"iq={recording}\nformat=s16\nloop=yes\npace=realtime\n")
        fake = subprocess.Popen([f"{self.bin}/fake_rtl_tcp", "-a", "127.0.0.1", "-p", "0", "-s", str(self.RATE)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=dict(self.env, FAKE_RTL_TCP_CONFIG=f"{self.folder}/fake-{n}.conf"))
        self.processes.append(fake)
        banner = b""
        while b"' in OsmoSDR" not in banner:
            line = fake.stdout.readline()
            if not line:
                raise AssertionError("fake rtl_tcp did not start: " + banner.decode(errors="replace"))
            banner += line
        threading.Thread(target=fake.stdout.read, daemon=True).start()  # its later lines
        rtl_port = re.search(rb"rtl_tcp=127\.0\.0\.1:(\d+)", banner).group(1).decode()
        argv = [f"{self.bin}/morlith", "--config", "/dev/null", "--center-frequency", str(centre),
                "--sample-rate", str(self.RATE), "--backend", "rtl-sdr", "--rtl-host", "127.0.0.1",
                "--rtl-port", rtl_port, "--audio-control", f"{self.folder}/local/morlith/audio-control/engine-{n}.sock",
                "--no-daemon"]
        if decoders:
            os.makedirs(f"{self.folder}/work-{n}", exist_ok=True)
            argv += ["--mode", "decoder", "--frequencies", f"FT8:{dial / 1e6}M", "--all-txt",
                     f"{self.folder}/engine-{n}-all.txt", "--work-dir", f"{self.folder}/work-{n}", "--workers", "1"]
        else:
            argv += ["--mode", "receivers", "--all-txt", "/dev/null"]
        self.engine_argv.append(argv)
        self.engine_sockets.append(argv[argv.index("--audio-control") + 1])
        self.engines.append(self._start(f"engine-{n}", argv))

    def receivers_listed(self):
        """How many receivers the broker's latest "receivers: " line names."""
        lines = [l for l in self.log("broker").splitlines() if l.startswith("receivers: ")]
        return lines[-1].count(" MHz") if lines else 0

    def log(self, name):
        with open(f"{self.folder}/{name}.log", errors="replace") as f:
            return f.read()

    def state(self):
        connection = UnixHTTP(self.settings_socket)
        connection.request("GET", "/api/state")
        return json.loads(connection.getresponse().read())

    def close(self):
        for p in reversed(self.processes):
            try:
                if p.stdin:
                    p.stdin.close()
            except OSError:
                pass
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.processes):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
