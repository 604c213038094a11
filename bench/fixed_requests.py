#!/usr/bin/env python3
# Sends exactly N keep-alive requests over CONNS connections, one at a time on each (as wrk does),
# and reads every answer whole; the client of bench/instructions_per_request.sh.
#   fixed_requests.py PORT N CONNS PATH [HEADER...]   (BODY_FILE=file posts that file instead)
# The request is what wrk sends: the request line and Host, plus the given headers (and, for a
# post, Content-Length). Prints the count of answers by status, e.g. "200:20000".
import os
import selectors
import socket
import sys


def request_bytes(port, path, headers, body):
    method = "POST" if body is not None else "GET"
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}"] + headers
    if body is not None:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b"")


class Answer:
    """Reads answers off one connection: a head, then its Content-Length or chunked body."""

    def __init__(self):
        self.buf = b""

    def take(self):
        """Returns the status of the next whole answer in the buffer and drops it, or None."""
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            return None
        head = self.buf[:end].decode("latin-1").split("\r\n")
        status = int(head[0].split(" ")[1])
        fields = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        pos = end + 4
        if status == 304 or status == 204 or 100 <= status < 200:
            pass
        elif "chunked" in fields.get("transfer-encoding", "").lower():
            while True:
                eol = self.buf.find(b"\r\n", pos)
                if eol < 0:
                    return None
                size = int(self.buf[pos:eol].split(b";")[0], 16)
                pos = eol + 2
                if size == 0:
                    trailer = self.buf.find(b"\r\n\r\n", pos - 2)
                    if trailer < 0:
                        return None
                    pos = trailer + 4
                    break
                if len(self.buf) < pos + size + 2:
                    return None
                pos += size + 2
        else:
            pos += int(fields.get("content-length", "0"))
            if len(self.buf) < pos:
                return None
        self.buf = self.buf[pos:]
        return status


def main():
    if len(sys.argv) < 5:
        sys.exit("usage: fixed_requests.py PORT N CONNS PATH [HEADER...]")
    port, total, conns, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    body = None
    if os.environ.get("BODY_FILE"):
        with open(os.environ["BODY_FILE"], "rb") as f:
            body = f.read()
    req = request_bytes(port, path, sys.argv[5:], body)
    sel = selectors.DefaultSelector()
    sent = 0
    statuses = {}
    conns = min(conns, total)
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(req)
        sent += 1
        sel.register(s, selectors.EVENT_READ, Answer())
    done = 0
    while done < total:
        for key, _ in sel.select():
            s, answer = key.fileobj, key.data
            data = s.recv(65536)
            if not data:
                sys.exit(f"connection closed after {done} answers")
            answer.buf += data
            while (status := answer.take()) is not None:
                done += 1
                statuses[status] = statuses.get(status, 0) + 1
                if sent < total:
                    s.sendall(req)
                    sent += 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    print(" ".join(f"{k}:{v}" for k, v in sorted(statuses.items())))


if __name__ == "__main__":
    main()
