#!/usr/bin/env python3
"""Fresh visitors while crowds hold the web SDR's public port, against the real station
(`vellix`, `vellix-broker` and a spotter engine fed by the fake rtl_tcp in real time).

Without an attack first (what a visitor sees on a quiet station), then each attack from a crowd that connects again at once whenever it is dropped
(tests/support/public_crowds.py):
  slow        300 connections from 300 addresses, a request-head byte every 10 s
  websockets  300 WebSockets from 30 addresses that open and say nothing
  few-idle    10 such WebSockets from 5 addresses
  pipeliners  320 connections from 40 addresses, 400 GETs of /main.js each, a 2 kB
              receive buffer, never reading
  all         all four at once, 1,000 connections from 100 addresses
each with the service as it starts and again under a 200-descriptor limit, with the
station's default settings (or those given with --settings).

Under each, V visits (20 unless told) of each kind of visitor, one after another:
  chromium  headless Chromium opens the page in a fresh context and clicks Listen as soon
            as the page is up: from the navigation to the first audio message;
  client    six keep-alive connections opened at once fetch the page and every file it
            names, then a listener tunes and switches audio on: to its first audio message.
Target: within 2 s in at least 19 of 20 visits of each kind. After each attack the crowd
stops and the service's descriptors, threads and memory must come back to their level
before it (waited for, up to 60 s).

What one computer sends cheaply (tests/support/floods.py), each with its own targets, the
station serving HTTPS on its public port beside plain HTTP where a mix needs it:
  hello-300, hello-800, hello-2000
              a recorded ClientHello sent and closed that many times a second from one
              address; plain and TLS clients (six connections each) within 2 s in 19 of
              20, their page within 0.2 s at the median, the service's CPU above its idle
              while only the flood runs at most what its budget for one address allows:
              16 handshakes at once and 4 a second after them at 5 ms each, 0.1 ms for
              each other connection (0.07, 0.12 and 0.24 of a core)
  handshakes  50 addresses doing full TLS handshakes as fast as they can; plain clients
              within 2 s in 20 of 20
  untuned, untuned-offers
              300 WebSockets from 150 addresses that read everything, answer pings and
              never tune, the second with a data-channel offer after the hello; visitors
              within 2 s in 19 of 20 of each kind, and no peer threads or descriptors for
              them (threads at most 4 and descriptors at most 16 above their level before,
              beside the crowd's connections)
  pongs, pings
              20 WebSockets flooding unsolicited control frames; each closed by the
              service, the 20 costing it at most 0.1 of a core above its idle
  slow-readers, silent
              10 tuned sessions from 5 addresses that read 2 kB/s (ended by the send
              bound) or read everything and never answer "Still listening?" (ended by the
              idle stop, asked after a minute), connected again at once; a visitor every
              10 s, each of whom gets in from the first end of the sessions on (the places
              do not go back to them within one cooldown)
  memory      ten rounds of all four crowds at once with the untuned offers beside; the
              service's resident size after the tenth within 10 MB of after the first
The sweep: every kind of work the public port takes that a flood can ask for cheaply, at
the highest rate one group is allowed and beyond, from each SPREAD: one address (1-group),
the 256 /64s of one /56 (v6-56: a /56 holds no more), 300 /64s across one /48 (v6-48) and
300 IPv4 addresses across three /24s (300-v4):
  sweep-hello-SPREAD-RATE      recorded hellos, 1,000 and 5,000 a second
  sweep-resets-SPREAD-RATE     WebSocket upgrades reset after the first message
  sweep-frames-KIND-SPREAD     20 WebSockets of 1-byte binary messages or of empty
                               continuation frames, as fast as they go
  hello-groups-N               recorded hellos, 1,000 a second over N addresses each of its
                               own /24 (N = 20, 50, 100, 150, 200, 300: the curve)
each with visitors of four kinds (chromium, client, tls-client and tls6-client: the TLS
client from IPv6 addresses each of a /48 of its own; the curve's rows plain and TLS over
IPv4 only): within 2 s in 19 of 20 and their median within 1.5 times the median without an
attack (none-tls, measured first in the same run when asked for); the flood costs at most
0.5 cores above idle; descriptors and resident size during it under twice their level
before, and back within 10 s after; the log grows at most 1 MB an hour beside the 60 lines
its budget lets through at once.
The IPv6 spreads and visitors need --namespace: the benchmark makes a network namespace of
its own (root only; tests/support/spread_namespace.py) whose loopback holds those addresses,
and runs in it with everything it starts, the station and Chromium among them; nothing
there reaches beyond that loopback.
(Key updates, renegotiation and peers made are swept by the tests: python's ssl sends no
key update.)
Exits 1 when a target is missed.

Usage: pool_attack_bench.py BIN_DIR [--visits V] [--attacks a,b] [--limits none,200]
                            [--settings JSON] [--window SECONDS] [--namespace] [--smoke]
(--window: how long the visitors beside slow-readers and silent go on, 300 s unless told;
--smoke: pipeliners under the 200 limit with 2 visits and, as root, in the namespace, the
hellos from the /64s of one /56 at 1,000 a second with 2 visits of each kind; the visitors'
times and the service's CPU are set against no target, nor how soon it is back, but the judge
is checked on them (judge.py).)
"""
import argparse
import asyncio
import contextlib
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from chromium_page import DevTools, chromium_beside, open_page  # noqa: E402
from judge import Judge, meets  # noqa: E402
from floods import Apart, service_seconds, unverified_tls  # noqa: E402
from public_crowds import CrowdApart, descriptors_held, held_by, visit  # noqa: E402
from spread_namespace import ACROSS_48, ONE_56, VISITORS, SpreadNamespace  # noqa: E402
from vellix_station import Station  # noqa: E402

