"""A small RFC 3161 time-stamp server for the code-signing tests, on 127.0.0.1 only.

Usage: tsa_server.py FOLDER PORT_FILE. FOLDER holds the test time-stamp authority that
scripts/lib/codesign_test.sh makes (tsa.pem, tsa.key, tsa.cnf and its serial file). Every POST
is taken as a TimeStampReq and answered with the TimeStampResp that `openssl ts -reply` makes
(content type application/timestamp-reply); a request openssl cannot read gets status 400.
Writes the port it listens on into PORT_FILE (complete when it appears), then serves until
that file is removed, or for ten minutes at most so that a crashed test leaves none behind.
"""

import http.server
import os
import subprocess
import sys
import tempfile
import threading

import http_server  # beside this file: the serving loop the HTTP test server uses


class Handler(http.server.BaseHTTPRequestHandler):
    folder = ""
    # openssl ts counts its serial numbers in one file: one reply at a time.
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        reply = self._reply(query)
        if reply is None:
            return self._answer(400, "text/plain", b"not a time-stamp request\n")
        self._answer(200, "application/timestamp-reply", reply)

    def _reply(self, query):
        folder = Handler.folder
        with Handler.lock, tempfile.TemporaryDirectory(dir=folder) as scratch:
            query_file = os.path.join(scratch, "query.tsq")
            reply_file = os.path.join(scratch, "reply.tsr")
            with open(query_file, "wb") as out:
                out.write(query)
            run = subprocess.run(
                ["openssl", "ts", "-reply", "-queryfile", query_file,
                 "-signer", os.path.join(folder, "tsa.pem"),
                 "-inkey", os.path.join(folder, "tsa.key"),
                 "-chain", os.path.join(folder, "ca.pem"),
                 "-config", os.path.join(folder, "tsa.cnf"), "-out", reply_file],
                capture_output=True, check=False)
            if run.returncode != 0:
                sys.stderr.write(run.stderr.decode(errors="replace"))
                return None
            with open(reply_file, "rb") as source:
                return source.read()

    def _answer(self, code, content_type, body):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)


def main():
    Handler.folder, port_file = os.path.abspath(sys.argv[1]), sys.argv[2]
    http_server.serve(Handler, port_file)


if __name__ == "__main__":
    main()
