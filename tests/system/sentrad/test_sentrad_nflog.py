"""sentrad's firewall log: real packets on the sandbox's loopback, logged by nftables rules to an
NFLOG group, run the firewall script with the NFLOG_* variables in its environment. The script is a
stand-in that records its environment and arguments; packets come from sockets inside the sandbox."""
import os
import re
import signal
import socket
import struct
import syslog
import time

import pytest

from sandbox import wait_for

# The stand-in firewall script: one record file per run, NFLOG_* variables and arguments, written
# whole before it appears. With /tmp/gate present (a FIFO) it then waits for the test to open it.
FW_SCRIPT = r"""#!/bin/sh
n=$(cat /tmp/runs 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > /tmp/runs
{
    env | grep '^NFLOG_'
    for a in "$@"; do printf 'ARG=%s\n' "$a"; done
} > /tmp/record.tmp
mv /tmp/record.tmp "/tmp/run.$n"
[ -p /tmp/gate ] && cat /tmp/gate > /dev/null
exit 0
"""


def config(group: int | None = None, extra: str = "") -> str:
    text = "[firewall]\nnflog_start = yes\nnflog_script = /tmp/fw.sh one 'two words'\n" + extra
    if group is not None:
        text += f"nflog_group = {group}\n"
    return text


def nft(sandbox, rules: str, hook: str = "input"):
    """Loads one chain of rules into the sandbox's own network namespace."""
    ruleset = (f"table inet fwlog {{\n chain {hook} {{\n  type filter hook {hook} priority 0;\n"
               f"{rules}\n }}\n}}\n")
    result = sandbox.run(["nft", "-f", "-"], input=ruleset)
    assert result.returncode == 0, result.stderr


@pytest.fixture
def firewall(sandbox, sentrad):
    """Writes the stand-in script; returns a starter for sentrad with a [firewall] section."""
    sandbox.write_file("/tmp/fw.sh", FW_SCRIPT, mode=0o755)

    def start(text=None):
        return sentrad.start(config=config() if text is None else text)
    return start


def record(sandbox, n: int = 1, timeout: float = 5.0) -> dict:
    """The n-th run's NFLOG_* variables (name -> value) and its arguments under "ARGS"."""
    wait_for(lambda: sandbox.exists(f"/tmp/run.{n}"), timeout=timeout, what=f"firewall script run {n}")
    values, args = {}, []
    for line in sandbox.read_file(f"/tmp/run.{n}").decode().splitlines():
        name, _, value = line.partition("=")
        if name == "ARG":
            args.append(value)
        else:
            values[name] = value
    values["ARGS"] = args
    return values


def runs(sandbox) -> int:
    return len([name for name in os.listdir(sandbox.host_path("/tmp")) if re.fullmatch(r"run\.\d+", name)])


def wait_scripts_reaped(sandbox, daemon):
    """Waits until the daemon has reaped every script it started (no zombie left either), so
    that the next packet finds no script running."""
    def reaped():
        return all(q.pid in (1, daemon.pid_inside) or q.argv[:1] == [daemon.argv[0]] and q.state != "Z"
                   for q in sandbox.processes())  # the SMS/AT worker stays
    wait_for(reaped, what="the firewall script to be reaped")


def send_udp(sandbox, data: bytes, port: int, family=socket.AF_INET, host="127.0.0.1") -> int:
    s = sandbox.socket(family, socket.SOCK_DGRAM)
    s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", 0))
    s.sendto(data, (host, port))
    return s.getsockname()[1]


def nflog_instances(sandbox) -> list[list[int]]:
    """The kernel's NFLOG listeners of the sandbox: group, port id, queue, copy mode, copy range..."""
    text = sandbox.run(["cat", "/proc/net/netfilter/nfnetlink_log"], check=True).stdout
    return [[int(f) for f in line.split()] for line in text.splitlines()]


MACS_ZERO = "00:00:00:00:00:00"


@pytest.mark.parametrize("configured, listened", [(None, 7), (0, 7), (33, 1), (12, 12)])
def test_group_and_copy_mode(sandbox, firewall, configured, listened):
    sentrad_config = config(configured)
    firewall(sentrad_config)
    instances = nflog_instances(sandbox)
    # Copy mode 2 is "whole packet"; the kernel keeps the range of 0xFFFF below its attribute limit.
    assert [(i[0], i[3], i[4]) for i in instances] == [(listened, 2, 0xFFFF - 4)]
    nft(sandbox, f'  udp dport 9999 log prefix "g" group {listened}')
    send_udp(sandbox, b"ping", 9999)
    assert record(sandbox)["NFLOG_PREFIX"] == "g"