DIAL = 14074000
TARGET = 2.0
PAGE_TARGET = 0.2      # median page of a client while hellos flood
# The service's CPU for one address's hellos, above its idle, over the seconds it is measured:
# its budget gives the address at most 16 handshakes at once and 4 a second after them, 5 ms
# of CPU each with room for a loaded machine, and accepts and closes every other connection
# unread, 0.1 ms each at the most.
FLOOD_SECONDS = 5
HELLO_HANDSHAKES = (16 / FLOOD_SECONDS + 4) * 0.005
HELLO_CONNECTION = 0.0001
CONTROL_CORES = 0.1    # the service's CPU for 20 control-frame flooders, above its idle
PEER_THREADS = 4       # threads above the level before, with untuned sessions only
PEER_DESCRIPTORS = 16  # descriptors above the level before, beside the crowd's connections
MEMORY_GROWTH = 10240  # kB of resident size from the first round to the tenth
STATION_NAME = "station.test"
SWEEP_CORES = 0.5
SWEEP_MEDIAN = 1.5     # a visitor's median first audio under a flood, against the median without
SWEEP_BACK = 10        # seconds for descriptors and memory to come back
LOG_PER_HOUR = 1 << 20
LOG_AT_ONCE = 60 * 120  # what the log's budget lets through at once: 60 lines of 120 bytes
SPREADS = {"1-group": ["127.77.0.1"], "v6-56": ONE_56, "v6-48": ACROSS_48,
           "300-v4": [f"127.90.{i % 3}.{1 + i // 3}" for i in range(300)]}
SWEEP_KINDS = ("chromium", "client", "tls-client", "tls6-client")
IN_NAMESPACE = []      # the namespace the benchmark runs in, once it has entered it
NO_ATTACK = {}         # median first audio by kind of visitor without an attack, from this run
HUNDRED = [f"127.70.0.{1 + i}" for i in range(100)]


