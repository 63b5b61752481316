#!/usr/bin/env python3
"""The listener page in headless Chromium against the real station.

The station: the real `vellix` service and `vellix-broker`, and a spotter engine
(`morlith`, decoder mode, FT8 at 14.074 MHz) that the broker attaches to, fed in real time
by the fake rtl_tcp with a recording of a carrier 1500 Hz above the 14.074 MHz USB dial.
The spotter's ALL.TXT holds a few recent decodes. For each codec a listener page (on its
own 127.0.1.x address, one page after the other) tunes USB to the dial and listens; its decoded audio must peak at
1500 Hz, its waterfall row must peak at the carrier, a fixture spot must be listed, and the
settings API must show the listener on the public port. Chromium is driven over the
DevTools protocol with a small client of our own.

Usage: page_test.py BIN_DIR OUT_DIR
"""
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from chromium_page import DevTools, chromium_beside, open_page, peak_hz, verdict  # noqa: E402
from vellix_station import Station  # noqa: E402

BIN, OUT = sys.argv[1], sys.argv[2]
DIAL = 14074000
CARRIER = DIAL + 1500
CODEC_KIND = {"pcm": "1", "adpcm": "4", "opus": "3"}


def all_txt_line(t, message, snr=-10, audio=1200):
    stamp = time.strftime("%y%m%d_%H%M%S", time.gmtime(t))
    return f"{stamp} {DIAL / 1e6:11.6f} Rx FT8   {snr:4d}  0.1 {audio:4d} {message}\n"


async def listener(browser, number, station, codec, host=None, expect=None):
    """One page asking for `codec` at `host` (its own 127.0.1.x address by default), which
    should end up on `expect` (the codec asked for by default)."""
    address = host or f"127.0.1.{number}"
    expect = expect or codec
    # A browser without WebRTC: the page stays on its WebSocket (rtc_page_test.py covers the peer).
    page = await open_page(browser, f"http://{address}:{station.port}/?f={DIAL}&mode=USB&codec={codec}&listen=1",
                           "delete window.RTCPeerConnection;")
    kind = CODEC_KIND[expect]

    async def ready():
        for _ in range(600):
            # Chunks that came and samples decoded from them: a busy page decodes Opus late.
            got = await page.evaluate(f"""window.vellix ? [window.vellix.counters.chunks[{kind}],
                window.vellix.counters.rows, document.querySelector('#spots tbody').textContent,
                window.isSecureContext, window.vellix.recentCount] : null""")
            if got and got[0] >= 75 and got[1] >= 10 and "K1ABC" in got[2] and got[4] >= 4800:
                return got
            await asyncio.sleep(0.1)
        state = await page.evaluate("JSON.stringify(window.vellix && {c: vellix.counters, s: vellix.state, r: vellix.refusals, codec: vellix.codec})")
        raise AssertionError(f"{codec} listener not ready: {state} {await page.trouble()}")

    got = await ready()
    audio = await page.evaluate("[vellix.audioRate, vellix.recentAudio(4800)]")
    rate, samples = audio
    row = await page.evaluate("vellix.row()")
    values = row["values"]
    best = max(range(len(values)), key=lambda i: values[i])
    row_peak = row["lo"] + (best + 0.5) * (row["hi"] - row["lo"]) / len(values)
    await page.screenshot(os.path.join(OUT, f"listener-page-{codec}{'-' + host if host else ''}.png"))
    secure = got[3]
    applied = await page.evaluate("vellix.codec")
    listeners = station.state()["status"]["listeners"]
    trouble = await page.trouble()
    await page.close()
    return {"listeners": listeners, "codec": codec, "rate": rate, "hz": peak_hz(samples[-2400 * rate // 12000:], rate),
            "row_peak": row_peak, "bin": (row["hi"] - row["lo"]) / len(values), "secure": secure,
            "applied": applied, "expect": expect, "host": address, "trouble": trouble}


def main():
    station = Station(BIN, [DIAL], decoders=True)
    # The spotter decodes while the station is up: recent decodes at the shared decoder's dial.
    now = int(time.time())
    with open(station.all_txt, "a") as f:
        f.write(all_txt_line(now - 120, "CQ K1ABC FN42"))
        f.write(all_txt_line(now - 60, "W9XYZ K1ABC -12", snr=-14, audio=800))
    # A name that is not loopback by its spelling makes an insecure context, where the page
    # has no WebCodecs and asks for IMA ADPCM in place of Opus; it still reaches 127.0.1.5.
    with chromium_beside(station, ("--host-resolver-rules=MAP vellix.test 127.0.1.5",)) as (devtools_url, _):

        async def drive():
            async with DevTools(devtools_url) as browser_link:
                results = []
                for number, codec in enumerate(("pcm", "adpcm", "opus"), start=2):
                    results.append(await listener(browser_link, number, station, codec))
                results.append(await listener(browser_link, 5, station, "opus", "vellix.test", "adpcm"))
                return results

        results = asyncio.run(drive())
        failures = []
        for r in results:
            print(f"{r['codec']} at {r['host']}: audio {r['hz']} Hz at {r['rate']} Hz, row peak {r['row_peak']:.0f} Hz, "
                  f"secure context {r['secure']}, codec {r['applied']}")
            if r["applied"] != r["expect"]:
                failures.append(f"{r['codec']} at {r['host']}: the page chose {r['applied']}")
            if r["secure"] != r["host"].startswith("127."):
                failures.append(f"{r['codec']} at {r['host']}: secure context {r['secure']}")
            if abs(r["hz"] - 1500) > 20:
                failures.append(f"{r['codec']}: audio peaks at {r['hz']} Hz")
            if abs(r["row_peak"] - CARRIER) > 2 * r["bin"]:
                failures.append(f"{r['codec']}: waterfall peaks at {r['row_peak']:.0f} Hz")
            for trouble in r["trouble"]:
                failures.append(f"{r['codec']} at {r['host']}: {trouble}")
            # The settings API shows the listener, on the public port.
            if not r["listeners"] or any(l.get("path") != "port" for l in r["listeners"]):
                failures.append(f"{r['codec']}: state listeners {json.dumps(r['listeners'])}")
        verdict(station, failures, ("vellix", "broker", "engine-0"), "page test passed")


if __name__ == "__main__":
    main()
