#!/usr/bin/env python3
"""The listener page as a listener uses it, in headless Chromium against the real station.

The station: the real `vellix` service and `vellix-broker`, and a spotter engine (FT8
decoder at 14.074 MHz) fed a recording with stations at known frequencies: a carrier at
14.0607 MHz, a USB tone 1500 Hz above the 14.074 MHz dial and an AM station at 14.15 MHz.
The spotter's ALL.TXT holds recent decodes. The station blocks AM broadcast audio and asks
idle listeners after a minute. Every page is served under the public port's
Content-Security-Policy; a refusal under it or a script error fails the test.

Page A (127.0.1.2) goes through what a listener does: it opens on the whole capture with a
scale whose labels match the rows' edges, shows the station, tunes by clicking the
carrier, zooms in four steps and out again, switches modes (each at its width, and back),
drags a passband edge, steps with the keys, follows a spot, keeps listening across a
broker restart and is refused audio in the AM broadcast band. Screenshots at 1400x900 and
390x844 go to OUT_DIR. Page B (127.0.1.3) only waits: it is asked "Still listening?" and
the operator ends its session.

Usage: band_page_test.py BIN_DIR OUT_DIR
"""
import asyncio
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from chromium_page import DevTools, Failures, box, chromium_beside, open_page, peak_hz, verdict  # noqa: E402
from vellix_station import Station, wait_for  # noqa: E402

BIN, OUT = sys.argv[1], sys.argv[2]
DIAL = 14074000
CARRIER = 14060700
TONE = DIAL + 1500  # the USB tone above the dial
STATION = {"name": "Hilltop Receiver", "callsign": "K1VLX", "operator": "Ann Example",
           "location": "Hilltop, Vermont", "grid": "FN33ab", "antenna": "Inverted L, 40 m of wire",
           "description": "A quiet rural station on a hill.", "banner": "20 m is open this afternoon.",
           "contact": "k1vlx@example.org"}
# Every mode at its usual width.
WIDTHS = [("USB", 2700), ("CW", 500), ("AM", 8000), ("FM", 12000), ("USB", 2700)]


def all_txt_line(t, message, snr=-10, audio=1200):
    stamp = time.strftime("%y%m%d_%H%M%S", time.gmtime(t))
    return f"{stamp} {DIAL / 1e6:11.6f} Rx FT8   {snr:4d}  0.1 {audio:4d} {message}\n"


async def settled(page, what):
    """Waits for a row of the view on screen; returns the view and what the scale shows."""
    await page.wait_for("""(() => { const r = vellix.row(), v = vellix.view();
        return r && v && r.lo === v.lo && r.hi === v.hi; })()""", f"{what}: no row of the view")
    return await page.evaluate("({row: (({lo, hi}) => ({lo, hi}))(vellix.row()), shown: vellix.display()})")


def labels_match(seen, failures, what):
    """Each label of the scale names the frequency at its place in the rows' own edges."""
    lo, hi = seen["row"]["lo"], seen["row"]["hi"]
    width = seen["shown"]["width"]
    labels = seen["shown"]["labels"]
    failures.check(len(labels) >= 3, f"{what}: {len(labels)} labels")
    pixel = (hi - lo) / width
    for label in labels:
        at = lo + label["x"] / width * (hi - lo)
        failures.check(abs(float(label["text"]) * 1000 - at) <= pixel,
                       f"{what}: label {label['text']} drawn at {at:.0f} Hz (view {lo:.0f}-{hi:.0f})")


async def state_is(page, condition, what, seconds=20):
    return await page.wait_for(f"vellix.state && ({condition}) && vellix.state", what, seconds)


def carrier_in(row, around, spread=1500):
    """The frequency of the strongest bin within `spread` Hz of `around`."""
    values, lo, hi = row["values"], row["lo"], row["hi"]
    width = (hi - lo) / len(values)
    best = max((i for i in range(len(values)) if abs(lo + (i + 0.5) * width - around) <= spread),
               key=lambda i: values[i])
    return lo + (best + 0.5) * width, width


