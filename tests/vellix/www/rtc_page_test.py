#!/usr/bin/env python3
"""The listener page's direct path in headless Chromium against the real station.

The real `vellix` service and `vellix-broker` with a spotter engine fed the recording of a
carrier 1500 Hz above the 14.074 MHz USB dial (the page test's station). The page, on
127.0.1.2, opens its WebRTC peer beside the WebSocket: the service logs the listener as
connected directly, the settings API lists it with the path "direct", rows arrive on
"rows", audio and text on "vellix", and the decoded audio peaks at 1500 Hz. Closing the
page's peer puts the listener back on the WebSocket, where the audio goes on.

Chromium switches for this loopback-only run: --allow-loopback-in-peer-connection (host
candidates on loopback) and --disable-features=WebRtcHideLocalIpsWithMdns (addresses, not
mDNS names, which the station drops). The station's `network.ice` is empty, so neither
side asks a STUN server.

Usage: rtc_page_test.py BIN_DIR OUT_DIR
"""
import asyncio
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from chromium_page import DevTools, chromium_beside, open_page, peak_hz, verdict  # noqa: E402
from vellix_station import Station  # noqa: E402

BIN, OUT = sys.argv[1], sys.argv[2]
DIAL = 14074000


def wait_log(station, pattern, what, seconds=30):
    for _ in range(seconds * 10):
        m = re.search(pattern, station.log("vellix"))
        if m:
            return m
        time.sleep(0.1)
    raise AssertionError(f"{what}: the service log has no {pattern!r}")


async def drive(browser, station):
    address = "127.0.1.2"
    page = await open_page(browser, f"http://{address}:{station.port}/?f={DIAL}&mode=USB&codec=pcm&listen=1")
    failures = []

    await page.wait_for("window.vellix && vellix.rtc && vellix.rtc.state === 'open'", "the peer did not open")
    connected = wait_log(station, r"listener (\d+) connected directly", "direct")
    number = int(connected.group(1))
    listeners = station.state()["status"]["listeners"]
    if [l.get("path") for l in listeners] != ["direct"]:
        failures.append(f"state listeners {listeners}")

    # A change of bandwidth makes the broker answer with a "state" text: it comes on "vellix".
    await page.evaluate("document.getElementById('bw').value = '2700'; "
                                    "document.getElementById('bw').dispatchEvent(new Event('change')); true")
    await page.wait_for("""vellix.rtc.counters.rows >= 10 && vellix.rtc.counters.binaries >= 75
        && vellix.rtc.counters.texts >= 1""", "frames on the channels")
    rate, samples = await page.evaluate("[vellix.audioRate, vellix.recentAudio(4800)]")
    direct_hz = peak_hz(samples[-2400 * rate // 12000:], rate)
    if abs(direct_hz - 1500) > 20:
        failures.append(f"direct audio peaks at {direct_hz} Hz")
    await page.screenshot(os.path.join(OUT, "listener-page-direct.png"))

    # The page drops its peer: back on the WebSocket, and the audio goes on there.
    # Counted and closed in one step: what comes between two looks at a busy page is no fault.
    before = await page.evaluate("""(() => { const counted = [vellix.counters.chunks[1], vellix.rtc.counters.binaries];
        vellix.peer.close(); return counted; })()""")
    wait_log(station, rf"listener {number} is back on the WebSocket", "back on the WebSocket")
    await page.wait_for(f"vellix.counters.chunks[1] >= {before[0]} + 75", "audio after the peer closed")
    after = await page.evaluate("vellix.rtc.counters.binaries")
    if after > before[1] + 5:
        failures.append(f"audio still on the channel after close: {before[1]} then {after}")
    rate, samples = await page.evaluate("[vellix.audioRate, vellix.recentAudio(4800)]")
    socket_hz = peak_hz(samples[-2400 * rate // 12000:], rate)
    if abs(socket_hz - 1500) > 20:
        failures.append(f"audio over the WebSocket peaks at {socket_hz} Hz")
    listeners = station.state()["status"]["listeners"]
    if [l.get("path") for l in listeners] != ["port"]:
        failures.append(f"state listeners after close {listeners}")
    failures += await page.trouble()
    await page.close()
    print(f"listener {number}: direct audio {direct_hz} Hz, then {socket_hz} Hz over the WebSocket")
    return failures


def main():
    station = Station(BIN, [DIAL], settings={"network": {"ice": []}})
    with chromium_beside(station, ("--allow-loopback-in-peer-connection",
                                   "--disable-features=WebRtcHideLocalIpsWithMdns")) as (devtools_url, _):

        async def run():
            async with DevTools(devtools_url) as link:
                return await drive(link, station)

        try:
            failures = asyncio.run(run())
        except AssertionError as e:
            failures = [str(e)]
        verdict(station, failures, ("vellix", "broker"), "rtc page test passed")


if __name__ == "__main__":
    main()