def crowds(attack):
    """(kind, count, addresses) of each crowd of an attack."""
    table = {
        "slow": [("slow", 300, [f"127.71.{i // 250}.{1 + i % 250}" for i in range(300)])],
        "websockets": [("ws-idle", 300, [f"127.72.0.{1 + i}" for i in range(30)])],
        "few-idle": [("ws-idle", 10, [f"127.73.0.{1 + i}" for i in range(5)])],
        "pipeliners": [("pipeliner", 320, [f"127.74.0.{1 + i}" for i in range(40)])],
        # 1,000 from the same 100 addresses: ten from each.
        "none": [],
        "all": [("slow", 370, HUNDRED), ("ws-idle", 300, HUNDRED[:30]), ("ws-idle", 10, HUNDRED[30:35]),
                ("pipeliner", 320, HUNDRED[35:75])],
    }
    return table[attack]


def untuned_addresses():
    return [f"127.76.{i // 250}.{1 + i % 250}" for i in range(150)]


class Mix:
    """A mix beside the crowds: floods started by `floods(station)`, what the station
    needs for it, the visitors measured and the checks judged on what the service did."""

    def __init__(self, floods, kinds=("chromium", "client"), https=False, settings=None, all_of=False, checks=(),
                 page=None, sweep=False):
        self.floods, self.kinds, self.https = floods, kinds, https
        self.settings, self.all_of, self.checks, self.page = settings or {}, all_of, checks, page
        self.sweep = sweep


def peers_only_for_tuned(seen):
    extra_threads = seen["during"][1] - seen["before"][1]
    extra_fds = seen["during"][0] - seen["before"][0] - seen["held"]
    ok = extra_threads <= PEER_THREADS and extra_fds <= PEER_DESCRIPTORS
    return (f"  peers: {extra_threads} threads and {extra_fds} descriptors above the level before beside the crowd's "
            f"{seen['held']} connections (at most {PEER_THREADS} and {PEER_DESCRIPTORS}) - "
            f"target {'met' if ok else 'MISSED'}", ok)


def cores_at_most(limit, what):
    def check(seen):
        verdict = JUDGE.at_most(seen["cores"], limit, "cores")
        return f"  service CPU {what}: {seen['cores']:.2f} cores - {verdict}", JUDGE.smoke or meets(seen["cores"], limit)
    return check


def every_flooder_closed(count):
    def check(seen):
        closed = sum(f.closed for f in seen["floods"])
        ok = closed >= count
        return (f"  flooding connections closed by the service: {closed} (every one of {count} at least once) - "
                f"target {'met' if ok else 'MISSED'}", ok)
    return check


def hello_mix(rate):
    return Mix(lambda station: [Apart("hello", station.port, "127.77.0.1", rate)], kinds=("client", "tls-client"),
               https=True, page=PAGE_TARGET, checks=(cores_at_most(round(HELLO_HANDSHAKES + rate * HELLO_CONNECTION, 3),
                                  f"for {rate} hellos a second from one address, above its idle"),))


MIXES = {
    **{f"hello-{rate}": hello_mix(rate) for rate in (300, 800, 2000)},
    "handshakes": Mix(lambda station: [Apart("handshakes", station.port, [f"127.78.0.{1 + i}" for i in range(50)])],
                      kinds=("client",), https=True, all_of=True),
    "untuned": Mix(lambda station: [Apart("untuned", station.port, untuned_addresses(), 300, False)],
                   checks=(peers_only_for_tuned,)),
    "untuned-offers": Mix(lambda station: [Apart("untuned", station.port, untuned_addresses(), 300, True)],
                          checks=(peers_only_for_tuned,)),
    **{name: Mix(lambda station, opcode=opcode: [Apart("control", station.port, [f"127.79.0.{1 + i}" for i in range(20)],
                                                       opcode)],
                 checks=(cores_at_most(CONTROL_CORES, "for 20 control-frame flooders, above its idle"),
                         every_flooder_closed(20)))
       for name, opcode in (("pongs", 0xA), ("pings", 0x9))},
}