def test_udp_packet_gives_addresses_ports_and_payload(sandbox, firewall):
    firewall()
    nft(sandbox, '  udp dport 9999 log prefix "wake" group 7')
    before = int(time.time())
    port = send_udp(sandbox, b"hello world\n", 9999)
    r = record(sandbox)
    after = int(time.time())
    assert before - 1 <= int(r.pop("NFLOG_TIMESEC")) <= after + 1
    assert 0 <= int(r.pop("NFLOG_TIMEUSEC")) < 1_000_000
    assert r == {
        "NFLOG_PREFIX": "wake", "NFLOG_INDEV": "lo",
        "NFLOG_DESTMAC": MACS_ZERO, "NFLOG_SRCMAC": MACS_ZERO,
        "NFLOG_L3PROTO": "IPv4", "NFLOG_SRCADDR": "127.0.0.1", "NFLOG_DESTADDR": "127.0.0.1",
        "NFLOG_L4PROTO": "UDP", "NFLOG_SRCPORT": str(port), "NFLOG_DESTPORT": "9999",
        "NFLOG_PAYLOAD": "hello_world",
        "ARGS": ["one", "two words"],
    }


def test_payload_is_bounded_by_the_configured_length(sandbox, firewall):
    firewall(config(extra="nflog_payload_length = 5\n"))
    nft(sandbox, '  udp dport 9999 log prefix "p" group 7')
    send_udp(sandbox, b"abcdefgh", 9999)
    assert record(sandbox)["NFLOG_PAYLOAD"] == "abcde"


def test_tcp_packet_gives_ports_and_no_payload(sandbox, firewall):
    firewall()
    nft(sandbox, '  tcp dport 9998 log prefix "tcp" group 7')
    s = sandbox.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    with pytest.raises(ConnectionRefusedError):
        s.connect(("127.0.0.1", 9998))
    r = record(sandbox)
    assert (r["NFLOG_L3PROTO"], r["NFLOG_L4PROTO"]) == ("IPv4", "TCP")
    assert (r["NFLOG_SRCPORT"], r["NFLOG_DESTPORT"]) == (str(s.getsockname()[1]), "9998")
    assert "NFLOG_PAYLOAD" not in r and "NFLOG_ICMPTYPE" not in r


def test_icmp_packet_gives_type_and_code(sandbox, firewall):
    firewall()
    nft(sandbox, '  icmp type echo-request log prefix "ping" group 7')
    s = sandbox.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    body = struct.pack("!HH", 0x1234, 1) + b"probe!"
    checksum = icmp_checksum(struct.pack("!BBH", 8, 0, 0) + body)
    s.sendto(struct.pack("!BBH", 8, 0, checksum) + body, ("127.0.0.1", 0))
    r = record(sandbox)
    assert (r["NFLOG_PREFIX"], r["NFLOG_L4PROTO"], r["NFLOG_ICMPTYPE"], r["NFLOG_ICMPCODE"]) == \
        ("ping", "ICMP", "8", "0")
    assert not {"NFLOG_SRCPORT", "NFLOG_DESTPORT", "NFLOG_PAYLOAD"} & r.keys()


def icmp_checksum(data: bytes) -> int:
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    return ~(total + (total >> 16)) & 0xFFFF


def test_ipv6_packet_gives_only_the_protocol(sandbox, firewall):
    if "::1" not in sandbox.run(["ip", "-6", "addr", "show", "dev", "lo"], check=True).stdout:
        sandbox.run(["ip", "-6", "addr", "add", "::1/128", "dev", "lo"], check=True)
    firewall()
    nft(sandbox, '  ip6 daddr ::1 udp dport 9997 log prefix "six" group 7')
    send_udp(sandbox, b"hello", 9997, socket.AF_INET6, "::1")
    r = record(sandbox)
    assert r["NFLOG_L3PROTO"] == "IPv6" and r["NFLOG_INDEV"] == "lo"
    assert not {k for k in r if k.startswith("NFLOG_")} - {
        "NFLOG_PREFIX", "NFLOG_INDEV", "NFLOG_DESTMAC", "NFLOG_SRCMAC", "NFLOG_TIMESEC",
        "NFLOG_TIMEUSEC", "NFLOG_L3PROTO"}


