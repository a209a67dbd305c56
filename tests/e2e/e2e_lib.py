"""What the end-to-end scripts share: timed notes, collected failures and devstack's
control interface (its address set once devstack answers)."""
import json
import time
import urllib.request

T0 = time.monotonic()
failures = []
server = ""


def note(text):
    print(f"[{time.monotonic() - T0:6.1f}s] {text}", flush=True)


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"  FAILED: {what}", flush=True)
    return ok


def control(method, path, body=None):
    req = urllib.request.Request(server + path, method=method,
                                 data=json.dumps(body or {}).encode() if method != "GET" else None,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"{}")
