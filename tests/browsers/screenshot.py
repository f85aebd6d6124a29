#!/usr/bin/env python3
"""Shows a page in headless Chromium through the extension and the bridge host, prints what the
page logged (window.demoLines) once it says "done", and saves a picture of it.

The browser is driven over its DevTools protocol on 127.0.0.1 (a small WebSocket client of our
own below); the page is loaded once more after start-up, since the content scripts may not be
registered for the first navigation.
  screenshot.py --host PROGRAM --library LIBRARY --out PICTURE.png [--page examples/demo-async.html]
"""
import argparse
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as browsers  # noqa: E402


class WebSocket:
    def __init__(self, url):
        assert url.startswith("ws://")
        hostport, _, path = url[5:].partition("/")
        host, _, port = hostport.partition(":")
        self.sock = socket.create_connection((host, int(port)), timeout=120)
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n") % (path, hostport, key)
        self.sock.sendall(request.encode())
        response = b""
        while b"\r\n\r\n" not in response:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise IOError("no WebSocket handshake")
            response += chunk
        if b" 101 " not in response.split(b"\r\n", 1)[0]:
            raise IOError("WebSocket refused: %r" % response[:80])
        self.pending = response.split(b"\r\n\r\n", 1)[1]
        self.next_id = 1

    def _read(self, size):
        while len(self.pending) < size:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise IOError("the browser closed the connection")
            self.pending += chunk
        data, self.pending = self.pending[:size], self.pending[size:]
        return data

    def send_text(self, text):
        payload = text.encode()
        header = bytes([0x81])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def receive_text(self):
        message = b""
        while True:
            first, second = self._read(2)
            n = second & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            opcode = first & 0x0F
            if opcode in (0, 1):
                message += payload
                if first & 0x80:
                    return message.decode()
            # Pings and the rest are not part of any answer.

    def call(self, method, **params):
        number = self.next_id
        self.next_id += 1
        self.send_text(json.dumps({"id": number, "method": method, "params": params}))
        while True:
            answer = json.loads(self.receive_text())
            if answer.get("id") == number:
                if "error" in answer:
                    raise IOError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--page", default="examples/demo-async.html")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--window-size", default="1280x1000")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="tolvex-screenshot-")
    results = browsers.Results()
    roots = {"tests/": browsers.HERE + "/pages/",
             "examples/": os.path.join(browsers.ROOT, "examples", "pages") + "/"}
    folder = os.path.join(scratch, "host")
    os.makedirs(folder)
    host = os.path.join(folder, os.path.basename(args.host))
    shutil.copy2(args.host, host)
    shutil.copy2(args.library, os.path.join(folder, "TolvexWin32_39.dll"))
    server = browsers.start_server(results, roots, host)
    process = None
    try:
        profile = os.path.join(scratch, "profile")
        browsers.write_host_manifest(os.path.join(profile, "NativeMessagingHosts",
                                                  browsers.HOST_NAME + ".json"), host, "chromium")
        env = dict(os.environ, LANG="C.UTF-8")
        env.pop("LC_ALL", None)
        command = browsers.browser_command("chromium", profile, "about:blank", args.window_size)
        command.insert(-1, "--remote-debugging-port=0")
        command.insert(-1, "--remote-debugging-address=127.0.0.1")
        command.insert(-1, "--hide-scrollbars")
        log = open(os.path.join(scratch, "browser.log"), "w")
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env,
                                   start_new_session=True)
        active = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + args.timeout
        while not os.path.exists(active) or not open(active).read().strip():
            if time.monotonic() > deadline or process.poll() is not None:
                raise IOError("the browser opened no DevTools port")
            time.sleep(0.1)
        port = int(open(active).read().split()[0])
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port))
        page = next(t for t in targets if t.get("type") == "page")
        ws = WebSocket(page["webSocketDebuggerUrl"])
        url = "http://127.0.0.1:%d/%s" % (server.server_address[1], args.page)
        ws.call("Page.enable")
        ws.call("Page.navigate", url=url)
        time.sleep(1)
        ws.call("Page.reload", ignoreCache=True)
        lines = []
        while time.monotonic() < deadline:
            got = ws.call("Runtime.evaluate", expression="JSON.stringify(window.demoLines || [])",
                          returnByValue=True)
            lines = json.loads(got.get("result", {}).get("value", "[]"))
            if lines and lines[-1] == "done":
                break
            time.sleep(0.2)
        for line in lines:
            print(line)
        if not lines or lines[-1] != "done":
            raise IOError("the page never said done")
        # The page's own last paint.
        time.sleep(0.3)
        shot = ws.call("Page.captureScreenshot", format="png")
        with open(args.out, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        return 0
    finally:
        if process is not None:
            browsers.stop(process)
        server.shutdown()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
