#!/usr/bin/env python3
"""karvex serve under load, by hand: many connections at once, each sending a run of frames
(well formed or not, of any function code, pipelined, split anywhere), with every reply checked
against a model of what the server must answer. The server runs on a bench of its own.

  serve_stress.py [--seconds S] [--karvex PATH] [--connections N] [--seed N]

Checks: each reply answers the connection's next request (transaction id, unit, function),
is well formed for its function, carries the exception the request alone decides (0x0B for a
unit that is not served, 0x01 for a function that is not), never 0x04 (no card is pulled here);
a malformed frame gets no reply and its connection is closed, and no other connection is ever
closed by the server; the server is still running at the end and its log names every peer.
Exits 1 on the first broken rule, with the frames that led to it."""

import argparse
import os
import random
import re
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SERVED_UNITS = (1,)  # a fresh bench has card 1 attached
WRITES = (0x05, 0x06, 0x0F, 0x10)
SERVED = (0x01, 0x02, 0x03, 0x04) + WRITES
MAX_LENGTH = 254  # unit id and PDU


def well_formed(pdu):
    if not pdu or pdu[0] >= 0x80:
        return False
    if 0x01 <= pdu[0] <= 0x06:
        return len(pdu) == 5
    if pdu[0] in (0x0F, 0x10):
        return len(pdu) >= 6 and len(pdu) == 6 + pdu[5]
    return True


def request(rng, tid):
    """One frame: mostly requests a client would send, some of any function, some malformed."""
    kind = rng.random()
    unit = rng.choice((1, 1, 1, 1, 2, 0, 255))
    function = rng.choice(SERVED) if kind < 0.8 else rng.randrange(0, 0x80)
    address = rng.randrange(0, 26) if rng.random() < 0.9 else rng.randrange(0, 0x10000)
    count = rng.randrange(0, 26) if rng.random() < 0.9 else rng.randrange(0, 0x10000)
    if function == 0x05:
        value = rng.choice((0, 0xFF00, 0xFF00, 0x1234))
        pdu = struct.pack(">BHH", function, address, value)
    elif function in (0x01, 0x02, 0x03, 0x04, 0x06):
        pdu = struct.pack(">BHH", function, address, count)
    elif function in (0x0F, 0x10):
        count = count % 40
        size = (count + 7) // 8 if function == 0x0F else 2 * count
        if rng.random() < 0.05:
            size = max(0, size + rng.choice((-1, 1)))
        pdu = struct.pack(">BHHB", function, address, count, size) + rng.randbytes(size)
    else:
        pdu = bytes([function]) + rng.randbytes(rng.randrange(0, 12))
    protocol, length = 0, len(pdu) + 1
    if kind > 0.9995:
        protocol = 1
    elif kind > 0.999:
        length = rng.choice((0, 1, 255, 300, length + 1))
    elif kind > 0.9985:
        pdu = bytes([rng.randrange(0x80, 0x100)]) + pdu[1:]
    return struct.pack(">HHHB", tid, protocol, length, unit) + pdu


class Connection:
    def __init__(self, rng, port, frames):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.out = b"".join(frames)
        self.frames = frames
        self.expected = []  # frames waiting for a reply, in order
        self.malformed = False
        parse = b"".join(frames)
        while len(parse) >= 7:
            tid, protocol, length = struct.unpack(">HHH", parse[:6])
            if protocol != 0 or length < 2 or length > MAX_LENGTH:
                self.malformed = True
                break
            if len(parse) < 6 + length:
                break
            frame = parse[: 6 + length]
            if not well_formed(frame[7:]):
                self.malformed = True
                break
            self.expected.append(frame)
            parse = parse[6 + length :]
        self.incomplete = not self.malformed and len(parse) > 0
        self.rng = rng
        self.replies = b""
        self.closed = False
        self.checked = 0

    def send_some(self):
        if not self.out:
            return
        n = self.rng.choice((1, 3, 7, 12, 64, 300, 1500))
        try:
            sent = self.sock.send(self.out[:n])
        except (BlockingIOError, InterruptedError):
            return
        except (ConnectionResetError, BrokenPipeError):
            self.out = b""
            return
        self.out = self.out[sent:]

    def receive(self):
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
        self.replies += data
        while len(self.replies) >= 7:
            length = 6 + struct.unpack(">H", self.replies[4:6])[0]
            if len(self.replies) < length:
                break
            self.check(self.replies[:length])
            self.replies = self.replies[length:]

    def fail(self, why, reply=b""):
        raise AssertionError(
            f"{why}\n  reply {reply.hex()}\n  frames {[f.hex() for f in self.frames[:40]]}"
        )

    def check(self, reply):
        if not self.expected:
            self.fail("a reply to no request, or to a malformed frame", reply)
        frame = self.expected.pop(0)
        self.checked += 1
        if reply[:2] != frame[:2] or reply[2:4] != b"\0\0" or reply[6] != frame[6]:
            self.fail("a reply out of order, or of another unit", reply)
        unit, function, pdu = frame[6], frame[7], reply[7:]
        fixed = 0x0B if unit not in SERVED_UNITS else 0x01 if function not in SERVED else 0
        if pdu[0] == function | 0x80:
            if len(pdu) != 2:
                self.fail("an exception of the wrong length", reply)
            if (fixed and pdu[1] != fixed) or (not fixed and pdu[1] not in (2, 3)):
                self.fail(f"exception {pdu[1]:#x} where {fixed or '2 or 3'} was due", reply)
            return
        if pdu[0] != function or fixed:
            self.fail("a normal reply where an exception was due", reply)
        count = struct.unpack(">H", frame[10:12])[0]
        if function in (0x01, 0x02):
            ok = len(pdu) == 2 + (count + 7) // 8 and pdu[1] == (count + 7) // 8
        elif function in (0x03, 0x04):
            ok = len(pdu) == 2 + 2 * count and pdu[1] == 2 * count
        else:
            ok = pdu == frame[7:12]
        if not ok:
            self.fail("a reply of the wrong shape", reply)

    def done(self):
        return not self.out and (self.closed or (not self.expected and not self.malformed))


