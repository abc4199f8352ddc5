# A small HTTP peer for the starters' trials: serves the files of a folder as they are,
# answers /status/NNN with that status (and a short body unless the status forbids one),
# and writes every path asked for, one a line, to requests.log in the folder.
import http.server
import os
import sys

root, port = sys.argv[1], int(sys.argv[2])


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        if self.path.startswith("/status/"):
            code = int(self.path[len("/status/"):])
            body = b"" if code in (204, 304) else b"status\n"
            self.send_response(code)
            if code not in (204, 304):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
