#!/usr/bin/env python3
"""A listener who walks away, in headless Chromium against the real station (`vellix`,
`vellix-broker` and a spotter engine), with `idle_minutes` 1: "Still listening?" comes,
the window then changes size (the page asks its rows again for the new width, as it does
when a notice bar narrows the display), and nobody answers. The station must still stop the
session about a minute after the question.

Usage: idle_page_test.py BIN_DIR OUT_DIR
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from chromium_page import check_one_page  # noqa: E402
from vellix_station import Station  # noqa: E402

BIN, OUT = sys.argv[1], sys.argv[2]
DIAL = 14074000
STOPPED = "Stopped: nobody answered “Still listening?”. Reload the page to listen again."


async def size(page, width):
    await page.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": 900, "deviceScaleFactor": 1,
                                                           "mobile": False})


async def walk_away(page, failures):
    await size(page, 1400)
    await page.wait_for("vellix.connected && vellix.row()", "the page got no row")
    await page.wait_for("!document.getElementById('ask').hidden", "no question after a minute", seconds=120)
    sent = await page.evaluate("vellix.view()")
    wide = await page.evaluate("vellix.display().width")
    # The window narrows: the page asks the same span in fewer values.
    await size(page, 1000)
    await page.wait_for(f"vellix.display().width < {wide}", "the display did not narrow")
    notice = await page.wait_for("""document.getElementById('notice').textContent.includes('Stopped:') &&
        document.getElementById('notice').textContent""", "the listener was never stopped", seconds=90)
    failures.check(STOPPED in notice, f"notice {notice!r}")
    print(f"asked, the view {sent} asked again at the new width, then stopped: {notice!r}")
    await page.screenshot(os.path.join(OUT, "idle-stopped.png"))


def main():
    station = Station(BIN, [DIAL], decoders=True, settings={"listeners": {"idle_minutes": 1}})
    check_one_page(station, f"http://127.0.1.2:{station.port}/?f={DIAL}&mode=USB", walk_away, "idle page test passed")


if __name__ == "__main__":
    main()
