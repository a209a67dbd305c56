#!/usr/bin/env python3
"""Small stand-ins for the model APIs the real CLIs talk to, on 127.0.0.1.

  fake_models.py DIR

Serves the Anthropic Messages API (POST /v1/messages, streamed as SSE or answered as JSON)
and the OpenAI Responses API (POST /v1/responses, SSE) on one port, and a proxy on a second
port that refuses every request (the CLIs' HTTPS_PROXY: nothing leaves the machine). Writes
DIR/port and DIR/proxy-port once listening; every request goes to DIR/requests.jsonl and
every refused proxy request to DIR/refused.jsonl.

The conversation is scripted by words in the newest user text:
  [commit MSG]  a shell tool call running `git add . && git commit -m "MSG"`
  [fail]        a shell tool call that fails
  [agent]       a sub-agent call (Claude Code's Task/Agent tool) whose prompt says [sub]
  anything else a final text answer
A tool result is answered with a final text. Each answer carries usage figures and the
rate-limit headers the tools read (anthropic-ratelimit-unified-*, x-codex-*).
"""
import itertools
import json
import os
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1] if len(sys.argv) > 1 else "."
counter = itertools.count(1)
log_lock = threading.Lock()
# Reset times stay fixed for the whole run; the used share grows with every third answer,
# so readings repeat as a real account's do.
RESET_5H = int(time.time()) // 3600 * 3600 + 5 * 3600
RESET_7D = RESET_5H + 6 * 86400
WORD = re.compile(r"\[(commit)\s+([^\]]+)\]|\[(fail)\]|\[(agent)\]|\[(sub)\]")


def log(name, record):
    with log_lock, open(os.path.join(DIR, name), "a", encoding="utf-8") as f:
        f.write(json.dumps(record, ensure_ascii=False) + "\n")


def directive(text):
    """The scripted step a user text asks for: (kind, argument)."""
    m = WORD.search(text or "")
    if not m:
        return ("text", "")
    if m.group(1):
        return ("commit", m.group(2).strip())
    return (m.group(3) or m.group(4) or m.group(5), "")


def commit_command(message):
    return "git add . && git commit -m " + json.dumps(message)


FAIL_COMMAND = "ls /nonexistent-quorvane-path && echo unreachable"


# ------------------------------------------------------------------ Anthropic Messages

def anthropic_last_user(messages):
    """(text of the newest user message, whether it holds tool results, any error result)."""
    for m in reversed(messages):
        if m.get("role") != "user":
            continue
        content = m.get("content")
        if isinstance(content, str):
            return content, False, False
        texts, results, error = [], False, False
        for block in content or []:
            if block.get("type") == "text":
                texts.append(block.get("text", ""))
            elif block.get("type") == "tool_result":
                results = True
                error = error or bool(block.get("is_error"))
        return "\n".join(t for t in texts if not t.lstrip().startswith("<system-reminder>")), results, error
    return "", False, False


def anthropic_reply(req):
    """The content blocks and stop reason of the scripted answer to a Messages request."""
    tools = {t.get("name") for t in req.get("tools") or []}
    text, results, error = anthropic_last_user(req.get("messages") or [])
    n = next(counter)
    if results:
        return [{"type": "text", "text": "The command failed, as it was meant to." if error else "Done."}], "end_turn"
    kind, arg = directive(text)
    if kind == "commit" and "Bash" in tools:
        return [{"type": "text", "text": "Committing."},
                {"type": "tool_use", "id": "toolu_fake%04d" % n, "name": "Bash",
                 "input": {"command": commit_command(arg), "description": "Commit the change"}}], "tool_use"
    if kind == "fail" and "Bash" in tools:
        return [{"type": "tool_use", "id": "toolu_fake%04d" % n, "name": "Bash",
                 "input": {"command": FAIL_COMMAND, "description": "List a missing folder"}}], "tool_use"
    agent = "Agent" if "Agent" in tools else "Task" if "Task" in tools else None
    if kind == "agent" and agent:
        return [{"type": "tool_use", "id": "toolu_fake%04d" % n, "name": agent,
                 "input": {"description": "Check the repository", "subagent_type": "general-purpose",
                           "prompt": "Answer with one word. [sub]",
                           "run_in_background": False}}], "tool_use"
    if kind == "sub":
        return [{"type": "text", "text": "ready"}], "end_turn"
    if not tools:
        return [{"type": "text", "text": "Scripted session"}], "end_turn"
    return [{"type": "text", "text": "Noted: " + text.strip()[:200]}], "end_turn"


