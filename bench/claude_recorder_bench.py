#!/usr/bin/env python3
"""Time the Claude Code recorder on a ~20 MB transcript.

Builds a synthetic transcript of many tool-using turns, lets the recorder send
all but the last turn once (so its state covers them), then appends a new
turn and times the run that sends only that turn. A local stub stands in for
Langfuse's ingestion on 127.0.0.1.

  python3 bench/claude_recorder_bench.py [--mb 20] [--repeat 5]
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
    out = ("line %d of the command's output\n" % i) * (output_size // 30)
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
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stub)
    server.count = 0
    threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = tempfile.mkdtemp()
    try:
        transcript = os.path.join(tmp, SID + ".jsonl")
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update({
            "LANGFUSE_BASE_URL": "http://127.0.0.1:%d" % server.server_port,
            "LANGFUSE_PUBLIC_KEY": "pk", "LANGFUSE_SECRET_KEY": "sk",
            "LANGFUSE_FLUSH_AT": "20", "LANGFUSE_TIMEOUT": "120",
            "LANGFUSE_USER_ID": "bench", "CC_LANGFUSE_TRACE_TAGS": '["tool:claude-code"]',
            "CC_LANGFUSE_MAX_CHARS": "10000", "CC_LANGFUSE_STATE_DIR": os.path.join(tmp, "state"),
        })
        target = int(args.mb * 1024 * 1024)
        n = 0
        with open(transcript, "wb") as f:
            while f.tell() < target:
                f.write(turn_lines(n, 12000))
                n += 1
        size = os.path.getsize(transcript)
        full = run_hook(env, transcript)
        print("transcript: %.1f MB, %d turns" % (size / 1048576, n))
        print("first run, all turns: %.2fs, %d requests" % (full, server.count))

        times = []
        for _ in range(args.repeat):
            with open(transcript, "ab") as f:
                f.write(turn_lines(n, 12000))
            n += 1
            before = server.count
            times.append(run_hook(env, transcript))
            assert server.count - before == 1, server.count - before
        print("new last turn (state covers the rest): median %.3fs, min %.3fs, max %.3fs over %d runs"
              % (statistics.median(times), min(times), max(times), len(times)))
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", "pass"], check=True)
        print("bare interpreter start: %.3fs" % (time.perf_counter() - start))
    finally:
        server.shutdown()
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
