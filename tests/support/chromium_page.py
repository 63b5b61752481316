"""Headless Chromium for the listener page's tests and benchmarks, driven over its DevTools
protocol with a small client of our own.

`open_page` serves every page document with the Content-Security-Policy the station's
public port sends (added to the answer here, on its way into the browser), and records
what the page would have been refused under it and every script error it throws; a test
reads them with `Page.trouble()` and fails on any.
"""
import asyncio
import base64
import contextlib
import json
import os
import subprocess
import threading

import websockets

# The listener page's policy, with the WebSocket's scheme allowed for its connection.
PAGE_POLICY = ("default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
               "frame-ancestors 'self'; connect-src 'self' ws: wss:")

_WATCH = """
window.__trouble = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__trouble.push('refused by the policy: ' + e.violatedDirective + ' ' + (e.blockedURI || '') +
                        ' at ' + (e.sourceFile || '') + ':' + (e.lineNumber || 0));
});
"""


class DevTools:
    """One browser connection: commands with or without a page session, and events."""

    def __init__(self, url):
        self.url = url
        self.next_id = 0
        self.pending = {}
        self.listeners = []

    async def __aenter__(self):
        self.ws = await websockets.connect(self.url, max_size=64 * 1024 * 1024)
        self.reader = asyncio.create_task(self._read())
        return self

    async def __aexit__(self, *exc):
        self.reader.cancel()
        await self.ws.close()

    async def _read(self):
        async for text in self.ws:
            message = json.loads(text)
            if "id" in message:
                future = self.pending.pop(message.get("id"), None)
                if future and not future.done():
                    future.set_result(message)
            else:
                for listener in list(self.listeners):
                    listener(message)

    async def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        future = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = future
        await self.ws.send(json.dumps(message))
        answer = await asyncio.wait_for(future, 60)
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer["result"]

    async def evaluate(self, session, expression):
        result = await self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                      "awaitPromise": True}, session)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")


