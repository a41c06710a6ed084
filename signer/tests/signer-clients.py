#!/usr/bin/env python3
"""Clients that a well-behaved page would not be: raw HTTP/1.1 over TLS against the running Signer.

    signer-clients.py PORT CA ORIGIN CASE...

Each case prints "ok   ..." or "FAIL ..."; the exit status is the number of failed cases. The cases:

  no-length         POST without Content-Length: 411 in the JSON error form, and the Signer lives on
  negative-length   Content-Length -5: 400 in the JSON error form
  short-body        a Content-Length larger than the body, then the client stops sending: refused, not handled
  oversized         a Content-Length of 100 MB: 413 in the JSON error form before the body is sent
  two-origins       two Origin fields (both allowed): 403
  pipelined         two requests in one write: both answered, in order
  empty-body        Content-Length 0: the JSON error form (400, code 4)
  big-header        a 64 KB header field: the JSON error form (431)
  slow-callers      200 connections that send one byte of their request a second: a normal request is answered
                    meanwhile, and each slow caller gets the 408 answer at its deadline, 10 s after its acceptance
  late-handshake    a caller that starts its TLS handshake 8 s after connecting and then sends half a head: the
                    408 answer comes 10 s after its acceptance, not 10 s after the handshake
  idle-slots        512 kept-alive connections that only send OPTIONS: every connection slot is taken, yet a
                    page's request is answered, and a kept-alive connection gives way to it
  traffic SECONDS   keep-alive requests on several connections until the Signer goes away (for Quit)
  close-waiting     sends a valid request and closes the connection as soon as the selection dialog shows
"""
import json
import os
import select
import socket
import ssl
import subprocess
import sys
import threading
import time

PORT, CA, ORIGIN = int(sys.argv[1]), sys.argv[2], sys.argv[3]
HASH = "a" * 64
GENEROUS = 60  # seconds a single answer may take on a loaded machine
DEADLINE = 10  # seconds a request has from the connection's acceptance (README)
MAX_CONNECTIONS = 512  # connections the Signer serves at once (README)

CONTEXT = ssl.create_default_context(cafile=CA)
CONTEXT.minimum_version = CONTEXT.maximum_version = ssl.TLSVersion.TLSv1_2


def connect(timeout=GENEROUS):
    raw = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    return CONTEXT.wrap_socket(raw, server_hostname="localhost")


def head(lines, body=b""):
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def post(body, extra=(), length=None):
    lines = ["POST /signHash HTTP/1.1", "Host: localhost", "Origin: " + ORIGIN,
             "Content-Type: application/json", *extra]
    if length is not False:
        lines.append("Content-Length: %d" % (len(body) if length is None else length))
    return head(lines, body)


class Reader:
    """Reads answers (status, headers, body) off one connection; None when it closed first."""

    def __init__(self, sock):
        self.sock, self.data = sock, b""

    def fill(self):
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionError, ssl.SSLError):
            chunk = b""
        self.data += chunk
        return bool(chunk)

    def answer(self):
        while b"\r\n\r\n" not in self.data:
            if not self.fill():
                return None
        top, self.data = self.data.split(b"\r\n\r\n", 1)
        lines = top.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields.setdefault(name.strip().lower(), []).append(value.strip())
        length = int(fields.get("content-length", ["0"])[0])
        while len(self.data) < length:
            if not self.fill():
                return None
        body, self.data = self.data[:length], self.data[length:]
        return status, fields, body

    def closed(self):
        """True once the server has ended the connection (after any answer it sent)."""
        while self.fill():
            pass
        return True


def exchange(data, shut_write=False):
    with connect() as sock:
        sock.sendall(data)
        if shut_write:
            # The client sends no more: the TCP stream ends below TLS, as when a page goes away mid-request.
            raw = socket.socket(fileno=os.dup(sock.fileno()))
            raw.shutdown(socket.SHUT_WR)
            raw.close()
        return Reader(sock).answer()


def json_error(answer, status, code=None):
    if answer is None or answer[0] != status:
        return False
    if answer[1].get("content-type") != ["application/json; charset=utf-8"]:
        return False
    error = json.loads(answer[2]).get("error", {})
    return isinstance(error.get("message"), str) and (code is None or error.get("code") == code)


def alive():
    answer = exchange(post(json.dumps({"hash": "ab"}).encode()))
    return json_error(answer, 400, 3)


