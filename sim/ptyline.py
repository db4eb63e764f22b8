"""The device end of a serial line, for the vehicle-adapter simulators.

An adapter simulator sits on the master side of a pseudo-terminal; the program under test
opens the slave side as if it were the adapter's UART. PtyLine owns one background thread
that reads what the program writes (handing the bytes to a callback), runs periodic jobs
(an adapter that talks unasked) and serialises writes so that one frame is never cut by
another.

A pty master misbehaves while no one holds the slave open (reads fail with EIO, poll reports
a hang-up at once); the line then simply waits and tries again, because the program under
test closes and reopens its port (adapter detection does exactly that).
"""

import errno
import os
import select
import threading
import time
import tty


def open_pty():
    """Create a pseudo-terminal in raw mode. Returns (master_fd, slave_path, slave_fd).

    The caller keeps slave_fd open for as long as the line is in use, so the master never
    sees a hang-up between two openings of the slave by the program under test."""
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, os.ttyname(slave), slave


class PtyLine:
    """One pty master, one thread. on_bytes(data) runs in the line thread."""

    def __init__(self, master_fd, on_bytes, name="line"):
        self.fd = master_fd
        self.name = name
        self._on_bytes = on_bytes
        self._jobs = []                 # [next_due, period, fn]
        self._jobs_lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None
        self.errors = []                # exceptions raised by callbacks (a test checks it is empty)
        # Raw mode on the master applies to the slave on Linux: no echo of what we send back to
        # us, no line editing, before the program under test sets its own terminal modes.
        try:
            tty.setraw(master_fd)
        except OSError:
            pass
        os.set_blocking(master_fd, False)

    # -- life cycle -------------------------------------------------------------------------
    def start(self):
        self._thread = threading.Thread(target=self._run, name=self.name, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None

    def every(self, period, fn, first=None):
        """Call fn() in the line thread every `period` seconds (first call after `first`)."""
        job = [time.monotonic() + (period if first is None else first), period, fn]
        with self._jobs_lock:
            self._jobs.append(job)
        return job

    def cancel(self, job):
        with self._jobs_lock:
            if job in self._jobs:
                self._jobs.remove(job)

    def sync(self, timeout=5.0):
        """Return once the line thread has finished the callback it was running when this
        was called (a job or the handling of a read): after a change of the simulator's
        state, nothing started under the old state is still going on."""
        done = threading.Event()
        job = self.every(3600.0, done.set, first=0.0)
        try:
            if not done.wait(timeout):
                raise TimeoutError("line thread %s did not come round in %.1f s" % (self.name, timeout))
        finally:
            self.cancel(job)

    # -- writing ----------------------------------------------------------------------------
    def write(self, data, timeout=1.0):
        """Write all of data unless the slave side stops reading for `timeout` seconds (None:
        wait for ever, until stop). Returns the number of bytes written; what cannot be
        written is lost, as on a UART whose receiver has overrun."""
        done = 0
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._write_lock:
            while done < len(data) and not self._stop.is_set():
                try:
                    done += os.write(self.fd, data[done:done + 65536])
                    continue
                except BlockingIOError:
                    pass
                except OSError as e:
                    if e.errno != errno.EIO:   # EIO: slave not open right now
                        raise
                    time.sleep(0.02)
                if deadline is not None and time.monotonic() >= deadline:
                    break
                select.select([], [self.fd], [], 0.05)
        return done

    # -- the thread -------------------------------------------------------------------------
    def _next_wait(self):
        with self._jobs_lock:
            if not self._jobs:
                return 0.2
            return max(0.0, min(0.2, min(j[0] for j in self._jobs) - time.monotonic()))

    def _run_due_jobs(self):
        now = time.monotonic()
        with self._jobs_lock:
            due = [j for j in self._jobs if j[0] <= now]
            for j in due:
                # Keep the cadence; after a long stall do not fire a burst of catch-up calls.
                j[0] = max(j[0] + j[1], now)
        for j in due:
            self._call(j[2])

    def _call(self, fn, *args):
        try:
            fn(*args)
        except Exception as e:  # a broken callback must not silently kill the line
            self.errors.append(e)

    def _run(self):
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        while not self._stop.is_set():
            events = poller.poll(self._next_wait() * 1000)
            if events:
                try:
                    data = os.read(self.fd, 4096)
                except BlockingIOError:
                    data = b""
                except OSError as e:
                    if e.errno == errno.EBADF:
                        return          # the owner closed the line under us: nothing to serve
                    if e.errno != errno.EIO:
                        raise
                    data = None
                if data:
                    self._call(self._on_bytes, data)
                elif data is None or events[0][1] & (select.POLLHUP | select.POLLERR):
                    time.sleep(0.05)    # slave closed: wait until it is opened again
            self._run_due_jobs()
