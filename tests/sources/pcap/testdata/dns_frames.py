#!/usr/bin/python3
"""DNS frames for the DNS collector's tests, built byte by byte.

  dns_frames.py write DIR       writes the committed captures into DIR
  dns_frames.py send IFACE      sends the hostile table, each frame followed
                                by a valid query, out of IFACE (AF_PACKET)

The captures:
  links.pcap       Ethernet: UDP/IPv4 query and response, UDP/IPv6, TCP with
                   two messages in one segment, VLAN and QinQ tags, IPv4
                   padding, a later IPv4 fragment
  sll.pcap         Linux cooked v1, one query
  sll2.pcap        Linux cooked v2, one query
  raw.pcap         raw IP (IPv4 and IPv6), one query each
  hostile.pcap     Ethernet: every hostile frame, each followed by a valid
                   query for "valid-<n>.example.org"
  partial.pcap     Ethernet, snapshot length 1600 (the live capture's): a
                   2,000-byte EDNS0 response cut by the snapshot length, and a
                   response whose CNAME answer has one byte too many
"""
import socket
import struct
import sys

MAC_A = bytes.fromhex("020000000001")
MAC_B = bytes.fromhex("020000000002")
V4_CLIENT, V4_SERVER = "198.18.53.2", "198.18.53.1"
V6_CLIENT, V6_SERVER = "fd53::2", "fd53::1"
TIME = 1700000000  # capture time of the first frame


def name(n):
    if n in ("", "."):
        return b"\x00"
    out = b""
    for label in n.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def header(ident, flags, qd, an, ns=0, ar=0):
    return struct.pack("!HHHHHH", ident, flags, qd, an, ns, ar)


def question(n, qtype=1, qclass=1):
    return name(n) + struct.pack("!HH", qtype, qclass)


def rr(owner, rtype, rdata, ttl=300, rclass=1, owner_raw=None):
    o = owner_raw if owner_raw is not None else name(owner)
    return o + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def query(n, qtype=1, ident=0x1234):
    return header(ident, 0x0100, 1, 0) + question(n, qtype)


def a_response(n, addrs, ident=0x1234):
    body = question(n)
    for a in addrs:
        body += rr(n, 1, socket.inet_aton(a))
    return header(ident, 0x8180, 1, len(addrs)) + body


def checksum(data):
    if len(data) % 2:
        data += b"\x00"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(proto, payload, src=V4_CLIENT, dst=V4_SERVER, frag=0, ihl=5, total=None):
    opts = b"\x00" * (max(ihl, 5) * 4 - 20)
    tl = total if total is not None else 20 + len(opts) + len(payload)
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, tl, 1, frag, 64, proto, 0, socket.inet_aton(src),
                    socket.inet_aton(dst)) + opts
    if ihl >= 5:
        h = h[:10] + struct.pack("!H", checksum(h)) + h[12:]
    return h + payload


def ipv6(nh, payload, src=V6_CLIENT, dst=V6_SERVER, plen=None):
    pl = plen if plen is not None else len(payload)
    return struct.pack("!IHBB16s16s", 0x60000000, pl, nh, 64, socket.inet_pton(socket.AF_INET6, src),
                       socket.inet_pton(socket.AF_INET6, dst)) + payload


def udp(payload, sport=40000, dport=53):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def tcp(payload, sport=40001, dport=53, offset=5):
    opts = b"\x00" * (max(offset, 5) * 4 - 20)
    return struct.pack("!HHIIBBHHH", sport, dport, 1, 1, offset << 4, 0x18, 65535, 0, 0) + opts + payload


def eth(payload, ethertype=0x0800, tags=()):
    h = MAC_B + MAC_A
    for tpid in tags:
        h += struct.pack("!HH", tpid, 10)
    return h + struct.pack("!H", ethertype) + payload


def sll(payload, proto=0x0800):
    return struct.pack("!HHH8sH", 0, 1, 6, MAC_A + b"\x00\x00", proto) + payload


def sll2(payload, proto=0x0800):
    return struct.pack("!HHIHBB8s", proto, 0, 2, 1, 0, 6, MAC_A + b"\x00\x00") + payload


def udp4(dns, **kw):
    return eth(ipv4(17, udp(dns, **kw)))


def valid(n):
    return udp4(query("valid-%d.example.org" % n))


