#!/usr/bin/env python3
"""The listener page under its Content-Security-Policy in headless Chromium.

The real `vellix` service serves the page that is in the build (the www folder the
listener page test uses) over plain HTTP and over HTTPS (a certificate of a test authority
for station.test, installed as the service keeps its certificates). Each page must load
and open its WebSocket (the service logs the listener joining) without one violation of
the policy reported to the page; an inline script added afterwards must be refused, which
shows the policy is in force.

Usage: csp_page_test.py BIN_DIR OUT_DIR
"""
import asyncio
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from chromium_page import DevTools, start_chromium  # noqa: E402
from vellix_station import free_port, wait_for  # noqa: E402

BIN, OUT = sys.argv[1], sys.argv[2]
HOST = "station.test"

WATCH = """window.__violations = [];
document.addEventListener('securitypolicyviolation',
  e => window.__violations.push(e.violatedDirective + ' ' + (e.blockedURI || '') + ' ' + (e.sourceFile || '')));"""


def certificate(folder):
    """A root, an intermediate and a server certificate for HOST; the chain and key as the
    service keeps them in its https/current folder."""
    def run(*argv):
        subprocess.run(argv, cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", "root.key", "-out", "root.pem", "-days", "2", "-subj", "/CN=Test-Root",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", *ec, "-keyout", "middle.key", "-out", "middle.csr", "-subj", "/CN=Test-Intermediate")
    with open(f"{folder}/middle.ext", "w") as f:
        f.write("basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n")
    run("openssl", "x509", "-req", "-in", "middle.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
        "-days", "2", "-extfile", "middle.ext", "-out", "middle.pem")
    run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={HOST}")
    with open(f"{folder}/server.ext", "w") as f:
        f.write(f"subjectAltName=DNS:{HOST}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "middle.pem", "-CAkey", "middle.key", "-CAcreateserial",
        "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    installed = f"{folder}/https/current"
    os.makedirs(installed)
    with open(f"{installed}/chain.pem", "w") as f:
        f.write(open(f"{folder}/server.pem").read() + open(f"{folder}/middle.pem").read())
    with open(f"{installed}/key.pem", "w") as f:
        f.write(open(f"{folder}/server.key").read())
    with open(f"{installed}/name", "w") as f:
        f.write(HOST)


class Service:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="vellix-csp-")
        self.env = dict(os.environ, HOME=self.folder, PROGRAMDATA=f"{self.folder}/program",
                        LOCALAPPDATA=f"{self.folder}/local", APPDATA=f"{self.folder}/roaming")
        certificate(self.folder)
        self.port = free_port()
        with open(f"{self.folder}/vellix.json", "w") as f:
            json.dump({"network": {"port": self.port, "ice": []}, "directory": {"listed": False}}, f)
        www = os.path.join(os.path.dirname(BIN), "share", "vellix", "www")
        self.log_file = f"{self.folder}/vellix.log"
        self.process = subprocess.Popen(
            [f"{BIN}/vellix", "--config", f"{self.folder}/vellix.json", "--www", www, "--trust", f"{self.folder}/root.pem",
             "--broker-socket", f"{self.folder}/run/broker.sock", "--settings-socket", f"{self.folder}/run/settings.sock"],
            stdout=subprocess.DEVNULL, stderr=open(self.log_file, "wb"), env=self.env)
        wait_for(lambda: "listening page on port" in self.log(), 30, "the service")

    def log(self):
        with open(self.log_file, errors="replace") as f:
            return f.read()

    def close(self):
        self.process.terminate()
        self.process.wait()
        subprocess.run(["rm", "-rf", self.folder])


async def page(browser, url, service, number, name):
    target = await browser.call("Target.createTarget", {"url": "about:blank"})
    session = (await browser.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True}))["sessionId"]
    await browser.call("Page.enable", {}, session)
    await browser.call("Runtime.enable", {}, session)
    await browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH}, session)
    await browser.call("Page.navigate", {"url": url}, session)
    joined = f"listener {number} joined"
    deadline = time.monotonic() + 30
    while joined not in service.log() and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
    # The page settles: its document and scripts loaded, the station's first message handled
    # and drawn (two frames on).
    settled = ("document.readyState === 'complete' && !!window.vellix && vellix.counters.texts > 0 && "
               "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))")
    deadline = time.monotonic() + 30
    while not await browser.evaluate(session, settled) and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    violations = await browser.evaluate(session, "window.__violations.slice()")
    await browser.evaluate(session, "document.head.appendChild(Object.assign(document.createElement('script'), "
                                    "{textContent: 'window.__inline = 1'}))")
    # An inline script allowed runs at once; a refused one is reported by an event after it.
    refused = "!!window.__inline || window.__violations.some(v => v.startsWith('script-src'))"
    for _ in range(100):
        if await browser.evaluate(session, refused):
            break
        await asyncio.sleep(0.1)
    enforced = await browser.evaluate(session, "!window.__inline && window.__violations.some(v => v.startsWith('script-src'))")
    shot = await browser.call("Page.captureScreenshot", {"format": "png"}, session)
    with open(os.path.join(OUT, f"listener-page-csp-{name}.png"), "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    await browser.call("Target.closeTarget", {"targetId": target["targetId"]})
    return {"url": url, "joined": joined in service.log(), "violations": violations, "enforced": enforced}


def main():
    service = Service()
    browser = None
    try:
        browser, devtools_url = start_chromium(service.folder, service.env,
                                               (f"--host-resolver-rules=MAP {HOST} 127.0.0.1",
                                                "--ignore-certificate-errors"))

        async def drive():
            async with DevTools(devtools_url) as link:
                return [await page(link, f"http://{HOST}:{service.port}/", service, 1, "http"),
                        await page(link, f"https://{HOST}:{service.port}/", service, 2, "https")]

        results = asyncio.run(drive())
        failures = []
        for r in results:
            print(f"{r['url']}: joined {r['joined']}, violations {r['violations']}, policy enforced {r['enforced']}")
            if not r["joined"]:
                failures.append(f"{r['url']}: the page's WebSocket did not join")
            if r["violations"]:
                failures.append(f"{r['url']}: {r['violations']}")
            if not r["enforced"]:
                failures.append(f"{r['url']}: an inline script was not refused")
        if failures:
            print(service.log()[-3000:])
            raise AssertionError("; ".join(failures))
        print("csp page test passed")
    finally:
        if browser:
            browser.terminate()
            browser.wait()
        service.close()


if __name__ == "__main__":
    main()
