"""Asking a URL for its status only: GET, the response head read and the connection closed, over
asyncio streams. Each phase (connect, send, head) has its own time-out, the head as a whole, so a
server that drips bytes cannot stretch a probe; redirects are followed up to a limit."""

import asyncio
import ssl
import urllib.parse

MAX_REDIRECTS = 10
MAX_HEAD_BYTES = 64 * 1024
_REDIRECTS = frozenset({301, 302, 303, 307, 308})


class HttpRequestError(Exception):
    """The request could not be sent or no response head arrived."""


async def _phase(awaitable, seconds: float, what: str):
    # asyncio.timeout, not wait_for: on 3.11 wait_for can swallow a cancel that meets a finished step,
    # and a cancelled readiness wait would go on probing.
    try:
        async with asyncio.timeout(seconds):
            return await awaitable
    except TimeoutError:
        raise HttpRequestError(f"timed out {what}") from None


def _target(url: str) -> tuple[str, str, int, str, str]:
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    if scheme not in ("http", "https") or not parts.hostname:
        raise HttpRequestError(f"unsupported URL: {url}")
    try:
        port = parts.port or (443 if scheme == "https" else 80)
    except ValueError as error:
        raise HttpRequestError(str(error)) from None
    path = (parts.path or "/") + ("?" + parts.query if parts.query else "")
    host = parts.hostname if ":" not in parts.hostname else f"[{parts.hostname}]"
    return scheme, parts.hostname, port, path, host if port == (443 if scheme == "https" else 80) else f"{host}:{port}"


class HeadProbeClient:
    """One client for a series of probes; `phase_timeout` bounds each phase of each request."""

    def __init__(self, *, phase_timeout: float) -> None:
        self.phase_timeout = phase_timeout

    async def _once(self, url: str) -> tuple[int, str | None]:
        scheme, hostname, port, path, host_header = _target(url)
        context = ssl.create_default_context() if scheme == "https" else None
        try:
            reader, writer = await _phase(asyncio.open_connection(
                hostname, port, ssl=context, limit=MAX_HEAD_BYTES), self.phase_timeout, f"connecting to {url}")
        except OSError as error:
            raise HttpRequestError(str(error)) from None
        try:
            writer.write(f"GET {path} HTTP/1.1\r\nHost: {host_header}\r\nAccept: */*\r\n"
                         f"User-Agent: code-zov-readiness\r\nConnection: close\r\n\r\n".encode("latin-1"))
            await _phase(writer.drain(), self.phase_timeout, f"sending to {url}")
            head = await _phase(reader.readuntil(b"\r\n\r\n"), self.phase_timeout, f"waiting for {url}")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, OSError, UnicodeEncodeError) as error:
            raise HttpRequestError(str(error) or type(error).__name__) from None
        finally:
            writer.close()
        lines = head.decode("latin-1").split("\r\n")
        status_line = lines[0].split(" ", 2)
        if len(status_line) < 2 or not status_line[0].startswith("HTTP/") or not status_line[1].isdigit():
            raise HttpRequestError(f"malformed response from {url}")
        location = next((line.split(":", 1)[1].strip() for line in lines[1:]
                         if line.lower().startswith("location:")), None)
        return int(status_line[1]), location

    async def status(self, url: str) -> int:
        """The final status of a GET, redirects followed."""
        for _ in range(MAX_REDIRECTS + 1):
            status, location = await self._once(url)
            if status not in _REDIRECTS or not location:
                return status
            url = urllib.parse.urljoin(url, location)
        raise HttpRequestError(f"more than {MAX_REDIRECTS} redirects")