async def old_rows_peak(page, f, view):
    """The brightest column near frequency f in the waterfall's lines 30 to 60 (rows drawn a
    few seconds ago), and the canvas's width."""
    return await page.evaluate(f"""(() => {{
        const c = document.getElementById('waterfall'), w = c.width;
        const near = ({f} - {view['lo']}) / ({view['hi']} - {view['lo']}) * w;
        const x0 = Math.max(0, Math.floor(near - w / 20)), x1 = Math.min(w, Math.ceil(near + w / 20));
        const d = c.getContext('2d').getImageData(x0, 30, x1 - x0, 30).data;
        const sums = new Array(x1 - x0).fill(0);
        for (let y = 0; y < 30; y++) for (let x = 0; x < x1 - x0; x++) {{
            const i = 4 * (y * (x1 - x0) + x); sums[x] += d[i] + d[i + 1] + d[i + 2]; }}
        let best = 0; for (let x = 1; x < sums.length; x++) if (sums[x] > sums[best]) best = x;
        return [x0 + best + 0.5, w]; }})()""")


async def click_at(page, f):
    """Clicks the waterfall at frequency f of the view on screen."""
    view = await page.evaluate("vellix.view()")
    b = await box(page, "overlay")
    x = b["x"] + (f - view["lo"]) / (view["hi"] - view["lo"]) * b["w"]
    await page.click(x, b["y"] + b["h"] / 2)


async def heard(page, want, tolerance, seconds=0.3, queued=0.7, within=10):
    """The tone of the audio decoded after the call, however slowly it comes: the peak of
    `seconds` of it after the `queued` seconds the channel still held from before the tuning,
    or of a later such piece within the first `within` seconds (a busy machine queues more),
    the first within `tolerance` of `want`; else the last piece's."""
    # The rate is the decoder's, known once it has given samples: chunks that came are not
    # yet decoded on a busy machine, and Opus decodes at a rate of its own.
    await page.wait_for("vellix.recentCount > 0", "no audio decoded")
    # A minute of memory for what is heard (the page keeps four seconds), so that a slow look
    # at a busy page still finds the samples that follow the tuning.
    rate, start = await page.evaluate("""(() => {
        if (vellix.recent.length < 60 * vellix.audioRate) vellix.recent = new Float32Array(60 * vellix.audioRate);
        return [vellix.audioRate, vellix.recentCount]; })()""")
    step = int(seconds * rate)
    hz = None
    for end in range(start + int(queued * rate) + step, start + int(within * rate) + 1, step):
        await page.wait_for(f"vellix.recentCount >= {end}", "no audio after the tuning")
        now, samples = await page.evaluate(f"""(() => {{
            const ring = vellix.recent, from = {end - step};
            if (vellix.recentCount - from > ring.length) return [vellix.audioRate, null];
            const out = []; for (let i = from; i < {end}; i++) out.push(ring[i % ring.length]);
            return [vellix.audioRate, out]; }})()""")
        assert samples is not None, "the audio after the tuning was overwritten before it was read"
        assert now == rate, f"the audio's rate went from {rate} to {now} Hz while it was heard"
        hz = peak_hz(samples, rate)
        if abs(hz - want) <= tolerance:
            break
    return hz


async def desktop(page):
    await page.call("Emulation.setDeviceMetricsOverride", {"width": 1400, "height": 900, "deviceScaleFactor": 1,
                                                           "mobile": False})


