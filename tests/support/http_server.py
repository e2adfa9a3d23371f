"""A small HTTP(S) server on 127.0.0.1 for the download tests.

Usage: http_server.py ROOT PORT_FILE LOG_FILE [CERT KEY]
       http_server.py --silent PORT_FILE LOG_FILE

With --silent it accepts every connection, appends "ACCEPT" to LOG_FILE for each, and never
sends or reads a byte (neither an HTTP answer nor a TLS handshake): a server that has stalled.

Serves the files in ROOT and writes the port it got to PORT_FILE once it listens. Every request
line is appended to LOG_FILE before the answer goes out. The first path segment picks how the
answer misbehaves:

  /file/NAME            the file with its Content-Length
  /nolength/NAME        the file without a length; the closed connection ends it
  /short/NAME           the full length announced, half the file sent, then the connection closed
  /stall/NAME           the length announced, one byte sent, then nothing ever again
  /slow/NAME            like /file, after a pause and in small pieces with pauses between them
  /status/CODE          an empty answer with that status
  /redirect/N/REST      302 to /redirect/N-1/REST, and at N = 0 to /REST (each with a body)
  /loop                 302 to itself
  /htmlerror            an HTML error page with status 200, no length and no file behind it
  /location/URL         302 to URL (absolute, e.g. on another server)
"""

import http.server
import os
import socket
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def _record(self):
        with self.server.log_lock, open(self.server.log_file, "a") as log:
            log.write(f"{self.command} {self.path}\n")

    def _body(self, name):
        with open(os.path.join(self.server.root, name), "rb") as f:
            return f.read()

    def _head(self, status, length=None, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if length is not None:
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
        for key, value in extra:
            self.send_header(key, value)
        self.end_headers()

    def do_GET(self):
        self._record()
        parts = self.path.lstrip("/").split("/", 1)
        kind, rest = parts[0], parts[1] if len(parts) > 1 else ""
        try:
            if kind == "file":
                body = self._body(rest)
                self._head(200, len(body))
                self.wfile.write(body)
            elif kind == "nolength":
                body = self._body(rest)
                self._head(200)
                self.wfile.write(body)
                self.close_connection = True
            elif kind == "short":
                body = self._body(rest)
                self._head(200, len(body))
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
            elif kind == "stall":
                body = self._body(rest)
                self._head(200, len(body))
                self.wfile.write(body[:1])
                self.wfile.flush()
                while True:
                    time.sleep(3600)
            elif kind == "slow":
                body = self._body(rest)
                time.sleep(0.3)
                self._head(200, len(body))
                piece = max(1, len(body) // 20)
                for start in range(0, len(body), piece):
                    self.wfile.write(body[start : start + piece])
                    self.wfile.flush()
                    # Long enough that a client slowed down by a loaded machine (a Windows
                    # build under Wine, say) still reads the pieces one by one.
                    time.sleep(0.05)
            elif kind == "status":
                self._head(int(rest), 0)
            elif kind == "redirect":
                count, target = rest.split("/", 1)
                count = int(count)
                location = f"/redirect/{count - 1}/{target}" if count > 0 else f"/{target}"
                note = b"moved elsewhere, keep going\n" * 50
                self._head(302, len(note), [("Location", location)])
                self.wfile.write(note)
            elif kind == "location":
                self._head(302, 0, [("Location", rest)])
            elif kind == "htmlerror":
                page = b"<!DOCTYPE html><html><body><h1>Service unavailable</h1></body></html>\n"
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(page)
                self.close_connection = True
            elif kind == "loop":
                self._head(302, 0, [("Location", "/loop")])
            else:
                self._head(404, 0)
        except FileNotFoundError:
            self._head(404, 0)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


def write_port(port_file, port):
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.replace(port_file + ".tmp", port_file)


def silent(port_file, log_file):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    open(log_file, "a").close()
    write_port(port_file, listener.getsockname()[1])
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)
        with open(log_file, "a") as log:
            log.write("ACCEPT\n")


def main():
    if sys.argv[1] == "--silent":
        silent(sys.argv[2], sys.argv[3])
        return
    root, port_file, log_file = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = root
    server.log_file = log_file
    server.log_lock = threading.Lock()
    if len(sys.argv) > 5:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    open(log_file, "a").close()
    write_port(port_file, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
