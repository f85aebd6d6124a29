#!/usr/bin/env python3
"""Runs pages in a real browser through the extension and the bridge host.

One run: a fresh profile with the extension, the host's manifest pointing at a folder that
holds the host program and a companion library, two small servers on 127.0.0.1 (the second
one's pages are of another origin), and the browser headless, started and ended by its pid.
The browser opens runner.html, which runs each page in a frame of its own; every page reports
its verdict to the server. Prints one line per page and exits non-zero unless all passed.
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXTENSION = os.path.join(ROOT, "extension")
CHROMIUM_ID = "adnedboloepnmoipkefkaeejhamgaahm"
FIREFOX_ID = "bridge@tolvex.example"
HOST_NAME = "tolvex.bridge"


class Results:
    def __init__(self):
        self.lock = threading.Condition()
        self.pages = {}
        self.finished = False
        self.notes = []
        self.use = None


def running_hosts(program):
    """The processes of the host program copy this run made: only ours carry its path."""
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % entry) == program:
                count += 1
        except OSError:
            pass
    return count


def reference_page():
    """The page of docs/page-api.md that begins "<!doctype html>" (the asynchronous form)."""
    lines = open(os.path.join(ROOT, "docs", "page-api.md"), encoding="utf-8").read().split("\n")
    start = lines.index("<!doctype html>")
    end = lines.index("```", start)
    return ("\n".join(lines[start:end]) + "\n").encode("utf-8")


def make_handler(results, roots, host_program):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            path = urllib.parse.urlparse(self.path).path.lstrip("/")
            if path == "docs/page-api-async.html":
                # The reference's page in its asynchronous form, as the reference writes it.
                self.reply(200, "text/html; charset=utf-8", reference_page())
                return
            if path == "hosts":
                body = json.dumps({"running": running_hosts(host_program)}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)
                return
            for prefix, folder in roots.items():
                if path.startswith(prefix):
                    rest = path[len(prefix):]
                    full = os.path.realpath(os.path.join(folder, rest))
                    if full.startswith(os.path.realpath(folder)) and os.path.isfile(full):
                        with open(full, "rb") as f:
                            body = f.read()
                        self.send_response(200)
                        kind = "text/html" if full.endswith(".html") else "text/javascript"
                        self.send_header("Content-Type", kind + "; charset=utf-8")
                        self.send_header("Content-Length", str(len(body)))
                        self.send_header("Cache-Control", "no-store")
                        self.end_headers()
                        self.wfile.write(body)
                        return
            self.send_error(404)

        def reply(self, status, kind, body):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            try:
                report = json.loads(body)
            except ValueError:
                return
            with results.lock:
                if self.path.startswith("/report"):
                    results.pages[report.get("page", "?")] = report
                elif self.path.startswith("/note"):
                    results.notes.append(report)
                elif self.path.startswith("/use") and results.use:
                    # The page names the host the next port starts: the bridge or the floor.
                    results.use(report.get("host"))
                elif self.path.startswith("/done"):
                    results.finished = True
                results.lock.notify_all()

        def do_OPTIONS(self):
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Access-Control-Allow-Headers", "Content-Type")
            self.end_headers()

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def start_server(results, roots, host_program):
    server = Server(("127.0.0.1", 0), make_handler(results, roots, host_program))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def write_host_manifest(path, host_program, browser):
    manifest = {
        "name": HOST_NAME,
        "description": "Tolvex bridge host",
        "path": host_program,
        "type": "stdio",
    }
    if browser == "chromium":
        manifest["allowed_origins"] = ["chrome-extension://%s/" % CHROMIUM_ID]
    else:
        manifest["allowed_extensions"] = [FIREFOX_ID]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(manifest, f)


def firefox_profile(scratch, profile):
    os.makedirs(os.path.join(profile, "extensions"))
    xpi = os.path.join(profile, "extensions", FIREFOX_ID + ".xpi")
    shutil.make_archive(xpi[:-4], "zip", EXTENSION)
    os.rename(xpi[:-4] + ".zip", xpi)
    prefs = {
        "xpinstall.signatures.required": False,
        "extensions.autoDisableScopes": 0,
        "extensions.enabledScopes": 15,
        "extensions.startupScanScopes": 15,
        "browser.shell.checkDefaultBrowser": False,
        "browser.startup.homepage_override.mstone": "ignore",
        "datareporting.policy.dataSubmissionEnabled": False,
        "toolkit.telemetry.reportingpolicy.firstRun": False,
        "app.update.enabled": False,
        "browser.aboutwelcome.enabled": False,
        "network.captive-portal-service.enabled": False,
        "network.connectivity-service.enabled": False,
        "extensions.getAddons.cache.enabled": False,
        "extensions.update.enabled": False,
        "browser.safebrowsing.malware.enabled": False,
        "browser.safebrowsing.phishing.enabled": False,
        "dom.min_background_timeout_value": 4,
        "extensions.webextensions.restrictedDomains": "",
        # Content scripts of a Manifest V3 extension run where the user let them; here, on
        # every page the test serves.
        "extensions.originControls.grantByDefault": True,
    }
    with open(os.path.join(profile, "user.js"), "w") as f:
        for key, value in prefs.items():
            f.write('user_pref("%s", %s);\n' % (key, json.dumps(value)))


def browser_command(browser, profile, url, window_size):
    if browser == "chromium":
        return ["chromium", "--headless=new", "--no-sandbox", "--user-data-dir=" + profile,
                "--load-extension=" + EXTENSION, "--disable-extensions-except=" + EXTENSION,
                "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--metrics-recording-only", "--mute-audio",
                "--disable-renderer-backgrounding", "--disable-background-timer-throttling",
                "--window-size=" + window_size.replace("x", ","), url]
    return ["firefox-esr", "--headless", "--no-remote", "--profile", profile,
            "--window-size=" + window_size.replace("x", ","), url]


def stop(process):
    if process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(15)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def run(args):
    results = Results()
    roots = {"tests/": HERE + "/pages/", "examples/": os.path.join(ROOT, "examples", "pages") + "/",
             "docs/": os.path.join(ROOT, "docs") + "/",
             "bench/": os.path.join(ROOT, "bench", "browser") + "/"}
    scratch = tempfile.mkdtemp(prefix="tolvex-browser-")
    # The host program with the companion library beside it, in a folder of this run's own.
    folder = os.path.join(scratch, "host")
    os.makedirs(folder)
    host = os.path.join(folder, os.path.basename(args.host))
    shutil.copy2(args.host, host)
    shutil.copy2(args.library, os.path.join(folder, "TolvexWin32_39.dll"))
    first = start_server(results, roots, host)
    second = start_server(results, roots, host)
    port, other = first.server_address[1], second.server_address[1]
    try:
        profile = os.path.join(scratch, "profile")
        env = dict(os.environ)
        env["LANG"] = "C.UTF-8"
        env.pop("LC_ALL", None)
        # The host inherits the browser's environment: its components may read it too.
        for item in args.env:
            key, _, value = item.partition("=")
            env[key] = value
        if args.browser == "chromium":
            manifest = os.path.join(profile, "NativeMessagingHosts", HOST_NAME + ".json")
        else:
            home = os.path.join(scratch, "home")
            os.makedirs(home)
            env["HOME"] = home
            manifest = os.path.join(home, ".mozilla", "native-messaging-hosts", HOST_NAME + ".json")
            firefox_profile(scratch, profile)
        write_host_manifest(manifest, host, args.browser)
        if args.alt_host:
            # Another host the page may switch to: the browser reads the manifest at each start.
            alternative = os.path.join(scratch, "alt-host", os.path.basename(args.alt_host))
            os.makedirs(os.path.dirname(alternative))
            shutil.copy2(args.alt_host, alternative)
            results.use = lambda which: write_host_manifest(
                manifest, alternative if which == "echo" else host, args.browser)
        if args.origins is not None:
            # The origin list beside the host: the first server's pages only.
            with open(os.path.join(folder, "TolvexNPAPIWin32.origins"), "w") as f:
                f.write(args.origins.replace("PORT", str(port)) + "\n")
        # Each page gets most of the run's time, the benchmark's included.
        limit = int(max(120, args.timeout - 30) * 1000)
        query = urllib.parse.urlencode({"pages": ",".join(args.pages), "other": other,
                                        "limit": limit})
        url = "http://127.0.0.1:%d/tests/runner.html?%s" % (port, query)
        log = open(os.path.join(scratch, "browser.log"), "w")
        process = subprocess.Popen(browser_command(args.browser, profile, url, args.window_size),
                                   stdout=log, stderr=subprocess.STDOUT, env=env,
                                   start_new_session=True)
        deadline = time.monotonic() + args.timeout
        with results.lock:
            while not results.finished and time.monotonic() < deadline and process.poll() is None:
                results.lock.wait(0.5)
        if args.screenshot and results.finished:
            pass
        stop(process)
        log.close()
        failed = 0
        for page in args.pages:
            report = results.pages.get(page)
            if report is None:
                print("%s %s: no report" % (args.browser, page))
                failed += 1
                continue
            ok = report.get("ok") is True
            print("%s %s: %s" % (args.browser, page, "passed" if ok else "FAILED"))
            if not ok:
                failed += 1
                for line in report.get("failures", []):
                    print("    " + line)
                if args.verbose:
                    for line in report.get("log", []):
                        print("    | " + line)
        for note in results.notes:
            print("%s note: %s" % (args.browser, json.dumps(note, sort_keys=True)))
        if failed and args.verbose:
            with open(os.path.join(scratch, "browser.log")) as f:
                tail = f.read()[-4000:]
            print(tail)
        return 1 if failed else 0
    finally:
        first.shutdown()
        second.shutdown()
        if args.keep:
            print("kept " + scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    parser.add_argument("--host", required=True, help="the host program")
    parser.add_argument("--library", required=True, help="the companion library to put beside it")
    parser.add_argument("--alt-host", help="a host the page may switch to (POST /use)")
    parser.add_argument("--origins", help="the origin list to put beside the host (PORT: ours)")
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for the host")
    parser.add_argument("--timeout", type=float, default=240)
    parser.add_argument("--window-size", default="1280,1000")
    parser.add_argument("--screenshot")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("pages", nargs="+")
    args = parser.parse_args()
    args.host = os.path.abspath(args.host)
    args.library = os.path.abspath(args.library)
    if args.alt_host:
        args.alt_host = os.path.abspath(args.alt_host)
    args.window_size = args.window_size.replace(",", "x")
    sys.exit(run(args))


if __name__ == "__main__":
    main()