async def listener_a(page, station, failures):
    await desktop(page)
    hello = await page.wait_for("vellix.station && vellix.station.coverage.length && vellix.station", "no hello")
    lo, hi = hello["coverage"][0]
    whole = {"lo": math.ceil(lo), "hi": math.floor(hi)}

    # The whole capture, with labels that match the rows the station sends for it.
    seen = await settled(page, "the first view")
    failures.check(seen["row"] == whole, f"first view {seen['row']}, the receiver covers {whole}")
    labels_match(seen, failures, "whole capture")
    names = [b for b in seen["shown"]["labels"]]
    failures.check(bool(names), "no labels")

    # The station, described.
    header = await page.evaluate("document.querySelector('header').innerText")
    for key in ("callsign", "location", "antenna", "operator", "banner", "contact"):
        failures.check(STATION[key] in header, f"the page does not show the {key}: {header!r}")
    failures.check("FN33ab" in header, "no grid")
    count = await page.evaluate("document.getElementById('listeners').textContent")
    failures.check(count.startswith("2 of 10"), f"listener count {count!r}")
    left = await page.evaluate("document.getElementById('time-left').textContent")
    failures.check(left == "60 min left", f"time left {left!r}")

    # Listening on the first tuning: USB at the station's decoder dial.
    await page.evaluate("document.activeElement.blur(); true")
    await page.key(" ")
    first = await state_is(page, "vellix.state.listening", "space did not start listening")
    failures.check((first["f"], first["mode"], first["bw"]) == (DIAL, "USB", 2700), f"first state {first}")
    await page.wait_for("vellix.counters.chunks[1] + vellix.counters.chunks[3] + vellix.counters.chunks[4] > 10",
                        "no audio")
    hz = await heard(page, 1500, 20)
    failures.check(abs(hz - 1500) <= 20, f"USB at the dial: audio peaks at {hz} Hz")

    # Each mode at its width, kept while the page is open.
    for mode, bw in WIDTHS:
        await page.evaluate(f"(() => {{ const s = document.getElementById('mode'); s.value = '{mode}';"
                            "s.dispatchEvent(new Event('change')); return true; })()")
        got = await state_is(page, f"vellix.state.mode === '{mode}' && vellix.state.bw === {bw}", f"{mode} at {bw} Hz")
        print(f"{mode}: state bw {got['bw']}")

    # CW: a click on the carrier tunes there (a pixel is about 220 Hz wide here).
    await page.evaluate("(() => { const s = document.getElementById('mode'); s.value = 'CW';"
                        "s.dispatchEvent(new Event('change')); return true; })()")
    await state_is(page, "vellix.state.mode === 'CW'", "CW")
    row = await page.evaluate("vellix.row()")
    carrier, bin_width = carrier_in(row, CARRIER)
    failures.check(abs(carrier - CARRIER) <= bin_width, f"the waterfall shows the carrier at {carrier:.0f} Hz")
    await click_at(page, carrier)
    coarse = await state_is(page, f"Math.abs(vellix.state.f - {CARRIER}) < 400", "the click did not tune to the carrier")
    failures.check(abs(coarse["f"] - CARRIER) <= bin_width / 2 + 10 and coarse["f"] % 10 == 0,
                   f"coarse click tuned {coarse['f']}")

    # Zoom in four steps (keys and buttons), each a view the station's rows then follow.
    spans = []
    await page.wait_for("vellix.counters.rows > 80", "rows")
    for i, how in enumerate(["key", "key", "button", "button"]):
        before = await page.evaluate("vellix.view()")
        if how == "key":
            await page.evaluate("document.getElementById('display').focus(); true")
            await page.key("+")
        else:
            b = await box(page, "zoom-in")
            await page.click(b["x"] + b["w"] / 2, b["y"] + b["h"] / 2)
        if i == 0:
            # The rows drawn before the zoom are stretched to it: the column of the USB tone
            # (away from the dial the zoom keeps in place) is where the new scale puts it.
            after = await page.evaluate("vellix.view()")
            x, width = await old_rows_peak(page, TONE, after)
            want = (TONE - after["lo"]) / (after["hi"] - after["lo"]) * width
            failures.check(abs(x - want) <= 3, f"old rows after zooming: the tone at column {x}, "
                                               f"the new scale puts it at {want:.1f} (before: {before})")
        seen = await settled(page, f"zoom in {i + 1}")
        spans.append(seen["row"]["hi"] - seen["row"]["lo"])
        labels_match(seen, failures, f"zoom in {i + 1}")
        failures.check(seen["row"]["lo"] < coarse["f"] < seen["row"]["hi"], f"zoom in {i + 1} lost the dial")
    full = whole["hi"] - whole["lo"]
    failures.check([round(full / s) for s in spans] == [2, 4, 8, 16], f"zoomed spans {spans}")

    # Zoomed in, a click on the carrier lands on it: the CW tone is the carrier's.
    row = await page.evaluate("vellix.row()")
    carrier, bin_width = carrier_in(row, CARRIER)
    await page.evaluate("vellix.state = null; true")  # the click's own state, even for the same dial
    await click_at(page, carrier)
    fine = await state_is(page, f"Math.abs(vellix.state.f - {CARRIER}) <= 20", "the fine click did not tune to the carrier")
    tone = 700 + CARRIER - fine["f"]
    hz = await heard(page, tone, 15)
    print(f"carrier at {carrier:.0f} Hz (bins of {bin_width:.1f} Hz): tuned {fine['f']}, CW tone {hz} Hz")
    failures.check(abs(fine["f"] - CARRIER) <= 20, f"fine click tuned {fine['f']}")
    failures.check(abs(hz - tone) <= 15, f"CW on the carrier: audio peaks at {hz} Hz")

    # The passband's edge, dragged, widens CW; USB comes back at 2.7 kHz, CW as dragged.
    shown = await page.evaluate("vellix.display()")
    b = await box(page, "overlay")
    edge = b["x"] + shown["marker"]["hi"]
    await page.drag(edge, b["y"] + b["h"] / 2, edge + 30)
    dragged = await state_is(page, "vellix.state.mode === 'CW' && vellix.state.bw > 600 && "
                             "vellix.state.bw === vellix.tune().bw", "dragging the edge")
    pixel = (shown["view"]["hi"] - shown["view"]["lo"]) / shown["width"]
    failures.check(abs(dragged["bw"] - (500 + 2 * 30 * pixel)) <= 30, f"edge dragged 30 px: bw {dragged['bw']}")
    for mode, bw in (("USB", 2700), ("CW", dragged["bw"])):
        await page.evaluate(f"(() => {{ const s = document.getElementById('mode'); s.value = '{mode}';"
                            "s.dispatchEvent(new Event('change')); return true; })()")
        await state_is(page, f"vellix.state.mode === '{mode}' && vellix.state.bw === {bw}", f"back to {mode} at {bw}")

    # Keys: right steps 10 Hz, up 100 Hz.
    before = (await page.evaluate("vellix.state"))["f"]
    await page.evaluate("document.getElementById('display').focus(); true")
    await page.key("ArrowRight")
    await page.key("ArrowUp")
    await state_is(page, f"vellix.state.f === {before + 110}", "arrow keys")

    # A zoomed screenshot: the marker, the passband and the carrier under it.
    await page.screenshot(os.path.join(OUT, "band-page-zoomed-1400x900.png"))

    # And out again, four steps, to the whole capture.
    for i in range(4):
        b = await box(page, "zoom-out")
        await page.click(b["x"] + b["w"] / 2, b["y"] + b["h"] / 2)
        seen = await settled(page, f"zoom out {i + 1}")
        labels_match(seen, failures, f"zoom out {i + 1}")
    failures.check(seen["row"] == whole, f"zoomed out to {seen['row']}, not {whole}")

    # The wheel over the waterfall zooms about the pointer; over the scale it steps the dial.
    b = await box(page, "overlay")
    x = b["x"] + b["w"] * 0.3
    under = whole["lo"] + (x - b["x"]) / b["w"] * (whole["hi"] - whole["lo"])
    await page.wheel(x, b["y"] + b["h"] / 2, -100)
    seen = await settled(page, "wheel zoom")
    span = seen["row"]["hi"] - seen["row"]["lo"]
    at = seen["row"]["lo"] + (x - b["x"]) / b["w"] * span
    failures.check(round(full / span) == 2 and abs(at - under) <= span / b["w"],
                   f"wheel zoom: span {span}, {at:.0f} Hz under the pointer, was {under:.0f}")
    await page.wheel(x, b["y"] + b["h"] / 2, 100)
    seen = await settled(page, "wheel zoom out")
    failures.check(seen["row"] == whole, f"wheel zoom out: {seen['row']}")
    before = (await page.evaluate("vellix.state"))["f"]
    scale = await box(page, "scale")
    await page.wheel(scale["x"] + scale["w"] / 2, scale["y"] + scale["h"] / 2, -100)
    await state_is(page, f"vellix.state.f === {before + 10}", "the wheel over the scale did not step the dial")
    await asyncio.sleep(4)  # a few seconds of rows at the whole view for the picture

    # A spot: listed as a link, marked where it falls, and a click tunes to it.
    spot = await page.wait_for("""(() => { const a = [...document.querySelectorAll('#spots a')]
        .find((x) => x.closest('tr').textContent.includes('K1ABC')); return a && a.getBoundingClientRect().toJSON(); })()""",
                               "no spot link")
    shown = await page.evaluate("vellix.display()")
    marks = [m for m in shown["spots"] if m["call"] == "K1ABC"]
    want_x = (DIAL + 1200 - shown["view"]["lo"]) / (shown["view"]["hi"] - shown["view"]["lo"]) * shown["width"]
    failures.check(any(abs(m["x"] - want_x) < 1 and m.get("labelled") for m in marks),
                   f"K1ABC marked at {marks}, expected x {want_x:.1f}")
    await page.screenshot(os.path.join(OUT, "band-page-1400x900.png"))
    await page.click(spot["x"] + spot["width"] / 2, spot["y"] + spot["height"] / 2)
    tuned = await state_is(page, f"vellix.state.mode === 'USB' && vellix.state.f === {DIAL}", "the spot link did not tune")
    failures.check(tuned["f"] + tuned["low"] < DIAL + 1200 < tuned["f"] + tuned["bw"], f"spot outside the passband {tuned}")
    await page.call("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 2})
    await page.screenshot(os.path.join(OUT, "band-page-390x844.png"), 390, 844, mobile=True)
    # Two fingers spread apart zoom in about their middle.
    b = await box(page, "overlay")
    await page.pinch(b["x"] + b["w"] / 2, b["y"] + b["h"] / 2, 60, 240)
    seen = await settled(page, "pinch")
    span = seen["row"]["hi"] - seen["row"]["lo"]
    failures.check(3 <= full / span <= 5, f"pinching 60 to 240 px gave a span of {span} Hz of {full}")
    labels_match(seen, failures, "pinched, on a phone")
    await page.call("Emulation.setTouchEmulationEnabled", {"enabled": False})
    await desktop(page)

    # The broker goes and comes back: the page says so, and listening goes on by itself.
    restart = asyncio.ensure_future(asyncio.to_thread(station.restart_broker, 2.0))
    # Read while the broker is away, in the same look as its absence.
    away = await page.wait_for("""vellix.station && !vellix.station.on_air && [
        document.getElementById('notice').textContent, document.getElementById('listen').textContent]""",
                               "the page did not see the broker go")
    await restart
    failures.check("away" in away[0] and away[1] == "Stop", f"while the broker is away: {away}")
    chunks = await page.evaluate("vellix.counters.chunks[1] + vellix.counters.chunks[3] + vellix.counters.chunks[4]")
    await page.wait_for(f"vellix.station.on_air && vellix.state.listening && vellix.counters.chunks[1] + "
                        f"vellix.counters.chunks[3] + vellix.counters.chunks[4] > {chunks} + 10",
                        "no audio after the broker came back", 90)
    button = await page.evaluate("[document.getElementById('listen').textContent, document.getElementById('notice').hidden]")
    failures.check(button == ["Stop", True], f"after the broker came back: {button}")

    # AM broadcast is blocked: the refusal turns the button back to Listen.
    await page.evaluate("(() => { const s = document.getElementById('mode'); s.value = 'AM';"
                        "s.dispatchEvent(new Event('change')); return true; })()")
    await state_is(page, "vellix.state.mode === 'AM'", "AM")
    freq = await box(page, "freq")
    await page.click(freq["x"] + freq["w"] / 2, freq["y"] + freq["h"] / 2)
    await page.evaluate("document.getElementById('freq').select(); true")
    await page.type("1000")
    await page.key("Enter")
    refusal = await page.wait_for("vellix.refusals.find((r) => r.why === 'blocked')", "no blocked refusal")
    button = """[document.getElementById('listen').textContent,
        document.getElementById('listen').getAttribute('aria-pressed'), vellix.listening,
        document.getElementById('notice').textContent]"""
    try:
        shown = await page.wait_for(f"(() => {{ const b = {button}; "
                                    "return b[0] === 'Listen' && b[1] === 'false' && b[2] === false && b; }})()",
                                    "the button", 20)
    except AssertionError:
        shown = await page.evaluate(button)
    failures.check(shown[:3] == ["Listen", "false", False], f"after the refusal the button shows {shown}")
    failures.check(refusal["text"] in shown[3].split("\n"), f"notice {shown[3]!r}")


async def listener_b(page, station, failures):
    """Silent: asked "Still listening?" after a minute, then ended by the operator."""
    await page.wait_for("vellix.connected", "page B did not connect")
    await page.wait_for("!document.getElementById('ask').hidden", "page B was not asked", 150)
    await page.screenshot(os.path.join(OUT, "band-page-asked-390x844.png"), 390, 844, mobile=True)
    # The broker came and went meanwhile; what it refused while its receivers were unknown
    # is no longer said.
    stale = await page.evaluate("[document.getElementById('notice').hidden, document.getElementById('notice').textContent]")
    failures.check(stale[0], f"page B still says {stale[1]!r}")
    listeners = station.state()["status"]["listeners"]
    failures.check(len(listeners) == 2, f"listeners {listeners}")
    # Page B came first: the lower session number.
    station.kick(min(l["number"] for l in listeners))
    await page.wait_for("!vellix.connected", "page B's session did not end")
    shown = await page.evaluate("""({ask: document.getElementById('ask').hidden,
        count: document.getElementById('listeners').textContent, left: document.getElementById('time-left').textContent,
        button: [document.getElementById('listen').textContent, document.getElementById('listen').disabled],
        notice: document.getElementById('notice').textContent})""")
    failures.check(shown["ask"] and shown["count"] == "" and shown["left"] == "" and shown["button"] == ["Listen", True],
                   f"after the session ended: {shown}")
    failures.check(shown["notice"] == "The station operator ended your session.", f"notice {shown['notice']!r}")
    await page.screenshot(os.path.join(OUT, "band-page-ended-390x844.png"), 390, 844, mobile=True)


def main():
    station = Station(BIN, [DIAL], decoders=True,
                      settings={"station": STATION, "content": {"block_am_broadcast": True},
                                "listeners": {"idle_minutes": 1}},
                      signals=["--analog", f"mode=USB,freq={CARRIER - 700},audio=700,level=-30",
                               "--analog", "mode=AM,freq=14150000,audio=1000,level=-30",
                               "--signal", "mode=CW,dial=14030000,audio=700,snr=25,text=CQ CQ DE K1VLX K"])
    now = int(time.time())
    with open(station.all_txt, "a") as f:
        f.write(all_txt_line(now - 120, "CQ K1ABC FN42"))
        f.write(all_txt_line(now - 60, "CQ W9XYZ EN52", snr=-14, audio=800))
        f.write(all_txt_line(now - 30, "CQ DX N0CALL EN34", snr=-3, audio=2100))
    with chromium_beside(station) as (devtools_url, _):
        failures = Failures()

        async def drive():
            async with DevTools(devtools_url) as link:
                b = await open_page(link, f"http://127.0.1.3:{station.port}/")
                await b.wait_for("vellix.connected", "page B did not connect")
                a = await open_page(link, f"http://127.0.1.2:{station.port}/")
                try:
                    await listener_a(a, station, failures)
                except AssertionError as e:
                    failures.check(False, str(e))
                try:
                    await listener_b(b, station, failures)
                except AssertionError as e:
                    failures.check(False, str(e))
                for name, page in (("A", a), ("B", b)):
                    for trouble in await page.trouble():
                        failures.check(False, f"page {name}: {trouble}")
                # The policy was in force: an inline script is refused.
                failures.check(await a.policy_holds(), "the page was not served under its policy")

        asyncio.run(drive())
        verdict(station, failures, ("vellix", "broker", "engine-0"), "band page test passed")


if __name__ == "__main__":
    main()