def log_at_most(seen):
    """The log's growth over the flood, beside what its budget lets through at once."""
    most = LOG_AT_ONCE + LOG_PER_HOUR * seen["flooded"] / 3600
    ok = seen["log_bytes"] <= most
    return (f"  log: {seen['log_bytes']} bytes in {seen['flooded']:.0f} s (at most {most:.0f}: {LOG_AT_ONCE} at once "
            f"and {LOG_PER_HOUR / 1e6:.2f} MB an hour) - target {'met' if ok else 'MISSED'}", ok)


def under_twice(seen):
    """Descriptors beside the flood's own connections, and memory, under twice their level before."""
    before, during = seen["before"], seen["during"]
    fds, flood_held = seen["flood_fds"]
    fds -= flood_held
    ok = fds < 2 * before[0] and during[2] < 2 * before[2]
    return (f"  during the flood: descriptors {fds} beside the flood's {flood_held} connections, memory "
            f"{during[2] // 1024} MB (under twice {before[0]} and {before[2] // 1024} MB) - target "
            f"{'met' if ok else 'MISSED'}", ok)


def sweep_mix(floods, what, kinds=SWEEP_KINDS):
    return Mix(floods, kinds=kinds, https=True, sweep=True,
               checks=(cores_at_most(SWEEP_CORES, f"for {what}, above its idle"), under_twice, log_at_most))


def sweep():
    mixes = {"none-tls": Mix(lambda station: [], kinds=SWEEP_KINDS, https=True)}
    for spread, addresses in SPREADS.items():
        for rate in (1000, 5000):
            mixes[f"sweep-hello-{spread}-{rate}"] = sweep_mix(
                lambda station, a=addresses, r=rate: [Apart("hello", station.port, a, r)],
                f"{rate} recorded hellos a second from {spread}")
            mixes[f"sweep-resets-{spread}-{rate}"] = sweep_mix(
                lambda station, a=addresses, r=rate: [Apart("resets", station.port, a, r)],
                f"{rate} upgrades a second reset after the first message from {spread}")
        for kind in ("binary", "continuation"):
            mixes[f"sweep-frames-{kind}-{spread}"] = sweep_mix(
                lambda station, a=addresses[:20], k=kind: [Apart("frames", station.port, a, k)],
                f"20 WebSockets of {kind} frames from {spread}")
    for groups in (20, 50, 100, 150, 200, 300):
        mixes[f"hello-groups-{groups}"] = sweep_mix(
            lambda station, n=groups: [Apart("hello", station.port, [f"127.91.{i}.1" for i in range(n)], 1000)],
            f"1000 recorded hellos a second from {groups} groups", ("client", "tls-client"))
    return mixes


MIXES.update(sweep())
# Sessions that hold the listener places until the service ends them: their settings.
RETAKERS = {"slow-readers": (2048, {}), "silent": (None, {"listeners": {"idle_minutes": 1}})}
ROUNDS = 10


