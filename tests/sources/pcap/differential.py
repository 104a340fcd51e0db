#!/usr/bin/python3
"""Generates DNS traffic with dnspython and the events the agent must make of it.

  differential.py OUT_DIR [COUNT] [SEED]

Writes OUT_DIR/traffic.pcap (Ethernet, IPv4 or IPv6, UDP or TCP) and
OUT_DIR/expected.jsonl: for every packet in order, the events of its
message, one JSON object each, in a full shape (every field present, zeros
and empty lists included). The events come from dnspython's own decoding of
the wire bytes, mapped with the tables of the DNS event mapping, so the
agent's decoders and mapper are checked against an independent decoder.
"""
import json
import random
import socket
import struct
import sys

import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

# ---- the mapping's tables ----

RCODES = ["No Error", "Format Error", "Server Failure ", "Non-Existent Domain", "Not Implemented", "Query Refused",
          "Name Exists when it should not", "RR Set Exists when it should not", "RR Set that should exist does not",
          "Server Not Authoritative for zone", "Name not contained in zone"] + ["Unknown"] * 5 + [
          "Bad OPT Version", "Key not recognized", "Signature out of time window", "Bad TKEY Mode",
          "Duplicate key name", "Algorithm not supported", "Bad Truncation", "Bad Cookie"]
OPCODES = {0: "Query", 1: "Inverse Query", 2: "Status", 4: "Notify", 5: "Update"}
TYPES = {1: "A", 2: "NS", 3: "MD", 4: "MF", 5: "CNAME", 6: "SOA", 7: "MB", 8: "MG", 9: "MR", 10: "NULL", 11: "WKS",
         12: "PTR", 13: "HINFO", 14: "MINFO", 15: "MX", 16: "TXT", 28: "AAAA", 33: "SRV", 41: "OPT", 256: "URI"}
CLASSES = {1: "IN", 2: "CS", 3: "CH", 4: "HS", 255: "Any"}


def text(name):
    # Dotted labels without the trailing dot, raw bytes (the generator uses
    # only letters, digits and hyphens, so no escaping is involved).
    return b".".join(name.labels[:-1] if name.is_absolute() else name.labels).decode()


def data(rd):
    t = rd.rdtype
    if t in (1, 28):
        return rd.address
    if t in (2, 5, 12):
        return text(rd.target)
    if t == 15:
        return text(rd.exchange)
    if t == 16:
        return b"".join(bytes([len(s)]) + s for s in rd.strings).decode()
    if t == 6:
        return "%s %s %d %d %d %d %d" % (text(rd.mname), text(rd.rname), rd.serial, rd.refresh, rd.retry, rd.expire,
                                         rd.minimum)
    if t == 33:
        return "%d %d %d %s" % (rd.priority, rd.weight, rd.port, text(rd.target))
    if t == 256:
        return "%d %d %s" % (rd.priority, rd.weight, rd.target.decode())
    return ""


def rfc3339(sec, nsec):
    import time
    base = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(sec))
    frac = ("%09d" % nsec).rstrip("0")
    return base + ("." + frac if frac else "") + "Z"


def events(msg, when, src, dst, sport, dport, transport):
    flags = [f for f, bit in (("AA", dns.flags.AA), ("TC", dns.flags.TC), ("RD", dns.flags.RD), ("RA", dns.flags.RA))
             if msg.flags & bit]
    rcode = msg.rcode()
    qr = bool(msg.flags & dns.flags.QR)
    answers, resolved = [], []
    for rrset in msg.answer:
        for rd in rrset:
            answers.append({"data": data(rd), "name": text(rrset.name), "type": TYPES.get(rd.rdtype, "Unknown"),
                            "ttl": rrset.ttl})
            if rd.rdtype in (1, 28):
                resolved.append(rd.address)
    base = {
        "@timestamp": rfc3339(*when),
        "event": {"action": "dns-query-result" if qr else "dns-query",
                  "outcome": "success" if rcode == 0 else ("failure" if rcode <= 22 else "unknown"),
                  "provider": "QUELTA-IO-Endpoint", "category": ["network"], "type": ["connection", "protocol"],
                  "code": 22},
        "dns": {"response_code": RCODES[rcode] if rcode < len(RCODES) else "Unknown",
                "op_code": OPCODES.get(msg.opcode(), "Unknown"), "id": msg.id, "type": "answer" if qr else "query",
                "header_flags": flags, "answers": answers, "resolved_ip": resolved,
                "question": {"name": "", "type": "", "class": ""}},
        "source": {"ip": src, "port": sport},
        "destination": {"ip": dst, "port": dport},
        "network": {"transport": transport},
    }
    out = []
    if msg.question:
        for q in msg.question:
            e = json.loads(json.dumps(base))
            e["dns"]["question"] = {"name": text(q.name), "type": TYPES.get(q.rdtype, "Unknown"),
                                    "class": CLASSES.get(q.rdclass, "Unknown")}
            out.append(e)
    elif answers:
        out.append(base)
    return out

# ---- traffic ----


def label(rng):
    n = rng.choice([1, 3, 7, 12, 30, 63])
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") for _ in range(n))


def name(rng, zone):
    labels = [label(rng) for _ in range(rng.randint(0, 3))] if rng.random() < 0.9 else []
    while labels and len(".".join(labels)) + len(zone) > 240:
        labels.pop()
    return dns.name.from_text(".".join(labels + [zone]))


