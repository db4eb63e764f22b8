"""Outputs that sentrad writes to but never reads (serial lines, files, UDP servers, TCP targets
that have not connected yet) are closed on every re-read and on SIGUSR2 without the loop
complaining about descriptors it never watched."""
import signal
import socket

MARKER = "[sms]\nsend_answer_to = {}\n"


def test_rereads_and_sigusr2_close_unwatched_outputs_quietly(sandbox, outputs):
    _, serial = sandbox.pty()
    silent = outputs.listener()  # never accepts: a TCP target without data stays unconnected
    udp = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(5.0)
    server_port = outputs.free_port(lambda: sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM))
    targets = (f"serial_target = 0,{serial},9600\n"
               "file_target = 0,/dev/shm/gps.log\n"
               f"udp_server = 0,127.0.0.1:{server_port}\n"
               f"tcp_target = 0,127.0.0.1:{silent.getsockname()[1]}\n"
               f"udp_target = 0,127.0.0.1:{udp.getsockname()[1]}\n")
    p = outputs.start(targets + MARKER.format("r0"))
    sandbox.wait_log("Not a phone number (r): r0")
    mark = sandbox.log_mark()
    for n in range(1, 4):
        if n == 2:
            p.signal(signal.SIGUSR2)  # reopens serial, file and UDP outputs
        config = (f"[gps]\nstart = no\ndevice = {outputs.device}\nbaudrate = 9600\n"
                  + targets + MARKER.format(f"r{n}"))
        sandbox.write_file("/etc/tessaro.conf", config)
        p.signal(signal.SIGUSR1)
        sandbox.wait_log(f"Not a phone number (r): r{n}", start=mark)
    # The UDP target is watched: it leaves the loop quietly too, and comes back.
    outputs.send_one()
    assert udp.recv(100).startswith(b"$GPRMC,0,")
    assert not [l.text for l in sandbox.logs()[mark:] if l.text.startswith("SYSTEM:")]
    assert p.alive()