def test_outgoing_packet_has_no_input_interface(sandbox, firewall):
    firewall()
    nft(sandbox, '  udp dport 9996 log prefix "out" group 7', hook="output")
    send_udp(sandbox, b"x", 9996)
    r = record(sandbox)
    assert r["NFLOG_OUTDEV"] == "lo" and "NFLOG_INDEV" not in r
    # Sent packets carry no link-layer header yet: no addresses to report.
    assert "NFLOG_DESTMAC" not in r and "NFLOG_SRCMAC" not in r
    assert (r["NFLOG_SRCADDR"], r["NFLOG_DESTPORT"], r["NFLOG_PAYLOAD"]) == ("127.0.0.1", "9996", "x")


def test_packet_while_the_script_runs_gives_no_second_run(sandbox, firewall):
    os.mkfifo(sandbox.host_path("/tmp/gate"))
    daemon = firewall()
    nft(sandbox, '  udp dport 9999 log prefix "busy" group 7')
    send_udp(sandbox, b"first", 9999)
    assert record(sandbox)["NFLOG_PAYLOAD"] == "first"  # the script now waits at the gate
    mark = sandbox.log_mark()
    send_udp(sandbox, b"second", 9999)
    refused = sandbox.wait_log(re.compile(r"Child already running, cannot start 'NFLOG_PREFIX='busy' .*"),
                               priority=syslog.LOG_WARNING, ident="sentrad", start=mark)
    assert re.fullmatch(r"Child already running, cannot start 'NFLOG_PREFIX='busy' NFLOG_INDEV='lo' "
                        r"NFLOG_DESTMAC='[0:]+' NFLOG_SRCMAC='[0:]+' NFLOG_TIMESEC='\d+' NFLOG_TIMEUSEC='\d+' "
                        r"NFLOG_L3PROTO='IPv4' NFLOG_SRCADDR='127.0.0.1' NFLOG_DESTADDR='127.0.0.1' "
                        r"NFLOG_L4PROTO='UDP' NFLOG_SRCPORT='\d+' NFLOG_DESTPORT='9999' "
                        r"NFLOG_PAYLOAD='second' /tmp/fw.sh one 'two words''", refused.text)
    with open(sandbox.host_path("/tmp/gate"), "w"):
        pass  # lets the first run end
    os.unlink(sandbox.host_path("/tmp/gate"))
    wait_scripts_reaped(sandbox, daemon)
    assert runs(sandbox) == 1
    send_udp(sandbox, b"third", 9999)
    assert record(sandbox, 2)["NFLOG_PAYLOAD"] == "third"
    assert runs(sandbox) == 2


# A firewall script that prints a mebibyte, far more than a pipe holds, before it records its run.
LOUD_SCRIPT = """#!/bin/sh
head -c 1048576 /dev/zero | tr '\\0' x
exec /tmp/fw.sh "$@"
"""


def test_a_script_printing_a_mebibyte_ends_and_the_next_one_runs(sandbox, firewall):
    sandbox.write_file("/tmp/loud.sh", LOUD_SCRIPT, mode=0o755)
    daemon = firewall(config().replace("/tmp/fw.sh", "/tmp/loud.sh"))
    nft(sandbox, '  udp dport 9999 log prefix "loud" group 7')
    send_udp(sandbox, b"first", 9999)
    assert record(sandbox)["NFLOG_PAYLOAD"] == "first"
    discarded = re.compile(r"Output of child 'NFLOG_PREFIX='loud' .* /tmp/loud\.sh one 'two words'': "
                           r"65536 bytes kept, the rest is discarded")
    sandbox.wait_log(discarded, priority=syslog.LOG_WARNING, ident="sentrad")
    wait_scripts_reaped(sandbox, daemon)
    assert sandbox.count_logs(discarded) == 1
    send_udp(sandbox, b"second", 9999)
    assert record(sandbox, 2)["NFLOG_PAYLOAD"] == "second"
    assert sandbox.count_logs(re.compile("Child already running")) == 0


HOSTILE = [
    b"'; touch /tmp/x; '",
    b"';touch${IFS}/tmp/x;'",
    b"`touch${IFS}/tmp/x`",
    b"'`touch${IFS}/tmp/x`'",
    b"$(touch${IFS}/tmp/x)",
    b"'$(touch${IFS}/tmp/x)'",
    b"\\';touch${IFS}/tmp/x;echo${IFS}'",
]


