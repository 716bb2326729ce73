"""A misbehaving peer over raw HTTP/2, for the client's handling of answers
that our own server never gives. Each method path answers one way:

  ping      headers-only failure: grpc-status 3, grpc-message "no peer"
  election  HTTP 200, no message, trailers grpc-status 0
  confirm   a reply message, then trailers grpc-status 10 "conflict"
  history   two messages, then trailers grpc-status 0
  checkin   HTTP 404 without grpc-status
  modify    a message with the compressed flag and no grpc-encoding
  complete  response header grpc-encoding: gzip
  apply     a message with flag byte 2
  checkout  a message cut off by the end of the body
  data      never answers

Usage: rpc_h2_peer.py   (prints the port it listens on, serves until killed, at most 120 s)
"""
import socket
import struct
import threading
import time

import h2.config
import h2.connection
import h2.events


def frame(message, flag=0):
    return bytes([flag]) + struct.pack(">I", len(message)) + message


GRPC = [(":status", "200"), ("content-type", "application/grpc")]


def answer(conn, sid, path):
    method = path.rsplit("/", 1)[-1]
    if method == "ping":
        conn.send_headers(sid, GRPC + [("grpc-status", "3"), ("grpc-message", "no peer")], end_stream=True)
    elif method == "election":
        conn.send_headers(sid, GRPC)
        conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
    elif method == "confirm":
        conn.send_headers(sid, GRPC)
        conn.send_data(sid, frame(b"\x08\x05"))
        conn.send_headers(sid, [("grpc-status", "10"), ("grpc-message", "conflict")], end_stream=True)
    elif method == "history":
        conn.send_headers(sid, GRPC)
        # HistoryEventResponse {terms: [{term: 4}]}, then one that is dropped.
        conn.send_data(sid, frame(b"\x1a\x02\x08\x04") + frame(b"\x1a\x02\x08\x05"))
        conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
    elif method == "checkin":
        conn.send_headers(sid, [(":status", "404"), ("content-type", "application/grpc")], end_stream=True)
    elif method == "modify":
        conn.send_headers(sid, GRPC)
        conn.send_data(sid, frame(b"\x08\x01", 1))
        conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
    elif method == "complete":
        conn.send_headers(sid, GRPC + [("grpc-encoding", "gzip")])
        conn.send_data(sid, frame(b""))
        conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
    elif method == "apply":
        conn.send_headers(sid, GRPC)
        conn.send_data(sid, frame(b"\x08\x01", 2))
        conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
    elif method == "checkout":
        conn.send_headers(sid, GRPC)
        conn.send_data(sid, frame(b"\x08\x01")[:-1])
        conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
    # data: no answer


def serve(sock):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    paths = {}
    while True:
        try:
            data = sock.recv(65536)
        except OSError:
            return
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                paths[ev.stream_id] = dict(ev.headers)[":path"]
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                answer(conn, ev.stream_id, paths[ev.stream_id])
        sock.sendall(conn.data_to_send())


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            s, _ = listener.accept()
            threading.Thread(target=serve, args=(s,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    time.sleep(120)


if __name__ == "__main__":
    main()
