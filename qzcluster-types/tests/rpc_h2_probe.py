"""Raw HTTP/2 requests against our servers, for what gRPC clients never send
or never show: bad message framing, the exact response headers and trailers.

Usage: rpc_h2_probe.py <peer|local> <target>   (target "host:port" or "unix:<path>")
Prints one line per failed check and exits 1 when any failed.
"""
import socket
import struct
import sys
import urllib.parse

import h2.config
import h2.connection
import h2.events

failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def frame(message, flag=0):
    return bytes([flag]) + struct.pack(">I", len(message)) + message


def request(target, path, body, extra=(), method="POST", content_type="application/grpc", te=True):
    if target.startswith("unix:"):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(target[5:])
    else:
        host, port = target.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))
    sock.settimeout(10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    sid = conn.get_next_available_stream_id()
    head = [(":method", method), (":scheme", "http"), (":path", path), (":authority", "qz"),
            ("content-type", content_type)] + ([("te", "trailers")] if te else [])
    conn.send_headers(sid, head + list(extra))
    conn.send_data(sid, body, end_stream=True)
    sock.sendall(conn.data_to_send())
    out = {"headers": None, "body": b"", "trailers": None, "reset": None}
    done = False
    while not done:
        data = sock.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                out["headers"] = dict(ev.headers)
            elif isinstance(ev, h2.events.DataReceived):
                out["body"] += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.TrailersReceived):
                out["trailers"] = dict(ev.headers)
            elif isinstance(ev, h2.events.StreamReset):
                out["reset"] = ev.error_code
                done = True
            elif isinstance(ev, (h2.events.StreamEnded, h2.events.ConnectionTerminated)):
                done = True
        sock.sendall(conn.data_to_send())
    sock.close()
    return out


def status_of(resp):
    """(grpc-status, decoded grpc-message or None) from trailers, or from the headers of a trailers-only answer."""
    src = resp["trailers"] if resp["trailers"] is not None else (resp["headers"] or {})
    msg = src.get("grpc-message")
    return src.get("grpc-status"), None if msg is None else urllib.parse.unquote(msg)


COMPLETE_42 = b"\x08\x2a"


def common(target, svc, other_svc_path):
    ok = f"/{svc}/complete"
    # A success: one uncompressed message, then trailers with status 0; never
    # compressed, also when the caller accepts gzip.
    r = request(target, ok, frame(COMPLETE_42), [("grpc-accept-encoding", "gzip")])
    check("ok :status", r["headers"].get(":status"), "200")
    check("ok content-type", r["headers"].get("content-type"), "application/grpc")
    check("ok grpc-encoding", r["headers"].get("grpc-encoding"), None)
    check("ok body", r["body"], frame(COMPLETE_42))
    check("ok status", status_of(r), ("0", None))
    # Nothing of our own besides the message and the status: the headers are
    # gRPC's (its accept-encoding list included), the trailers the status only.
    check("ok headers", sorted(set(r["headers"]) - {":status", "content-type", "grpc-accept-encoding"}), [])
    check("ok trailers", sorted(r["trailers"] or {}), ["grpc-status"])

    def headers_only(name, r):
        check(name + " trailers-only", (r["trailers"], r["body"]), (None, b""))

    # Unknown paths: status 12, no text, empty body.
    for path in [f"/{svc}/Complete", f"/{svc}/", other_svc_path]:
        r = request(target, path, frame(COMPLETE_42))
        check(path + " :status", r["headers"].get(":status"), "200")
        check(path + " content-type", r["headers"].get("content-type"), "application/grpc")
        check(path + " status", status_of(r), ("12", None))
        check(path + " body", r["body"], b"")
        headers_only(path, r)

    # Compressed requests are refused, with "grpc-accept-encoding: identity".
    for enc in ["gzip", "deflate"]:
        r = request(target, ok, frame(COMPLETE_42), [("grpc-encoding", enc)])
        check(enc + " status", status_of(r), ("12", f"Content is compressed with `{enc}` which isn't supported"))
        src = r["trailers"] if r["trailers"] is not None else r["headers"]
        check(enc + " accept", src.get("grpc-accept-encoding"), "identity")
        headers_only(enc, r)
    r = request(target, ok, frame(COMPLETE_42), [("grpc-encoding", "identity")])
    check("identity", status_of(r), ("0", None))

    # The request's content-type plays no part.
    check("text/plain", status_of(request(target, ok, frame(COMPLETE_42), content_type="text/plain")), ("0", None))
    # gRPC core itself refuses a request that is not a POST or lacks
    # "te: trailers", before our code sees it.
    check("GET", status_of(request(target, ok, frame(COMPLETE_42), method="GET")), ("2", "Bad method header"))
    check("no te", status_of(request(target, ok, frame(COMPLETE_42), te=False)), ("2", "Missing :te header"))

    # Framing faults: status 13. gRPC core drops a message cut off by the end
    # of the body, so that call holds no message. (A flag byte other than 0
    # and 1 is not detected by gRPC core: it hands on an empty message.)
    r = request(target, ok, b"")
    check("empty body", status_of(r), ("13", "Missing request message."))
    headers_only("empty body", r)
    check("cut message", status_of(request(target, ok, frame(COMPLETE_42)[:-1])), ("13", "Missing request message."))
    check("compressed flag", status_of(request(target, ok, frame(COMPLETE_42, 1))),
          ("13", "protocol error: received message with compressed-flag but no grpc-encoding was specified"))


def peer(target):
    common(target, "rg.Grpc", "/db.LocalGrpc/info")
    # Status texts outside printable ASCII travel percent-encoded.
    r = request(target, "/rg.Grpc/election", frame(b""))
    src = r["trailers"] if r["trailers"] is not None else r["headers"]
    check("percent-encoded", src.get("grpc-message"), "already voted: %D0%A1%D1%82%D0%BE%D0%BF")
    check("decoded", status_of(r), ("9", "already voted: Стоп"))


def local(target):
    common(target, "db.LocalGrpc", "/rg.Grpc/ping")


def main():
    mode, target = sys.argv[1], sys.argv[2]
    {"peer": peer, "local": local}[mode](target)
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