def rdata(rng, t, zone):
    def n():
        return name(rng, zone).to_text()
    if t == 1:
        return "%d.%d.%d.%d" % tuple(rng.randint(0, 255) for _ in range(4))
    if t == 28:
        groups = [rng.choice([0, 0, 0, rng.randint(0, 0xFFFF)]) for _ in range(8)]
        return socket.inet_ntop(socket.AF_INET6, struct.pack("!8H", *groups))
    if t in (2, 5, 12):
        return n()
    if t == 15:
        return "%d %s" % (rng.randint(0, 65535), n())
    if t == 16:
        return " ".join('"%s"' % "".join(rng.choice("abcdefghij klmnop") for _ in range(rng.randint(0, 40)))
                        for _ in range(rng.randint(1, 3)))
    if t == 6:
        return "%s %s %d %d %d %d %d" % (n(), n(), *(rng.randint(0, 2**32 - 1) for _ in range(5)))
    if t == 33:
        return "%d %d %d %s" % (rng.randint(0, 65535), rng.randint(0, 65535), rng.randint(0, 65535), n())
    if t == 256:
        return '%d %d "https://%s/p%d"' % (rng.randint(0, 65535), rng.randint(0, 65535), zone.rstrip("."),
                                           rng.randint(0, 999))
    return None


def message(rng, i):
    zone = rng.choice(["example.org.", "test.example.", "corp.example.net.", "a.b.c.example.com."])
    qname = name(rng, zone)
    qtype = rng.choice([1, 1, 1, 28, 5, 15, 16, 6, 33, 12, 2, 256, 65, 99])
    qclass = rng.choice([1, 1, 1, 1, 3, 4, 255, 2, 7])
    kind = rng.random()
    if kind < 0.3:
        m = dns.message.make_query(qname, qtype, qclass, use_edns=False)
        m.id = rng.randint(0, 65535)
        m.flags = rng.choice([0, dns.flags.RD, dns.flags.RD | dns.flags.AA, dns.flags.TC])
        m.set_opcode(rng.choice([0, 0, 0, 1, 2, 4]))  # UPDATE sections are read otherwise by dnspython
        if rng.random() < 0.1:
            m.question.append(dns.rrset.RRset(name(rng, zone), qclass, rng.choice([1, 28])))
        return m
    m = dns.message.Message(id=rng.randint(0, 65535))
    m.flags = dns.flags.QR | rng.choice([0, dns.flags.RD, dns.flags.RD | dns.flags.RA, dns.flags.AA | dns.flags.RA])
    m.set_rcode(rng.choice([0, 0, 0, 0, 1, 2, 3, 4, 5]))
    if kind < 0.95:
        m.question.append(dns.rrset.RRset(qname, qclass, qtype))
    for _ in range(rng.choice([0, 1, 2, 3, 5, 20])):
        t = rng.choice([1, 1, 28, 5, 2, 12, 15, 16, 6, 33, 256])
        owner = qname if rng.random() < 0.5 else name(rng, zone)
        rrset = m.find_rrset(m.answer, owner, 1, t, create=True)
        rrset.update_ttl(rng.choice([0, 1, 60, 300, 86400, 2**31 - 1]))
        rrset.add(dns.rdata.from_text(1, t, rdata(rng, t, zone)))
    return m


def checksum(b):
    if len(b) % 2:
        b += b"\x00"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def frame(wire, rng, i):
    v6 = rng.random() < 0.3
    tcp = rng.random() < 0.2
    response = bool(wire[2] & 0x80)
    client = ("fd53::%x" % (i % 4000 + 2)) if v6 else "198.18.%d.%d" % (i // 250 % 250, i % 250 + 2)
    server = "fd53::1" if v6 else "198.18.53.1"
    cport = 1024 + i % 60000
    src, dst, sport, dport = (server, client, 53, cport) if response else (client, server, cport, 53)
    if tcp:
        payload = struct.pack("!H", len(wire)) + wire
        l4 = struct.pack("!HHIIBBHHH", sport, dport, i, 1, 0x50, 0x18, 65535, 0, 0) + payload
        proto = 6
    else:
        l4 = struct.pack("!HHHH", sport, dport, 8 + len(wire), 0) + wire
        proto = 17
    if v6:
        ip = struct.pack("!IHBB16s16s", 0x60000000, len(l4), proto, 64, socket.inet_pton(socket.AF_INET6, src),
                         socket.inet_pton(socket.AF_INET6, dst)) + l4
        et = 0x86DD
    else:
        h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), i & 0xFFFF, 0, 64, proto, 0, socket.inet_aton(src),
                        socket.inet_aton(dst))
        ip = h[:10] + struct.pack("!H", checksum(h)) + h[12:] + l4
        et = 0x0800
    eth = bytes.fromhex("020000000002020000000001") + struct.pack("!H", et) + ip
    return eth, src, dst, sport, dport, "tcp" if tcp else "udp"


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 26)
    with open(out + "/traffic.pcap", "wb") as pc, open(out + "/expected.jsonl", "w") as ex:
        pc.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 1))
        written = 0
        while written < count:
            wire = message(rng, written).to_wire()
            if len(wire) > 1400:
                continue  # keep every packet whole under the live snapshot length
            fr, src, dst, sport, dport, transport = frame(wire, rng, written)
            when = (1700000000 + written, rng.choice([0, 1, 120, 500000000, 999999999, rng.randint(0, 999999999)]))
            pc.write(struct.pack("<IIII", when[0], when[1], len(fr), len(fr)) + fr)
            # dnspython's own reading of the bytes sent.
            parsed = dns.message.from_wire(wire, question_only=False)
            for e in events(parsed, when, src, dst, sport, dport, transport):
                ex.write(json.dumps(e) + "\n")
            written += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