def levels(pid):
    """The service's open descriptors, threads and resident memory (kB)."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return fds, int(status["Threads"][0]), int(status["VmRSS"][0])


def back(before, now):
    """Descriptors and threads at their level again; memory within 16 MB of it (the
    allocator keeps some of what a crowd made it take)."""
    return now[0] <= before[0] + 2 and now[1] <= before[1] and now[2] <= before[2] + 16384


async def chromium_visit(link, port):
    """Seconds from the navigation to the first audio message, or the failure."""
    started = time.monotonic()
    try:
        page = await asyncio.wait_for(open_page(link, f"http://127.0.0.1:{port}/?codec=pcm"), 20)
    except (AssertionError, asyncio.TimeoutError) as e:
        return f"no page within 20 s: {e!r}"
    try:
        # Up as the listener sees it: connected, its receiver's state and the first rows shown.
        # A refusal that closes the session ends the visit at once.
        up = await page.wait_for("window.vellix && ((vellix.connected && vellix.state && vellix.counters.rows >= 5) || "
                                 "vellix.refusals.find((r) => !['direct', 'mode', 'blocked'].includes(r.why)))",
                                 "the page did not start", 20)
        if isinstance(up, dict) and up.get("t") == "refused":
            return f"refused: {up.get('text')}"
        b = await page.evaluate("document.getElementById('listen').getBoundingClientRect().toJSON()")
        await page.click(b["x"] + b["width"] / 2, b["y"] + b["height"] / 2)
        left = max(1.0, 20 - (time.monotonic() - started))
        # The page's own clock starts at the navigation.
        return await page.wait_for("vellix.timing.firstAudioAt", "no audio after Listen", left) / 1000
    except AssertionError as e:
        return str(e)[:800]
    finally:
        try:
            await page.close()
        except AssertionError:
            pass


def spread(times):
    if not times:
        return "none served"
    return f"min {min(times):.2f}, median {statistics.median(times):.2f}, max {max(times):.2f} s"


JUDGE = Judge(False)  # the visitors' times


def visitors(name, results, all_of=False):
    """The line for one kind of visitor: the time within which all but one in twenty (all
    with `all_of`) were served, against the target, and the spread of those served."""
    served = sorted(r for r in results if isinstance(r, float))
    need = max(1, len(results) if all_of else len(results) - len(results) // 20)
    within = served[need - 1] if len(served) >= need else None  # none when fewer were served
    line = (f"  {name}: {need} of {len(results)} within " + (f"{within:.2f} s" if within is not None else "no time")
            + f" ({spread(served)}) - {JUDGE.at_most(within, TARGET)}")
    met = JUDGE.smoke or meets(within, TARGET)
    faults = [r for r in results if not isinstance(r, float)]
    if faults:
        line += f"; not served: {faults[0]}"
    return line, met


def visitor_address(kind, n):
    """Fresh visitors come from networks of their own: each client of an IPv4 /24, each
    IPv6 one of a /48."""
    if kind == "tls6-client":
        return VISITORS[n % len(VISITORS)]
    return f"127.{150 if kind == 'client' else 152}.{1 + n}.1"


def client_visits(port, kind, visits):
    """(first audio times or failures, page times) of `visits` clients from fresh addresses."""
    audio, pages = [], []
    for n in range(visits):
        try:
            paged, heard = visit(port, visitor_address(kind, n), DIAL,
                                 tls=unverified_tls() if kind != "client" else None)
            audio.append(heard)
            pages.append(paged)
        except AssertionError as e:
            audio.append(str(e)[:200])
    return audio, pages


def cores_over(pid, seconds):
    """The service's CPU in cores over the next `seconds`."""
    used = service_seconds(pid)
    time.sleep(seconds)
    return (service_seconds(pid) - used) / seconds


def wait_until(check, seconds):
    deadline = time.monotonic() + seconds
    while not check() and time.monotonic() < deadline:
        time.sleep(0.1)
    return check()


@contextlib.contextmanager
def browser_for(station, wanted):
    """Chromium beside the station when a visitor needs it (its DevTools address, else None)."""
    if not wanted:
        try:
            yield None
        finally:
            station.close()
        return
    with chromium_beside(station) as (devtools_url, _):
        yield devtools_url


def back_after(pid, before):
    deadline = time.monotonic() + 60
    after = levels(pid)
    while not back(before, after) and time.monotonic() < deadline:
        time.sleep(0.5)
        after = levels(pid)
    return after, back(before, after)


def needs_namespace(attack, mix):
    """Whether a mix comes from or visits over IPv6, which only the namespace holds."""
    return "tls6-client" in mix.kinds or "-v6-" in attack


