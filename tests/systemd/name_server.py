#!/usr/bin/env python3
"""A name server for the booted test: answers every A query with 127.0.0.1, any other with no record.

Usage: name_server.py ADDRESS SECONDS   (UDP port 53 of ADDRESS; ends by itself after SECONDS idle)
"""
import socket
import struct
import sys

address, seconds = sys.argv[1], float(sys.argv[2])
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind((address, 53))
server.settimeout(seconds)
while True:
    try:
        query, peer = server.recvfrom(512)
    except socket.timeout:
        break
    # The header, then the one question: a name of length-prefixed labels ending in 0, type, class.
    question = query[12 : query.index(b"\0", 12) + 5]
    (qtype,) = struct.unpack(">H", question[-4:-2])
    answer = b""
    if qtype == 1:
        answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
    header = query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1 if answer else 0, 0, 0)
    server.sendto(header + question + answer, peer)