def anthropic_usage(n):
    # Cache writes of both lifetimes, so the recorders' split by lifetime is visible.
    return {"input_tokens": 100 + n, "output_tokens": 20 + n, "cache_read_input_tokens": 1000 + n,
            "cache_creation_input_tokens": 300 + 2 * n,
            "cache_creation": {"ephemeral_5m_input_tokens": 300 + n, "ephemeral_1h_input_tokens": n},
            "service_tier": "standard"}


def anthropic_headers(n):
    return {
        "anthropic-ratelimit-unified-status": "allowed",
        "anthropic-ratelimit-unified-reset": str(RESET_5H),
        "anthropic-ratelimit-unified-representative-claim": "five_hour",
        "anthropic-ratelimit-unified-fallback-percentage": "0.5",
        "anthropic-ratelimit-unified-5h-status": "allowed",
        "anthropic-ratelimit-unified-5h-utilization": "%.2f" % min(0.99, 0.1 + n // 3 / 100),
        "anthropic-ratelimit-unified-5h-reset": str(RESET_5H),
        "anthropic-ratelimit-unified-7d-status": "allowed",
        "anthropic-ratelimit-unified-7d-utilization": "%.2f" % min(0.99, 0.3 + n // 6 / 100),
        "anthropic-ratelimit-unified-7d-reset": str(RESET_7D),
        "request-id": "req_fake%06d" % n,
    }


def sse(event, data):
    return ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode()


def anthropic_stream(msg):
    usage = dict(msg["usage"])
    start = dict(msg, content=[], stop_reason=None, usage=dict(usage, output_tokens=1))
    out = [sse("message_start", {"type": "message_start", "message": start})]
    for i, block in enumerate(msg["content"]):
        if block["type"] == "text":
            out.append(sse("content_block_start", {"type": "content_block_start", "index": i,
                                                   "content_block": {"type": "text", "text": ""}}))
            out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                   "delta": {"type": "text_delta", "text": block["text"]}}))
        else:
            out.append(sse("content_block_start", {"type": "content_block_start", "index": i,
                                                   "content_block": dict(block, input={})}))
            out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                   "delta": {"type": "input_json_delta",
                                                             "partial_json": json.dumps(block["input"])}}))
        out.append(sse("content_block_stop", {"type": "content_block_stop", "index": i}))
    out.append(sse("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": msg["stop_reason"], "stop_sequence": None},
                                     "usage": {"output_tokens": usage["output_tokens"]}}))
    out.append(sse("message_stop", {"type": "message_stop"}))
    return b"".join(out)


# ------------------------------------------------------------------ OpenAI Responses

def responses_last(items):
    """(newest user text, whether the newest item is a tool output, its text)."""
    if isinstance(items, str):
        return items, False, ""
    for item in reversed(items or []):
        t = item.get("type")
        if t == "function_call_output" or t == "custom_tool_call_output":
            out = item.get("output")
            return "", True, out if isinstance(out, str) else json.dumps(out)
        if item.get("role") == "user":
            content = item.get("content")
            if isinstance(content, str):
                return content, False, ""
            texts = [c.get("text", "") for c in content or [] if c.get("type") in ("input_text", "text")]
            # Codex puts its own context (instructions, environment) in user messages too.
            texts = [t for t in texts if not t.lstrip().startswith("<")]
            if texts:
                return "\n".join(texts), False, ""
    return "", False, ""


def shell_call(tools, command, n):
    names = {t.get("name") for t in tools or []}
    call = {"type": "function_call", "id": "fc_fake%04d" % n, "call_id": "call_fake%04d" % n, "status": "completed"}
    if "exec_command" in names:
        return dict(call, name="exec_command", arguments=json.dumps({"cmd": command}))
    if "shell_command" in names:
        return dict(call, name="shell_command", arguments=json.dumps({"command": command}))
    return dict(call, name="shell", arguments=json.dumps({"command": ["bash", "-lc", command]}))


def responses_items(req, n):
    text, tool_out, out = responses_last(req.get("input"))
    if tool_out:
        failed = "exit code: 0" not in out.lower() and ("exit code" in out.lower() or "no such file" in out.lower())
        return [{"type": "message", "id": "msg_fake%04d" % n, "role": "assistant", "status": "completed",
                 "content": [{"type": "output_text", "annotations": [],
                              "text": "The command failed, as it was meant to." if failed else "Done."}]}]
    kind, arg = directive(text)
    if kind == "commit":
        return [shell_call(req.get("tools"), commit_command(arg), n)]
    if kind == "fail":
        return [shell_call(req.get("tools"), FAIL_COMMAND, n)]
    return [{"type": "message", "id": "msg_fake%04d" % n, "role": "assistant", "status": "completed",
             "content": [{"type": "output_text", "annotations": [], "text": "Noted: " + text.strip()[:200]}]}]


