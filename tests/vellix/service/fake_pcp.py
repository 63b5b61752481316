#!/usr/bin/python3
"""A PCP router on loopback: maps every MAP request to 203.0.113.7 (or ADDRESS) on the asked port.

fake_pcp.py PORTFILE LOG [ADDRESS]
"""
import os
import socket
import sys

port_path, log_path = sys.argv[1:3]
address = bytes(int(x) for x in (sys.argv[3] if len(sys.argv) > 3 else "203.0.113.7").split("."))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
with open(port_path + ".new", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(port_path + ".new", port_path)
while True:
    data, peer = s.recvfrom(2048)
    with open(log_path, "a") as f:
        f.write(data.hex() + "\n")
    if len(data) != 60 or data[0] != 2:
        continue
    answer = bytearray(data)
    answer[1] = 0x81
    answer[3] = 0
    answer[42:44] = data[40:42]
    answer[56:60] = address
    s.sendto(bytes(answer), peer)
