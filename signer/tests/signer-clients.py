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
  idle-slots        512 kept-alive connections (OPTIONS, HEAD, GET, a refused POST): every slot is taken, yet a
                    page's request is answered, and the connection that has waited longest gives way to it
  busy-slots        a request at the certificate choice and 511 idle connections: a page is answered at once, an
                    idle connection gives way, the request at the choice keeps its connection
  slow-request-slots  a request sent slowly and 511 idle connections: a page is answered, the longest idle
                    connection gives way, the slow request is answered on its kept connection
  giving-way-request  the longest idle connection sends a request that opens the selection dialog as a new caller
                    connects: the caller is answered within 2 s each time, also when that connection was told to
                    give way and its request is answered (with "Connection: close") after the dialog
  pipelined-slots   512 connections that pipeline HEAD requests in pieces every 0.3 s, never idle: a page's
                    request is answered within 2 s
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
IDLE = 15  # seconds a kept-alive connection may wait for its next request (README)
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


def hold(count, requests, kept=()):
    """Opens COUNT kept-alive connections, each answered one of REQUESTS (in turn); [(socket, reader)], the
    longest waiting first. Opening them all may take longer than a connection may stay idle on a loaded machine:
    meanwhile, and once more at the end, those that have waited a third of that time are asked again, so that
    every one returned is well inside it; so are the KEPT connections opened before, (socket, reader, request)
    each, which the caller asks again itself afterwards in the order it needs."""
    lock = threading.Lock()
    held, problems = [], []  # held: [socket, reader, request, time of its last answer]
    earlier = [[sock, reader, request, time.monotonic()] for sock, reader, request in kept]
    opened = threading.Event()

    def ask(entry):
        sock, reader, request, _ = entry
        sock.sendall(request)
        answer = reader.answer()
        entry[3] = time.monotonic()
        return answer is not None and "close" not in answer[1].get("connection", [])

    def opener(indexes):
        for i in indexes:
            try:
                sock = connect()
                entry = [sock, Reader(sock), requests[i % len(requests)], 0.0]
                if ask(entry):
                    with lock:
                        held.append(entry)
                    continue
                sock.close()
                problems.append("a holder's request was not answered on a kept-alive connection")
            except (OSError, ssl.SSLError) as error:
                problems.append(repr(error))

    def refresh():
        # An entry is in `held` only once its opener is done with it. All the requests go out before any answer
        # is read, so that the Signer answers them side by side, not one round trip after another.
        with lock:
            waited = sorted((e for e in held + earlier if time.monotonic() - e[3] > IDLE / 3), key=lambda e: e[3])
        sent = []
        for entry in waited:
            try:
                entry[0].sendall(entry[2])
                sent.append(entry)
            except (OSError, ssl.SSLError) as error:
                problems.append(repr(error))
        for entry in sent:
            try:
                answer = entry[1].answer()
                entry[3] = time.monotonic()
                if answer is None or "close" in answer[1].get("connection", []):
                    problems.append("a holder's next request was not answered on its kept-alive connection")
            except (OSError, ssl.SSLError) as error:
                problems.append(repr(error))
        return bool(waited)

    def keeper():
        while not opened.wait(0.2):
            refresh()

    threads = [threading.Thread(target=opener, args=(range(k, count, 16),), daemon=True) for k in range(16)]
    keeping = threading.Thread(target=keeper, daemon=True)
    for thread in threads:
        thread.start()
    keeping.start()
    for thread in threads:
        thread.join()
    opened.set()
    keeping.join()
    for _ in range(5):
        if not refresh():
            break
    for problem in problems[:3]:
        print("     " + problem)
    return [(entry[0], entry[1]) for entry in sorted(held, key=lambda e: e[3])]


