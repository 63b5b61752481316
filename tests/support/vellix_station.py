"""The whole station on one account, for the tests and benchmarks that run its real programs.

Every folder, file and socket comes from `morlith-station-helper folders`, which answers
from the programs' own code in the station's environment: no fixture here spells a path.

`Station` is the web SDR with spotter engines of its own making (`morlith` with its control
socket where the desktop program keeps them, each fed in real time by its own fake rtl_tcp
with a recording of a carrier 1500 Hz above a USB dial), for the page tests and the
listener benchmark.

`WholeStation` is the station as its owner runs it: the spotter's engines started as the
desktop program starts them (the session planned and their profiles written by the
planner's code, through `morlith-station-helper desktop-start`), and `vellix` and
`vellix-broker` started with nothing but their default folders. Programs can be stopped,
killed and started again by name, and `Listener` is a python3-websockets listener that
keeps what the service sends it.

Every file lives in one temporary folder; `close` ends it all.
"""
import asyncio
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import websockets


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


def station_folders(bin_dir, env):
    """Every product folder, shared file and socket as the programs find them in `env`."""
    run = subprocess.run([os.path.join(bin_dir, "morlith-station-helper"), "folders"], env=env,
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError("the station's folders: " + run.stderr)
    return dict(line.split("=", 1) for line in run.stdout.splitlines())


def exit_with(failures):
    """A test script's end: "FAIL" and its failures with status 1, or "PASS"."""
    if failures:
        print("FAIL\n" + "\n".join(failures))
        raise SystemExit(1)
    print("PASS")


class UnixHTTP(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("x")
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.unix_path)


class Programs:
    """The station's programs in one temporary folder, with their output in <name>.log."""

    def __init__(self, bin_dir, env, prefix):
        self.bin = bin_dir
        self.folder = tempfile.mkdtemp(prefix=prefix)
        self.processes = {}
        self.started = {}  # name -> how it was started last
        self.env = dict(env(self.folder) if callable(env) else env)
        self.places = station_folders(bin_dir, self.env)

    def program(self, name):
        return os.path.join(self.bin, name)

    def start(self, name, argv, env=None):
        """Starts `argv` as `name`, its output appended to <name>.log."""
        log = open(os.path.join(self.folder, name + ".log"), "ab")
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT,
                             env=env or self.env)
        log.close()
        self.processes[name] = p
        self.started[name] = (argv, env)
        return p

    def again(self, name):
        """Starts program `name` again as it was started last."""
        argv, env = self.started[name]
        return self.start(name, argv, env)

    def running(self, name):
        p = self.processes.get(name)
        return p is not None and p.poll() is None

    def stop(self, name, how=signal.SIGTERM, seconds=15):
        """Ends program `name` (SIGKILL kills it) and waits for it."""
        p = self.processes.pop(name, None)
        if p is None:
            return None
        if p.poll() is None:
            p.send_signal(how)
        try:
            return p.wait(seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            return p.wait()

    def check_service(self, failures):
        """Adds a failure with the logs when `vellix` has ended."""
        if not self.running("vellix"):
            failures.append("the service ended:\n" + self.logs())

    def log(self, name):
        try:
            with open(os.path.join(self.folder, name + ".log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def logs(self, tail=3000):
        return "".join(f"---- {name}\n{self.log(name)[-tail:]}\n" for name in sorted(self.processes))

    def write_settings(self, settings):
        """The service's settings file, where the service reads it: the owner's choices."""
        os.makedirs(self.places["web_sdr_data"], exist_ok=True)
        with open(self.places["web_sdr_settings"], "w") as f:
            json.dump(settings, f)

    def start_service(self, wrapper=(), arguments=()):
        """`vellix` with its default settings file, sockets and page, under `wrapper` (a
        command such as prlimit) when given, with `arguments` beside."""
        self.start("vellix", [*wrapper, self.program("vellix"), *arguments])
        wait_for(lambda: os.path.exists(self.places["broker_socket"]), 30, "the service's broker socket")

    def start_broker(self):
        """`vellix-broker` with its default link and engine."""
        self.start("broker", [self.program("vellix-broker")])

    def receivers_listed(self):
        """How many receivers the broker's latest "receivers: " line names."""
        lines = [l for l in self.log("broker").splitlines() if l.startswith("receivers: ")]
        return lines[-1].count(" MHz") if lines else 0

    def state(self):
        connection = UnixHTTP(self.places["settings_socket"])
        connection.request("GET", "/api/state")
        return json.loads(connection.getresponse().read())

    def kick(self, number):
        """The operator ends listener session `number` through the settings API."""
        connection = UnixHTTP(self.places["settings_socket"])
        connection.request("POST", "/api/kick", json.dumps({"number": number}), {"Content-Type": "application/json"})
        return json.loads(connection.getresponse().read())

    def restart_broker(self, away=1.0):
        """Ends the broker, waits `away` seconds and starts it again (its log goes on)."""
        self.stop("broker")
        time.sleep(away)
        self.start_broker()
        self.broker = self.processes["broker"]

    def close(self):
        processes = list(self.processes.values())
        for p in reversed(processes):
            try:
                if p.stdin:
                    p.stdin.close()
            except OSError:
                pass
            if p.poll() is None:
                p.terminate()
        for p in reversed(processes):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.processes.clear()
        shutil.rmtree(self.folder, ignore_errors=True)


class Station(Programs):
    RATE = 250000
    engine_wrapper = ()  # a command the engines run under (such as setpriv)

    def __init__(self, bin_dir, dials, decoders=False, settings=None, signals=(), service_wrapper=(), https=None):
        """One spotter engine per dial (its capture centred 2 kHz above it); with `decoders`
        each engine also runs an FT8 decoder at its dial. `signals` are more stations in
        every engine's recording, as `morlith-iq-synth` arguments ("--analog", "mode=...").
        The service runs under `service_wrapper` when given. With `https` (a station name)
        the service serves HTTPS on its public port too, with a certificate for that name of
        a test authority that it is told to trust."""
        self.signals = list(signals)
        super().__init__(bin_dir, lambda folder: dict(
            os.environ, LOCALAPPDATA=f"{folder}/local", APPDATA=f"{folder}/roaming", PROGRAMDATA=f"{folder}/program",
            MORLITH_CALLSIGN_OFFLINE="1", HOME=folder), "vellix-station-")
        os.makedirs(self.places["control_sockets"], exist_ok=True)
        self.all_txt = self.places["decode_log"]
        open(self.all_txt, "w").close()
        self.engines = []
        try:
            for n, dial in enumerate(dials):
                self._engine(n, dial, decoders)
            self.port = free_port()
            # No STUN server: listener peers stay on loopback.
            document = {"network": {"port": self.port, "ice": []}, "directory": {"listed": False}, "attach": True}
            for key, value in (settings or {}).items():
                document.setdefault(key, {}).update(value) if isinstance(value, dict) else document.update({key: value})
            self.write_settings(document)
            self.broker_socket = self.places["broker_socket"]
            self.settings_socket = self.places["settings_socket"]
            self.start_service(service_wrapper, self._certificate(https) if https else ())
            self.service = self.processes["vellix"]
            self.start_broker()
            self.broker = self.processes["broker"]
            wait_for(lambda: self.receivers_listed() == len(dials), 90, "the broker's receivers")
        except BaseException:
            self.close()
            raise

    def _certificate(self, name):
        """A root, an intermediate and a server certificate for `name`, installed where the
        service keeps its certificate; the service's arguments that trust the root."""
        made = os.path.join(self.folder, "authority")
        os.makedirs(made)
        steps = [
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out root.pem "
            "-days 2 -subj /CN=Test-Root -addext basicConstraints=critical,CA:TRUE "
            "-addext keyUsage=critical,keyCertSign,cRLSign",
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout middle.key -out middle.csr "
            "-subj /CN=Test-Intermediate",
            "printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' > middle.ext",
            "openssl x509 -req -in middle.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 -extfile middle.ext "
            "-out middle.pem",
            f"openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
            f"-subj /CN={name}",
            f"printf 'subjectAltName=DNS:{name}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext",
            "openssl x509 -req -in server.csr -CA middle.pem -CAkey middle.key -CAcreateserial -days 2 "
            "-extfile server.ext -out server.pem",
        ]
        for step in steps:
            subprocess.run(step, shell=True, cwd=made, check=True, capture_output=True)
        installed = os.path.join(self.places["web_sdr_data"], "https", "current")
        os.makedirs(installed)
        with open(os.path.join(installed, "chain.pem"), "w") as chain:
            for part in ("server.pem", "middle.pem"):
                with open(os.path.join(made, part)) as f:
                    chain.write(f.read())
        shutil.copy(os.path.join(made, "server.key"), os.path.join(installed, "key.pem"))
        with open(os.path.join(installed, "name"), "w") as f:
            f.write(name)
        return ["--trust", os.path.join(made, "root.pem")]

    def _engine(self, n, dial, decoders):
        centre = dial + 2000
        recording = f"{self.folder}/engine-{n}.iq"
        subprocess.run([self.program("morlith-iq-synth"), "--out", recording, "--iq-rate", str(self.RATE),
                        "--center", str(centre), "--start-utc", "20261217_120000", "--seconds", "2",
                        "--noise-dbfs", "-60", "--analog", f"mode=USB,freq={dial},audio=1500,level=-20",
                        *self.signals],
                       check=True, stdout=subprocess.DEVNULL)
        with open(f"{self.folder}/fake-{n}.conf", "w") as f:
            f.write(f"iq={recording}\nformat=s16\nloop=yes\npace=realtime\n")
        fake = subprocess.Popen([self.program("fake_rtl_tcp"), "-a", "127.0.0.1", "-p", "0", "-s", str(self.RATE)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=dict(self.env, FAKE_RTL_TCP_CONFIG=f"{self.folder}/fake-{n}.conf"))
        self.processes[f"rtl_tcp-{n}"] = fake
        banner = b""
        while b"' in OsmoSDR" not in banner:
            line = fake.stdout.readline()
            if not line:
                raise AssertionError("fake rtl_tcp did not start: " + banner.decode(errors="replace"))
            banner += line
        threading.Thread(target=fake.stdout.read, daemon=True).start()  # its later lines
        rtl_port = re.search(rb"rtl_tcp=127\.0\.0\.1:(\d+)", banner).group(1).decode()
        argv = [*self.engine_wrapper, self.program("morlith"), "--config", "/dev/null", "--center-frequency", str(centre),
                "--sample-rate", str(self.RATE), "--backend", "rtl-sdr", "--rtl-host", "127.0.0.1",
                "--rtl-port", rtl_port, "--audio-control", os.path.join(self.places["control_sockets"], f"engine-{n}.sock"),
                "--no-daemon"]
        if decoders:
            os.makedirs(f"{self.folder}/work-{n}", exist_ok=True)
            argv += ["--mode", "decoder", "--frequencies", f"FT8:{dial / 1e6}M", "--all-txt",
                     f"{self.folder}/engine-{n}-all.txt", "--work-dir", f"{self.folder}/work-{n}", "--workers", "1"]
        else:
            argv += ["--mode", "receivers", "--all-txt", "/dev/null"]
        self.engines.append(self.start(f"engine-{n}", argv))


class WholeStation(Programs):
    """The station on one account with its folders as on a user's system: HOME and the
    machine-wide folder (PROGRAMDATA stands in for /var/lib, which a test may not write)."""

    def __init__(self, bin_dir, env=None):
        def environment(folder):
            e = {k: v for k, v in os.environ.items()
                 if k not in ("LOCALAPPDATA", "APPDATA", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME")}
            runtime = os.path.join(folder, "runtime")
            os.makedirs(runtime, mode=0o700)
            e.update(HOME=os.path.join(folder, "home"), PROGRAMDATA=os.path.join(folder, "machine"),
                     XDG_RUNTIME_DIR=runtime, MORLITH_CALLSIGN_OFFLINE="1")
            e.update(env or {})
            return e
        super().__init__(bin_dir, environment, "whole-station-")
        self.spotter = []

    def desktop_start(self, *arguments, env=None):
        """The desktop program's Start with the session that `arguments` (the helper's
        --set, --receiver and --assign) describe; starts the engines it plans as the window
        starts them and returns their names."""
        run = subprocess.run([self.program("morlith-station-helper"), "desktop-start", *arguments], env=self.env,
                             capture_output=True, text=True)
        if run.returncode != 0:
            raise AssertionError("the desktop program's Start: " + run.stderr)
        names = []
        for n, line in enumerate(run.stdout.splitlines()):
            name = f"spotter-{n}"
            self.start(name, line.split("\t"), env=dict(self.env, **(env or {})))
            names.append(name)
        self.spotter += names
        return names

    def start_web_sdr(self, port, **settings):
        """The owner's web SDR settings (a free `port`, not listed, the spotter's receivers
        shared, and `settings` beside), then `vellix` and `vellix-broker`."""
        self.write_settings(dict({"network": {"port": port, "ice": []}, "directory": {"listed": False},
                                  "attach": True}, **settings))
        self.start_service()
        self.start_broker()

    def start_rspdx_spotter(self, sdrplay, centre, dial, audio):
        """The desktop program's Start with one RSPdx of the SDRplay API stand-in `sdrplay`
        on 20 m FT8 (the defaults), streaming a recording of one FT8 period of "CQ K1ABC
        FN42" at `dial` + `audio` Hz, looped on every 15 s of UTC; returns the engine's name."""
        recording = os.path.join(self.folder, "ft8.iq")
        subprocess.run([self.program("morlith-iq-synth"), "--out", recording, "--iq-rate", "64000", "--center",
                        str(centre), "--start-utc", "20250101_120000", "--seconds", "15", "--signal",
                        f"mode=FT8,dial={dial},audio={audio},snr=-5,text=CQ K1ABC FN42"],
                       check=True, stdout=subprocess.DEVNULL)
        script = os.path.join(self.folder, "sdrplay.script")
        with open(script, "w") as f:
            f.write(f"device hw=4 serial=DX1\nstream block=20000 file={recording} file-rate=64000 align=15\n")
        engines = self.desktop_start(
            "--set", "workers=1", "--set", "known-channels=false", "--set", "decoder-timeout=60",
            "--receiver", f"DX1,RSPdx,backend=sdrplay,api-library={sdrplay},sample-rate=2000000,"
                          f"center-frequency={centre}",
            env={"FAKE_SDRPLAY_SCRIPT": script})
        assert len(engines) == 1, engines
        return engines[0]

    def wait_for_receivers(self, count, seconds=90):
        wait_for(lambda: self.receivers_listed() == count, seconds, f"the broker's {count} receiver(s):\n" + self.logs())


class Listener:
    """A web listener on the service's public port (python3-websockets), on a thread of its
    own: it keeps every text message it gets and counts binary ones by kind."""

    def __init__(self, port, sends=()):
        self.texts = []
        self.binary = {}
        self._lock = threading.Lock()
        self._outbox = list(sends)
        self._loop = asyncio.new_event_loop()
        self._closed = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(port,), daemon=True)
        self._thread.start()

    def _run(self, port):
        asyncio.set_event_loop(self._loop)
        try:
            self._loop.run_until_complete(self._listen(port))
        finally:
            self._closed.set()

    async def _listen(self, port):
        async with websockets.connect(f"ws://127.0.0.1:{port}/ws", origin=f"http://127.0.0.1:{port}",
                                      max_size=None, ping_interval=None, compression=None) as ws:
            self._ws = ws
            for message in self._outbox:
                await ws.send(json.dumps(message))
            async for message in ws:
                with self._lock:
                    if isinstance(message, bytes):
                        self.binary[message[0]] = self.binary.get(message[0], 0) + 1
                    else:
                        self.texts.append(json.loads(message))

    def send(self, message):
        asyncio.run_coroutine_threadsafe(self._ws.send(json.dumps(message)), self._loop).result(10)

    def of(self, kind):
        with self._lock:
            return [m for m in self.texts if m.get("t") == kind]

    def close(self):
        if not self._closed.is_set() and hasattr(self, "_ws"):
            asyncio.run_coroutine_threadsafe(self._ws.close(), self._loop).result(10)
        self._thread.join(10)
