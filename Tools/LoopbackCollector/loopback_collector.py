#!/usr/bin/env python3
"""Loopback collector: plays both upload services of the crash handler on 127.0.0.1.

It accepts the multipart crash-report upload (POST .../api/v2/projects/<project>/reports) and
the JSON events post (POST .../v1/events), checks their shape, and stores every request it
received in the store folder for the tests to read:

    <store>/port                 the port it listens on, written once it accepts connections
    <store>/requests/NNNN.json   one record per request: method, path, query, headers, kind,
                                 problems found in its shape, the answer given
    <store>/requests/NNNN.body   the request body exactly as received
    <store>/requests/NNNN.report the decompressed report of a multipart upload

Answers are scripted through <store>/script.json (or --script): a JSON list of actions, one
taken per request, in order; once the list is empty every request gets the default answer
(200, or 400 when its shape is wrong). An action is an object with any of
    "status": <code>       answer with this status code
    "delay_ms": <n>        wait this long before answering (a stalled server)
    "drop": true           read the request, then close the connection without an answer
    "drop_after_bytes": <n> read only n bytes of the body, then close the connection (a server
                           that goes away in the middle of an upload)
    "body": <text>         answer with this body
    "location": <url>      add a Location header to the answer (a redirect, with a 3xx status)
    "trickle_ms": <n>      send the answer one byte every n ms, its status line and headers
                           padded to a few hundred bytes (a server that is never quite silent)

The collector binds 127.0.0.1 only, on the port given (0: a free one). It ends on SIGTERM,
when the file <store>/stop appears, or after --idle-seconds without a request, so a test that
dies never leaves it behind for long; on its way out it writes <store>/stopped.
"""

import argparse
import gzip
import http.server
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

REPORT_BOUNDARY = "----------V2ymHFg03ehbqgZCaKO6jy"
REPORT_PATH = re.compile(r"^(?P<base>.*)/api/v2/projects/(?P<project>[^/]+)/reports$")
EVENTS_PATH = re.compile(r"^(?P<base>.*)/v1/events$")
MAX_BODY = 64 * 1024 * 1024


