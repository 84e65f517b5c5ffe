#!/usr/bin/env python3
"""A slow link for the bench: forwards every TCP connection made to
127.0.0.1:LISTEN-PORT to 127.0.0.1:TARGET-PORT and holds each read, in either
direction, for DELAY-MS before passing it on. Prints "ready" once it listens.

    delayforwarder.py LISTEN-PORT TARGET-PORT DELAY-MS"""

import asyncio
import sys

from lineforwarder import forward, serve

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


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    listen_port, target_port, delay_ms = (int(argument) for argument in sys.argv[1:])

    def held(reader, writer):
        return pump(reader, writer, delay_ms / 1000)

    asyncio.run(
        serve(
            [
                (
                    lambda reader, writer: forward(reader, writer, target_port, held, held),
                    {"host": "127.0.0.1", "port": listen_port},
                )
            ]
        )
    )


if __name__ == "__main__":
    main()