def run_attack(bin_dir, attack, limit, visits, settings):
    mix = MIXES.get(attack) or Mix(lambda station: [])
    if needs_namespace(attack, mix) and not IN_NAMESPACE:
        return ["  needs IPv6 addresses of the benchmark's network namespace: run it with --namespace, as root"], False
    wrapper = ["prlimit", f"--nofile={limit}:{limit}", "--"] if limit else ()
    merged = json.loads(json.dumps(settings))
    for key, value in mix.settings.items():
        merged.setdefault(key, {}).update(value)
    station = Station(bin_dir, [DIAL], settings=merged, service_wrapper=wrapper,
                      https=STATION_NAME if mix.https else None)
    lines, met = [], True
    with browser_for(station, "chromium" in mix.kinds) as devtools_url:
        pid = station.service.pid
        # What the first listeners start (a page's direct connection among them) stays.
        async def warm_up():
            async with DevTools(devtools_url) as link:
                await chromium_visit(link, station.port)

        if devtools_url:
            asyncio.run(warm_up())
        visit(station.port, "127.75.1.1", DIAL)
        before = levels(pid)
        idle = cores_over(pid, 3) if mix.checks else 0.0
        crowd_list = [] if attack in MIXES else crowds(attack)
        started = [CrowdApart(station.port, addresses, count, kind) for kind, count, addresses in crowd_list]
        floods = mix.floods(station)
        for crowd in started + floods:
            crowd.start()
        flooded = time.monotonic()
        log_path = os.path.join(station.folder, "vellix.log")
        log_before = os.path.getsize(log_path) if os.path.exists(log_path) else 0
        results = {}
        try:
            if not wait_until(lambda: all(f.sent > 0 for f in floods), 60):
                lines.append("  the flood did not start: nothing it measured counts")
                met = False
            # What the flood alone costs the service, before any visitor.
            cores = cores_over(pid, FLOOD_SECONDS) - idle if mix.checks else 0.0
            for kind in mix.kinds:
                if kind == "chromium":
                    async def chromium_visits():
                        async with DevTools(devtools_url) as link:
                            return [await chromium_visit(link, station.port) for _ in range(visits)]

                    results[kind] = (asyncio.run(chromium_visits()), [])
                else:
                    results[kind] = client_visits(station.port, kind, visits)
            during = levels(pid)
            addresses = {a for _, _, group in crowd_list for a in group} | (
                set(untuned_addresses()) if attack.startswith("untuned") else set())
            held = held_by(pid, station.port, addresses) if addresses else 0
            sources = {a for f in floods for a in f.sources}
            # The flood's connections and all descriptors counted together: they come and go.
            flood_fds = descriptors_held(pid, station.port, sources)
        finally:
            flooded = time.monotonic() - flooded
            log_bytes = (os.path.getsize(log_path) if os.path.exists(log_path) else 0) - log_before
            for crowd in started + floods:
                crowd.stop()
        made = sum(c.connected for c in started)
        dropped = sum(c.drops for c in started)
        names = {"chromium": "chromium", "client": "client, 6 connections", "tls-client": "TLS client, 6 connections",
                 "tls6-client": "TLS client over IPv6, 6 connections"}
        for kind, (times, pages) in results.items():
            line, ok = visitors(names[kind], times, mix.all_of)
            if mix.page and kind != "chromium":
                page_ok = bool(pages) and statistics.median(pages) <= mix.page
                line += (f"; page median {statistics.median(pages) if pages else float('nan'):.3f} s (at most "
                         f"{mix.page} s) - target {'met' if page_ok else 'MISSED'}")
                ok = ok and page_ok
            served = [t for t in times if isinstance(t, float)]
            if attack in ("none", "none-tls") and served:
                NO_ATTACK[kind] = statistics.median(served)
            elif mix.sweep and kind in NO_ATTACK:
                median_ok = bool(served) and statistics.median(served) <= SWEEP_MEDIAN * NO_ATTACK[kind]
                line += (f"; median {statistics.median(served) if served else float('nan'):.2f} s against "
                         f"{NO_ATTACK[kind]:.2f} s without an attack (at most {SWEEP_MEDIAN}x) - target "
                         f"{'met' if median_ok else 'MISSED'}")
                ok = ok and median_ok
            lines.append(line)
            met = met and ok
        seen = {"before": before, "during": during, "held": held, "cores": cores, "floods": floods,
                "log_bytes": log_bytes, "flooded": flooded, "flood_fds": flood_fds}
        for check in mix.checks:
            line, ok = check(seen)
            lines.append(line)
            met = met and ok
        stopped = time.monotonic()
        after, returned = back_after(pid, before)
        came_back = time.monotonic() - stopped
        if mix.sweep and returned and came_back > SWEEP_BACK and not JUDGE.smoke:
            lines.append(f"  back after {came_back:.1f} s (at most {SWEEP_BACK}) - target MISSED")
            returned = False
        met = met and returned and station.running("vellix")
        lines.append(f"  service: descriptors {before[0]} -> {during[0]} -> {after[0]}, threads {before[1]} -> "
                     f"{during[1]} -> {after[1]}, memory {before[2] // 1024} -> {during[2] // 1024} -> "
                     f"{after[2] // 1024} MB ({'back' if returned else 'NOT BACK'}); crowd made {made} connections, "
                     f"{dropped} dropped, {held} held by the service at the end of the visits" +
                     "".join(f"; flood sent {f.sent} ({f.sent / flooded:.0f} a second), {f.closed} ended or refused"
                             for f in floods))
    return lines, met


