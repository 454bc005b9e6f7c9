"""What the benchmarks share: the program's HTTP API on its loopback port."""
import http.client
import json


class Api:
    def __init__(self, port, token):
        self.port, self.token = port, token

    def call(self, method, path, body=None, timeout=30):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = None if body is None else json.dumps(body).encode()
            headers = {"X-Token": self.token}
            if data is not None:
                headers["Content-Type"] = "application/json"
            c.request(method, path, body=data, headers=headers)
            r = c.getresponse()
            text = r.read().decode("utf-8", "replace")
            if r.status != 200:
                raise RuntimeError("%s %s: HTTP %d %s" % (method, path, r.status, text.strip()))
            return json.loads(text) if text.strip() else None
        finally:
            c.close()
