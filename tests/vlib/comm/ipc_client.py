#!/usr/bin/python3
"""An independent client of the IPC channel, for the tests: Python's standard library only.

Usage: ipc_client.py NAME REQUEST [--nobody] [--idle]
Connects to the abstract-namespace NAME with the full 110-byte address, sends REQUEST (a number N
stands for N bytes of "a"; nothing with --idle), then reads one reply frame: a 4-byte length in host byte order and that
many bytes. --nobody drops to the user nobody before connecting. Prints one JSON object:
{"result": "reply"|"closed"|"timeout"|"refused", "length": L, "data": first 64 bytes, "seconds": t}.
"""
import json
import os
import socket
import struct
import sys
import time

LIMIT_SECONDS = 8


def address(name):
    raw = b"\0" + name.encode()
    return raw + b"\0" * (108 - len(raw))  # 2-byte family + 108-byte path = 110 bytes


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    name, request = sys.argv[1], sys.argv[2]
    payload = b"a" * int(request) if request.isdigit() else request.encode()
    if "--nobody" in sys.argv:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    result = {"result": "closed", "length": -1, "data": "", "seconds": 0.0}
    start = time.monotonic()
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(LIMIT_SECONDS)
    try:
        sock.connect(address(name))
        if "--idle" not in sys.argv:
            sock.sendall(payload)
        head = read_exactly(sock, 4)
        if head is not None:
            (length,) = struct.unpack("=I", head)
            body = read_exactly(sock, length)
            if body is not None:
                result.update(result="reply", length=length, data=body[:64].decode("latin-1"))
    except socket.timeout:
        result["result"] = "timeout"
    except ConnectionRefusedError:
        result["result"] = "refused"
    except (ConnectionResetError, BrokenPipeError):
        # A server that refuses the client may close before the request is sent.
        result["result"] = "closed"
    finally:
        sock.close()
    result["seconds"] = time.monotonic() - start
    print(json.dumps(result))


if __name__ == "__main__":
    main()
