#!/usr/bin/env python3
"""The band display's edges in headless Chromium against the real station (`vellix`,
`vellix-broker`, a spotter engine with an FT8 decoder at 14.074 MHz and a spot of K1ABC in
its ALL.TXT): a scale label dragged to the left edge and a spot dragged to the right edge
are drawn whole, inside the display; after a pinch that leaves the dial outside the view an
arrow at that edge points to it. Screenshots go to OUT_DIR.

Usage: edges_page_test.py BIN_DIR OUT_DIR
"""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from chromium_page import box, check_one_page  # noqa: E402
from vellix_station import Station  # noqa: E402

BIN, OUT = sys.argv[1], sys.argv[2]
DIAL = 14074000
SPOT = DIAL + 1200


async def shown_after(page, what):
    """The display's report once a row of the view on screen has come."""
    await page.wait_for("""(() => { const r = vellix.row(), v = vellix.view();
        return r && v && r.lo === v.lo && r.hi === v.hi; })()""", f"{what}: no row of the view")
    # Two frames drawn after it: the display's report is of what is on screen.
    await page.evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))")
    return await page.evaluate("vellix.display()")


async def text_width(page, text, font):
    return await page.evaluate(f"""(() => {{ const c = document.createElement('canvas').getContext('2d');
        c.font = '{font}'; return c.measureText({text!r}).width; }})()""")


async def pan_until(page, where, wanted, what):
    """Drags the waterfall until `where(report)` (a pixel) is within 4 px of `wanted`."""
    b = await box(page, "overlay")
    shown = await shown_after(page, what)
    for _ in range(6):
        x = where(shown)
        if x is not None and abs(x - wanted) <= 4:
            return shown
        y = b["y"] + b["h"] * 0.8
        start = b["x"] + b["w"] / 2
        await page.drag(start, y, start + (wanted - x))
        shown = await shown_after(page, what)
    raise AssertionError(f"{what}: could not drag it to {wanted}: {shown}")


async def check_page(page, failures):
    await page.call("Emulation.setDeviceMetricsOverride", {"width": 1400, "height": 900, "deviceScaleFactor": 1,
                                                           "mobile": False})
    await page.wait_for("document.querySelector('#spots tbody').textContent.includes('K1ABC')", "no spot listed")
    # Zoomed in about the dial, so that the view can be dragged either way.
    b = await box(page, "overlay")
    for _ in range(2):
        shown = await shown_after(page, "before zooming")
        await page.wheel(b["x"] + shown["marker"]["dial"], b["y"] + b["h"] / 2, -100)
    shown = await shown_after(page, "zoomed in")
    width = shown["width"]

    # A label of the scale at the left edge.
    first = shown["labels"][len(shown["labels"]) // 2]["text"]
    shown = await pan_until(page, lambda s: next((l["x"] for l in s["labels"] if l["text"] == first), None), 2,
                            "a label at the left edge")
    label = next(l for l in shown["labels"] if l["text"] == first)
    half = await text_width(page, first, "12px system-ui, sans-serif") / 2
    left = label.get("left", label["x"] - half)
    failures.check(left >= 0, f"label {first} drawn from x {left:.1f}: its start is cut off")
    await page.screenshot(os.path.join(OUT, "edges-label-left.png"))

    # A spot's name at the right edge.
    def spot_x(s):
        return next((m["x"] for m in s["spots"] if m["call"] == "K1ABC"), None)
    shown = await pan_until(page, spot_x, width - 3, "a spot at the right edge")
    mark = next(m for m in shown["spots"] if m["call"] == "K1ABC")
    name = await text_width(page, "K1ABC", "11px system-ui, sans-serif") + 6
    failures.check(mark.get("labelled"), f"K1ABC at the right edge has no name: {mark}")
    right = mark.get("right", mark["x"] + name)
    failures.check(right <= width, f"K1ABC's name runs to x {right:.1f} of {width}: its end is cut off")
    await page.screenshot(os.path.join(OUT, "edges-spot-right.png"))

    # A pinch far from the dial leaves it outside the view: an arrow at that edge.
    await page.call("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 2})
    b = await box(page, "overlay")
    dial = shown["marker"]["dial"]
    at = b["x"] + (b["w"] * 0.1 if dial > width / 2 else b["w"] * 0.9)
    for _ in range(3):
        await page.pinch(at, b["y"] + b["h"] / 2, 40, 240)
        shown = await shown_after(page, "pinched")
        if not 0 <= shown["marker"]["dial"] <= width:
            break
    failures.check(not 0 <= shown["marker"]["dial"] <= width, f"the dial stayed in view: {shown['marker']}")
    want = "left" if shown["marker"]["dial"] < 0 else "right"
    failures.check(shown["marker"].get("away") == want, f"no arrow at the {want} edge to the dial: {shown['marker']}")
    await page.screenshot(os.path.join(OUT, "edges-dial-away.png"))
    await page.call("Emulation.setTouchEmulationEnabled", {"enabled": False})


def main():
    station = Station(BIN, [DIAL], decoders=True)
    stamp = time.strftime("%y%m%d_%H%M%S", time.gmtime(time.time() - 60))
    with open(station.all_txt, "a") as f:
        f.write(f"{stamp} {DIAL / 1e6:11.6f} Rx FT8    -10  0.1 1200 CQ K1ABC FN42\n")
    check_one_page(station, f"http://127.0.1.2:{station.port}/?f={DIAL}&mode=USB", check_page, "edges page test passed")


if __name__ == "__main__":
    main()
