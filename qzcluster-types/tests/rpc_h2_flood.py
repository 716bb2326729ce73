"""A hostile gRPC caller: bodies far larger than any message of the system,
endless runs of small messages, a body that stalls half-way. It obeys HTTP/2
flow control, so whatever the server takes in is what it chose to take.

Usage:
  rpc_h2_flood.py big <target> <path> <connections> <bytes>
      each connection sends one message that declares <bytes> and streams
      them (zeros) until the server answers or resets the stream;
  rpc_h2_flood.py many <target> <path> <count> <size>
      one call: a valid empty first message, then <count> messages of
      <size> bytes each;
  rpc_h2_flood.py stall <target> <path> <timeout_ms>
      one call with "grpc-timeout" whose message declares 100 bytes and
      carries 10, then nothing more.
<target> is "host:port" or "unix:<path>". Prints one line per call:
"status=<grpc-status> sent=<body bytes sent> ms=<time to the answer> message=<grpc-message>"
("status=reset" for a reset stream or a closed connection).
"""
import select
import socket
import struct
import sys
import threading
import time
import urllib.parse

import h2.config
import h2.connection
import h2.events
import h2.exceptions

CHUNK = 16384


def connect(target):
    if target.startswith("unix:"):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(target[5:])
    else:
        host, port = target.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))
    sock.settimeout(60)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    return sock, conn


class Call:
    """One call on its own connection; `body` yields the bytes to send."""

    def __init__(self, target, path, body, timeout_ms=None):
        self.sock, self.conn = connect(target)
        self.sid = self.conn.get_next_available_stream_id()
        head = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "qz"),
                ("content-type", "application/grpc"), ("te", "trailers")]
        if timeout_ms is not None:
            head.append(("grpc-timeout", f"{timeout_ms}m"))
        self.conn.send_headers(self.sid, head)
        self.sock.sendall(self.conn.data_to_send())
        self.body = body
        self.pending = b""
        self.sent = 0
        self.status = None
        self.message = ""
        self.started = time.monotonic()
        self.elapsed_ms = None

    def _events(self, data):
        try:
            events = self.conn.receive_data(data)
        except h2.exceptions.ProtocolError as e:
            self.message = f"protocol error: {e}"
            self._end("reset")
            return
        for ev in events:
            if isinstance(ev, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                fields = dict(ev.headers)
                if "grpc-status" in fields:
                    self.message = urllib.parse.unquote(fields.get("grpc-message", ""))
                    self._end(fields["grpc-status"])
            elif isinstance(ev, h2.events.DataReceived):
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                if not self.message:
                    self.message = repr(ev)
                self._end("reset")
        out = self.conn.data_to_send()
        if out:
            try:
                self.sock.sendall(out)
            except OSError:
                self._end("reset")

    def _end(self, status, why=""):
        if why and not self.message:
            self.message = why
        if self.status is None:
            self.status = status
            self.elapsed_ms = int((time.monotonic() - self.started) * 1000)

    def _read(self, wait):
        ready, _, _ = select.select([self.sock], [], [], wait)
        if not ready:
            return
        try:
            data = self.sock.recv(1 << 20)
        except OSError as e:
            self._end("reset", f"read: {e}")
            return
        if not data:
            self._end("reset", "connection closed")
            return
        self._events(data)

    def run(self, limit_s=120):
        end = time.monotonic() + limit_s
        body_done = False
        while self.status is None and time.monotonic() < end:
            if not body_done:
                window = 0
                try:
                    window = min(self.conn.local_flow_control_window(self.sid), self.conn.max_outbound_frame_size)
                except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError) as e:
                    self._end("reset", f"window: {e!r}")
                    break
                if window > 0:
                    if not self.pending:
                        self.pending = next(self.body, None)
                        if self.pending is None:
                            body_done = True
                            self.pending = b""
                            self.conn.end_stream(self.sid)
                    if self.pending:
                        piece, self.pending = self.pending[:window], self.pending[window:]
                        self.conn.send_data(self.sid, piece)
                        self.sent += len(piece)
                    try:
                        self.sock.sendall(self.conn.data_to_send())
                    except OSError as e:
                        self._end("reset", f"write: {e}")
                        break
                    self._read(0)
                    continue
            self._read(0.05 if not body_done else 0.5)
        if self.status is None:
            self._end("none")
        self.sock.close()
        return f"status={self.status} sent={self.sent} ms={self.elapsed_ms} message={self.message}"


def prefix(length):
    return b"\x00" + struct.pack(">I", length)


def big_body(size):
    yield prefix(size)
    left = size
    zeros = bytes(CHUNK * 16)
    while left > 0:
        n = min(left, len(zeros))
        yield zeros[:n]
        left -= n


def many_body(count, size):
    yield prefix(0)
    one = prefix(size) + bytes(size)
    batch = max(1, (CHUNK * 16) // len(one))
    left = count
    while left > 0:
        n = min(left, batch)
        yield one * n
        left -= n


def stall_body():
    yield prefix(100) + bytes(10)
    while True:
        time.sleep(0.05)
        yield b""


def main():
    mode, target, path = sys.argv[1], sys.argv[2], sys.argv[3]
    if mode == "big":
        conns, size = int(sys.argv[4]), int(sys.argv[5])
        results = [None] * conns

        def one(i):
            try:
                results[i] = Call(target, path, big_body(size)).run()
            except OSError as e:
                results[i] = f"status=error sent=0 ms=0 message={e}"

        threads = [threading.Thread(target=one, args=(i,)) for i in range(conns)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            print(r, flush=True)
    elif mode == "many":
        count, size = int(sys.argv[4]), int(sys.argv[5])
        print(Call(target, path, many_body(count, size)).run(), flush=True)
    elif mode == "stall":
        print(Call(target, path, stall_body(), timeout_ms=int(sys.argv[4])).run(limit_s=30), flush=True)
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
