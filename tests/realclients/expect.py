"""What the real tools' own files say should have arrived, and the comparison with what did.

Everything expected here is read from the tools' transcripts and rollouts and from git, never
from the program or the recorders: a turn is a prompt row, a generation a model response, a
tool observation a tool call with its result."""
import base64
import datetime
import json
import os
import subprocess


def rows(path):
    """The complete lines of a JSONL file, as (offset just past the line, decoded row)."""
    out, pos = [], 0
    with open(path, "rb") as f:
        data = f.read()
    for line in data.splitlines(keepends=True):
        pos += len(line)
        if not line.endswith(b"\n"):
            break
        try:
            out.append((pos, json.loads(line)))
        except ValueError:
            out.append((pos, None))
    return out


def last_line_end(path):
    with open(path, "rb") as f:
        data = f.read()
    return data.rfind(b"\n") + 1


def when(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def text_of(content):
    if isinstance(content, str):
        return content
    parts = []
    for block in content or []:
        if isinstance(block, dict) and block.get("type") == "text":
            parts.append(block.get("text", ""))
        elif isinstance(block, str):
            parts.append(block)
    return "\n".join(parts)


# ------------------------------------------------------------------ Claude Code

def claude_prompt(row):
    """The prompt text of a row that starts a turn, else None."""
    if not row or row.get("type") != "user" or row.get("isSidechain") or row.get("isMeta"):
        return None
    if row.get("isCompactSummary") or "toolUseResult" in row:
        return None
    content = (row.get("message") or {}).get("content")
    if isinstance(content, list) and any(isinstance(b, dict) and b.get("type") == "tool_result" for b in content):
        return None
    text = text_of(content)
    if not text.strip() or text.lstrip().startswith("<"):
        return None
    return text


def claude_responses(rowlist):
    """The model responses among rows, in order: {id, model, usage, tool_uses}; rows sharing
    message.id are one response, the last row's usage counts."""
    order, by_id = [], {}
    for row in rowlist:
        if not row or row.get("type") != "assistant" or row.get("isSidechain"):
            continue
        msg = row.get("message") or {}
        mid = msg.get("id")
        if not mid or msg.get("model") == "<synthetic>":
            continue
        if mid not in by_id:
            by_id[mid] = {"id": mid, "model": msg.get("model"), "usage": None, "tool_uses": []}
            order.append(by_id[mid])
        r = by_id[mid]
        r["usage"] = msg.get("usage") or r["usage"]
        for b in msg.get("content") or []:
            if isinstance(b, dict) and b.get("type") == "tool_use":
                r["tool_uses"].append(b)
    return order


def claude_results(rowlist):
    """tool_use id -> (result text, is_error) from the tool result rows."""
    out = {}
    for row in rowlist:
        if not row or row.get("type") != "user":
            continue
        content = (row.get("message") or {}).get("content")
        for b in content if isinstance(content, list) else []:
            if isinstance(b, dict) and b.get("type") == "tool_result":
                out[b.get("tool_use_id")] = (text_of(b.get("content")), bool(b.get("is_error")))
    return out


def rows_before(path, installed_at):
    """How many rows of a transcript are stamped before the install (a fork's copied rows)."""
    return sum(1 for _, r in rows(path) if isinstance(r, dict) and isinstance(r.get("timestamp"), str)
               and when(r["timestamp"]) < installed_at)


def claude_turns(path, installed_at):
    """The turns of a Claude Code transcript begun after the install:
    [{prompt, responses, results, subagents: [responses of each sub-agent transcript]}]."""
    all_rows = [r for _, r in rows(path)]
    turns, cur = [], None
    for row in all_rows:
        prompt = claude_prompt(row)
        if prompt is not None:
            cur = {"prompt": prompt, "rows": [], "time": when(row.get("timestamp", "1970-01-01T00:00:00Z"))}
            turns.append(cur)
        elif cur is not None:
            cur["rows"].append(row)
    sub_dir = os.path.join(os.path.splitext(path)[0], "subagents")
    subs = {}
    if os.path.isdir(sub_dir):
        for name in sorted(os.listdir(sub_dir)):
            if name.endswith(".jsonl"):
                subs[name] = [r for _, r in rows(os.path.join(sub_dir, name))]
    out = []
    for t in turns:
        if t["time"] < installed_at:
            continue
        results = claude_results(t["rows"])
        responses = claude_responses(t["rows"])
        agent_ids = {}
        for row in t["rows"]:
            tur = row.get("toolUseResult") if row else None
            if isinstance(tur, dict) and tur.get("agentId"):
                content = (row.get("message") or {}).get("content") or []
                for b in content if isinstance(content, list) else []:
                    if isinstance(b, dict) and b.get("type") == "tool_result":
                        agent_ids[b.get("tool_use_id")] = tur["agentId"]
        subagents = {}
        for tool_id, agent in agent_ids.items():
            name = "agent-%s.jsonl" % agent
            if name in subs:
                sub_rows = [dict(r, isSidechain=False) if r else r for r in subs[name]]
                subagents[tool_id] = claude_responses(sub_rows)
        out.append({"prompt": t["prompt"], "responses": responses, "results": results, "subagents": subagents})
    return out


# ------------------------------------------------------------------ Codex

def codex_turns(path):
    """The turns of a Codex rollout: [{prompt, model, usages, calls: [(call, output, failed)]}]."""
    turns, cur, model, prev_total = [], None, None, None
    outputs, failed = {}, {}
    for _, r in rows(path):
        if not r:
            continue
        p = r.get("payload") or {}
        if r.get("type") == "turn_context":
            model = p.get("model") or model
            if cur is not None:
                cur["model"] = model
        elif r.get("type") == "event_msg" and p.get("type") == "task_started":
            cur = {"id": p.get("turn_id"), "prompt": None, "model": model, "usages": [], "calls": []}
            turns.append(cur)
        elif cur is None:
            continue
        elif r.get("type") == "event_msg" and p.get("type") == "user_message":
            cur["prompt"] = p.get("message")
        elif r.get("type") == "event_msg" and p.get("type") == "item_completed" and \
                (p.get("item") or {}).get("type") == "UserMessage" and cur["prompt"] is None:
            cur["prompt"] = text_of(p["item"].get("content"))
        elif r.get("type") == "event_msg" and p.get("type") == "token_count" and \
                (p.get("info") or {}).get("last_token_usage"):
            total = json.dumps(p["info"].get("total_token_usage"))
            if total != prev_total:
                cur["usages"].append(p["info"]["last_token_usage"])
            prev_total = total
        elif r.get("type") == "event_msg" and p.get("type") == "item_completed" and \
                (p.get("item") or {}).get("type") == "CommandExecution":
            failed[p["item"].get("id")] = p["item"].get("exit_code") != 0 or p["item"].get("status") == "failed"
        elif r.get("type") == "event_msg" and p.get("type") == "exec_command_end":
            failed[p.get("call_id")] = p.get("exit_code") != 0
        elif r.get("type") == "response_item" and p.get("type") == "function_call":
            cur["calls"].append(p)
        elif r.get("type") == "response_item" and p.get("type") == "function_call_output":
            outputs[p.get("call_id")] = p.get("output")
    for t in turns:
        t["calls"] = [(c, outputs.get(c.get("call_id")), failed.get(c.get("call_id"), False)) for c in t["calls"]]
    return turns


def codex_readings(path):
    """The distinct rate-limit readings of a rollout: {(window minutes, used percent, reset)}."""
    seen = set()
    for _, r in rows(path):
        p = (r or {}).get("payload") or {}
        if (r or {}).get("type") != "event_msg" or p.get("type") != "token_count":
            continue
        for w in ("primary", "secondary"):
            win = (p.get("rate_limits") or {}).get(w)
            if win:
                reset = win.get("resets_at")
                seen.add((int(win["window_minutes"]), float(win["used_percent"]),
                          int(reset) if reset is not None else None))
    return seen


def status_inputs(path):
    """What Claude Code gave the status line, as the developer's own command recorded it."""
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in open(path, encoding="utf-8") if line.strip()]


