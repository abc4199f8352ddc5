#!/usr/bin/env python3
"""A fake push relay for the serve tests: checks each /v1/send request's signature with the
installation key it names, opens the payload with the device key and the handle, and writes
one JSON line per request into the out file: {"verified", "handle", "view"}.

usage: push_relay.py PORT OUT_FILE DEVICE_KEY_BASE64
"""
import base64
import http.server
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PORT, OUT, KEY = int(sys.argv[1]), sys.argv[2], base64.b64decode(sys.argv[3])


class Relay(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        line = {"verified": False, "handle": None, "view": None}
        try:
            install = base64.b64decode(self.headers["X-Quillmere-Install"])
            signature = base64.b64decode(self.headers["X-Quillmere-Signature"])
            signed = b"quillmere-relay-v1\n" + self.headers["X-Quillmere-Time"].encode() + b"\n" + body
            Ed25519PublicKey.from_public_bytes(install).verify(signature, signed)
            line["verified"] = self.path == "/v1/send"
            req = json.loads(body)
            line["handle"] = req["handle"]
            sealed = base64.b64decode(req["payload"])
            plain = AESGCM(KEY).decrypt(sealed[:12], sealed[12:], req["handle"].encode())
            line["view"] = json.loads(plain)
        except Exception as e:  # the test reads what failed
            line["error"] = repr(e)
        with open(OUT, "a") as f:
            f.write(json.dumps(line) + "\n")
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", PORT), Relay)
open(OUT + ".ready", "w").close()
server.serve_forever()
