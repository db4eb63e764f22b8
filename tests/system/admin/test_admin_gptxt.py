"""Text injected through the admin socket, as busvard sends vehicle values: each "gptxt"
command becomes one $GPTXT sentence in the GPS stream (class FIFO "gp_other" and the
outputs)."""
import socket
import time

from sandbox import recv_until

from admin_rig import FifoReader


def sentence(text: str) -> bytes:
    body = "GPTXT," + text
    checksum = 0
    for ch in body.encode():
        checksum ^= ch
    return f"${body}*{checksum:02x}\r\n".encode()


def test_busvard_values_reach_the_stream_as_gptxt_sentences(sandbox, admin):
    p = admin.start_with_receiver()
    fifo = FifoReader(sandbox, "gp_other")
    c = admin.connect()
    values = ["CAN,speed,50.5km/h", "CAN,rpm,1200", "CAN,key,1"]
    for value in values:
        # busvard: one write per command, no line end; the next only once this one is in.
        c.sendall(f"gptxt {value}".encode())
        fifo.wait_for(sentence(value))
    assert fifo.got == b"".join(sentence(v) for v in values)
    assert sentence("CAN,speed,50.5km/h") == b"$GPTXT,CAN,speed,50.5km/h*17\r\n"
    assert admin.nothing_more(c)   # gptxt never replies
    fifo.close()
    assert p.alive()


def test_long_text_is_cut_to_70_characters(sandbox, admin):
    admin.start_with_receiver()
    fifo = FifoReader(sandbox, "gp_other")
    c = admin.connect()
    text = "".join(chr(ord("a") + i % 26) for i in range(100))
    c.sendall(f"gptxt {text}".encode())
    assert fifo.wait_for(sentence(text[:70])) == sentence(text[:70])
    fifo.close()


def test_gptxt_reaches_a_udp_output(sandbox, admin):
    peer = sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    port = peer.getsockname()[1]
    admin.start_with_receiver(extra=f"udp_target = 0,127.0.0.1:{port}\n")
    c = admin.connect()
    c.sendall(b"gptxt CAN,speed,50.5km/h")
    peer.settimeout(5.0)
    assert peer.recv(2048) == sentence("CAN,speed,50.5km/h")


def test_a_value_with_a_line_end_becomes_one_well_formed_sentence(sandbox, admin):
    """A vehicle value carrying a carriage return and a forged RMC (an adapter answering
    with hostile bytes): a TCP client of the stream gets exactly one $GPTXT sentence with a
    valid checksum, the forged sentence's "$" and "*" defused inside it, and nothing else."""
    port_sock = sandbox.socket(socket.AF_INET, socket.SOCK_STREAM)
    port_sock.bind(("127.0.0.1", 0))
    port = port_sock.getsockname()[1]
    port_sock.close()
    admin.start_with_receiver(extra=f"tcp_server = 0,127.0.0.1:{port}\n")
    client = sandbox.socket(socket.AF_INET, socket.SOCK_STREAM)
    client.connect(("127.0.0.1", port))
    forged = "$GPRMC,120000.00,A,3751.65,S,14507.36,E,0.0,0.0,131226,,,A*00"
    c = admin.connect()
    c.sendall(f"gptxt CAN,vin,X\r{forged}\x7f!".encode())
    got = recv_until(client, lambda b: b.endswith(b"\r\n"))
    # Two more drains: nothing follows (no second sentence was made of the rest).
    time.sleep(2.2)
    client.setblocking(False)
    try:
        got += client.recv(65536)
    except BlockingIOError:
        pass
    text = ("CAN,vin,X?" + forged.replace("$", "?").replace("*", "?") + "??")[:70]
    assert got == sentence(text)
    assert got.count(b"$") == 1 and got.count(b"*") == 1 and got.count(b"\r") == 1
    body, checksum = got[1:-2].split(b"*")
    xor = 0
    for byte in body:
        xor ^= byte
    assert checksum == b"%02x" % xor