def case_no_length():
    answer = exchange(post(b'{"hash":"%s"}' % HASH.encode(), length=False))
    return json_error(answer, 411, 16) and alive()


def case_negative_length():
    answer = exchange(post(b'{"hash":"%s"}' % HASH.encode(), length=-5))
    return json_error(answer, 400, 16) and alive()


def case_short_body():
    # The client ends its stream early: refused at once with 400. Left waiting, the deadline answers 408.
    early = exchange(post(b'{"hash":', length=100), shut_write=True)
    waited = exchange(post(b'{"hash":', length=100))
    return json_error(early, 400, 16) and json_error(waited, 408, 16) and alive()


def case_oversized():
    with connect() as sock:
        sock.sendall(post(b"", length=100 * 1024 * 1024))
        reader = Reader(sock)
        answer = reader.answer()
        return json_error(answer, 413, 16) and answer[1].get("connection") == ["close"] and reader.closed()


def case_two_origins():
    answer = exchange(post(b'{"hash":"%s"}' % HASH.encode(), extra=["Origin: " + ORIGIN]))
    return json_error(answer, 403, 16) and "access-control-allow-origin" not in answer[1]


def case_pipelined():
    first = post(json.dumps({"hash": "ab"}).encode())
    second = post(json.dumps({"mimetype": "pdf"}).encode())
    with connect() as sock:
        sock.sendall(first + second)
        reader = Reader(sock)
        return json_error(reader.answer(), 400, 3) and json_error(reader.answer(), 400, 4)


def case_empty_body():
    return json_error(exchange(post(b"")), 400, 4)


def case_big_header():
    return json_error(exchange(post(b"{}", extra=["X-Filler: " + "x" * 65536])), 431, 16)


def is_timeout_answer(answer):
    return isinstance(answer, tuple) and json_error(answer, 408, 16)