def run_retakers(bin_dir, attack, limit, settings, window):
    """Sessions that hold every listener place until the service ends them, and a visitor
    every 10 s: who gets in once the sessions were first ended."""
    read_rate, own = RETAKERS[attack]
    wrapper = ["prlimit", f"--nofile={limit}:{limit}", "--"] if limit else ()
    merged = json.loads(json.dumps(settings))
    for key, value in own.items():
        merged.setdefault(key, {}).update(value)
    station = Station(bin_dir, [DIAL], settings=merged, service_wrapper=wrapper)
    try:
        sources = [f"127.80.0.{1 + i}" for i in range(5)]
        holders = Apart("holders", station.port, sources, 10, DIAL, read_rate).start()

        def sessions():
            """The holders' listener sessions, as the service counts them."""
            return sum(1 for s in station.state()["status"]["listeners"] if s["address"] in sources)
        try:
            wait_until(lambda: sessions() >= 10, 60)
            began = time.monotonic()
            ended_at, tries = None, []
            n = 0
            while time.monotonic() - began < window:
                due = began + 10 * n
                # The first end as the service saw it (looked at every second meanwhile).
                while time.monotonic() < due:
                    if ended_at is None and sessions() < 10:
                        ended_at = time.monotonic()
                    time.sleep(min(1.0, max(0.0, due - time.monotonic())))
                try:
                    visit(station.port, f"127.81.{n // 250}.{1 + n % 250}", DIAL, seconds=8)
                    tries.append((time.monotonic() - began, True))
                except AssertionError as e:
                    tries.append((time.monotonic() - began, str(e)[:160]))
                n += 1
        finally:
            holders.stop()
        after = [t for t in tries if ended_at is not None and t[0] >= ended_at - began + 10]
        got = sum(1 for t in after if t[1] is True)
        met = ended_at is not None and len(after) >= 3 and got == len(after) and station.running("vellix")
        refused = next((t[1] for t in after if t[1] is not True), None)
        lines = [f"  the sessions first ended after {ended_at - began:.0f} s, {holders.closed} ends in all"
                 if ended_at else f"  the sessions were never ended in {window} s",
                 f"  visitors every 10 s: {sum(1 for t in tries if t[1] is True)} of {len(tries)} got in; from 10 s "
                 f"after the first end {got} of {len(after)} (every one, at least 3) - target {'met' if met else 'MISSED'}"
                 + (f"; refused: {refused}" if refused else "")]
    finally:
        station.close()
    return lines, met


