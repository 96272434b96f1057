"""What the page benchmarks (scripts/bench-reload, scripts/bench-relay) share: the site of one
page with 40 static resources, and headless Chromium driven over its DevTools socket.

    python3 scripts/browser_page.py site ROOT    writes the site under ROOT

The scripts import it with scripts/ on their module path."""

import base64
import json
import os
import random
import socket
import struct
import subprocess
import sys
import time
import urllib.request
import zlib

TIMEOUT = 30.0
# Loopback only: no proxy from the environment.
direct_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def make_site(root):
    """index.html and its resources under root: 10 style sheets and 15 scripts of a few KiB of
    text, 15 PNG images of 64 x 64 pixels; the same bytes on every run."""
    os.makedirs(root + "/css")
    os.makedirs(root + "/js")
    os.makedirs(root + "/img")
    rng = random.Random(7)
    head, body = [], []
    for i in range(10):
        rules = "".join(".c%d-%d { margin: %dpx; color: #%06x; }\n" % (i, j, j % 9, rng.randrange(1 << 24))
                        for j in range(160))
        open("%s/css/s%d.css" % (root, i), "w").write(rules)
        head.append('<link rel="stylesheet" href="/css/s%d.css">' % i)
    for i in range(15):
        code = "".join("function f%d_%d(x) { return x * %d + %d; }\n" % (i, j, j, rng.randrange(1000))
                       for j in range(400))
        open("%s/js/a%d.js" % (root, i), "w").write(code)
        head.append('<script src="/js/a%d.js"></script>' % i)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    for i in range(15):
        rows = b"".join(b"\x00" + bytes(rng.randrange(256) for _ in range(64 * 3)) for _ in range(64))
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 2, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
        open("%s/img/i%d.png" % (root, i), "wb").write(png)
        body.append('<img src="/img/i%d.png" width="64" height="64">' % i)
    open(root + "/index.html", "w").write(
        '<!DOCTYPE html><html><head><title>Reload</title><link rel="icon" href="data:,">\n'
        + "\n".join(head) + "\n</head><body><h1>A page of forty resources</h1>\n"
        + "\n".join(body) + "\n</body></html>\n")