def codex_headers(n):
    return {
        "x-codex-primary-used-percent": "%.1f" % min(99.0, 10 + n // 3),
        "x-codex-primary-window-minutes": "300",
        "x-codex-primary-reset-at": str(RESET_5H),
        "x-codex-primary-reset-after-seconds": str(max(0, RESET_5H - int(time.time()))),
        "x-codex-secondary-used-percent": "%.1f" % min(99.0, 30 + n // 6),
        "x-codex-secondary-window-minutes": "10080",
        "x-codex-secondary-reset-at": str(RESET_7D),
        "x-codex-secondary-reset-after-seconds": str(max(0, RESET_7D - int(time.time()))),
        "x-request-id": "req_fake%06d" % n,
    }


def responses_stream(req, n):
    rid = "resp_fake%04d" % n
    items = responses_items(req, n)
    base = {"id": rid, "object": "response", "created_at": int(time.time()), "model": req.get("model", ""),
            "status": "in_progress", "output": []}
    out = [sse("response.created", {"type": "response.created", "response": base})]
    for i, item in enumerate(items):
        out.append(sse("response.output_item.added", {"type": "response.output_item.added", "output_index": i,
                                                      "item": item}))
        if item["type"] == "message":
            out.append(sse("response.output_text.delta", {"type": "response.output_text.delta", "output_index": i,
                                                          "item_id": item["id"], "content_index": 0,
                                                          "delta": item["content"][0]["text"]}))
        out.append(sse("response.output_item.done", {"type": "response.output_item.done", "output_index": i,
                                                     "item": item}))
    usage = {"input_tokens": 1000 + n, "input_tokens_details": {"cached_tokens": 200 + n},
             "output_tokens": 30 + n, "output_tokens_details": {"reasoning_tokens": 5},
             "total_tokens": 1030 + 2 * n}
    done = dict(base, status="completed", output=items, usage=usage)
    out.append(sse("response.completed", {"type": "response.completed", "response": done}))
    return b"".join(out)


# ------------------------------------------------------------------ the server

class Models(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        if (self.headers.get("Content-Encoding") or "").lower() == "zstd":
            return None
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return None

    def answer(self, status, payload, headers=None, content_type="application/json"):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        log("requests.jsonl", {"method": "GET", "path": self.path})
        if self.path.split("?")[0].rstrip("/").endswith("/models"):
            self.answer(200, {"data": [], "models": [], "object": "list"})
        else:
            self.answer(404, {"error": {"type": "not_found", "message": self.path}})

    def do_HEAD(self):
        self.answer(200, b"")

    def do_POST(self):
        req = self.body()
        path = self.path.split("?")[0]
        log("requests.jsonl", {"method": "POST", "path": self.path, "headers": dict(self.headers.items()),
                               "body": req})
        if req is None:
            self.answer(400, {"error": {"type": "invalid_request_error", "message": "unreadable body"}})
        elif path.endswith("/messages/count_tokens"):
            self.answer(200, {"input_tokens": 1000})
        elif path.endswith("/messages"):
            self.messages(req)
        elif path.endswith("/responses"):
            n = next(counter)
            self.answer(200, responses_stream(req, n), codex_headers(n), "text/event-stream")
        else:
            self.answer(404, {"error": {"type": "not_found", "message": self.path}})

    def messages(self, req):
        content, stop = anthropic_reply(req)
        n = next(counter)
        msg = {"id": "msg_fake%06d" % n, "type": "message", "role": "assistant", "model": req.get("model", ""),
               "content": content, "stop_reason": stop, "stop_sequence": None, "usage": anthropic_usage(n)}
        if req.get("stream"):
            self.answer(200, anthropic_stream(msg), anthropic_headers(n), "text/event-stream")
        else:
            self.answer(200, msg, anthropic_headers(n))


def refuse(conn):
    """The proxy: reads the request head, records where it wanted to go, answers 403."""
    with conn:
        conn.settimeout(10)
        head = b""
        try:
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                head += chunk
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            log("refused.jsonl", {"request": line, "time": time.time()})
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except OSError:
            pass


def proxy(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=refuse, args=(conn,), daemon=True).start()


def publish(name, port):
    tmp = os.path.join(DIR, name + ".tmp")
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, os.path.join(DIR, name))


def main():
    os.makedirs(DIR, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Models)
    server.daemon_threads = True
    psock = socket.socket()
    psock.bind(("127.0.0.1", 0))
    psock.listen(64)
    threading.Thread(target=proxy, args=(psock,), daemon=True).start()
    publish("proxy-port", psock.getsockname()[1])
    publish("port", server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
