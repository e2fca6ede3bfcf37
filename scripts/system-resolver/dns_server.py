#!/usr/bin/python3
"""A name server for the system-resolver check: answers A and AAAA queries from its arguments,
leaves unanswered those it is told to drop (a network that loses them), and answers NXDOMAIN
for every other name.

  dns_server.py ADDRESS NAME/TYPE/VALUE ...    VALUE an address, or "drop"

Needs python3-dnslib (Debian's, run with /usr/bin/python3)."""

import socket
import sys

from dnslib import AAAA, QTYPE, RCODE, RR, A, DNSRecord


def main():
    address = sys.argv[1]
    records = {}
    for entry in sys.argv[2:]:
        name, qtype, value = entry.split("/", 2)
        records.setdefault((name.lower().rstrip(".") + ".", qtype), []).append(value)
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, 53))
    print("dns_server: serving", flush=True)
    while True:
        data, peer = server.recvfrom(4096)
        try:
            query = DNSRecord.parse(data)
        except Exception:
            continue
        name = str(query.q.qname).lower()
        qtype = QTYPE[query.q.qtype]
        values = records.get((name, qtype))
        print(f"dns_server: {name} {qtype} -> {values}", flush=True)
        if values == ["drop"]:
            continue
        reply = query.reply()
        if values:
            for value in values:
                rdata = AAAA(value) if qtype == "AAAA" else A(value)
                reply.add_answer(RR(query.q.qname, query.q.qtype, rdata=rdata, ttl=60))
        elif not any(key[0] == name for key in records):
            reply.header.rcode = RCODE.NXDOMAIN
        server.sendto(reply.pack(), peer)


if __name__ == "__main__":
    main()
