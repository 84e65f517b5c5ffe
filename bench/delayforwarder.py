#!/usr/bin/env python3
"""A slow link for the bench: forwards every TCP connection made to
127.0.0.1:LISTEN-PORT to 127.0.0.1:TARGET-PORT and holds each read, in either
direction, for DELAY-MS before passing it on. Prints "ready" once it listens.

    delayforwarder.py LISTEN-PORT TARGET-PORT DELAY-MS"""

import asyncio
import sys

READ_SIZE = 64 * 1024


async def pump(reader, writer, delay):
    try:
        while True:
            data = await reader.read(READ_SIZE)
            if not data:
                break
            await asyncio.sleep(delay)
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        # Either side closing ends the connection; the other pump then sees
        # the end of its input too.
        writer.close()


async def forward(client_reader, client_writer, target_port, delay):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(
        pump(client_reader, server_writer, delay), pump(server_reader, client_writer, delay)
    )


async def serve(listen_port, target_port, delay):
    server = await asyncio.start_server(
        lambda reader, writer: forward(reader, writer, target_port, delay),
        "127.0.0.1",
        listen_port,
    )
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    listen_port, target_port, delay_ms = (int(argument) for argument in sys.argv[1:])
    asyncio.run(serve(listen_port, target_port, delay_ms / 1000))


if __name__ == "__main__":
    main()