def start_server(karvex, bench):
    env = dict(os.environ, KARVEX_BENCH=bench, XDG_RUNTIME_DIR=tempfile.mkdtemp())
    log = tempfile.TemporaryFile()
    server = subprocess.Popen(
        [karvex, "serve", "--listen", "127.0.0.1:0", "--idle", "30"], stderr=log, env=env
    )
    deadline = time.time() + 20
    while time.time() < deadline:
        log.seek(0)
        match = re.search(rb"listening on 127\.0\.0\.1:(\d+)", log.read())
        if match:
            return server, log, int(match.group(1)), env["XDG_RUNTIME_DIR"]
        time.sleep(0.05)
    server.kill()
    sys.exit("karvex serve did not start")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument(
        "--karvex", default=os.path.join(here, "../../build/default/apps/karvexcli/karvex")
    )
    parser.add_argument("--connections", type=int, default=12)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    server, log, port, runtime = start_server(args.karvex, f"stress-{os.getpid()}")
    selector = selectors.DefaultSelector()
    live = []
    totals = dict(connections=0, frames=0, replies=0, malformed=0, resets=0, refused=0)
    deadline = time.time() + args.seconds
    status = 0
    try:
        while time.time() < deadline or live:
            while time.time() < deadline and len(live) < args.connections:
                if rng.random() < 0.03:
                    # Connects and resets at once, or leaves half a frame behind.
                    s = socket.create_connection(("127.0.0.1", port))
                    if rng.random() < 0.5:
                        s.send(bytes.fromhex("0001000000060102"))
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                    totals["resets"] += 1
                    continue
                frames = [request(rng, tid) for tid in range(rng.randrange(1, 300))]
                connection = Connection(rng, port, frames)
                selector.register(connection.sock, selectors.EVENT_READ | selectors.EVENT_WRITE,
                                  connection)
                live.append(connection)
                totals["connections"] += 1
                totals["frames"] += len(frames)
                totals["malformed"] += connection.malformed
            for key, events in selector.select(timeout=5):
                connection = key.data
                if events & selectors.EVENT_READ:
                    connection.receive()
                if events & selectors.EVENT_WRITE:
                    connection.send_some()
                if not connection.out:
                    selector.modify(connection.sock, selectors.EVENT_READ, connection)
            for connection in [c for c in live if c.done()]:
                # Closed before any reply: refused, while the server still counted connections
                # that had just left. The server's own count of refusals is held against these.
                if connection.closed and not connection.malformed and connection.checked == 0:
                    totals["refused"] += 1
                    connection.expected = []
                elif connection.closed and not connection.malformed:
                    connection.fail("a well-behaved connection was closed by the server")
                # A malformed frame resets the connection, which may take replies in flight.
                if connection.expected and not connection.malformed:
                    connection.fail("a connection closed with requests unanswered")
                totals["replies"] += connection.checked
                selector.unregister(connection.sock)
                connection.sock.close()
                live.remove(connection)
            if server.poll() is not None:
                raise AssertionError(f"the server ended with status {server.returncode}")
            if time.time() > deadline + 30:
                raise AssertionError("connections still waiting 30 s after the end")
    except AssertionError as error:
        print(f"serve_stress: FAILED: {error}")
        status = 1
    server.send_signal(signal.SIGTERM)
    code = server.wait(timeout=20)
    log.seek(0)
    text = log.read().decode(errors="replace")
    if code != 0:
        print(f"serve_stress: FAILED: the server stopped with status {code}\n{text[-2000:]}")
        status = 1
    if re.search(r"karvex serve: :0 |ERROR: AddressSanitizer|runtime error", text):
        print(f"serve_stress: FAILED: the log names no peer, or a sanitizer spoke\n{text[-2000:]}")
        status = 1
    told = len(re.findall(r" refused: ", text)) + sum(
        int(n) for n in re.findall(r"(\d+) more refused", text)
    )
    if not totals["refused"] <= told <= totals["refused"] + totals["resets"]:
        print(f"serve_stress: FAILED: {totals['refused']} connections closed unanswered, "
              f"but the server told of {told} refusals")
        status = 1
    print(
        "serve_stress: {connections} connections ({malformed} with a malformed frame, "
        "{refused} refused as over 16), {resets} reset at once; {frames} frames sent, "
        "{replies} replies checked".format(**totals)
    )
    shutil.rmtree(runtime, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
