"""PID 1 of a test sandbox.

Started by sandbox.py through `unshare` as the first process of fresh mount, network and PID
namespaces (and a user namespace when not root). It builds the sandbox's file system view out of
host temp directories, brings lo up, drops CAP_SYS_TIME from the capability bounding set, reports
"ready" and then stays as the namespaces' anchor:

- every signal it receives is appended (decimal number, one per line) to a record file the test
  reads; the daemons send SIGUSR2 to process 1 to request power-off;
- it reaps every orphan that the kernel re-parents to it;
- it serves socket requests over its control socket: "socket <family> <type> <proto>" is answered
  with a new socket of this network namespace passed as SCM_RIGHTS (works for non-root callers,
  which may not setns into the namespace themselves);
- it exits when the control socket closes (the test process ended), which kills the PID namespace.

Usage: sandbox_init.py <root> <record-file> <control-fd> <ready-fd> [host dir to keep visible...]
<root> holds the prepared directories dev/, etc/, var/, tmp/ (see sandbox.py).
"""
import array
import ctypes
import errno
import fcntl
import os
import select
import signal
import socket
import struct
import sys

MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 32, 4096, 16384, 1 << 18
PR_CAPBSET_DROP, CAP_SYS_TIME = 24, 25

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                       ctypes.c_void_p]


def mount(source, target, fstype, flags, data=None):
    enc = lambda s: None if s is None else os.fsencode(s)
    if libc.mount(enc(source), enc(target), enc(fstype), flags,
                  None if data is None else ctypes.c_char_p(os.fsencode(data))) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {source} on {target}: {os.strerror(err)}")


def bind(source, target, flags=0):
    mount(source, target, None, MS_BIND | flags)


def ro_bind(source, target):
    """Read-only bind; keeps the source's nosuid/nodev/noexec, which a user namespace must."""
    bind(source, target, MS_REC)
    st = os.statvfs(source)
    keep = st.f_flag & (MS_NOSUID | MS_NODEV | MS_NOEXEC)
    mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY | keep)


def keep_visible(root, paths):
    """Host paths under /tmp (a checkout or build dir there) stay reachable inside under
    their own names, although /tmp itself is private."""
    for path in paths:
        real = os.path.realpath(path)
        if not real.startswith("/tmp/") or not os.path.isdir(real):
            continue
        target = os.path.join(root, "tmp", os.path.relpath(real, "/tmp"))
        os.makedirs(target, exist_ok=True)
        bind(real, target, MS_REC)


def build_root(root, keep=()):
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    dev = os.path.join(root, "dev")
    # Device nodes of the host that every program expects; the rest of dev/ is test-controlled.
    for name in ("null", "zero", "full", "random", "urandom", "tty", "ptmx"):
        bind("/dev/" + name, os.path.join(dev, name))
    # The host's devpts: a pty opened by the test is reachable inside under the same name.
    bind("/dev/pts", os.path.join(dev, "pts"))
    mount("tmpfs", os.path.join(dev, "shm"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    bind(dev, "/dev", MS_REC)
    bind(os.path.join(root, "etc"), "/etc")
    var = os.path.join(root, "var")
    try:
        ro_bind("/var/lib", os.path.join(var, "lib"))
    except OSError:
        pass                                  # nothing we run needs it
    bind(var, "/var", MS_REC)
    bind("/var/run", "/run")                  # one directory, whatever the host's link says
    keep_visible(root, keep)
    bind(os.path.join(root, "tmp"), "/tmp", MS_REC)   # last: root itself lives under the host's /tmp
    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    try:
        mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    except OSError:
        pass                                  # /sys then shows the host's interfaces; harmless
    os.chdir("/")


def loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def drop_sys_time():
    if libc.prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "dropping CAP_SYS_TIME from the bounding set")


def reap(*_):
    while True:
        try:
            pid, _status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def serve_request(ctl):
    try:
        msg = ctl.recv(256)
    except InterruptedError:
        return True
    if not msg:
        return False
    words = msg.decode().split()
    if len(words) == 4 and words[0] == "socket":
        try:
            s = socket.socket(int(words[1]), int(words[2]), int(words[3]))
        except OSError as e:
            ctl.send(f"err {e.errno}".encode())
            return True
        fds = array.array("i", [s.fileno()])
        ctl.sendmsg([b"ok"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, fds)])
        s.close()
    else:
        ctl.send(f"err {errno.EINVAL}".encode())
    return True


def main():
    root, record_path, ctl_fd, ready_fd = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    keep = sys.argv[5:]
    record = os.open(record_path, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
    ctl = socket.socket(fileno=ctl_fd)
    os.set_inheritable(ctl_fd, False)

    def note(signo, _frame):
        os.write(record, b"%d\n" % signo)

    for signo in range(1, signal.NSIG):
        if signo in (signal.SIGKILL, signal.SIGSTOP, signal.SIGCHLD):
            continue
        try:
            signal.signal(signo, note)
        except (OSError, ValueError, RuntimeError):
            pass
    signal.signal(signal.SIGCHLD, reap)
    try:
        build_root(root, keep)
        loopback_up()
        drop_sys_time()
    except OSError as e:
        os.write(ready_fd, f"error: {e}\n".encode())
        sys.exit(1)
    os.write(ready_fd, b"ready\n")
    os.close(ready_fd)
    while True:
        try:
            readable, _, _ = select.select([ctl], [], [])
        except InterruptedError:
            continue
        if readable and not serve_request(ctl):
            break
        reap()


if __name__ == "__main__":
    main()
