#!/usr/bin/env python3
"""A listener who walks away while the station's receivers change, in headless Chromium
against the real station (`vellix`, `vellix-broker` and two spotter engines), with
`idle_minutes` 1: "Still listening?" comes, then the engine whose receiver the page shows
stops for good, and the page moves its view to the receiver that is left by itself. Nobody
answers: the station must still stop the session about a minute after the question, not
take the page's own move for the listener.

Usage: idle_moved_page_test.py BIN_DIR OUT_DIR
"""
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from chromium_page import check_one_page  # noqa: E402
from vellix_station import Station  # noqa: E402

BIN, OUT = sys.argv[1], sys.argv[2]
GONE, LEFT = 14074000, 7074000
STOPPED = "Stopped: nobody answered “Still listening?”. Reload the page to listen again."


def main():
    station = Station(BIN, [GONE, LEFT], settings={"listeners": {"idle_minutes": 1}})

    async def walk_away(page, failures):
        await page.wait_for(f"vellix.connected && vellix.row() && vellix.view().hi > {GONE}", "the page got no row")
        await page.wait_for("!document.getElementById('ask').hidden", "no question after a minute", seconds=120)
        station.stop("engine-0", signal.SIGKILL)
        # The receiver goes from the station's report and the page shows the one left.
        await page.wait_for(f"vellix.view().hi < {GONE} && vellix.view().lo < {LEFT}",
                            "the page did not move its view to the receiver left", seconds=60)
        notice = await page.wait_for("""document.getElementById('notice').textContent.includes('Stopped:') &&
            document.getElementById('notice').textContent""", "the listener was never stopped", seconds=90)
        failures.check(STOPPED in notice, f"notice {notice!r}")
        print(f"asked, the page moved to {await page.evaluate('vellix.view()')} by itself, then stopped: {notice!r}")
        await page.screenshot(os.path.join(OUT, "idle-moved-stopped.png"))

    check_one_page(station, f"http://127.0.1.2:{station.port}/?f={GONE}&mode=USB", walk_away,
                   "idle moved page test passed", logs=("vellix", "broker", "engine-1"))


if __name__ == "__main__":
    main()