def status_readings(path):
    """The distinct rate-limit readings Claude Code showed: {(window minutes, used, reset)}."""
    seen = set()
    for i in status_inputs(path):
        for name, minutes in (("five_hour", 300), ("seven_day", 10080)):
            w = (i.get("rate_limits") or {}).get(name)
            if w:
                seen.add((minutes, float(w["used_percentage"]), int(w["resets_at"])))
    return seen


# ------------------------------------------------------------------ git

def git(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, text=True).stdout.strip()


def new_commits(repo, base):
    """The commits made since base, on any branch, as (sha, branch of the checkout)."""
    shas = git(repo, "rev-list", "--all", "^" + base).split()
    return [(s, git(repo, "rev-parse", "--abbrev-ref", "HEAD")) for s in shas]


# ------------------------------------------------------------------ what arrived

def attr(span, key):
    return (span.get("attributes") or {}).get(key)


def obs_type(span):
    return attr(span, "langfuse.observation.type") or ""


def parsed(value):
    if isinstance(value, str):
        try:
            return json.loads(value)
        except ValueError:
            return value
    return value


def usage_of(span):
    u = parsed(attr(span, "langfuse.observation.usage_details"))
    return u if isinstance(u, dict) else {}


def latest(spans):
    """One record per span id: the newest send wins (recorders send a turn again whole)."""
    by = {}
    for s in spans:
        by[(s["traceId"], s["spanId"])] = s
    return list(by.values())


def backup_bytes(backup):
    return base64.b64decode(backup.get("base64") or "")
