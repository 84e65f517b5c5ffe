#!/usr/bin/env python3
"""An emulated internet line for the bench, in place of netem: listens on
127.0.0.1:LISTEN-PORT inside the network namespace NETNS (as `ip netns` names
it) and forwards every connection to 127.0.0.1:TARGET-PORT of the namespace
it was started in, the only way between the two; as many pairs of ports as
given. Each direction is one line shared by all connections: its bytes leave
no faster than RATE-MBIT megabits a second and arrive DELAY-MS later, and a
new connection's first bytes wait one round trip, as its handshake would.
Prints "ready" once it listens.

    lineforwarder.py NETNS DELAY-MS RATE-MBIT LISTEN-PORT:TARGET-PORT..."""

import asyncio
import ctypes
import os
import socket
import sys

READ_SIZE = 64 * 1024
CLONE_NEWNET = 0x40000000
# What the line holds before a sender has to wait, as a router's queue would:
# enough to keep the line busy, not so much that the delay grows with it.
QUEUE_SECONDS = 0.02


class Line:
    """One direction: a queue drained at a fixed rate, then a fixed delay."""

    def __init__(self, rate, delay):
        self.rate = rate
        self.delay = delay
        self.free_at = 0.0

    async def carry(self, size):
        """Takes size bytes onto the line; returns when they arrive."""
        loop = asyncio.get_running_loop()
        waiting = self.free_at - loop.time() - QUEUE_SECONDS
        if waiting > 0:
            await asyncio.sleep(waiting)
        self.free_at = max(loop.time(), self.free_at) + size / self.rate
        return self.free_at + self.delay


async def deliver(queue, writer):
    loop = asyncio.get_running_loop()
    try:
        while (item := await queue.get()) is not None:
            arrival, data = item
            await asyncio.sleep(max(0.0, arrival - loop.time()))
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def pump(reader, writer, line):
    queue = asyncio.Queue()
    sender = asyncio.create_task(deliver(queue, writer))
    try:
        while data := await reader.read(READ_SIZE):
            queue.put_nowait((await line.carry(len(data)), data))
    except ConnectionError:
        pass
    finally:
        # Either side closing ends the connection, once what it sent has arrived.
        queue.put_nowait(None)
        await sender


async def forward(client_reader, client_writer, target_port, up, down):
    """Connects the client to 127.0.0.1:target_port, its bytes carried by
    up(reader, writer) and the server's by down(reader, writer)."""
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(up(client_reader, server_writer), down(server_reader, client_writer))


async def forward_over(client_reader, client_writer, target_port, up, down):
    # The handshake's round trip: nothing the client sends leaves before it.
    await asyncio.sleep(2 * up.delay)
    await forward(
        client_reader,
        client_writer,
        target_port,
        lambda reader, writer: pump(reader, writer, up),
        lambda reader, writer: pump(reader, writer, down),
    )


def listener_in(netns, port):
    """A listening socket made inside netns; the process stays where it was."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    other = os.open(f"/run/netns/{netns}", os.O_RDONLY)
    try:
        if libc.setns(other, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"cannot enter network namespace {netns}")
        listener = socket.create_server(("127.0.0.1", port), backlog=1024)
        if libc.setns(own, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "cannot return to the own network namespace")
    finally:
        os.close(own)
        os.close(other)
    return listener


async def serve(handlers):
    """Answers every connection made to each place in handlers, a list of
    (handle, where), with handle(reader, writer), where holding
    asyncio.start_server's arguments; prints "ready" once all listen."""
    servers = [await asyncio.start_server(handle, **where) for handle, where in handlers]
    print("ready", flush=True)
    await asyncio.gather(*(server.serve_forever() for server in servers))


def over_line(target_port, up, down):
    return lambda reader, writer: forward_over(reader, writer, target_port, up, down)


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    netns = sys.argv[1]
    delay_ms, rate_mbit = (int(value) for value in sys.argv[2:4])
    pairs = [tuple(int(port) for port in pair.split(":")) for pair in sys.argv[4:]]
    up, down = (Line(rate_mbit * 1e6 / 8, delay_ms / 1000) for _ in range(2))
    handlers = [
        (over_line(target, up, down), {"sock": listener_in(netns, listen)})
        for listen, target in pairs
    ]
    asyncio.run(serve(handlers))


if __name__ == "__main__":
    main()
