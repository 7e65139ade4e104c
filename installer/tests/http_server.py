"""A small HTTP server for the client tests, on 127.0.0.1 only.

Usage: http_server.py ROOT PORT_FILE. Serves the files under ROOT, plus misbehaving answers under /_/:
  /_/status/<code>        that status with a short body
  /_/redirect?to=<path>   302 to <path> (any URL, file: included)
  /_/loop                 302 to itself, for ever
  /_/stall                promises 100 bytes, sends 10, then says nothing for a minute
  /_/truncated            promises 100 bytes, sends 10, then closes the connection
  /_/agent                the request's User-Agent header as the body
  /_/header/<name>        that request header as the body (empty when absent)
  /_/endless[?length=N]   zeros without end, announcing N bytes when given, else no length
  /_/sized?send=M[&announce=N]  M zeros, announcing N bytes when given, then closes
  /_/trickle?every=S      two bytes every S seconds (default 0.5) without end, no length
  (these four also answer below their name, e.g. /_/endless/catalog.json)
  /_/burst?bytes=N&chunk=C&every=S  N zeros in pieces of C bytes, one every S seconds
  /_/drop/<path>?after=N[&times=K][&ranges=ignore]  the file at <path>, honouring a
                          "Range: bytes=S-" request with 206 unless ranges=ignore; the first K
                          requests of this URL (default: all) close the connection after N
                          bytes of the body
Writes the port it listens on into PORT_FILE (complete when it appears), then serves until
that file is removed, or for ten minutes at most so that a crashed test leaves none behind.
"""

import functools
import http.server
import os
import sys
import threading
import time
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Requests seen per /_/drop/ URL, so that a drop can stop after its first few.
    seen = {}
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if not url.path.startswith("/_/"):
            return super().do_GET()
        parts = url.path.split("/")[2:]
        query = urllib.parse.parse_qs(url.query)
        name = parts[0]
        if name == "status":
            self._answer(int(parts[1]), b"error page\n")
        elif name == "redirect":
            self._redirect(query["to"][0])
        elif name == "loop":
            self._redirect("/_/loop")
        elif name == "agent":
            self._answer(200, self.headers.get("User-Agent", "").encode())
        elif name == "header":
            self._answer(200, self.headers.get(parts[1], "").encode())
        elif name in ("endless", "sized", "trickle", "burst"):
            self._stream(name, {key: values[0] for key, values in query.items()})
        elif name == "drop":
            self._drop("/".join(parts[1:]), url.query, {key: values[0] for key, values in query.items()})
        elif name in ("stall", "truncated"):
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            if name == "stall":
                time.sleep(60)
            self.close_connection = True
        else:
            self._answer(404, b"no such test route\n")

    def _stream(self, name, query):
        # Bodies without an announced length end when the connection closes.
        self.close_connection = True
        self.send_response(200)
        if "length" in query or "announce" in query:
            self.send_header("Content-Length", query.get("length", query.get("announce")))
        self.end_headers()
        try:
            if name == "endless":
                while True:
                    self.wfile.write(bytes(65536))
            elif name == "sized":
                self.wfile.write(bytes(int(query["send"])))
            elif name == "trickle":
                while True:
                    self.wfile.write(b"ab")
                    self.wfile.flush()
                    time.sleep(float(query.get("every", "0.5")))
            else:
                left = int(query["bytes"])
                while left > 0:
                    piece = min(left, int(query["chunk"]))
                    self.wfile.write(bytes(piece))
                    self.wfile.flush()
                    left -= piece
                    time.sleep(float(query["every"]))
        except OSError:
            pass  # the client hung up, as it should on these routes

    def _drop(self, path, query_text, query):
        try:
            with open(os.path.join(self.directory, path), "rb") as source:
                body = source.read()
        except OSError:
            return self._answer(404, b"no such file\n")
        with Handler.lock:
            key = path + "?" + query_text
            Handler.seen[key] = Handler.seen.get(key, 0) + 1
            dropping = Handler.seen[key] <= int(query.get("times", "1000000"))
        start = 0
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and wanted.endswith("-") and query.get("ranges") != "ignore":
            start = int(wanted[len("bytes="):-1])
        part = body[start:]
        self.send_response(206 if start else 200)
        self.send_header("Content-Length", str(len(part)))
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))
        self.end_headers()
        if dropping:
            part = part[: int(query["after"])]
            self.close_connection = True
        try:
            self.wfile.write(part)
            self.wfile.flush()
        except OSError:
            pass

    def _answer(self, code, body):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _redirect(self, target):
        # Like real servers, with a small page for clients that do not follow.
        body = b"<p>moved</p>\n"
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up on the stalling routes are expected


LIFETIME_SECONDS = 600


def stop_when_removed(server, port_file):
    deadline = time.monotonic() + LIFETIME_SECONDS
    while os.path.exists(port_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    server.shutdown()


def serve(handler, port_file):
    """Serves `handler` on 127.0.0.1: writes the port into PORT_FILE, then answers until that
    file is removed (or LIFETIME_SECONDS have passed). The time-stamp server shares it."""
    server = Server(("127.0.0.1", 0), handler)
    # Written aside and renamed, so a reader never sees half the number.
    with open(port_file + ".part", "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(port_file + ".part", port_file)
    threading.Thread(target=stop_when_removed, args=(server, port_file), daemon=True).start()
    server.serve_forever(poll_interval=0.05)


def main():
    root, port_file = sys.argv[1], sys.argv[2]
    serve(functools.partial(Handler, directory=root), port_file)


if __name__ == "__main__":
    main()
