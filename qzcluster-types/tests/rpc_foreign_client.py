"""A foreign gRPC client (python grpcio) against our servers.

Usage: rpc_foreign_client.py <mode> <target>
  raw    the transport test routes (/t.S/echo, /t.S/hold)
  peer   the peer service with the test's fake implementation
  local  the local service with the test's fake implementation
Prints one line per failed check and exits 1 when any failed.
"""
import sys

import grpc

failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def outcome(fn, *args, **kw):
    """(code number, details, trailing metadata) or (0, reply bytes, None)."""
    try:
        return 0, fn(*args, timeout=kw.pop("timeout", 10), **kw), None
    except grpc.RpcError as e:
        return e.code().value[0], e.details(), tuple(e.trailing_metadata() or ())


def check_status(name, got, code, text, metadata=None):
    check(name + " code", got[0], code)
    check(name + " text", got[1] or "", text)
    if metadata is not None:
        check(name + " metadata", [m for m in got[2] if m[0] == metadata[0]], [metadata])


def transport_checks(ch, ok_path, ok_body, ok_reply, unknown_paths):
    """The answers every service gives before its operation runs."""
    unary = ch.unary_unary(ok_path)
    stream = ch.stream_unary(ok_path)
    check("ok", outcome(unary, ok_body), (0, ok_reply, None))
    check("query stripped", outcome(ch.unary_unary(ok_path + "?trace=1"), ok_body), (0, ok_reply, None))
    for p in unknown_paths:
        check_status("unknown " + p, outcome(ch.unary_unary(p), ok_body), 12, "")
    check_status("empty body", outcome(stream, iter([])), 13, "Missing request message.")
    check("two messages", outcome(stream, iter([ok_body, ok_body[:-1] + b"\x01"])), (0, ok_reply, None))
    # The status also carries "grpc-accept-encoding: identity", but gRPC
    # clients keep that header to themselves.
    check_status("gzip", outcome(unary, ok_body, compression=grpc.Compression.Gzip), 12,
                 "Content is compressed with `gzip` which isn't supported")
    check_status("deflate", outcome(unary, ok_body, compression=grpc.Compression.Deflate), 12,
                 "Content is compressed with `deflate` which isn't supported")
    check("identity", outcome(unary, ok_body, compression=grpc.Compression.NoCompression), (0, ok_reply, None))


def raw(ch):
    transport_checks(ch, "/t.S/echo", b"abc", b"abc", ["/t.S/Echo", "/t.S/echo/", "/t.S/", "/x.Y/echo"])
    deadline_check(ch, "/t.S/hold")


# ClusterComplete {txid: 42}; the fakes answer CommonReply {result: txid}.
COMPLETE_42 = b"\x08\x2a"
# ClusterComplete whose `commit` (tag 2, an enum) arrives length-delimited.
COMPLETE_BAD = b"\x12\x00"
COMPLETE_BAD_TEXT = ("failed to decode Protobuf message: ClusterComplete.commit: "
                     "invalid wire type: LengthDelimited (expected Varint)")


def decode_checks(ch, path):
    unary = ch.unary_unary(path)
    check_status("undecodable", outcome(unary, COMPLETE_BAD), 13, COMPLETE_BAD_TEXT)
    check_status("undecodable second message", outcome(ch.stream_unary(path), iter([COMPLETE_42, COMPLETE_BAD])),
                 13, COMPLETE_BAD_TEXT)


def deadline_check(ch, path):
    # Our server answers 1 "Timeout expired" at the deadline; the client's own
    # deadline may win the race and report 4.
    got = outcome(ch.unary_unary(path), b"", timeout=0.3)
    if (got[0], got[1]) not in [(1, "Timeout expired"), (4, "Deadline Exceeded")]:
        failures.append(f"deadline: got {got!r}")


def peer(ch):
    transport_checks(ch, "/rg.Grpc/complete", COMPLETE_42, COMPLETE_42,
                     ["/rg.Grpc/Complete", "/rg.Grpc/complete/", "/rg.Grpc/", "/db.LocalGrpc/info"])
    decode_checks(ch, "/rg.Grpc/complete")
    check_status("operation status", outcome(ch.unary_unary("/rg.Grpc/ping"), b""), 3, "no peer")
    check_status("whole", outcome(ch.unary_unary("/rg.Grpc/whole"), b""), 12, "")
    deadline_check(ch, "/rg.Grpc/history")


def local(ch):
    transport_checks(ch, "/db.LocalGrpc/complete", COMPLETE_42, COMPLETE_42,
                     ["/db.LocalGrpc/Modify", "/db.LocalGrpc/modify/", "/db.LocalGrpc/", "/db.LocalGrpc/ping",
                      "/rg.Grpc/ping"])
    decode_checks(ch, "/db.LocalGrpc/complete")
    check_status("operation status", outcome(ch.unary_unary("/db.LocalGrpc/modify"), b""), 10,
                 "Your changes conflict with schema.")
    deadline_check(ch, "/db.LocalGrpc/merge")


def main():
    mode, target = sys.argv[1], sys.argv[2]
    with grpc.insecure_channel(target) as ch:
        {"raw": raw, "peer": peer, "local": local}[mode](ch)
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