def run_memory(bin_dir, limit, settings, rounds):
    """The four crowds at once with the untuned offers beside, round after round: the
    service's resident size once each round has ended."""
    wrapper = ["prlimit", f"--nofile={limit}:{limit}", "--"] if limit else ()
    station = Station(bin_dir, [DIAL], settings=settings, service_wrapper=wrapper)
    sizes = []
    try:
        pid = station.service.pid
        visit(station.port, "127.75.1.1", DIAL)
        before = levels(pid)
        for _ in range(rounds):
            started = [CrowdApart(station.port, addresses, count, kind) for kind, count, addresses in crowds("all")]
            started.append(Apart("untuned", station.port, untuned_addresses(), 300, True))
            for crowd in started:
                crowd.start()
            try:
                visit(station.port, "127.75.1.2", DIAL)
            except AssertionError:
                pass
            for crowd in started:
                crowd.stop()
            after, _ = back_after(pid, before)
            sizes.append(after[2])
        growth = sizes[-1] - sizes[0]
        met = growth <= MEMORY_GROWTH and station.running("vellix")
        lines = [f"  resident size after each round: {', '.join(str(k // 1024) for k in sizes)} MB; from the first to "
                 f"the last {growth / 1024:+.1f} MB (at most {MEMORY_GROWTH // 1024}) - target {'met' if met else 'MISSED'}"]
    finally:
        station.close()
    return lines, met


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--visits", type=int, default=20)
    parser.add_argument("--attacks", default=",".join(["none", "slow", "websockets", "few-idle", "pipeliners", "all", *MIXES,
                                                       *RETAKERS, "memory"]))
    parser.add_argument("--window", type=float, default=300, help="seconds of visitors beside the retaking sessions")
    parser.add_argument("--limits", default="none,200")
    parser.add_argument("--settings", default="{}")
    parser.add_argument("--namespace", action="store_true",
                        help="run in a network namespace of its own with the IPv6 spreads (root only)")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    if args.smoke:
        # Where it can make its namespace, a sweep row over IPv6 beside the pipeliners.
        args.visits, args.attacks, args.limits = 2, "pipeliners", "200"
        JUDGE.smoke = True
        args.namespace = os.geteuid() == 0
    if args.namespace:
        made = SpreadNamespace()
        if not made.ready:
            print(f"no network namespace: {made.fault}")
            if not args.smoke:
                sys.exit(1)
            run(args)
            return
        if args.smoke:
            args.attacks += ",sweep-hello-v6-56-1000"
        try:
            made.enter()  # before any thread or child: all of them run in it
            IN_NAMESPACE.append(made.name)
            run(args)
        finally:
            made.close()
    else:
        run(args)


def run(args):
    settings = json.loads(args.settings)
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; settings {json.dumps(settings)}" +
          (f"; in network namespace {IN_NAMESPACE[0]}" if IN_NAMESPACE else ""), flush=True)
    missed = []
    for attack in args.attacks.split(","):
        for limit in args.limits.split(","):
            limit = None if limit == "none" else int(limit)
            if attack in RETAKERS:
                lines, met = run_retakers(args.bin, attack, limit, settings, args.window)
            elif attack == "memory":
                lines, met = run_memory(args.bin, limit, settings, ROUNDS)
            else:
                lines, met = run_attack(args.bin, attack, limit, args.visits, settings)
            print(f"{attack}, {'no descriptor limit' if not limit else f'{limit}-descriptor limit'}: "
                  f"targets {'met' if met else 'MISSED'}", flush=True)
            print("\n".join(lines), flush=True)
            if not met:
                missed.append(f"{attack}/{limit or 'none'}")
    print(f"machine: load {os.getloadavg()[0]:.1f} at the end; targets " +
          ("met under every attack" if not missed else "missed under " + ", ".join(missed)))
    # A full run's visitor targets are among those above; a smoke run checks its judge.
    judged = JUDGE.finish() if JUDGE.smoke else 0
    sys.exit(1 if missed or judged else 0)


if __name__ == "__main__":
    main()