def hostile_frames():
    """(label, frame) pairs; every frame must be skipped and counted."""
    q = query("bad.example.org")
    hdr = header(1, 0x0100, 1, 0)
    out = []
    # Compression: a pointer to itself, a forward pointer, a two-pointer loop.
    out.append(("pointer to itself", udp4(hdr + b"\xc0\x0c" + struct.pack("!HH", 1, 1))))
    out.append(("forward pointer", udp4(hdr + b"\xc0\x10\x00\x00" + name("x") + struct.pack("!HH", 1, 1))))
    out.append(("pointer loop", udp4(hdr + b"\x01a\xc0\x0e" + struct.pack("!HH", 1, 1))))
    out.append(("label of 64", udp4(hdr + b"\x40" + b"a" * 64 + b"\x00" + struct.pack("!HH", 1, 1))))
    long_name = ".".join(["a" * 63] * 4)  # 4 * 64 + 1 = 257 bytes on the wire
    out.append(("name over 255", udp4(hdr + name(long_name) + struct.pack("!HH", 1, 1))))
    out.append(("qdcount 65535 in 12 bytes", udp4(header(1, 0x0100, 65535, 0))))
    out.append(("rdlength past the end",
                udp4(header(1, 0x8180, 0, 1) + name("r.example.org") + struct.pack("!HHIH", 1, 1, 60, 200) + b"\x01\x02")))
    out.append(("A record of 3 bytes", udp4(header(1, 0x8180, 0, 1) + rr("r.example.org", 1, b"\x01\x02\x03"))))
    out.append(("TXT length past rdlength", udp4(header(1, 0x8180, 0, 1) + rr("t.example.org", 16, b"\x10abc"))))
    out.append(("OPT length past rdlength",
                udp4(header(1, 0x8180, 0, 1) + rr("", 41, struct.pack("!HH", 10, 40) + b"abcd"))))
    out.append(("short DNS header", udp4(b"\x12\x34\x01\x00\x00")))
    out.append(("empty payload", udp4(b"")))
    out.append(("TCP length prefix 0xFFFF",
                eth(ipv4(6, tcp(struct.pack("!H", 0xFFFF) + q)))))
    out.append(("IPv4 header length below 5", eth(ipv4(17, udp(q), ihl=4))))
    # Hop-by-hop header claiming 2 KiB, past the capture.
    out.append(("IPv6 extension chain past the capture",
                eth(ipv6(0, bytes([17, 255]) + b"\x00" * 6 + udp(q)), ethertype=0x86DD)))
    # Nine extension headers: past the walk's bound.
    chain = b""
    for i in range(9):
        chain += bytes([60 if i < 8 else 17, 0]) + b"\x00" * 6
    out.append(("IPv6 extension chain too long", eth(ipv6(60, chain + udp(q)), ethertype=0x86DD)))
    out.append(("truncated Ethernet", MAC_B + MAC_A))
    out.append(("truncated UDP header", eth(ipv4(17, b"\x9c\x40\x00"))))
    return out


def link_frames():
    tcp_two = struct.pack("!H", len(query("tcp-one.example.org"))) + query("tcp-one.example.org") + \
        struct.pack("!H", len(query("tcp-two.example.org", 28))) + query("tcp-two.example.org", 28)
    return [
        udp4(query("www.example.org")),
        eth(ipv4(17, udp(a_response("www.example.org", ["192.0.2.10", "192.0.2.11"]), sport=53, dport=40000),
                 src=V4_SERVER, dst=V4_CLIENT)),
        eth(ipv6(17, udp(query("six.example.org", 28))), ethertype=0x86DD),
        eth(ipv4(6, tcp(tcp_two))),
        eth(ipv4(17, udp(query("vlan.example.org"))), tags=(0x8100,)),
        eth(ipv4(17, udp(query("qinq.example.org"))), tags=(0x88A8, 0x8100)),
        # Ethernet padding after a short datagram is not payload.
        eth(ipv4(17, udp(query("pad.example.org")))) + b"\x00" * 16,
        # A later fragment: no transport header, no event.
        eth(ipv4(17, udp(query("frag.example.org")), frag=0x0010)),
    ]


def partial_frames():
    """A 2,000-byte EDNS0 response (122 A answers and an OPT record) and a
    CNAME answer with one extra byte followed by a good A answer."""
    big = "big.example.org"
    answers = b"".join(rr("", 1, socket.inet_aton("192.0.2.%d" % (i % 250 + 1)), owner_raw=b"\xc0\x0c")
                       for i in range(122))
    # EDNS0: root owner, type OPT, class = UDP payload size 4096, one
    # empty padding option.
    opt = b"\x00" + struct.pack("!HHIH", 41, 4096, 0, 4) + struct.pack("!HH", 12, 0)
    edns = header(0x2000, 0x8180, 1, 122, 0, 1) + question(big) + answers + opt
    assert len(edns) == 2000, len(edns)
    cname = "cname.example.org"
    extra = header(0x2001, 0x8180, 1, 2) + question(cname) + rr(cname, 5, name("target.example.org") + b"\x00") + \
        rr("target.example.org", 1, socket.inet_aton("192.0.2.53"))
    return [
        eth(ipv4(17, udp(edns, sport=53, dport=40000), src=V4_SERVER, dst=V4_CLIENT)),
        eth(ipv4(17, udp(extra, sport=53, dport=40000), src=V4_SERVER, dst=V4_CLIENT)),
    ]


def write_pcap(path, link, frames, snap=65535):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, snap, link))  # nanosecond time stamps
        for i, fr in enumerate(frames):
            f.write(struct.pack("<IIII", TIME + i, 123456789, min(len(fr), snap), len(fr)))
            f.write(fr[:snap])


def hostile_with_valid():
    frames = []
    for i, (_, fr) in enumerate(hostile_frames()):
        frames.append(fr)
        frames.append(valid(i))
    return frames


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        d = sys.argv[2]
        write_pcap(d + "/links.pcap", 1, link_frames())
        write_pcap(d + "/sll.pcap", 113, [sll(ipv4(17, udp(query("sll.example.org"))))])
        write_pcap(d + "/sll2.pcap", 276, [sll2(ipv4(17, udp(query("sll2.example.org"))))])
        write_pcap(d + "/raw.pcap", 101, [ipv4(17, udp(query("raw4.example.org"))),
                                          ipv6(17, udp(query("raw6.example.org", 28)))])
        write_pcap(d + "/hostile.pcap", 1, hostile_with_valid())
        write_pcap(d + "/partial.pcap", 1, partial_frames(), snap=1600)
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "send":
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        s.bind((sys.argv[2], 0))
        for fr in hostile_with_valid():
            # The frames carry made-up MACs; the capture sees them as sent.
            s.send(fr if len(fr) >= 14 else fr + b"\x00" * (14 - len(fr)))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