@pytest.mark.parametrize("payload", HOSTILE, ids=range(len(HOSTILE)))
def test_hostile_payload_arrives_literally(sandbox, firewall, payload):
    firewall()
    nft(sandbox, '  udp dport 9999 log prefix "wake" group 7')
    send_udp(sandbox, payload, 9999)
    r = record(sandbox)
    assert r["NFLOG_PAYLOAD"] == payload.decode().replace(" ", "_")
    assert r["ARGS"] == ["one", "two words"]
    assert not sandbox.exists("/tmp/x")


def test_hostile_prefix_arrives_literally(sandbox, firewall):
    firewall()
    # nftables reads "$" as its own variables: quotes and backquotes are what a prefix can hold.
    prefix = "it's `touch /tmp/x`';touch /tmp/x;'"
    nft(sandbox, f'  udp dport 9999 log prefix "{prefix}" group 7')
    send_udp(sandbox, b"x", 9999)
    r = record(sandbox)
    assert r["NFLOG_PREFIX"] == prefix and r["NFLOG_PAYLOAD"] == "x"
    assert not sandbox.exists("/tmp/x")


def link_address(sandbox, name: str) -> str:
    out = sandbox.run(["ip", "-o", "link", "show", "dev", name], check=True).stdout
    return re.search(r"link/ether ([0-9a-f:]{17})", out).group(1)


def test_packet_through_a_link_gives_its_names_and_addresses(sandbox, firewall):
    # A veth pair of the sandbox's own network namespace: what leaves one end arrives at the
    # other, with a real link-layer header. Interface names may hold quotes, backquotes and "$"
    # (not blanks or "/").
    out_name, in_name = "o'$(id)`id`'", "i'$(id)`id`'"
    for argv in (["ip", "link", "add", out_name, "type", "veth", "peer", "name", in_name],
                 ["ip", "addr", "add", "10.9.9.1/24", "dev", out_name],
                 ["ip", "link", "set", out_name, "up"], ["ip", "link", "set", in_name, "up"]):
        result = sandbox.run(argv)
        assert result.returncode == 0, result.stderr
    in_mac = link_address(sandbox, in_name)
    sandbox.run(["ip", "neigh", "add", "10.9.9.2", "lladdr", in_mac, "dev", out_name], check=True)
    daemon = firewall()
    nft(sandbox, '  udp dport 9995 log prefix "out" group 7', hook="output")
    send_udp(sandbox, b"x", 9995, host="10.9.9.2")
    r = record(sandbox)
    assert r["NFLOG_OUTDEV"] == out_name and "NFLOG_INDEV" not in r and r["NFLOG_DESTADDR"] == "10.9.9.2"
    wait_scripts_reaped(sandbox, daemon)

    nft(sandbox, '  udp dport 9994 log prefix "in" group 7', hook="prerouting")
    send_udp(sandbox, b"y", 9994, host="10.9.9.2")
    r = record(sandbox, 2)
    assert (r["NFLOG_INDEV"], r["NFLOG_DESTMAC"], r["NFLOG_SRCMAC"]) == \
        (in_name, in_mac, link_address(sandbox, out_name))
    assert (r["NFLOG_SRCADDR"], r["NFLOG_DESTADDR"], r["NFLOG_PAYLOAD"]) == ("10.9.9.1", "10.9.9.2", "y")


def test_script_too_long_for_the_line_skips_the_packet(sandbox, firewall):
    long_script = "/tmp/fw.sh " + "x" * 1500
    firewall(f"[firewall]\nnflog_start = yes\nnflog_script = {long_script}\n")
    nft(sandbox, '  udp dport 9999 log prefix "long" group 7')
    mark = sandbox.log_mark()
    send_udp(sandbox, b"x", 9999)
    line = sandbox.wait_log("NFLOG: command line too long, packet skipped", ident="sentrad", start=mark)
    assert line.priority == syslog.LOG_WARNING
    assert runs(sandbox) == 0


