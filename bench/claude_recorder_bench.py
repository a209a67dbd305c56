#!/usr/bin/env python3
"""Time the Claude Code recorder on a ~20 MB transcript.

Builds a synthetic transcript of many tool-using turns, lets the recorder send
all but the last turn once (so its state covers them), then appends a new
turn and times the run that sends only that turn. A local stub stands in for
Langfuse's ingestion on 127.0.0.1. Every run is made twice, on two copies of
the transcript: with secret redaction (the default) and without
(QUORVANE_REDACT=false), to show what redaction costs (target: at most 10%
on the incremental run). The tool outputs mention passwords and tokens, so
that every redaction pattern has to look at them.

  python3 bench/claude_recorder_bench.py [--mb 20] [--repeat 15]
"""

import argparse
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOOK = os.path.join(ROOT, "embedded", "claude-v1.2.1", "claude-observability-plugin-1.2.1",
                    "hooks", "langfuse_hook.py")
SID = "bench-session"


class Stub(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.count += 1
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def turn_lines(i, output_size):
    def ts(sec):
        return "2026-01-01T%02d:%02d:%02d.000Z" % ((sec // 3600) % 24, (sec // 60) % 60, sec % 60)
    base = i * 10
    usage = {"input_tokens": 1000 + i, "output_tokens": 50, "cache_read_input_tokens": 900,
             "cache_creation_input_tokens": 10}
    line = "line %d of the output: token refresh ok, password policy checked, key=value\n" % i
    out = line * (output_size // len(line))
    rows = [
        {"type": "user", "uuid": "p%d" % i, "timestamp": ts(base), "sessionId": SID,
         "message": {"role": "user", "content": "Task number %d: run the tests" % i}},
        {"type": "assistant", "uuid": "a%d" % i, "timestamp": ts(base + 1), "sessionId": SID,
         "message": {"id": "m%d" % i, "role": "assistant", "model": "claude-bench",
                     "content": [{"type": "text", "text": "Running them."}],
                     "stop_reason": "tool_use", "usage": usage}},
        {"type": "assistant", "uuid": "b%d" % i, "timestamp": ts(base + 1), "sessionId": SID,
         "message": {"id": "m%d" % i, "role": "assistant", "model": "claude-bench",
                     "content": [{"type": "tool_use", "id": "t%d" % i, "name": "Bash",
                                  "input": {"command": "make test"}}],
                     "stop_reason": "tool_use", "usage": usage}},
        {"type": "user", "uuid": "r%d" % i, "timestamp": ts(base + 3), "sessionId": SID,
         "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t%d" % i,
                                                  "content": out, "is_error": False}]}},
        {"type": "assistant", "uuid": "c%d" % i, "timestamp": ts(base + 4), "sessionId": SID,
         "message": {"id": "n%d" % i, "role": "assistant", "model": "claude-bench",
                     "content": [{"type": "text", "text": "All tests pass."}],
                     "stop_reason": "end_turn", "usage": usage}},
    ]
    return "".join(json.dumps(r) + "\n" for r in rows).encode()


def run_hook(env, transcript):
    ev = json.dumps({"session_id": SID, "transcript_path": transcript,
                     "hook_event_name": "Stop"}).encode()
    start = time.perf_counter()
    p = subprocess.run([sys.executable, HOOK], input=ev, env=env, capture_output=True)
    took = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("recorder failed: " + p.stderr.decode())
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=20)
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stub)
    server.count = 0
    threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = tempfile.mkdtemp()
    try:
        base = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        base.update({
            "LANGFUSE_BASE_URL": "http://127.0.0.1:%d" % server.server_port,
            "LANGFUSE_PUBLIC_KEY": "pk", "LANGFUSE_SECRET_KEY": "sk",
            "LANGFUSE_FLUSH_AT": "20", "LANGFUSE_TIMEOUT": "120",
            "LANGFUSE_USER_ID": "bench", "CC_LANGFUSE_TRACE_TAGS": '["tool:claude-code"]',
            "CC_LANGFUSE_MAX_CHARS": "10000",
        })
        target = int(args.mb * 1024 * 1024)
        modes = {}
        for name, redact in (("redaction on", "true"), ("redaction off", "false")):
            folder = os.path.join(tmp, name.replace(" ", "-"))
            os.makedirs(folder)
            env = dict(base, QUORVANE_REDACT=redact,
                       CC_LANGFUSE_STATE_DIR=os.path.join(folder, "state"))
            modes[name] = {"env": env, "transcript": os.path.join(folder, SID + ".jsonl"),
                           "times": []}
        n = 0
        first = modes["redaction on"]["transcript"]
        with open(first, "wb") as f:
            while f.tell() < target:
                f.write(turn_lines(n, 12000))
                n += 1
        shutil.copy(first, modes["redaction off"]["transcript"])
        size = os.path.getsize(first)
        print("transcript: %.1f MB, %d turns" % (size / 1048576, n))
        for name, m in modes.items():
            before = server.count
            full = run_hook(m["env"], m["transcript"])
            print("first run, all turns, %s: %.2fs, %d requests" % (name, full, server.count - before))

        for _ in range(args.repeat):
            for m in modes.values():
                with open(m["transcript"], "ab") as f:
                    f.write(turn_lines(n, 12000))
            n += 1
            # alternate which goes first, so neither always meets a warm cache
            order = list(modes.values())
            if n % 2:
                order.reverse()
            for m in order:
                before = server.count
                m["times"].append(run_hook(m["env"], m["transcript"]))
                assert server.count - before == 1, server.count - before
        for name, m in modes.items():
            t = m["times"]
            print("new last turn (state covers the rest), %s: median %.3fs, min %.3fs, max %.3fs "
                  "over %d runs" % (name, statistics.median(t), min(t), max(t), len(t)))
        on = statistics.median(modes["redaction on"]["times"])
        off = statistics.median(modes["redaction off"]["times"])
        print("redaction adds %.1f%% to the incremental run (target: at most 10%%)"
              % (100.0 * (on - off) / off))
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", "pass"], check=True)
        print("bare interpreter start: %.3fs" % (time.perf_counter() - start))
    finally:
        server.shutdown()
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
