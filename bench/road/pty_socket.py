#!/usr/bin/python3
"""The bare terminal the road benchmark measures the IDE's terminal against: a shell on a PTY of its
own, driven over a local WebSocket with nothing between the two. Each connection gets a new shell
(the command line given, in the current folder); the client sends JSON text frames,
{"input": "..."} or {"resize": [cols, rows]}, and receives the PTY's output as binary frames.

    /usr/bin/python3 bench/road/pty_socket.py <command...>

Prints the port it listens on (127.0.0.1), then serves until stopped.
"""

import asyncio
import fcntl
import json
import os
import pty
import signal
import struct
import sys
import termios

import websockets.server


def resize(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


async def serve_shell(socket, command):
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    os.set_blocking(fd, False)
    loop = asyncio.get_running_loop()
    output = asyncio.Queue()

    def readable():
        try:
            data = os.read(fd, 65536)
        except OSError:
            data = b""
        output.put_nowait(data)
        if not data:
            loop.remove_reader(fd)

    loop.add_reader(fd, readable)

    async def pump():
        while data := await output.get():
            await socket.send(data)
        await socket.close()

    pumping = asyncio.create_task(pump())
    try:
        async for message in socket:
            request = json.loads(message)
            if "input" in request:
                os.write(fd, request["input"].encode())
            elif "resize" in request:
                resize(fd, *request["resize"])
    except websockets.ConnectionClosed:
        pass
    finally:
        pumping.cancel()
        loop.remove_reader(fd)
        os.kill(pid, signal.SIGHUP)
        os.close(fd)
        await loop.run_in_executor(None, os.waitpid, pid, 0)


async def main(command):
    async with websockets.server.serve(lambda socket: serve_shell(socket, command), "127.0.0.1", 0,
                                       compression=None, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
