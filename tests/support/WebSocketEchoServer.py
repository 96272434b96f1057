#!/usr/bin/env python3
"""A WebSocket server for the tests, on 127.0.0.1, made with Python's websockets.

Usage: WebSocketEchoServer.py PORT [CERTIFICATE KEY]

With a certificate and its key it serves TLS (wss). Every handshake it takes is answered
with the cookie "ws=1" (path /). The path picks what the server does:
  /headers...    sends the request head of the handshake as one text message, then echoes
  /close...      sends "bye", then closes with code 1000
  /refuse...     answers 403 with the body "refused by the target", and no WebSocket
  /page...       answers a GET that is no handshake with 200 and the body "a page"
  anything else  echoes every message as it came (text as text, binary as binary)
"""

import asyncio
import http
import ssl
import sys

import websockets


async def serve_socket(websocket):
    path = websocket.path
    if path.startswith("/headers"):
        await websocket.send("GET " + path + "\r\n" + str(websocket.request_headers))
    if path.startswith("/close"):
        await websocket.send("bye")
        await websocket.close(1000, "done")
        return
    async for message in websocket:
        await websocket.send(message)


async def check_request(path, request_headers):
    if path.startswith("/refuse"):
        return (http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")],
                b"refused by the target\n")
    if path.startswith("/page") and "websocket" not in request_headers.get("Upgrade", "").lower():
        return http.HTTPStatus.OK, [("Content-Type", "text/plain")], b"a page\n"
    return None


async def main():
    port = int(sys.argv[1])
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(serve_socket, "127.0.0.1", port, ssl=context,
                                process_request=check_request,
                                extra_headers=[("Set-Cookie", "ws=1; Path=/")],
                                ping_interval=None, max_size=None):
        await asyncio.Future()


asyncio.run(main())
