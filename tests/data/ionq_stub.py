#!/usr/bin/env python3
"""A stand-in for the IonQ service, for the client's tests.

Usage: ionq_stub.py SCENARIO LOG [--watch DIR] [--lifetime SECONDS]

Listens on 127.0.0.1 on a free port and prints "port N" on one line. SCENARIO is a JSON file
{"METHOD PATH": [reply, ...]}: the n-th request to a route gets the n-th reply, the last one
repeating; a reply is {"status": 200, "body": TEXT or "json": VALUE, "delay": SECONDS}. Other
routes get 404. Every request is appended to LOG as one JSON line (method, path, the
Authorization and Content-Type headers, the body, and with --watch the files of DIR with their
permission bits) before it is answered. The process ends itself after --lifetime seconds
(default 60) if nobody stops it first.
"""

import argparse
import json
import os
import stat
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario")
    parser.add_argument("log")
    parser.add_argument("--watch")
    parser.add_argument("--lifetime", type=float, default=60.0)
    args = parser.parse_args()

    with open(args.scenario, encoding="utf-8") as f:
        routes = json.load(f)
    served = {}
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace")
            # The path as sent: http.server folds a leading "//" into "/".
            path = self.requestline.split(" ")[1]
            route = f"{self.command} {path}"
            entry = {
                "method": self.command,
                "path": path,
                "authorization": self.headers.get("Authorization"),
                "content_type": self.headers.get("Content-Type"),
                "body": body,
            }
            if args.watch:
                entry["files"] = sorted(
                    [name, stat.S_IMODE(os.lstat(os.path.join(args.watch, name)).st_mode)]
                    for name in os.listdir(args.watch)
                )
            with lock:
                with open(args.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps(entry) + "\n")
                n = served.get(route, 0)
                served[route] = n + 1
            replies = routes.get(route)
            if not replies:
                reply = {"status": 404, "json": {"error": "no route " + route}}
            else:
                reply = replies[min(n, len(replies) - 1)]
            time.sleep(reply.get("delay", 0))
            text = reply["body"] if "body" in reply else json.dumps(reply.get("json"))
            data = text.encode("utf-8")
            self.send_response(reply.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = handle_any
        do_POST = handle_any

        def log_message(self, format, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