class DevTools:
    """The DevTools protocol over one WebSocket connection to a page (client frames masked)."""

    def __init__(self, url):
        authority, path = url[len("ws://"):].split("/", 1)
        host, port = authority.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=TIMEOUT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (path, authority, key)).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self._recv()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError("DevTools handshake refused: %r" % head[:80])
        self.last_id = 0
        self.events = []

    def _recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise RuntimeError("DevTools connection closed")
        return data

    def _take(self, count):
        while len(self.buffer) < count:
            self.buffer += self._recv()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def _send_frame(self, opcode, payload):
        size = len(payload)
        if size < 126:
            header = struct.pack(">BB", 0x80 | opcode, 0x80 | size)
        elif size < 65536:
            header = struct.pack(">BBH", 0x80 | opcode, 0x80 | 126, size)
        else:
            header = struct.pack(">BBQ", 0x80 | opcode, 0x80 | 127, size)
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _message(self):
        parts = []
        while True:
            first, second = self._take(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", self._take(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self._take(8))[0]
            payload = self._take(size)
            opcode = first & 0x0F
            if opcode == 8:
                raise RuntimeError("DevTools connection closed")
            if opcode == 9:
                self._send_frame(10, payload)
                continue
            if opcode in (0, 1, 2):
                parts.append(payload)
                if first & 0x80:
                    return json.loads(b"".join(parts))

    def call(self, method, **params):
        self.last_id += 1
        self._send_frame(1, json.dumps({"id": self.last_id, "method": method,
                                        "params": params}).encode())
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            message = self._message()
            if message.get("id") == self.last_id:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append((message["method"], message.get("params", {})))
        raise RuntimeError("%s: no answer" % method)

    def wait_event(self, name):
        """Waits for the event name; the events before it stay in self.events."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if any(method == name for method, _ in self.events):
                return
            message = self._message()
            if "method" in message:
                self.events.append((message["method"], message.get("params", {})))
        raise RuntimeError("no %s in %.0f s" % (name, TIMEOUT))


LOAD_MS = """(() => {
  const navigation = performance.getEntriesByType('navigation')[0];
  return navigation.loadEventEnd - navigation.startTime;
})()"""


# Whether the page shown is the one of the URL (any when empty) and has fired its load event.
# The page asked for has loaded: its URL, or the same path and query on another origin (the
# relay sends a navigation on to the site's own name below localhost).
LOADED = """(url => {
  const navigation = performance.getEntriesByType('navigation')[0];
  if (!navigation || navigation.loadEventEnd <= 0) return false;
  if (url === '' || navigation.name === url) return true;
  const asked = new URL(url), shown = new URL(navigation.name);
  return asked.pathname + asked.search === shown.pathname + shown.search;
})(%s)"""
BLANK = "location.href === 'about:blank' && document.readyState === 'complete'"


def figures(tools):
    """The load time of the page shown now, and the bytes that the browser received from the
    network (headers and bodies as they came) and the requests that it sent since the events
    were last cleared."""
    result = tools.call("Runtime.evaluate", expression=LOAD_MS, returnByValue=True)
    received = sum(params.get("encodedDataLength", 0) for method, params in tools.events
                   if method in ("Network.loadingFinished", "Network.loadingFailed"))
    requests = sum(1 for method, _ in tools.events if method == "Network.requestWillBeSent")
    return {"ms": result["result"]["value"], "bytes": received, "requests": requests}


class Browser:
    """Headless Chromium with its own profile folder, in a with block: its DevTools
    connection to its one page (Page and Network enabled) is self.tools; the browser is
    killed when the block ends. Host names other than the loopback's resolve to nothing.
    prefix is put before the browser's command (such as taskset and its cores)."""

    def __init__(self, profile, sandbox="", prefix=()):
        self.argv = list(prefix) + [
            "/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--remote-debugging-port=0",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost, EXCLUDE *.localhost",
            "about:blank"]
        if sandbox:
            self.argv.insert(len(prefix) + 1, sandbox)
        self.profile = profile
        self.process = None
        self.tools = None

    def __enter__(self):
        self.process = subprocess.Popen(self.argv, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        try:
            self.tools = DevTools(self._page_url())
            self.tools.call("Page.enable")
            self.tools.call("Network.enable")
        except BaseException:
            self._kill()
            raise
        return self

    def _page_url(self):
        deadline = time.monotonic() + TIMEOUT
        port = None
        while port is None and time.monotonic() < deadline:
            try:
                with open(self.profile + "/DevToolsActivePort") as active:
                    port = int(active.readline())
            except (FileNotFoundError, ValueError):
                time.sleep(0.05)
        if port is None:
            raise RuntimeError("Chromium opened no DevTools port")
        while time.monotonic() < deadline:
            try:
                with direct_opener.open("http://127.0.0.1:%d/json/list" % port,
                                        timeout=TIMEOUT) as answer:
                    targets = json.load(answer)
                return next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")
            except (OSError, ValueError, StopIteration):
                time.sleep(0.05)
        raise RuntimeError("Chromium shows no page")

    def load(self, method, **params):
        """Page.navigate or Page.reload with params, until the page has fired its load event;
        the figures of the page then (the events since the call). A load event that the
        document before it fired late is passed over."""
        self.tools.events.clear()
        self.tools.call(method, **params)
        self._wait_loaded(LOADED % json.dumps(params.get("url", "")))
        return figures(self.tools)

    def blank(self):
        """Shows about:blank, so that the next navigation is a visit from another page."""
        self.tools.call("Page.navigate", url="about:blank")
        self._wait_loaded(BLANK)
        self.tools.events.clear()

    def _wait_loaded(self, check):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            self.tools.wait_event("Page.loadEventFired")
            result = self.tools.call("Runtime.evaluate", expression=check, returnByValue=True)
            if result.get("result", {}).get("value") is True:
                return
            self.tools.events = [event for event in self.tools.events
                                 if event[0] != "Page.loadEventFired"]
        raise RuntimeError("the page did not load in %.0f s" % TIMEOUT)

    def _kill(self):
        if self.tools is not None:
            self.tools.sock.close()
        self.process.kill()
        self.process.wait()

    def __exit__(self, *exc):
        self._kill()
        return False


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "site":
        sys.exit("usage: browser_page.py site ROOT")
    make_site(sys.argv[2])