class Store:
    """The store folder and the scripted answers; shared by the request threads."""

    def __init__(self, folder, script):
        self.folder = folder
        self.requests = os.path.join(folder, "requests")
        os.makedirs(self.requests, exist_ok=True)
        self.lock = threading.Lock()  # guards counter, script and last_request
        self.counter = 0
        self.script = list(script)
        self.last_request = time.monotonic()

    def next_action(self):
        with self.lock:
            self.last_request = time.monotonic()
            self.counter += 1
            number = self.counter
            script_file = os.path.join(self.folder, "script.json")
            if os.path.exists(script_file):
                with open(script_file, "r", encoding="utf-8") as f:
                    self.script.extend(json.load(f))
                os.remove(script_file)
            action = self.script.pop(0) if self.script else {}
            return number, action

    def save(self, number, record, body, report):
        base = os.path.join(self.requests, "%04d" % number)
        with open(base + ".body", "wb") as f:
            f.write(body)
        if report is not None:
            with open(base + ".report", "wb") as f:
                f.write(report)
        # The record appears whole: a reader never sees it half written.
        with open(base + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump(record, f, indent=1, sort_keys=True)
        os.replace(base + ".json.tmp", base + ".json")


def check_report_upload(headers, body):
    """Shape of the multipart report upload; returns (problems, decompressed report)."""
    problems = []
    expected_type = "multipart/form-data; boundary=" + REPORT_BOUNDARY
    if headers.get("Content-Type") != expected_type:
        problems.append("content type is %r" % headers.get("Content-Type"))
    dash = b"--" + REPORT_BOUNDARY.encode()
    head = (dash + b"\r\nContent-Disposition: form-data; name=\"ver\"\r\n\r\n1.0\r\n" +
            dash + b"\r\nContent-Disposition: form-data; name=\"lan\"\r\n\r\nen\r\n" +
            dash + b"\r\nContent-Disposition: form-data; name=\"file\"; "
                   b"filename=\"data.crashreportevent.gz\"\r\n"
                   b"Content-Type: application/octet-stream\r\n\r\n")
    tail = b"\r\n" + dash + b"--\r\n"
    if not body.startswith(head):
        problems.append("the parts before the file are not the expected ones")
        return problems, None
    if not body.endswith(tail):
        problems.append("the body does not end with the closing boundary")
        return problems, None
    packed = body[len(head):len(body) - len(tail)]
    if packed[:2] != b"\x1f\x8b":
        problems.append("the file is not gzip")
        return problems, None
    try:
        report = gzip.decompress(packed)
    except (OSError, EOFError) as error:
        problems.append("the file does not decompress: %s" % error)
        return problems, None
    try:
        if not isinstance(json.loads(report), dict):
            problems.append("the report is not a JSON object")
    except ValueError as error:
        problems.append("the report is not JSON: %s" % error)
    return problems, report


def check_events_post(headers, body):
    """Shape of the events post: {"common":<header>} and the event object, on two lines."""
    problems = []
    if headers.get("Content-Type") != "application/json":
        problems.append("content type is %r" % headers.get("Content-Type"))
    text = body.decode("utf-8", "replace")
    if "\n" not in text:
        return problems + ["the body is not two lines"], None
    common_text, event_text = text.split("\n", 1)
    try:
        common = json.loads(common_text)
        if not isinstance(common, dict) or not isinstance(common.get("common"), dict):
            problems.append("the first line is not {\"common\":<object>}")
    except ValueError as error:
        problems.append("the first line is not JSON: %s" % error)
    try:
        event = json.loads(event_text)
        data = event.get("msg", {}).get("eventData", {}) if isinstance(event, dict) else {}
        if not isinstance(data, dict) or data.get("key") != "CrashDetails":
            problems.append("the event has no msg.eventData with the key CrashDetails")
        elif not isinstance(data.get("value"), str):
            problems.append("the event's value is not a string")
    except (ValueError, AttributeError) as error:
        problems.append("the second line is not an event object: %s" % error)
    return problems, None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LoopbackCollector/1"

    def log_message(self, format, *args):
        sys.stderr.write("collector: " + (format % args) + "\n")

    def do_GET(self):
        self.handle_request()

    def do_PUT(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()

    def handle_request(self):
        store = self.server.store
        number, action = store.next_action()
        length = int(self.headers.get("Content-Length") or 0)
        if "drop_after_bytes" in action:
            body = self.rfile.read(min(length, int(action["drop_after_bytes"]))) if length > 0 else b""
            store.save(number, {
                "number": number, "method": self.command, "path": urllib.parse.urlsplit(self.path).path,
                "query": "", "headers": {k: v for k, v in self.headers.items()}, "kind": "other",
                "problems": ["dropped after %d of %d body bytes" % (len(body), length)], "project": "",
                "body_length": len(body), "action": action, "answer": "dropped",
            }, body, None)
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        body = self.rfile.read(min(length, MAX_BODY)) if length > 0 else b""
        url = urllib.parse.urlsplit(self.path)
        headers = {k: v for k, v in self.headers.items()}
        kind, problems, report = "other", [], None
        if self.command != "POST":
            problems.append("method is %s" % self.command)
        if length != len(body):
            problems.append("Content-Length %d but %d bytes received" % (length, len(body)))
        match = REPORT_PATH.match(url.path)
        if match:
            kind = "report"
            more, report = check_report_upload(self.headers, body)
            problems += more
        elif EVENTS_PATH.match(url.path):
            kind = "events"
            more, _ = check_events_post(self.headers, body)
            problems += more
        status = int(action.get("status", 400 if problems and kind != "other" else 200))
        record = {
            "number": number, "method": self.command, "path": url.path, "query": url.query,
            "headers": headers, "kind": kind, "problems": problems,
            "project": match.group("project") if match else "",
            "body_length": len(body), "action": action,
            "answer": "dropped" if action.get("drop") else status,
        }
        store.save(number, record, body, report)
        if action.get("delay_ms"):
            time.sleep(action["delay_ms"] / 1000.0)
        if action.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        answer = action.get("body", "").encode("utf-8")
        if action.get("trickle_ms"):
            self.trickle(status, answer, action)
            return
        try:
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(answer)))
            if "location" in action:
                self.send_header("Location", action["location"])
            self.end_headers()
            self.wfile.write(answer)
        except OSError:
            pass  # the client gave up (its time-out); the request is stored already


    def trickle(self, status, answer, action):
        """The whole answer, one byte at a time, until it is sent or the client goes away."""
        head = "HTTP/1.1 %d Trickle\r\nContent-Type: text/plain\r\nX-Padding: %s\r\n" % (status, "p" * 200)
        if "location" in action:
            head += "Location: %s\r\n" % action["location"]
        head += "Content-Length: %d\r\n\r\n" % len(answer)
        self.close_connection = True
        try:
            for byte in head.encode("latin-1") + answer:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(action["trickle_ms"] / 1000.0)
        except OSError:
            pass  # the client gave up; the request is stored already


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--store", required=True, help="folder for the received requests")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    parser.add_argument("--script", default="[]", help="JSON list of scripted answers")
    parser.add_argument("--tls-cert", help="PEM file holding the certificate and its key: serve HTTPS")
    parser.add_argument("--idle-seconds", type=float, default=120.0, help="end after this long without a request")
    parser.add_argument("--log", help="write the request log here instead of standard error")
    args = parser.parse_args()

    if args.log:
        # Detach from the starter's output: a test runner waits for its pipes to close.
        log = os.open(args.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(log, 1)
        os.dup2(log, 2)

    store = Store(args.store, json.loads(args.script))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.store = store
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    stop_file = os.path.join(args.store, "stop")

    def watch():
        while True:
            time.sleep(0.1)
            with store.lock:
                idle = time.monotonic() - store.last_request
            if os.path.exists(stop_file) or idle > args.idle_seconds:
                server.shutdown()
                return

    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    threading.Thread(target=watch, daemon=True).start()
    port_file = os.path.join(args.store, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(port_file + ".tmp", port_file)
    sys.stderr.write("collector: listening on 127.0.0.1:%d\n" % server.server_address[1])
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    with open(os.path.join(args.store, "stopped"), "w") as f:
        f.write("stopped\n")


if __name__ == "__main__":
    main()