def case_slow_callers():
    stop = threading.Event()
    lock = threading.Lock()
    open_now = [0]
    ended = []  # (seconds from connecting to the answer, the answer) of each slow caller the Signer ended

    def slow():
        # Holds one slow connection: a byte of a request every second; a new connection when one is ended.
        while not stop.is_set():
            started = time.monotonic()
            try:
                sock = connect()
            except OSError:
                time.sleep(0.2)
                continue
            with lock:
                open_now[0] += 1
            try:
                request = post(b"{}")
                for i in range(len(request)):
                    if stop.is_set():
                        break
                    sock.sendall(request[i:i + 1])
                    if not select.select([sock], [], [], 1)[0]:
                        continue  # nothing from the Signer yet: the connection is still held
                    answer = Reader(sock).answer()
                    with lock:
                        ended.append((time.monotonic() - started, answer))
                    break
            except (OSError, ssl.SSLError) as error:
                with lock:
                    ended.append((time.monotonic() - started, error))
            finally:
                with lock:
                    open_now[0] -= 1
                sock.close()

    threads = [threading.Thread(target=slow, daemon=True) for _ in range(200)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + GENEROUS
    while open_now[0] < 200 and time.monotonic() < deadline:
        time.sleep(0.1)
    held = open_now[0]
    served = held >= 200 and alive()
    # The first callers reach their deadline about DEADLINE seconds after they connected.
    deadline = time.monotonic() + GENEROUS
    while len(ended) < 10 and time.monotonic() < deadline:
        time.sleep(0.2)
    stop.set()
    for thread in threads:
        thread.join()
    if not served:
        print("     no normal request answered while slow connections were open (%d open)" % held)
    if len(ended) < 10:
        print("     only %d slow callers were cut off" % len(ended))
    # Each one by the 408 answer, neither before its deadline nor long after it.
    wrong = [(seconds, answer) for seconds, answer in ended
             if not is_timeout_answer(answer) or not DEADLINE - 0.1 <= seconds <= 3 * DEADLINE]
    for seconds, answer in wrong[:5]:
        print("     a slow caller was ended after %.1f s with %r" % (seconds, answer))
    return served and len(ended) >= 10 and not wrong


def case_late_handshake():
    started = time.monotonic()
    raw = socket.create_connection(("127.0.0.1", PORT), timeout=GENEROUS)
    time.sleep(DEADLINE - 2)
    with CONTEXT.wrap_socket(raw, server_hostname="localhost") as sock:
        handshaken = time.monotonic()
        sock.sendall(post(b"{}")[:20])
        answer = Reader(sock).answer()
        after = time.monotonic() - handshaken
    # About 2 s after the handshake; a deadline that started again with the handshake gives 10.
    print("     408 %.1f s after connecting, %.1f s after the handshake" % (handshaken - started + after, after))
    return is_timeout_answer(answer) and after < DEADLINE - 3


def case_idle_slots():
    lock = threading.Lock()
    holders = []  # [socket, reader, time of its last request]
    opened = [0]
    problems = []
    gave_way = [0]
    stop = threading.Event()
    preflight = head(["OPTIONS /signHash HTTP/1.1", "Host: localhost", "Origin: " + ORIGIN,
                      "Access-Control-Request-Method: POST"])

    def ask(sock, reader):
        sock.sendall(preflight)
        answer = reader.answer()
        return answer is not None and answer[0] == 200

    def open_holders(count):
        for _ in range(count):
            try:
                sock = connect()
                reader = Reader(sock)
                if ask(sock, reader):
                    with lock:
                        holders.append([sock, reader, time.monotonic()])
                        opened[0] += 1
                    continue
                sock.close()
                problems.append("a preflight got no 200")
            except (OSError, ssl.SSLError) as error:
                problems.append(repr(error))

    def refresh():
        # Each holder asks again every 5 s, well inside the Signer's 15 s for a kept-alive connection.
        while not stop.wait(0.5):
            with lock:
                due = [holder for holder in holders if time.monotonic() - holder[2] > 5]
            for holder in due:
                try:
                    kept = ask(holder[0], holder[1])
                except (OSError, ssl.SSLError):
                    kept = False
                if kept:
                    holder[2] = time.monotonic()
                    continue
                with lock:
                    holders.remove(holder)
                    gave_way[0] += 1
                holder[0].close()

    refresher = threading.Thread(target=refresh, daemon=True)
    refresher.start()
    openers = [threading.Thread(target=open_holders, args=(MAX_CONNECTIONS // 16,), daemon=True)
               for _ in range(16)]
    for opener in openers:
        opener.start()
    for opener in openers:
        opener.join()
    full = opened[0] == MAX_CONNECTIONS
    served = full and alive()
    deadline = time.monotonic() + GENEROUS
    while served and gave_way[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.2)
    stop.set()
    refresher.join()
    for holder in holders:
        holder[0].close()
    print("     %d connections held, %d gave way; %s" % (opened[0], gave_way[0],
                                                       "; ".join(problems[:3]) or "no failures"))
    return full and served and gave_way[0] >= 1


def case_traffic(seconds):
    """Requests on 4 keep-alive connections until the Signer refuses connections (it has ended) or SECONDS pass;
    prints "answering" once the first answer is back. True when any request was answered."""
    answered = [0]
    until = time.monotonic() + float(seconds)

    def loop():
        while time.monotonic() < until:
            try:
                with connect(timeout=5) as sock:
                    reader = Reader(sock)
                    while time.monotonic() < until:
                        sock.sendall(post(json.dumps({"hash": "ab"}).encode()))
                        if reader.answer() is None:
                            break
                        answered[0] += 1
                        if answered[0] == 1:
                            print("answering", flush=True)
            except ConnectionRefusedError:
                return
            except (OSError, ssl.SSLError):
                time.sleep(0.05)

    threads = [threading.Thread(target=loop, daemon=True) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("     %d answers during the traffic" % answered[0])
    return answered[0] > 0


def case_close_waiting():
    sock = connect()
    sock.sendall(post(json.dumps({"hash": HASH}).encode()))
    deadline = time.monotonic() + GENEROUS
    while time.monotonic() < deadline:
        shown = subprocess.run(["xdotool", "search", "--name", "Select signing certificate"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if shown:
            sock.close()
            return True
        time.sleep(0.1)
    sock.close()
    return False


def main():
    failures = 0
    args = sys.argv[4:]
    while args:
        name = args.pop(0)
        case = globals()["case_" + name.replace("-", "_")]
        params = [args.pop(0)] if name == "traffic" else []
        try:
            passed = case(*params)
        except Exception as error:  # a crash of the client is a failed case with its reason
            print("     %s: %r" % (name, error))
            passed = False
        print(("ok   " if passed else "FAIL ") + name)
        failures += 0 if passed else 1
    return failures


if __name__ == "__main__":
    sys.exit(main())
