"""A tracking server for the vesko protocol, run in a thread, steered by method calls.

It answers a client the way the real server does (IA0/IN0 after checking the init hash,
LA0/LN0 after checking the salted login hash, AA0 for keep-alives, MA with the UUID for
positions), can send position requests and set-interval commands, drop the connection or
go down and come back, and records everything it receives as events: plain dicts, kept
in memory for tests (events(), wait_for()) and written as JSON lines when a log path is
given.
"""

import json
import select
import socket
import threading
import time
import uuid as uuidlib

import vesko


class TrackServer:
    def __init__(self, port=0, host="127.0.0.1", password="", username=None, ident=None,
                 socket_factory=None, log_path=None, ack="MA", keepalive_answer="AA0",
                 init_answer="check", login_answer="check", send_gap=0.05):
        """ack: "MA" accept positions, "MN" refuse them, "none" stay silent.
        init_answer/login_answer: "check" (answer by the hash), "IN0"/"LN0" refuse,
        "none" stay silent. ident/username: when set, also required to match.
        socket_factory(family, type) makes the listening socket (another namespace).
        send_gap: least time between two writes to a client, so that two answers do not
        arrive in one read (the client does not split a read into messages)."""
        self.host, self.port = host, port
        self.password = password.encode() if isinstance(password, str) else password
        self.username, self.ident = username, ident
        self.ack_mode, self.keepalive_answer = ack, keepalive_answer
        self.init_answer, self.login_answer = init_answer, login_answer
        self.send_gap = send_gap
        self._factory = socket_factory or socket.socket
        self._log = open(log_path, "a", buffering=1) if log_path else None
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._events = []
        self._listener = None
        self._conns = {}        # conn number -> [socket, receive buffer]
        self._conn_no = 0
        self._last_send = 0.0
        self._seq = 0            # air sequence of server requests
        self._client_id = None   # id from the last good init
        self._wake_r, self._wake_w = socket.socketpair()
        self._stop = False
        self._thread = None

    # ---- life cycle --------------------------------------------------------------

    def start(self):
        self.up()
        self._thread = threading.Thread(target=self._run, name="tracksim", daemon=True)
        self._thread.start()
        return self

    def close(self):
        self._stop = True
        self._wake()
        if self._thread:
            self._thread.join(5)
        with self._lock:
            self._close_all()
        self._wake_r.close()
        self._wake_w.close()
        if self._log:
            self._log.close()

    __enter__ = start

    def __exit__(self, *exc):
        self.close()

    def up(self):
        """Listen (again) on the configured port."""
        with self._lock:
            if self._listener:
                return
            s = self._factory(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((self.host, self.port))
            s.listen(5)
            self.port = s.getsockname()[1]
            self._listener = s
            self._event("listening", port=self.port)
        self._wake()

    def down(self):
        """The server goes away: no listener, every connection closed."""
        with self._lock:
            self._close_all()
            self._event("down")
        self._wake()

    def drop(self, reset=False):
        """Closes every client connection (with a reset when asked)."""
        with self._lock:
            for n in list(self._conns):
                self._close_conn(n, "dropped", reset)
        self._wake()

    # ---- sending -----------------------------------------------------------------

    def send(self, data: bytes, what="raw"):
        """Writes data to the newest client connection; False when there is none."""
        with self._lock:
            if not self._conns:
                self._event("send_failed", what=what, error="no client connected")
                return False
            n = max(self._conns)
            sock = self._conns[n][0]
            wait = self._last_send + self.send_gap - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                sock.sendall(data)
            except OSError as e:
                self._event("send_failed", conn=n, what=what, error=str(e))
                return False
            self._last_send = time.monotonic()
            self._event("sent", conn=n, what=what, data=data.decode("latin-1"))
            return True

    def acknowledge(self, position, accept=True):
        """Answers a received position event with MA (or MN) and its UUID."""
        length = int(position["raw"].encode("latin-1")[5:13], 16)
        return self.send(vesko.ack(position["uuid"], accept, length), "MA" if accept else "MN")

    def request_frame(self, func, command=None, ident=None, seq=None, uuid=None):
        """The bytes of a server request (MS frame) for the client's id."""
        ident = self._client_id if ident is None else ident
        if seq is None:
            self._seq = (self._seq + 1) & 0xFF
            seq = self._seq
        record = vesko.request_record(ident or "", func, int(time.time()), command)
        return vesko.ms_frame(vesko.air_frame(record, seq),
                              uuid or str(uuidlib.uuid4()).upper())

    def request_position(self):
        return self.send(self.request_frame(vesko.FUNC_POSITION_REQUEST), "position_request")

    def set_interval(self, seconds):
        return self.send(self.request_frame(vesko.FUNC_COMMAND,
                                            (vesko.CMD_SET_INTERVAL, seconds)), "set_interval")

    # ---- events ------------------------------------------------------------------

    def events(self, kind=None, since=0):
        with self._lock:
            return [e for e in self._events[since:] if kind is None or e["kind"] == kind]

    def mark(self):
        """Index to pass as `since` to look only at later events."""
        with self._lock:
            return len(self._events)

    def wait_for(self, kind, pred=lambda e: True, timeout=10.0, since=0, count=1):
        """Waits until `count` events of `kind` satisfying pred exist after `since`;
        returns the last of them. Raises TimeoutError (with the events seen) otherwise."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [e for e in self._events[since:] if e["kind"] == kind and pred(e)]
                if len(hits) >= count:
                    return hits[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    kinds = [e["kind"] for e in self._events[since:]]
                    raise TimeoutError(f"no {count} x {kind!r} within {timeout}s; seen {kinds}")
                self._cond.wait(left)

    def wait_events(self, since=0, timeout=1.0):
        """Events after `since`, waiting up to timeout for the first one."""
        with self._cond:
            self._cond.wait_for(lambda: len(self._events) > since, timeout)
            return list(self._events[since:])

    def _event(self, kind, **fields):
        ev = {"n": len(self._events), "t": round(time.time(), 3), "kind": kind, **fields}
        with self._cond:
            self._events.append(ev)
            self._cond.notify_all()
        if self._log:
            self._log.write(json.dumps(ev) + "\n")
        return ev

    # ---- the server thread -------------------------------------------------------

    def _wake(self):
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass

    def _run(self):
        while not self._stop:
            with self._lock:
                fds = [self._wake_r] + ([self._listener] if self._listener else [])
                fds += [c[0] for c in self._conns.values()]
            try:
                readable, _, _ = select.select(fds, [], [], 1.0)
            except (OSError, ValueError):
                continue  # a socket was closed under us; look again
            for s in readable:
                if s is self._wake_r:
                    self._wake_r.recv(4096)
                elif s is self._listener:
                    self._accept()
                else:
                    self._readable(s)

    def _accept(self):
        with self._lock:
            if not self._listener:
                return
            try:
                sock, peer = self._listener.accept()
            except OSError:
                return
            self._conn_no += 1
            self._conns[self._conn_no] = [sock, b""]
            self._event("connect", conn=self._conn_no, peer=f"{peer[0]}:{peer[1]}")

    def _readable(self, sock):
        with self._lock:
            n = next((k for k, c in self._conns.items() if c[0] is sock), None)
            if n is None:
                return
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self._close_conn(n, "closed by client")
                return
            conn = self._conns[n]
            messages, conn[1] = vesko.split_stream(conn[1] + data)
        for msg in messages:
            self._handle(n, msg)

    def _handle(self, n, msg):
        ev = vesko.decode_client_message(msg, self.password)
        ev = self._event(ev.pop("kind"), conn=n, **ev)
        kind = ev["kind"]
        if kind == "init":
            good = ev["hash_ok"] and (self.ident is None or ev["id"] == self.ident)
            if good:
                self._client_id = ev["id"]
            self._answer(self.init_answer, "IA0" if good else "IN0")
        elif kind == "login":
            good = (ev["hash_ok"] and ev["id"] == self._client_id
                    and (self.username is None or ev["name"] == self.username))
            self._answer(self.login_answer, "LA0" if good else "LN0")
        elif kind == "keepalive":
            if self.keepalive_answer:
                self.send(vesko.answer(self.keepalive_answer), self.keepalive_answer)
        elif kind == "position" and "uuid" in ev:
            if self.ack_mode in ("MA", "MN"):
                self.acknowledge(ev, self.ack_mode == "MA")

    def _answer(self, mode, computed):
        if mode == "none":
            return
        reply = computed if mode == "check" else mode
        self.send(vesko.answer(reply), reply)

    def _close_conn(self, n, why, reset=False):
        sock = self._conns.pop(n)[0]
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()
        self._event("disconnect", conn=n, why=why)

    def _close_all(self):
        for n in list(self._conns):
            self._close_conn(n, "server down")
        if self._listener:
            self._listener.close()
            self._listener = None