def ask_all(held, request):
    """One more REQUEST on each held connection (16 at a time); True when each was answered."""
    answered = [0]
    lock = threading.Lock()

    def asker(part):
        for sock, reader in part:
            try:
                sock.sendall(request)
                if reader.answer() is not None:
                    with lock:
                        answered[0] += 1
            except (OSError, ssl.SSLError):
                pass

    threads = [threading.Thread(target=asker, args=(held[k::16],), daemon=True) for k in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answered[0] == len(held)


def ended_by_signer(held, wait):
    """The held connections the Signer has ended (their read side sees the end) within WAIT seconds."""
    ended = []
    until = time.monotonic() + wait
    while time.monotonic() < until and not ended:
        readable, _, _ = select.select([sock for sock, _ in held], [], [], 0.2)
        for sock in readable:
            if not Reader(sock).fill():
                ended.append(sock)
    return ended


def page_answered(timeout):
    """A page's request on a new connection: the seconds it took, or None when it was not answered in time."""
    started = time.monotonic()
    try:
        with connect(timeout=timeout) as sock:
            sock.sendall(post(json.dumps({"hash": "ab"}).encode()))
            answer = Reader(sock).answer()
    except (OSError, ssl.SSLError):
        return None
    return time.monotonic() - started if json_error(answer, 400, 3) else None


HOLDER_REQUESTS = [
    head(["OPTIONS /signHash HTTP/1.1", "Host: localhost", "Origin: " + ORIGIN, "Access-Control-Request-Method: POST"]),
    head(["HEAD /signHash HTTP/1.1", "Host: localhost", "Origin: " + ORIGIN]),
    head(["GET /signHash HTTP/1.1", "Host: localhost", "Origin: " + ORIGIN]),
    post(json.dumps({"hash": "ab"}).encode()),  # refused (400), the connection kept
]


def case_idle_slots():
    # Every slot held by kept-alive connections; the first one then asks once more before all the others, so it
    # has waited longest when a page comes: it, and only it, gives way, long before the 15 s idle time-out.
    held = hold(MAX_CONNECTIONS, HOLDER_REQUESTS)
    full = len(held) == MAX_CONNECTIONS
    oldest = held[0][0] if held else None
    asked = full and ask_all(held[:1], HOLDER_REQUESTS[0])
    asked_at = time.monotonic()
    asked = asked and ask_all(held[1:], HOLDER_REQUESTS[1])
    took = page_answered(GENEROUS) if asked else None
    ended = ended_by_signer(held, 5) if took is not None else []
    idle = time.monotonic() - asked_at
    for sock, _ in held:
        sock.close()
    print("     %d connections held; a page answered after %s; %d ended, the longest idle %s, after %.1f s idle"
          % (len(held), "%.2f s" % took if took is not None else "never", len(ended),
             "among them" if oldest in ended else "not", idle))
    return full and asked and took is not None and ended == [oldest] and idle < IDLE - 3


def case_busy_slots():
    # A request at the certificate choice keeps its connection, which had waited idle before it: every other
    # slot is held by idle connections, a page comes, one of those gives way at once, and the request at the
    # choice is answered as usual once the user closes the dialog (with the connection kept).
    with connect() as waiting:
        reader = Reader(waiting)
        waiting.sendall(HOLDER_REQUESTS[0])
        if reader.answer() is None:
            return False
        time.sleep(0.1)  # idle a moment before the request that opens the dialog
        waiting.sendall(post(json.dumps({"hash": HASH}).encode()))
        if not dialog_shown(GENEROUS):
            print("     the selection dialog did not open")
            return False
        held = hold(MAX_CONNECTIONS - 1, HOLDER_REQUESTS)
        full = len(held) == MAX_CONNECTIONS - 1
        took = page_answered(DEADLINE) if full else None
        ended = ended_by_signer(held, 5) if took is not None else []
        closed = close_dialog()
        answer = reader.answer()
        for sock, _ in held:
            sock.close()
    kept = answer is not None and "close" not in answer[1].get("connection", [])
    print("     %d connections held; a page answered after %s; %d gave way; the dialog %s; its request %s"
          % (len(held) + 1, "%.2f s" % took if took is not None else "never (within 10 s)", len(ended),
             "closed" if closed else "not closed", ("answered %d %r, connection %s" % (
                 answer[0], answer[2], "kept" if kept else "closed")) if answer is not None else "not answered"))
    return full and took is not None and len(ended) == 1 and json_error(answer, 500, 6) and kept


def released(wait=GENEROUS):
    """True once the Signer holds no connection on its port open any more (each one it served has closed)."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        listed = subprocess.run(["ss", "-tanH", "state", "established", "state", "close-wait", "( sport = :%d )" % PORT],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        if not listed.strip():
            return True
        time.sleep(0.1)
    return False


def case_slow_request_slots():
    # 511 idle connections and one still reading a request it sends slowly: a page comes, one of the idle
    # connections gives way (which one, idle-slots checks), never the slow request, which is answered as usual.
    held = hold(MAX_CONNECTIONS - 1, HOLDER_REQUESTS)
    full = len(held) == MAX_CONNECTIONS - 1
    with connect() as slow:
        request = post(json.dumps({"hash": "ab"}).encode())
        slow.sendall(request[:20])
        took = page_answered(DEADLINE) if full else None
        ended = ended_by_signer(held, 5) if took is not None else []
        slow.sendall(request[20:])
        answer = Reader(slow).answer()
    for sock, _ in held:
        sock.close()
    kept = answer is not None and "close" not in answer[1].get("connection", [])
    print("     %d idle connections and a slow request; a page answered after %s; %d idle gave way; the slow request %s"
          % (len(held), "%.2f s" % took if took is not None else "never (within 10 s)", len(ended),
             ("answered %d, connection %s" % (answer[0], "kept" if kept else "closed"))
             if answer is not None else "not answered"))
    return full and took is not None and len(ended) == 1 and json_error(answer, 400, 3) and kept


def case_giving_way_request(tries=6):
    # The connection that has waited longest sends a request that opens the selection dialog just as a new caller
    # connects. Told to give way, it may still read that request whole (bytes that arrive after its read side has
    # ended are delivered all the same); then the request is answered, with "Connection: close", once the user
    # has chosen, and meanwhile another idle connection gives way: the caller is answered while the dialog is
    # still open, in every try. (Shut out, it would wait until the dialog closes, which happens only after its own
    # answer or its time-out; the bound on its time only keeps a loaded machine from failing a sound Signer.)
    # Which the Signer sees first varies from try to try; each outcome is counted.
    outcomes = {"gave way, its request answered": 0, "kept its place": 0, "gave way before its request": 0}
    slowest = 0.0
    for _ in range(tries):
        if not released():
            print("     the connections of the previous try were not closed")
            return False
        with connect() as first:
            reader = Reader(first)
            first.sendall(HOLDER_REQUESTS[0])
            if reader.answer() is None:
                return False
            held = hold(MAX_CONNECTIONS - 1, HOLDER_REQUESTS, [(first, reader, HOLDER_REQUESTS[0])])
            if len(held) != MAX_CONNECTIONS - 1:
                print("     only %d connections held" % len(held))
                return False
            # The first connection asks once more before all the others: it has waited longest, well inside the
            # idle time, when the caller comes.
            if not (ask_all([(first, reader)], HOLDER_REQUESTS[0]) and ask_all(held, HOLDER_REQUESTS[1])):
                print("     a held connection was not answered")
                return False
            started = time.monotonic()
            raw = socket.create_connection(("127.0.0.1", PORT), timeout=DEADLINE)
            first.sendall(post(json.dumps({"hash": HASH}).encode()))
            try:
                with CONTEXT.wrap_socket(raw, server_hostname="localhost") as caller:
                    caller.sendall(post(json.dumps({"hash": "ab"}).encode()))
                    answered = json_error(Reader(caller).answer(), 400, 3)
            except (OSError, ssl.SSLError):
                answered = False
            took = time.monotonic() - started
            # The first connection's request is at the dialog, or the connection ended before it was read.
            deadline = time.monotonic() + GENEROUS
            shown = False
            while time.monotonic() < deadline and not shown and not select.select([first], [], [], 0.2)[0]:
                shown = dialog_shown(0.1)
            closed = close_dialog() if shown else True
            answer = reader.answer()
            for sock, _ in held:
                sock.close()
        if answer is None:
            outcome = "gave way before its request"
        elif "close" in answer[1].get("connection", []):
            outcome = "gave way, its request answered"
        else:
            outcome = "kept its place"
        outcomes[outcome] += 1
        slowest = max(slowest, took)
        good = answered and took < DEADLINE / 2 and closed and (answer is None or json_error(answer, 500, 6))
        if not good:
            print("     the caller %s after %.2f s; the first connection %s%s" % (
                "answered" if answered else "not answered", took, outcome,
                "" if answer is None else ", answered %d %r" % (answer[0], answer[2])))
            return False
    print("     %d tries, each caller answered while the dialog was open, the slowest after %.2f s; the first "
          "connection: %s" % (tries, slowest, ", ".join("%s %d" % (what, count) for what, count in outcomes.items())))
    return True


def case_pipelined_slots():
    # Every slot held by connections that send HEAD requests in pieces, one every 0.3 s, the start of the next head
    # with the end of the one before (they never wait idle), and that come back when they are ended: a page is
    # answered within 2 s all the same. A head takes two pieces, so that it is complete within its 10 s also
    # when a busy machine makes each round of 512 pieces take several times as long.
    pieces = [b"HEAD / ", b"HTTP/1.1\r\n", b"\r\nHEAD / "]
    lock = threading.Lock()
    streams = {}  # socket -> pieces sent in the endless stream of heads
    stop = threading.Event()
    evicted = [0]  # connections the Signer ended
    pending = [0]  # connections being made
    answers = [0]  # HEAD answers received

    def join_once():
        try:
            # Waits as long as the Signer may take: a connection given up here while the Signer still counts it
            # would make the next one a caller too many, and every slot would change hands for ever.
            sock = connect()
            sock.setblocking(False)
        except (OSError, ssl.SSLError):
            sock = None
        with lock:
            pending[0] -= 1
            if sock is not None:
                streams[sock] = 0

    def send_bytes():
        while not stop.wait(0.3):
            with lock:
                current = list(streams.items())
            for sock, sent in current:
                piece = pieces[0] if sent == 0 else pieces[1 + (sent - 1) % 2]
                try:
                    # The answers are read and dropped; an end read or a failed write means the Signer ended it.
                    try:
                        while True:
                            data = sock.recv(65536)
                            if not data:
                                break
                            answers[0] += data.count(b"HTTP/1.1 200 ")
                        gone = True
                    except (ssl.SSLWantReadError, BlockingIOError):
                        gone = False
                    if not gone:
                        sock.send(piece)
                except (OSError, ssl.SSLError):
                    gone = True
                with lock:
                    if gone:
                        del streams[sock]
                        evicted[0] += 1
                        sock.close()
                    else:
                        streams[sock] = sent + 1
            # Replace the ones that ended, and fill the slots at first, at most 64 new connections at a time.
            with lock:
                missing = min(64 - pending[0], MAX_CONNECTIONS - len(streams) - pending[0])
                pending[0] += max(missing, 0)
            for _ in range(missing):
                threading.Thread(target=join_once, daemon=True).start()

    sender = threading.Thread(target=send_bytes, daemon=True)
    sender.start()
    deadline = time.monotonic() + GENEROUS
    while len(streams) < MAX_CONNECTIONS and time.monotonic() < deadline:
        time.sleep(0.1)
    full = len(streams) >= MAX_CONNECTIONS
    # As many answers as connections: they are past their first request, each in a head sent behind an answer.
    while full and answers[0] < MAX_CONNECTIONS and time.monotonic() < deadline:
        time.sleep(0.1)
    pipelining = answers[0] >= MAX_CONNECTIONS
    before = evicted[0]
    took = page_answered(GENEROUS) if full else None
    stop.set()
    sender.join()
    with lock:
        for sock in streams:
            sock.close()
    print("     %d connections pipelining heads (%d answers to them); a page answered after %s; %d ended before"
          % (MAX_CONNECTIONS if full else len(streams), answers[0], "%.2f s" % took if took is not None else "never",
             before))
    return full and pipelining and took is not None and took < 2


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


DIALOG = "Select signing certificate"


def dialog_shown(wait):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        if subprocess.run(["xdotool", "search", "--name", DIALOG],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return True
        time.sleep(0.1)
    return False


def close_dialog():
    """Escape in the selection dialog, as the user would, until it is gone; a dialog not yet mapped is tried again."""
    deadline = time.monotonic() + GENEROUS
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", DIALOG],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
        if not found and not dialog_shown(0.5):
            return True
        if found:
            subprocess.run(["xdotool", "windowfocus", "--sync", found[0], "key", "Escape"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.2)
    return False


def case_close_waiting():
    sock = connect()
    sock.sendall(post(json.dumps({"hash": HASH}).encode()))
    shown = dialog_shown(GENEROUS)
    sock.close()
    return shown


def main():
    failures = 0
    args = sys.argv[4:]
    while args:
        name = args.pop(0)
        case = globals()["case_" + name.replace("-", "_")]
        params = [args.pop(0)] if name == "traffic" else []
        try:
            # The cases that take every slot count the connections they open: they start once the Signer holds
            # none from before (an earlier case's, or the late handshake beside them), else the Signer rightly
            # makes room for their last ones by ending their first.
            if name.endswith("-slots") and not released():
                print("     the connections of the cases before were not closed")
                passed = False
            else:
                passed = case(*params)
        except Exception as error:  # a crash of the client is a failed case with its reason
            print("     %s: %r" % (name, error))
            passed = False
        print(("ok   " if passed else "FAIL ") + name)
        failures += 0 if passed else 1
    return failures


if __name__ == "__main__":
    sys.exit(main())
