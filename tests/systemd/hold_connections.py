#!/usr/bin/env python3
"""Opens COUNT idle connections to 127.0.0.1:9000, runs COMMAND while holding them, prints its output.

Usage: hold_connections.py COUNT COMMAND...   (exits 1, saying why, when a connection fails)

Each connection gets its source port here, on loopback addresses of their own below the ephemeral
range: a connect that leaves the port to the kernel searches the ephemeral range for a free one,
which slows down as it fills (24,000 of them took 4.6 minutes on an emulated processor, 13 s so).
"""
import resource
import socket
import subprocess
import sys

PORTS = range(10000, 30000)

count = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for k in range(count):
    peer = socket.socket()
    # A port whose last connection here waits out TIME_WAIT may be taken again (a second run).
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        peer.bind((f"127.0.{2 + k // len(PORTS)}.1", PORTS[k % len(PORTS)]))
        peer.connect(("127.0.0.1", 9000))
    except OSError as error:
        sys.exit(f"connection {k + 1} of {count}: {error}")
    held.append(peer)
sys.stdout.write(subprocess.run(sys.argv[2:], stdout=subprocess.PIPE, text=True, check=False).stdout)
