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
    check("two messages", outcome(stream, iter([ok_body, b"\xff\xff\xff"])), (0, ok_reply, None))
    # The status also carries "grpc-accept-encoding: identity", but gRPC
    # clients keep that header to themselves.
    check_status("gzip", outcome(unary, ok_body, compression=grpc.Compression.Gzip), 12,
                 "Content is compressed with `gzip` which isn't supported")
    check_status("deflate", outcome(unary, ok_body, compression=grpc.Compression.Deflate), 12,
                 "Content is compressed with `deflate` which isn't supported")
    check("identity", outcome(unary, ok_body, compression=grpc.Compression.NoCompression), (0, ok_reply, None))


def raw(ch):
    transport_checks(ch, "/t.S/echo", b"abc", b"abc", ["/t.S/Echo", "/t.S/echo/", "/t.S/", "/x.Y/echo"])
    check_status("deadline", outcome(ch.unary_unary("/t.S/hold"), b"", timeout=0.2), 4, "Deadline Exceeded")


def main():
    mode, target = sys.argv[1], sys.argv[2]
    with grpc.insecure_channel(target) as ch:
        {"raw": raw}[mode](ch)
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