class Page:
    """One tab of the browser: its session, and what went wrong in it."""

    def __init__(self, browser, target, session, context):
        self.browser = browser
        self.target = target
        self.session = session
        self.context = context
        self.errors = []

    async def evaluate(self, expression):
        return await self.browser.evaluate(self.session, expression)

    async def call(self, method, params=None):
        return await self.browser.call(method, params, self.session)

    async def wait_for(self, expression, what, seconds=60):
        """The expression's value once it is truthy; fails with the page's state after `seconds`."""
        fault = ""
        for _ in range(int(seconds * 10)):
            try:
                got = await self.evaluate(expression)
                if got:
                    return got
            except AssertionError as e:  # the page's script is not there yet
                fault = str(e)[:300]
            await asyncio.sleep(0.1)
        state = await self.evaluate("""JSON.stringify(window.vellix && {c: vellix.counters, s: vellix.state,
            r: vellix.refusals, l: vellix.listening, t: vellix.tune(), v: vellix.view()})""")
        raise AssertionError(f"{what}: {state} {fault}")

    async def trouble(self):
        """Policy refusals and script errors seen so far."""
        seen = await self.evaluate("window.__trouble || []")
        return self.errors + list(seen or [])

    async def screenshot(self, path, width=None, height=None, mobile=False):
        if width:
            await self.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": height,
                                                                   "deviceScaleFactor": 1, "mobile": mobile})
            await asyncio.sleep(0.8)
        shot = await self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    async def click(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            await self.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                                         "clickCount": 1, "buttons": 1 if kind == "mousePressed" else 0})

    async def drag(self, x0, y, x1, steps=6):
        await self.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x0, "y": y})
        await self.call("Input.dispatchMouseEvent", {"type": "mousePressed", "x": x0, "y": y, "button": "left",
                                                     "clickCount": 1, "buttons": 1})
        for i in range(1, steps + 1):
            await self.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x0 + (x1 - x0) * i / steps,
                                                         "y": y, "button": "left", "buttons": 1})
            await asyncio.sleep(0.03)
        await self.call("Input.dispatchMouseEvent", {"type": "mouseReleased", "x": x1, "y": y, "button": "left",
                                                     "clickCount": 1, "buttons": 0})

    async def key(self, key, code=None, text=None):
        """One key press as the keyboard makes it (keydown with its text, keyup)."""
        codes = {"ArrowLeft": 37, "ArrowUp": 38, "ArrowRight": 39, "ArrowDown": 40, " ": 32, "Enter": 13,
                 "+": 187, "-": 189, "Tab": 9}
        down = {"type": "keyDown", "key": key, "code": code or key, "windowsVirtualKeyCode": codes.get(key, 0)}
        if text is None and len(key) == 1:
            text = key
        if text:
            down["text"] = text
        await self.call("Input.dispatchKeyEvent", down)
        await self.call("Input.dispatchKeyEvent", {"type": "keyUp", "key": key, "code": code or key,
                                                   "windowsVirtualKeyCode": codes.get(key, 0)})

    async def wheel(self, x, y, delta):
        await self.call("Input.dispatchMouseEvent", {"type": "mouseWheel", "x": x, "y": y, "deltaX": 0, "deltaY": delta})

    async def pinch(self, x, y, start, end, steps=5):
        """Two fingers on (x, y), `start` pixels apart, moved to `end` pixels apart."""
        def points(d):
            return [{"x": x - d / 2, "y": y, "id": 1}, {"x": x + d / 2, "y": y, "id": 2}]
        await self.call("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": points(start)})
        for i in range(1, steps + 1):
            await self.call("Input.dispatchTouchEvent", {"type": "touchMove",
                                                         "touchPoints": points(start + (end - start) * i / steps)})
            await asyncio.sleep(0.03)
        await self.call("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})

    async def policy_holds(self):
        """Whether the page's policy refuses an inline script (and the refusal is recorded)."""
        before = len(await self.trouble())
        await self.evaluate("""(() => { const s = document.createElement('script'); s.textContent = 'window.__ran = 1';
            document.body.appendChild(s); return true; })()""")
        # An inline script allowed runs at once; a refused one is reported by an event after it.
        ran = await self.evaluate("window.__ran === 1")
        for _ in range(100):
            refused = len(await self.trouble()) > before
            if ran or refused:
                break
            await asyncio.sleep(0.1)
        self.errors.clear()
        await self.evaluate("window.__trouble.length = 0; true")
        return refused and not ran

    async def type(self, text):
        await self.call("Input.insertText", {"text": text})

    async def close(self):
        """Closes the tab and its connections with it."""
        await self.browser.call("Target.closeTarget", {"targetId": self.target})
        await self.browser.call("Target.disposeBrowserContext", {"browserContextId": self.context})


async def open_page(browser, url, before=""):
    """A new tab on `url`, its documents answered with PAGE_POLICY. `before` is script run in
    the page before its own (for example to take away a browser feature). Each tab has a
    browser context of its own, so that its connections go when it is closed: every tab
    comes from 127.0.0.1, and the station takes at most 24 connections from one address."""
    context = (await browser.call("Target.createBrowserContext", {"disposeOnDetach": True}))["browserContextId"]
    target = (await browser.call("Target.createTarget", {"url": "about:blank", "browserContextId": context}))["targetId"]
    session = (await browser.call("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
    page = Page(browser, target, session, context)

    async def serve_with_policy(params):
        headers = [h for h in params.get("responseHeaders", []) if h["name"].lower() != "content-security-policy"]
        headers.append({"name": "Content-Security-Policy", "value": PAGE_POLICY})
        try:
            body = await browser.call("Fetch.getResponseBody", {"requestId": params["requestId"]}, session)
            data = body["body"] if body.get("base64Encoded") else base64.b64encode(body["body"].encode()).decode()
            await browser.call("Fetch.fulfillRequest", {"requestId": params["requestId"],
                                                        "responseCode": params.get("responseStatusCode", 200),
                                                        "responseHeaders": headers, "body": data}, session)
        except AssertionError as e:
            page.errors.append(f"serving under the policy: {e}")

    def event(message):
        if message.get("sessionId") != session:
            return
        method, params = message.get("method"), message.get("params", {})
        if method == "Fetch.requestPaused":
            asyncio.ensure_future(serve_with_policy(params))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            text = details.get("exception", {}).get("description") or details.get("text")
            page.errors.append(f"script error: {text} at {details.get('url', '')}:{details.get('lineNumber', 0)}")
        elif method == "Log.entryAdded":
            entry = params.get("entry", {})
            if entry.get("source") in ("security", "violation") or "Content Security Policy" in entry.get("text", ""):
                page.errors.append(f"browser: {entry.get('text')}")

    browser.listeners.append(event)
    await browser.call("Runtime.enable", {}, session)
    await browser.call("Log.enable", {}, session)
    await browser.call("Page.enable", {}, session)
    await browser.call("Fetch.enable", {"patterns": [{"urlPattern": "*", "resourceType": "Document",
                                                      "requestStage": "Response"}]}, session)
    await browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": _WATCH + before}, session)
    await browser.call("Page.navigate", {"url": url}, session)
    return page


def merged_features(switches):
    """The switches with LocalNetworkAccessChecks added to (one) --disable-features."""
    off = ["LocalNetworkAccessChecks"]
    rest = []
    for switch in switches:
        if switch.startswith("--disable-features="):
            off += switch.split("=", 1)[1].split(",")
        else:
            rest.append(switch)
    return rest + ["--disable-features=" + ",".join(off)]


def start_chromium(folder, env, switches=()):
    """Headless Chromium with its profile in `folder`: the process and its DevTools address.
    A document answered through `open_page` has no address of its own, so the browser's
    local-network checks would take it for a public page and refuse its connection to the
    station on loopback; they are off."""
    os.makedirs(f"{folder}/chrome", exist_ok=True)
    # Chromium's sandbox will not start as root; anyone else keeps it.
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
    browser = subprocess.Popen(["chromium", "--headless=new", *sandbox, "--disable-gpu",
                                "--remote-debugging-port=0", f"--user-data-dir={folder}/chrome",
                                "--autoplay-policy=no-user-gesture-required", "--window-size=1400,900",
                                *merged_features(switches), "about:blank"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    line = b""
    while b"DevTools listening on" not in line:
        line = browser.stderr.readline()
        if not line:
            raise AssertionError("chromium did not start")
    # Its later lines are not read; a thread keeps the pipe from filling.
    threading.Thread(target=browser.stderr.read, daemon=True).start()
    return browser, line.decode().split("DevTools listening on ")[1].strip()


@contextlib.contextmanager
def chromium_beside(station, switches=()):
    """Chromium for the pages of `station`: yields its DevTools address and its process;
    ends the browser and then the station."""
    browser = None
    try:
        browser, url = start_chromium(station.folder, station.env, switches)
        yield url, browser
    finally:
        if browser:
            browser.terminate()
            browser.wait()
        station.close()


def verdict(station, failures, logs, passed):
    """Fails with every failure, after the tails of the station's `logs`; else says `passed`."""
    if failures:
        for name in logs:
            print(f"---- {name}\n" + station.log(name)[-3000:])
        raise AssertionError("; ".join(failures))
    print(passed)


def peak_hz(samples, rate, lo=200, hi=3000, step=10):
    """The audio frequency (Hz, in `step`s from `lo` to `hi`) where the samples are strongest."""
    import cmath
    import math
    best, best_hz = 0.0, 0
    # Horner's rule on the reversed samples: the same sum as with a phase per sample, in
    # half the time, which a slow look at a busy page needs.
    backwards = list(reversed(samples))
    for hz in range(lo, hi, step):
        z = cmath.exp(-2j * math.pi * hz / rate)
        total = 0j
        for x in backwards:
            total = total * z + x
        total = abs(total)
        if total > best:
            best, best_hz = total, hz
    return best_hz


class Failures(list):
    """What a page test found wrong, each said as it is found."""

    def check(self, ok, text):
        if not ok:
            self.append(text)
            print("FAILED:", text)
        return ok


async def box(page, element):
    """The element's box on the page, in CSS pixels."""
    return await page.evaluate(f"""(() => {{ const r = document.getElementById('{element}').getBoundingClientRect();
        return {{x: r.left, y: r.top, w: r.width, h: r.height}}; }})()""")


def check_one_page(station, url, check, passed, logs=("vellix", "broker", "engine-0")):
    """Opens `url` in Chromium beside `station` and runs `check(page, failures)`; a failed
    wait counts as a failure, and so does any script error or policy refusal of the page."""
    with chromium_beside(station) as (devtools_url, _):
        failures = Failures()

        async def drive():
            async with DevTools(devtools_url) as link:
                page = await open_page(link, url)
                try:
                    await check(page, failures)
                except AssertionError as e:
                    failures.check(False, str(e))
                for trouble in await page.trouble():
                    failures.check(False, f"page: {trouble}")

        asyncio.run(drive())
        verdict(station, failures, logs, passed)
