#!/usr/bin/env python3
"""Many concurrent HTTP/1.0 clients of one server over loopback, for the memory benchmarks
(bench/file_memory.sh, bench/closed_connections.sh).

  readers HOST PORT N PATH [PATH ...]   N connections at once, each asking for the next path of the
                                        list in turn: all connected and their requests sent before
                                        any reads, then all read to the end at once. A path
                                        written "gz:/path" asks for the reply compressed.
                                        Prints "replies=N ok=N bytes=N".
  non_readers HOST PORT N PATH SECONDS  N connections with a 4 KiB receive buffer, each sending its
                                        request and one byte more, then reading nothing for SECONDS;
                                        then all closed. Prints "connected=N" once all have sent.
  paced HOST PORT PATH RATE SECONDS     One connection with the system's default buffers that reads
                                        its reply at RATE bytes a second (a tenth of it every 0.1 s)
                                        for at most SECONDS. Prints "status=S length=L body=B
                                        received=R end=E secs=T", E being "whole" (the whole body,
                                        then the end of the stream), "short" (the end of the stream
                                        before the whole body), "reset" or "timeout".
Imported, whole_reply() asks for one path and reads its reply to the end, at full speed.
"""
import selectors
import socket
import sys
import time


def connect(host, port, receive_buffer=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(30)
    s.connect((host, port))
    return s


def request(path):
    # "gz:" before a path asks for the reply compressed.
    extra = ""
    if path.startswith("gz:"):
        path, extra = path[3:], "Accept-Encoding: gzip\r\n"
    return ("GET %s HTTP/1.0\r\nHost: bench\r\n%s\r\n" % (path, extra)).encode()


def whole_reply(host, port, path, timeout=300):
    """The status of the reply to a request for `path` on a connection of its own ("000" when the
    reply has no status line), and the bytes read to the end of the stream. Raises OSError."""
    s = connect(host, port)
    s.settimeout(timeout)
    with s:
        s.sendall(request(path))
        head, size = b"", 0
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            # Only the start is kept, for the status line: the rest is counted.
            if len(head) < 32:
                head += chunk[:32]
            size += len(chunk)
    words = head.split(b"\r\n", 1)[0].split()
    return (words[1].decode() if len(words) > 1 else "000"), size


def readers(host, port, n, paths):
    sockets = []
    for i in range(n):
        s = connect(host, port)
        s.sendall(request(paths[i % len(paths)]))
        s.setblocking(False)
        sockets.append(s)
    sel = selectors.DefaultSelector()
    heads = {}
    counts = {}
    for s in sockets:
        sel.register(s, selectors.EVENT_READ)
        heads[s] = bytearray()
        counts[s] = 0
    deadline = time.monotonic() + 600
    open_count = len(sockets)
    while open_count and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=5):
            s = key.fileobj
            try:
                chunk = s.recv(1 << 20)
            except BlockingIOError:
                continue
            except ConnectionError:
                chunk = b""
            if chunk:
                # Only the start is kept, for the status line: the rest is counted.
                if len(heads[s]) < 64:
                    heads[s] += chunk[:64]
                counts[s] += len(chunk)
                continue
            sel.unregister(s)
            s.close()
            open_count -= 1
    ok = sum(1 for s in sockets if heads[s].startswith(b"HTTP/1.0 200"))
    total = sum(counts.values())
    print("replies=%d ok=%d bytes=%d" % (len(sockets), ok, total), flush=True)


def non_readers(host, port, n, path, seconds):
    sockets = []
    for _ in range(n):
        s = connect(host, port, receive_buffer=4096)
        s.sendall(request(path) + b"x")
        sockets.append(s)
    print("connected=%d" % len(sockets), flush=True)
    time.sleep(seconds)
    for s in sockets:
        s.close()


def paced(host, port, path, rate, seconds):
    began = time.monotonic()
    s = connect(host, port)
    s.sendall(request(path))
    s.settimeout(None)
    head = bytearray()
    body = -1  # bytes after the head, once the head is whole
    received = 0
    end = "timeout"
    piece = max(1, rate // 10)
    while time.monotonic() - began < seconds:
        # On schedule: the next piece is taken when the rate allows it.
        time.sleep(max(0.0, began + received / rate - time.monotonic()))
        try:
            chunk = s.recv(piece)
        except ConnectionResetError:
            end = "reset"
            break
        if not chunk:
            end = "eof"
            break
        received += len(chunk)
        if body >= 0:
            body += len(chunk)
            continue
        head += chunk
        cut = head.find(b"\r\n\r\n")
        if cut >= 0:
            body = len(head) - cut - 4
            del head[cut:]
    s.close()
    status, length = "-", -1
    lines = bytes(head).split(b"\r\n") if body >= 0 else [b""]
    words = lines[0].split()
    if len(words) > 1:
        status = words[1].decode()
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if end == "eof":
        end = "whole" if body == length else "short" if length >= 0 else "end (no length)"
    print("status=%s length=%d body=%d received=%d end=%s secs=%.1f"
          % (status, length, max(body, 0), received, end, time.monotonic() - began), flush=True)


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    n = int(sys.argv[4]) if mode != "paced" else 0
    if mode == "readers":
        readers(host, port, n, sys.argv[5:])
    elif mode == "paced":
        paced(host, port, sys.argv[4], int(sys.argv[5]), float(sys.argv[6]))
    elif mode == "non_readers":
        non_readers(host, port, n, sys.argv[5], float(sys.argv[6]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