def test_large_payload_is_cut_and_the_script_still_runs(sandbox, firewall):
    firewall(config(extra="nflog_payload_length = 65535\n"))
    nft(sandbox, '  udp dport 9999 log prefix "big" group 7')
    send_udp(sandbox, b"'" * 300 + b"a" * 30000, 9999)
    r = record(sandbox)
    payload = r["NFLOG_PAYLOAD"]
    # A quote takes four bytes on the line: about 1200 bytes of room hold some 290 of them.
    assert 250 < len(payload) < 1500 and payload == ("'" * 300 + "a" * 30000)[:len(payload)]
    assert r["ARGS"] == ["one", "two words"]


def test_first_script_with_a_command_runs(sandbox, firewall):
    # The first entry with a command text, in list order (N descending); built-ins have none.
    firewall("[firewall]\nnflog_start = yes\nnflog_script = 9,OFF\nnflog_script = 0,/tmp/never.sh\n"
             "nflog_script = 1,/tmp/fw.sh one 'two words'\n")
    nft(sandbox, '  udp dport 9999 log prefix "pick" group 7')
    send_udp(sandbox, b"x", 9999)
    assert record(sandbox)["ARGS"] == ["one", "two words"]


def test_packet_without_script_is_dropped_silently(sandbox, firewall, sentrad):
    p = firewall("[firewall]\nnflog_start = yes\nnflog_script = 5,OFF\n")
    # The counter after the log statement counts packets already handed to the daemon's socket.
    nft(sandbox, '  udp dport 9999 log prefix "none" group 7 counter')
    mark = sandbox.log_mark()
    send_udp(sandbox, b"x", 9999)
    wait_for(lambda: "counter packets 1 " in sandbox.run(["nft", "list", "ruleset"]).stdout,
             what="the packet to be logged")
    wait_for(lambda: nflog_socket_empty(p), what="the daemon to read the packet")
    sentrad.wait_idle(p)
    assert [q.argv for q in sandbox.processes() if q.pid != 1 and q.argv[:1] != [sentrad.binary]] == []
    assert [l.text for l in sandbox.logs()[mark:] if l.ident == "sentrad"] == []
    assert runs(sandbox) == 0 and p.alive()


def nflog_socket_empty(p) -> bool:
    """True when the daemon's netfilter netlink socket holds no unread message."""
    sockets = [line.split() for line in open(f"/proc/{p.pid}/net/netlink").read().splitlines()[1:]]
    found = [f for f in sockets if int(f[1]) == 12]  # NETLINK_NETFILTER
    assert found, "no netfilter netlink socket in the sandbox"
    return all(int(f[4]) == 0 for f in found)  # Rmem


def test_firewall_log_off_binds_nothing(sandbox, firewall):
    firewall("[firewall]\nnflog_script = /tmp/fw.sh\n")
    assert nflog_instances(sandbox) == []


NFNL_SUBSYS_ULOG, NFULNL_MSG_CONFIG, NFULA_CFG_CMD, NFULNL_CFG_CMD_BIND = 4, 1, 1, 1


def bind_nflog_group(sandbox, group: int) -> socket.socket:
    """Takes an NFLOG group inside the sandbox, as another logging daemon would."""
    s = sandbox.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)  # NETLINK_NETFILTER
    s.bind((0, 0))
    attr = struct.pack("=HHB3x", 5, NFULA_CFG_CMD, NFULNL_CFG_CMD_BIND)
    body = struct.pack("=BBH", socket.AF_UNSPEC, 0, socket.htons(group)) + attr
    header = struct.pack("=IHHII", 16 + len(body), NFNL_SUBSYS_ULOG << 8 | NFULNL_MSG_CONFIG, 0x1 | 0x4, 1, 0)
    s.send(header + body)
    answer = s.recv(4096)
    assert struct.unpack_from("=i", answer, 16)[0] == 0, "the group could not be bound"
    return s


def test_group_taken_by_another_listener_leaves_the_log_off(sandbox, firewall):
    taken = bind_nflog_group(sandbox, 7)
    mark = sandbox.log_mark()
    p = firewall()
    line = sandbox.wait_log("Failed to bind NFLOG to group 7", ident="sentrad", start=mark)
    assert line.priority == syslog.LOG_ERR and line.newline
    assert [i[0] for i in nflog_instances(sandbox)] == [7]  # only the other listener
    assert p.alive()
    taken.close()


def test_termination_with_the_firewall_log_running(sandbox, firewall):
    p = firewall()
    assert [i[0] for i in nflog_instances(sandbox)] == [7]
    p.signal(signal.SIGTERM)
    assert p.wait() == 1
    assert nflog_instances(sandbox) == []
