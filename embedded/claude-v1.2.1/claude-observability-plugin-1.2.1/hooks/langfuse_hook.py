#!/usr/bin/env python3
"""Claude Code hook that records a session's turns as Langfuse traces.

Run on the Stop and SessionEnd hooks with the hook event as JSON on standard
input. Python 3.9 or later, standard library only. Exit status 0 means every
request was accepted (or there was nothing to send); anything else comes with
one line on standard error saying what failed.

Environment:
  LANGFUSE_BASE_URL, LANGFUSE_PUBLIC_KEY, LANGFUSE_SECRET_KEY   required
  LANGFUSE_FLUSH_AT        spans per request (default 20)
  LANGFUSE_TIMEOUT         seconds allowed for one whole request (default 120)
  LANGFUSE_USER_ID         the traces' user id
  CC_LANGFUSE_TRACE_TAGS   JSON array of tag texts
  CC_LANGFUSE_TRACE_METADATA  optional JSON object, flattened into trace metadata
  CC_LANGFUSE_MAX_CHARS    longest text sent per field (default 10000, 0 = no limit)
  CC_LANGFUSE_CAPTURE_IMAGES  "true" sends images as data URIs, else a placeholder
  CC_LANGFUSE_STATE_DIR    folder of the per-session state files
  QUORVANE_INSTALLED_AT    RFC 3339 time: turns whose prompt is older are never
                           sent, not even as context (unreadable: exit 1)
  QUORVANE_REDACT          "false" sends texts without replacing secrets

How a transcript becomes traces
-------------------------------
One trace per turn. A turn starts at a prompt row: a "user" row of the main
thread (not a sidechain, not meta, not a compaction summary) whose content is
text or images rather than tool results, and which is not an interruption
notice or local command output. Every row up to the next prompt belongs to it.

  agent       "claude-code"  input = prompt, output = last answer text
    generation <model>       one per model response; rows sharing message.id
                             are one response (content blocks merged in order,
                             a tool use already seen is never replaced, the last
                             row's usage wins). input = the conversation as the
                             model saw it (see below), output = text / thinking
                             / tool uses. Usage: input, output,
                             cache_read_input_tokens and the cache writes split
                             by lifetime (input_cache_creation_5m / _1h) when
                             the usage has cache_creation, else
                             cache_creation_input_tokens.
    tool       <tool name>   one per tool_use, output = its tool_result;
                             is_error gives level ERROR and the error text as
                             status message.
      agent    <agent type>  for Task/Agent calls: the sub-agent transcript
                             (<transcript dir>/<session id>/subagents/*.jsonl,
                             matched by the result's agentId, else by prompt),
                             with its own generations and tools below it.

An interrupted turn's agent span has level WARNING. Claude Code's own totals
(the newest "cost-state" row read) beyond the usage of the responses counted
for the chat and of the side requests already sent (title requests and other
calls without an assistant row) go with the turn whose rows hold the totals
(rows after a turn belong to it): one generation per model named "claude-code
side requests" below its agent span, span key "side:<prompt uuid>:<model>",
sent again when later totals of that turn grow. Never when the totals started before
QUORVANE_INSTALLED_AT (a fork carries its old chat's totals).

A generation's input is a JSON list of messages: the system prompt (from the
newest main-thread "api-request-shape"), a system note "[N earlier messages
left out]" when some were, and the newest messages (prompts, Claude Code's
rendered reminders, answers, tool results) that fit in 50,000 characters of
compact JSON, always the newest one. A compaction starts the window afresh.

Secrets (keys, tokens, passwords, connection strings) in any text are
replaced with "[redacted: <kind>]" before the text is cut to
CC_LANGFUSE_MAX_CHARS; in a generation's input each text is cut by itself.

Start and end times come from the rows' timestamps. Trace id = first 32 hex
digits of SHA-256(chat id ":" prompt uuid); span id = hex digits 32..47 of
SHA-256(chat id ":" observation key) where the key is "turn:<prompt uuid>",
"gen:<message id>", "tool:<tool_use id>" or "agent:<tool_use id>". A repeated
send therefore carries the same ids and updates, never duplicates.

Every span carries the trace attributes (name, user, session = chat id, tags,
metadata) so that any of them can be filtered on.

State
-----
<CC_LANGFUSE_STATE_DIR>/<session id>.json, written atomically (temporary file
and rename, private to the account) and only after every request of the run was
accepted. A state file that is a link, has a second name or belongs to another
account is never read or replaced: the run fails and sends nothing.

  {"offset": <bytes of the transcript consumed>,
   "ctx": <the conversation at the offset: "history" (the window's messages),
           "dropped", "system", "usage" (per model, of the responses counted),
           "side" (per model, of the side requests sent), "cost" (the newest
           cost-state totals read)>,
   "turn": {"start": <byte offset of the last sent turn's prompt row>,
            "id": <its prompt uuid>, "ctx": <the conversation at its start>,
            "times": [<its start>, <its end>]} or null}

Spans are sent flush_at at a time as they are built.
Only complete lines (ending in a line feed) are read; a partly written line
stays beyond the offset. A transcript shorter than the offset was replaced and
is read again from its start (same ids, so nothing is duplicated). A missing
transcript means nothing to record yet (exit 0). Sub-agent transcripts are
read whole whenever the turn that started them is sent; sidechain rows inside
the main transcript are left out.

Turns still in progress
-----------------------
A turn counts as finished once a later prompt follows it, the session ends
(SessionEnd), Claude Code has written its turn summary rows, or its last model
response is a final answer (no tool use). A turn that is not finished is held
back: the offset stays at its prompt row so that it is sent whole, once, by a
later run. The last sent turn is remembered in "turn"; when new model or tool
rows arrive for it (a Stop hook that made Claude go on), the run re-reads it
from its prompt row and sends it again whole with the same ids.
"""

import base64
import datetime
import hashlib
import json
import os
import re
import sys
import tempfile
import threading
import urllib.error
import urllib.request

VERSION = "1.2.1"
TRACE_NAME = "claude-code"
SIDE_NAME = "claude-code side requests"
OTLP_PATH = "/api/public/otel/v1/traces"
CHAT_ID = re.compile(r"^[A-Za-z0-9_.\-]{1,128}$")
SUBAGENT_TOOLS = ("Task", "Agent")
FINAL_STOPS = ("end_turn", "max_tokens", "stop_sequence", "refusal", "pause_turn")
TURN_END_SUBTYPES = ("turn_duration", "stop_hook_summary")
INTERRUPT_PREFIX = "[Request interrupted by user"
LOCAL_OUTPUT_PREFIXES = ("<local-command-stdout>", "<local-command-stderr>")
MAX_SUBAGENT_DEPTH = 4


class Failure(Exception):
    """A failure that ends the run with one line on standard error."""


# ---------------------------------------------------------------- settings


class Settings:
    def __init__(self, env):
        self.base_url = env.get("LANGFUSE_BASE_URL", "").strip().rstrip("/")
        self.public_key = env.get("LANGFUSE_PUBLIC_KEY", "")
        self.secret_key = env.get("LANGFUSE_SECRET_KEY", "")
        self.flush_at = max(1, _int(env.get("LANGFUSE_FLUSH_AT"), 20))
        self.timeout = _float(env.get("LANGFUSE_TIMEOUT"), 120.0)
        if self.timeout <= 0:
            self.timeout = 120.0
        self.user_id = env.get("LANGFUSE_USER_ID", "")
        self.tags = _tags(env.get("CC_LANGFUSE_TRACE_TAGS", ""))
        self.metadata = _metadata(env.get("CC_LANGFUSE_TRACE_METADATA", ""))
        self.max_chars = max(0, _int(env.get("CC_LANGFUSE_MAX_CHARS"), 10000))
        self.capture_images = env.get("CC_LANGFUSE_CAPTURE_IMAGES", "").strip().lower() == "true"
        state_dir = env.get("CC_LANGFUSE_STATE_DIR", "")
        if not state_dir:
            state_dir = os.path.join(os.path.expanduser("~"), ".claude", "langfuse-state")
        self.state_dir = state_dir
        self.redact = env.get("QUORVANE_REDACT", "").strip().lower() != "false"
        installed = env.get("QUORVANE_INSTALLED_AT", "").strip()
        self.installed_at = None
        if installed:
            self.installed_at = ts_nanos(installed)
            if not self.installed_at:
                # Unreadable, it cannot tell old turns from new: send nothing.
                raise Failure("QUORVANE_INSTALLED_AT: not an RFC 3339 time: %s" % installed)

    def check(self):
        for name, value in (("LANGFUSE_BASE_URL", self.base_url),
                            ("LANGFUSE_PUBLIC_KEY", self.public_key),
                            ("LANGFUSE_SECRET_KEY", self.secret_key)):
            if not value:
                raise Failure("%s: not set" % name)
        if not re.match(r"(?i)^https?://[^/]", self.base_url):
            # urllib would also open file: and ftp: addresses
            raise Failure("LANGFUSE_BASE_URL: not an http(s) address: %s" % self.base_url)


def _int(text, default):
    try:
        return int(str(text).strip())
    except (TypeError, ValueError):
        return default


def _float(text, default):
    try:
        return float(str(text).strip())
    except (TypeError, ValueError):
        return default


def _tags(text):
    text = (text or "").strip()
    if not text:
        return []
    try:
        value = json.loads(text)
    except ValueError:
        # Tolerate a plain comma-separated list.
        return [t.strip() for t in text.split(",") if t.strip()]
    if isinstance(value, list):
        return [v if isinstance(v, str) else json.dumps(v) for v in value]
    if isinstance(value, str):
        return [value]
    return []


def _metadata(text):
    text = (text or "").strip()
    if not text:
        return {}
    try:
        value = json.loads(text)
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


# ---------------------------------------------------------------- redaction

# (kind, pattern, group replaced or None for the whole match, cheap test that
# must pass first). Order matters: a whole credential is named before its parts
# (a database URL before its password, a named token before a generic
# assignment), and a marker is never matched again. Every pattern also works on
# JSON text, where quotes and line breaks come escaped with a backslash.
_VALUE_END = r"""\s"'\\"""
_KEY_ADO = (r"(?:user id|data source|initial catalog|integrated security|persist security info"
            r"|application name|connect timeout|trust server certificate|[a-z][a-z0-9_]*)")
_SECRET_WORDS = ("pass", "pwd", "secret", "token", "key", "credential")
REDACTIONS = [
    ("private-key",
     r"-----BEGIN[A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----[\s\S]*?"
     r"(?:-----END[A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\Z)",
     None, lambda t, l: "PRIVATE KEY" in t),
    ("connection-string",
     r"(?i)\b(?=[pmrcaosnj])(?:postgres(?:ql)?|mysql|mariadb|mongodb(?:\+srv)?|rediss?|amqps?|mssql|sqlserver"
     r"|oracle|cockroachdb|clickhouse|couchdb|neo4j(?:\+s)?|jdbc:[a-z0-9]+)://[^%s:/@]*:[^%s@/]+@[^%s<>]*"
     % (_VALUE_END, _VALUE_END, _VALUE_END),
     None, lambda t, l: "://" in t),
    ("connection-string",
     r"(?i)\b(?:%s[ \t]*=[^;\r\n\"'\\]*;[ \t]*)+%s[ \t]*=[^;\r\n\"'\\]*;?" % (_KEY_ADO, _KEY_ADO),
     "ado", lambda t, l: ";" in t and ("pass" in l or "pwd" in l or "accountkey" in l
                                       or "sharedaccesskey" in l)),
    ("authorization-header",
     r"(?i)\b((?:proxy-)?authorization(?:\\?[\"'])?[ \t]*[:=][ \t]*(?:\\?[\"'])?)"
     r"(?!\[redacted)((?:(?:bearer|basic|token|digest|negotiate|bot|apikey)[ \t]+)?[^%s,;]{4,})"
     % _VALUE_END,
     2, lambda t, l: "authorization" in l),
    ("url-password",
     r"(://[^%s:/@]+:)(?!\[redacted)([^%s@/]+)(?=@)" % (_VALUE_END, _VALUE_END),
     2, lambda t, l: "://" in t),
    ("aws-access-key",
     r"\b(?:AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AROA|AIPA|ANPA|ANVA|APKA)[A-Z0-9]{16}\b",
     None, lambda t, l: "A" in t),
    ("aws-secret-key",
     r"(?i)(aws[_\-.]?secret[_\-.]?(?:access[_\-.]?)?key(?:\\?[\"'])?[ \t]*[:=][ \t]*(?:\\?[\"'])?)"
     r"([A-Za-z0-9/+=]{40})(?![A-Za-z0-9/+=])",
     2, lambda t, l: "secret" in l),
    ("github-token", r"\b(?:gh[pousr]_[A-Za-z0-9]{30,255}|github_pat_[A-Za-z0-9_]{22,255})\b",
     None, lambda t, l: "gh" in t or "github_pat_" in t),
    ("gitlab-token", r"\bgl(?:pat|dt|rt|ptt|soat|cbt|imt|ft)-[A-Za-z0-9_\-]{20,}",
     None, lambda t, l: "gl" in t),
    ("slack-token",
     r"\bxox[abposre]-[A-Za-z0-9\-]{10,}|\bxapp-\d-[A-Za-z0-9\-]{10,}"
     r"|https://hooks\.slack\.com/services/[A-Za-z0-9/]+",
     None, lambda t, l: "xox" in t or "xapp-" in t or "hooks.slack.com" in t),
    ("npm-token", r"\bnpm_[A-Za-z0-9]{36,}\b", None, lambda t, l: "npm_" in t),
    ("anthropic-key", r"\bsk-ant-[A-Za-z0-9_\-]{20,}", None, lambda t, l: "sk-ant-" in t),
    ("langfuse-key", r"\b[sp]k-lf-[A-Za-z0-9\-]{8,}", None, lambda t, l: "k-lf-" in t),
    ("openai-key", r"\bsk-(?:(?:proj|svcacct|admin)-[A-Za-z0-9_\-]{20,}|[A-Za-z0-9]{20,})",
     None, lambda t, l: "sk-" in t),
    ("jwt", r"\beyJ[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]*",
     None, lambda t, l: "eyJ" in t),
    ("password-assignment",
     # the name's start is looked up in the replacement (found faster than matched)
     r"(?i)((?=[pstack])(pass(?:word|wd|phrase)|pwd|secret|token|api[_\-]?key|access[_\-]?key"
     r"|private[_\-]?key|auth[_\-]?key|credentials?)"
     r"(?:\\?[\"'])?[ \t]*(?:=>|:=|=|:)[ \t]*(?:\\?[\"'])?)"
     r"([^%s,;&<>(){}\[\]`]{3,})" % _VALUE_END,
     "assign", lambda t, l: any(w in l for w in _SECRET_WORDS)),
]
_ADO_SECRET = re.compile(r"(?i)(?:^|;)[ \t]*(?:password|pwd|accountkey|sharedaccesskey)[ \t]*=")
_NAME_START = re.compile(r"[A-Za-z0-9_.\-]*\Z")
_CODE_VALUE = re.compile(r"^[A-Za-z_$][\w$]*(?:\.[A-Za-z_$][\w$]*)+$")
_NOT_SECRETS = {"true", "false", "null", "none", "nil", "undefined", "string", "str", "int",
                "number", "boolean", "bool", "bytes", "object", "any", "required", "optional"}
REDACT_MARGIN = 8192


def _replacer(kind, group):
    marker = "[redacted: %s]" % kind
    if group is None:
        return marker
    if group == "ado":
        return lambda m: marker if _ADO_SECRET.search(m.group(0)) else m.group(0)
    if group == "assign":
        def assign(m):
            value = m.group(3)
            name = _NAME_START.search(m.string, max(0, m.start() - 64), m.start()).group(0) \
                + m.group(2)
            if (value[0] in "$%=" or value.lower() in _NOT_SECRETS
                    or value.lower() == name.lower() or _CODE_VALUE.match(value)
                    or m.string.startswith("(", m.end())):
                return m.group(0)  # a variable, a type or a call, not a value
            return m.group(1) + marker
        return assign
    return lambda m: m.group(0)[:m.start(group) - m.start(0)] + marker \
        + m.group(0)[m.end(group) - m.start(0):]


_compiled = []


def _redactions():
    # Compiled on first use: a run with nothing to redact does not pay for it.
    if not _compiled:
        _compiled.extend((k, re.compile(p), _replacer(k, g), test) for k, p, g, test in REDACTIONS)
    return _compiled


def redact(text):
    """text with every secret found replaced by "[redacted: <kind>]"."""
    if len(text) < 6:
        return text
    lower = None
    for _kind, rx, repl, test in _redactions():
        if lower is None:
            lower = text.lower()
        if test(text, lower):
            new = rx.sub(repl, text)
            if new is not text and new != text:
                text = new
                lower = None
    return text


# ---------------------------------------------------------------- input


def lookup(obj, key, default=None):
    """Member lookup that prefers an exact name and falls back to any case."""
    if not isinstance(obj, dict):
        return default
    if key in obj:
        return obj[key]
    lower = key.lower()
    for k, v in obj.items():
        if isinstance(k, str) and k.lower() == lower:
            return v
    return default


def read_event(data):
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        event = json.loads(data.decode("utf-8"))
    except (ValueError, UnicodeDecodeError) as e:
        raise Failure("hook input: %s" % e)
    if not isinstance(event, dict):
        raise Failure("hook input: not a JSON object")
    return event


def read_rows(path, offset):
    """Complete lines from offset on: a list of (start, end, row) and the end
    of the last complete line. Unreadable lines are skipped."""
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read()
    cut = data.rfind(b"\n")
    if cut < 0:
        return [], offset
    data = data[:cut + 1]
    rows = []
    pos = 0
    n = len(data)
    while pos < n:
        nl = data.index(b"\n", pos)
        line = data[pos:nl]
        start = offset + pos
        pos = nl + 1
        if start == 0 and line.startswith(b"\xef\xbb\xbf"):
            line = line[3:]
        if not line.strip():
            continue
        try:
            row = json.loads(line.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            continue
        if isinstance(row, dict):
            rows.append((start, offset + pos, row))
    return rows, offset + len(data)


# ---------------------------------------------------------------- transcript


def message_of(row):
    m = row.get("message")
    return m if isinstance(m, dict) else None


def content_of(row):
    m = message_of(row)
    if m is None:
        return None
    return m.get("content")


def first_text(content):
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        for b in content:
            if isinstance(b, dict) and b.get("type") == "text":
                return b.get("text") or ""
    return ""


def is_tool_results(content):
    return isinstance(content, list) and any(
        isinstance(b, dict) and b.get("type") == "tool_result" for b in content)


def is_interrupt(row):
    return row.get("type") == "user" and first_text(content_of(row)).startswith(INTERRUPT_PREFIX)


def is_prompt(row, sidechain_ok=False):
    if row.get("type") != "user" or message_of(row) is None:
        return False
    if (row.get("isSidechain") and not sidechain_ok) or row.get("isMeta") \
            or row.get("isCompactSummary") or row.get("isVisibleInTranscriptOnly"):
        return False
    content = content_of(row)
    if is_tool_results(content):
        return False
    if isinstance(content, str):
        text = content
    elif isinstance(content, list):
        if not any(isinstance(b, dict) and b.get("type") in ("text", "image") for b in content):
            return False
        text = first_text(content)
    else:
        return False
    stripped = text.lstrip()
    if stripped.startswith(INTERRUPT_PREFIX) or stripped.startswith(LOCAL_OUTPUT_PREFIXES):
        return False
    return True


class Response:
    def __init__(self, key, row, inputs, start_ts):
        self.key = key
        self.first_row = row
        self.blocks = []
        self.tool_ids = set()
        self.usage = None
        self.model = ""
        self.stop_reason = None
        self.inputs = inputs
        self.start_ts = start_ts
        self.end_ts = row.get("timestamp")
        self.error = None

    def merge(self, row):
        m = message_of(row) or {}
        content = m.get("content")
        if isinstance(content, str):
            content = [{"type": "text", "text": content}]
        for b in content if isinstance(content, list) else []:
            if not isinstance(b, dict):
                continue
            if b.get("type") == "tool_use":
                tid = b.get("id")
                if tid in self.tool_ids:
                    continue  # a later copy never replaces the first
                self.tool_ids.add(tid)
            elif b in self.blocks:
                continue
            self.blocks.append(b)
        if isinstance(m.get("usage"), dict):
            self.usage = m["usage"]
        if m.get("model"):
            self.model = m["model"]
        if m.get("stop_reason"):
            self.stop_reason = m["stop_reason"]
        if row.get("timestamp"):
            self.end_ts = row["timestamp"]
        if row.get("isApiErrorMessage") or row.get("error"):
            self.error = first_text(content) or str(row.get("error") or "API error")

    def has_tool_use(self):
        return bool(self.tool_ids)

    def text(self):
        return "\n".join(b.get("text") or "" for b in self.blocks
                         if b.get("type") == "text" and b.get("text"))


class ToolCall:
    def __init__(self, block, response, ts):
        self.id = block.get("id") or ""
        self.name = block.get("name") or "tool"
        self.input = block.get("input")
        self.response = response
        self.start_ts = ts
        self.end_ts = None
        self.has_result = False
        self.result = None
        self.is_error = False
        self.extra = None  # the row's toolUseResult


INPUT_WINDOW_CHARS = 50000
MAIN_QUERY_SOURCES = ("", "sdk", "repl_main_thread")


def _compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


class Context:
    """What the model had seen at one point of a conversation: the system
    prompt and the newest messages that fit in INPUT_WINDOW_CHARS (always the
    newest one), with a count of those left out; and the usage of the
    responses counted so far, per model."""

    def __init__(self, history=(), dropped=0, system=None, usage=None, side=None, cost=None):
        self.items = [(m, len(_compact(m))) for m in history]
        self.total = sum(n for _m, n in self.items)
        self.dropped = dropped
        self.system = system
        self.usage = usage if usage is not None else {}
        self.hiding = False  # messages are only counted, never kept ("old": nor is more taken)
        self.side = side if side is not None else {}
        self.cost = cost  # the newest cost-state row: "modelUsage", "startTime"
        self.shapes = {}
        self.trim()

    def copy(self):
        c = Context(system=self.system, usage={k: dict(v) for k, v in self.usage.items()},
                    side={k: dict(v) for k, v in self.side.items()}, cost=self.cost)
        c.items = list(self.items)
        c.total = self.total
        c.dropped = self.dropped
        return c

    def push(self, message):
        if self.hiding:
            self.dropped += 1
            return
        n = len(_compact(message))
        self.items.append((message, n))
        self.total += n
        self.trim()

    def trim(self):
        while len(self.items) > 1 and self.total > INPUT_WINDOW_CHARS:
            self.total -= self.items.pop(0)[1]
            self.dropped += 1

    def reset(self):
        self.items = []
        self.total = 0
        self.dropped = 0

    def input(self):
        out = []
        if self.system:
            out.append({"role": "system", "content": self.system})
        if self.dropped > 0:
            out.append({"role": "system", "content": "[%d earlier message%s left out]"
                        % (self.dropped, "" if self.dropped == 1 else "s")})
        out.extend(m for m, _n in self.items)
        return out

    def count(self, model, usage):
        if not isinstance(usage, dict):
            return
        u = self.usage.setdefault(model or "", {})
        cc = usage.get("cache_creation") if isinstance(usage.get("cache_creation"), dict) else {}
        for key, value in (("input", usage.get("input_tokens")),
                           ("output", usage.get("output_tokens")),
                           ("cache_read", usage.get("cache_read_input_tokens")),
                           ("cache_creation", usage.get("cache_creation_input_tokens")),
                           ("cache_5m", cc.get("ephemeral_5m_input_tokens")),
                           ("cache_1h", cc.get("ephemeral_1h_input_tokens"))):
            u[key] = u.get(key, 0) + _tokens(value)

    def to_state(self):
        return {"history": [m for m, _n in self.items], "dropped": self.dropped,
                "system": self.system, "usage": self.usage, "side": self.side, "cost": self.cost}

    @staticmethod
    def from_state(obj):
        if not isinstance(obj, dict):
            return Context()
        history = obj.get("history")
        history = [m for m in history if isinstance(m, dict)] if isinstance(history, list) else []
        dropped = obj.get("dropped")
        dropped = dropped if isinstance(dropped, int) and not isinstance(dropped, bool) \
            and dropped > 0 else 0
        system = obj.get("system") if isinstance(obj.get("system"), str) else None
        def per_model(value):
            out = {}
            if isinstance(value, dict):
                for model, u in value.items():
                    if isinstance(u, dict):
                        out[model] = {k: _tokens(v) for k, v in u.items()}
            return out
        cost = obj.get("cost") if isinstance(obj.get("cost"), dict) else None
        return Context(history, dropped, system, per_model(obj.get("usage")),
                       per_model(obj.get("side")), cost)


def _tokens(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return 0
    return max(0, int(value))


def shape_system(shape):
    blocks = shape.get("system") if isinstance(shape, dict) else None
    if isinstance(blocks, str):
        return blocks
    if isinstance(blocks, list):
        return "\n".join(b.get("text") or "" for b in blocks
                         if isinstance(b, dict) and b.get("type") == "text")
    return None


class Run:
    """The responses and tool calls of one stretch of rows, in order. With a
    context, every response gets the conversation as its input and the
    context follows the conversation through the rows."""

    def __init__(self, rows, builder=None, ctx=None):
        self.rows = rows
        self.responses = []
        self.tools = []
        self.finished_marker = False
        self.interrupted = False
        by_key = {}
        tools = {}
        last_ts = None
        open_resp = [None]

        def close():
            resp = open_resp[0]
            if resp is not None and ctx is not None:
                ctx.push({"role": "assistant", "content": builder.shape_blocks(resp.blocks)})
            open_resp[0] = None

        def push(message):
            if ctx is not None:
                close()
                ctx.push(message)

        for row in rows:
            kind = row.get("type")
            ts = row.get("timestamp") or last_ts
            if kind == "assistant" and message_of(row) is not None:
                m = message_of(row)
                key = m.get("id") or row.get("uuid") or str(len(by_key))
                resp = by_key.get(key)
                if resp is None:
                    if ctx is not None:
                        close()
                    resp = Response(key, row, ctx.input() if ctx is not None else [],
                                    last_ts or ts)
                    by_key[key] = resp
                    self.responses.append(resp)
                    open_resp[0] = resp
                before = set(resp.tool_ids)
                resp.merge(row)
                for b in resp.blocks:
                    if b.get("type") == "tool_use" and b.get("id") not in before \
                            and b.get("id") not in tools:
                        call = ToolCall(b, resp, ts)
                        tools[call.id] = call
                        self.tools.append(call)
                last_ts = ts
            elif kind == "user" and message_of(row) is not None:
                content = content_of(row)
                if is_tool_results(content):
                    for b in content:
                        if not isinstance(b, dict) or b.get("type") != "tool_result":
                            continue
                        call = tools.get(b.get("tool_use_id"))
                        if call is not None and not call.has_result:
                            call.has_result = True
                            call.result = b.get("content")
                            call.is_error = bool(b.get("is_error"))
                            call.end_ts = ts
                            call.extra = row.get("toolUseResult")
                        if ctx is not None:
                            push({"role": "tool", "tool_use_id": b.get("tool_use_id"),
                                  "content": builder.shape_content(b.get("content"))})
                else:
                    if is_interrupt(row):
                        self.finished_marker = True
                        self.interrupted = True
                    if ctx is not None:
                        push({"role": "user", "content": builder.shape_content(content)})
                last_ts = ts
            elif kind == "system" and row.get("subtype") in TURN_END_SUBTYPES:
                self.finished_marker = True
            elif ctx is not None and kind == "attachment" and isinstance(row.get("rendered"), list):
                # Context Claude Code put before the model (reminders, listings).
                text = "\n".join(r.get("content") for r in row["rendered"]
                                 if isinstance(r, dict) and isinstance(r.get("content"), str))
                if text:
                    role = row.get("renderedRole")
                    push({"role": role if role in ("system", "user") else "user",
                          "content": builder.cut(text)})
            elif ctx is not None and kind == "system" and row.get("subtype") == "compact_boundary":
                close()
                ctx.reset()
            elif ctx is not None and ctx.hiding == "old":
                pass  # nothing of a turn from before the install, not its system prompt
            elif ctx is not None and kind == "api-request-shape":
                system = shape_system(row.get("shape"))
                if system and isinstance(row.get("shapeHash"), str):
                    ctx.shapes[row["shapeHash"]] = system
            elif ctx is not None and kind == "api-request":
                source = row.get("querySource") or ""
                if source in MAIN_QUERY_SOURCES and row.get("shapeHash") in ctx.shapes:
                    ctx.system = builder.cut(ctx.shapes[row["shapeHash"]])
            elif ctx is not None and kind == "cost-state" and isinstance(row.get("modelUsage"), dict):
                ctx.cost = {"modelUsage": row["modelUsage"], "startTime": row.get("startTime")}
            if kind not in ("user", "assistant") and ts:
                last_ts = last_ts or ts
        if ctx is not None:
            close()

    def final_text(self):
        for resp in reversed(self.responses):
            t = resp.text()
            if t:
                return t
        return ""

    def finished(self):
        if self.finished_marker:
            return True
        if not self.responses:
            return False
        last = self.responses[-1]
        # The last message row must be the response itself, not a tool result.
        for row in reversed(self.rows):
            if row.get("type") in ("user", "assistant") and message_of(row) is not None:
                if row.get("type") != "assistant":
                    return False
                break
        if last.error:
            return True
        if last.has_tool_use() or last.stop_reason == "tool_use":
            return False
        return bool(last.text()) or last.stop_reason in FINAL_STOPS


class Turn:
    def __init__(self, start, prompt_row):
        self.start = start
        self.prompt = prompt_row
        self.id = prompt_row.get("uuid") or "offset-%d" % start
        self.rows = [prompt_row]
        self.positions = [start]
        self.followed = False

    def add(self, start, row):
        self.rows.append(row)
        self.positions.append(start)

    def has_content_after(self, offset):
        for pos, row in zip(self.positions, self.rows):
            if pos >= offset and row.get("type") in ("user", "assistant") \
                    and message_of(row) is not None:
                return True
        return False


def split_turns(rows):
    turns = []
    for start, _end, row in rows:
        if is_prompt(row):
            if turns:
                turns[-1].followed = True
            turns.append(Turn(start, row))
        elif turns and not row.get("isSidechain"):
            turns[-1].add(start, row)
    return turns


# ---------------------------------------------------------------- sub-agents


def subagent_dir(transcript, session_id):
    return os.path.join(os.path.dirname(os.path.abspath(transcript)), session_id, "subagents")


def load_subagents(folder):
    """Sub-agent transcripts of the session: a list of (name, rows)."""
    try:
        names = sorted(n for n in os.listdir(folder) if n.endswith(".jsonl"))
    except OSError:
        return []
    found = []
    for name in names:
        try:
            rows, _ = read_rows(os.path.join(folder, name), 0)
        except OSError:
            continue
        found.append((name, [r for _s, _e, r in rows]))
    return found


def agent_id_of(rows):
    for r in rows:
        if r.get("agentId"):
            return str(r["agentId"])
    return ""


def match_subagent(call, agents, used):
    extra = call.extra if isinstance(call.extra, dict) else {}
    want = str(extra.get("agentId") or "")
    prompt = ""
    if isinstance(call.input, dict):
        prompt = call.input.get("prompt") or ""
    if want:
        for name, rows in agents:
            if name in used:
                continue
            if name == "agent-%s.jsonl" % want or agent_id_of(rows) == want:
                return name, rows
    if prompt:
        for name, rows in agents:
            if name in used:
                continue
            for r in rows:
                if r.get("type") == "user" and message_of(r) is not None:
                    if first_text(content_of(r)).strip() == prompt.strip():
                        return name, rows
                    break
    return None


# ---------------------------------------------------------------- spans


def ts_nanos(text):
    """RFC 3339 text to Unix nanoseconds (0 when unreadable)."""
    if not isinstance(text, str):
        return 0
    m = re.match(r"^(\d{4})-(\d\d)-(\d\d)[T ](\d\d):(\d\d):(\d\d)(?:\.(\d+))?"
                 r"(Z|[+-]\d\d:?\d\d)?$", text.strip())
    if not m:
        return 0
    y, mo, d, h, mi, s, frac, tz = m.groups()
    try:
        dt = datetime.datetime(int(y), int(mo), int(d), int(h), int(mi), int(s),
                               tzinfo=datetime.timezone.utc)
    except ValueError:
        return 0
    secs = int(dt.timestamp())
    if tz and tz != "Z":
        sign = 1 if tz[0] == "+" else -1
        digits = tz[1:].replace(":", "")
        secs -= sign * (int(digits[:2]) * 3600 + int(digits[2:]) * 60)
    nanos = int((frac or "0")[:9].ljust(9, "0"))
    return secs * 1000000000 + nanos


def hex_digest(*parts):
    return hashlib.sha256(":".join(parts).encode("utf-8", "surrogatepass")).hexdigest()


def trace_id_for(chat, turn_id):
    return hex_digest(chat, turn_id)[:32]


def span_id_for(chat, key):
    return hex_digest(chat, key)[32:48]


class Builder:
    def __init__(self, settings, chat, transcript):
        self.s = settings
        self.chat = chat
        self.transcript = transcript
        self._agents = None
        self.used_agents = set()
        self._cut_cache = {}
        self.base_attrs = self._trace_attrs()

    def _trace_attrs(self):
        attrs = [("langfuse.trace.name", TRACE_NAME), ("langfuse.session.id", self.chat)]
        if self.s.user_id:
            attrs.append(("langfuse.user.id", self.s.user_id))
        if self.s.tags:
            attrs.append(("langfuse.trace.tags", list(self.s.tags)))
        for k in sorted(self.s.metadata):
            v = self.s.metadata[k]
            if not isinstance(v, (str, bool, int, float)) or v is None:
                v = json.dumps(v, ensure_ascii=False, sort_keys=True)
            attrs.append(("langfuse.trace.metadata." + str(k), v))
        return attrs

    def agents(self):
        if self._agents is None:
            self._agents = load_subagents(subagent_dir(self.transcript, self.chat))
        return self._agents

    # -- text shaping

    def cut(self, text):
        """text as it may be sent: secrets replaced, at most max_chars long."""
        if text is None:
            return None
        if not isinstance(text, str):
            text = json.dumps(text, ensure_ascii=False)
        # A tool's output is both its span's output and part of the
        # conversation: shaped once.
        if len(text) > 256:
            done = self._cut_cache.get(text)
            if done is None:
                if len(self._cut_cache) > 64:
                    self._cut_cache.clear()
                done = self._cut_cache[text] = self._cut(text)
            return done
        return self._cut(text)

    def _cut(self, text):
        scrub = redact if self.s.redact else (lambda t: t)
        limit = self.s.max_chars
        n = len(text)
        if not limit or n <= limit:
            return scrub(text)
        # Only the start is kept; the margin lets a secret across the cut be
        # found whole, and a window that shrank a lot is taken again larger.
        window = limit + REDACT_MARGIN
        while True:
            shown = scrub(text[:window])
            if window >= n or len(shown) >= limit + 1024:
                break
            window *= 2
        return "%s\n...[truncated: %d of %d characters shown]" % (shown[:limit], limit, n)

    def shape(self, value):
        """A JSON value with each text in it made sendable by cut."""
        if isinstance(value, str):
            return self.cut(value)
        if isinstance(value, list):
            return [self.shape(v) for v in value]
        if isinstance(value, dict):
            return {k: self.shape(v) for k, v in value.items()}
        return value

    def shape_content(self, content):
        """Message content for a conversation: one text when it is only text
        and images, else its blocks."""
        if content is None or isinstance(content, str):
            return self.cut(content)
        if isinstance(content, list) and all(
                isinstance(b, dict) and b.get("type") in ("text", "image") for b in content):
            return self.cut(self.plain(content))
        return self.shape(self.clean(content))

    def shape_blocks(self, blocks):
        if all(b.get("type") == "text" for b in blocks):
            return self.cut("\n".join(b.get("text") or "" for b in blocks if b.get("text")))
        return self.shape(self.clean(blocks))

    def image(self, block):
        src = block.get("source") if isinstance(block.get("source"), dict) else {}
        media = src.get("media_type") or "image"
        if self.s.capture_images and src.get("type") == "base64" and src.get("data"):
            return "data:%s;base64,%s" % (media, src.get("data"))
        return "[image: %s]" % media

    def clean(self, content):
        """Content blocks to plain JSON values: images replaced, signatures dropped."""
        if isinstance(content, list):
            out = []
            for b in content:
                if not isinstance(b, dict):
                    out.append(b)
                    continue
                t = b.get("type")
                if t == "image":
                    out.append({"type": "image", "image": self.image(b)})
                elif t == "text":
                    out.append({"type": "text", "text": b.get("text") or ""})
                elif t == "thinking":
                    out.append({"type": "thinking", "thinking": b.get("thinking") or ""})
                elif t == "redacted_thinking":
                    out.append({"type": "redacted_thinking"})
                elif t == "tool_use":
                    out.append({"type": "tool_use", "id": b.get("id"), "name": b.get("name"),
                                "input": b.get("input")})
                elif t == "tool_result":
                    out.append({"type": "tool_result", "tool_use_id": b.get("tool_use_id"),
                                "content": self.clean(b.get("content")),
                                "is_error": bool(b.get("is_error"))})
                else:
                    out.append({k: v for k, v in b.items() if k != "signature"})
            return out
        return content

    def plain(self, content):
        """Content as one text when it is only text and images, else JSON."""
        if content is None:
            return None
        if isinstance(content, str):
            return content
        if isinstance(content, list) and all(
                isinstance(b, dict) and b.get("type") in ("text", "image") for b in content):
            parts = []
            for b in content:
                parts.append(b.get("text") or "" if b.get("type") == "text" else self.image(b))
            return "\n".join(parts)
        return json.dumps(self.clean(content), ensure_ascii=False)

    # -- spans

    def span(self, trace_id, key, parent, name, kind, start, end, attrs):
        start_ns = ts_nanos(start)
        end_ns = max(ts_nanos(end), start_ns)
        span = {
            "traceId": trace_id,
            "spanId": span_id_for(self.chat, key),
            "name": name,
            "kind": 1,
            "startTimeUnixNano": str(start_ns),
            "endTimeUnixNano": str(end_ns),
            "attributes": [],
            "status": {"code": 0},
        }
        if parent:
            span["parentSpanId"] = parent
        all_attrs = list(self.base_attrs) + [("langfuse.observation.type", kind)]
        for k, v in attrs:
            if v is None:
                continue
            if k == "langfuse.observation.level" and v == "ERROR":
                span["status"] = {"code": 2}
            all_attrs.append((k, v))
        span["attributes"] = [encode_attr(k, v) for k, v in all_attrs]
        return span

    def turn_spans(self, turn, flushed, ctx):
        """The turn's spans; ctx follows the conversation through the turn."""
        trace_id = trace_id_for(self.chat, turn.id)
        run = Run(turn.rows, self, ctx)
        prompt = self.cut(self.plain(content_of(turn.prompt)))
        answer = self.cut(run.final_text())
        start = turn.prompt.get("timestamp")
        end = last_timestamp(turn.rows) or start
        root_key = "turn:" + turn.id
        root_id = span_id_for(self.chat, root_key)
        attrs = [("langfuse.observation.input", prompt),
                 ("langfuse.observation.output", answer or None),
                 ("langfuse.trace.input", prompt),
                 ("langfuse.trace.output", answer or None)]
        if run.interrupted:
            attrs += [("langfuse.observation.level", "WARNING"),
                      ("langfuse.observation.status_message", "interrupted by the user")]
        if not run.finished() and flushed:
            attrs.append(("langfuse.observation.metadata.unfinished", True))
        spans = [self.span(trace_id, root_key, None, TRACE_NAME, "agent", start, end, attrs)]
        spans.extend(self.run_spans(trace_id, root_id, run, 0, ctx))
        spans.extend(self.side_spans(turn.id, start, end, ctx, ctx.side))
        return spans

    def run_spans(self, trace_id, parent, run, depth, ctx):
        spans = []
        for resp in run.responses:
            ctx.count(resp.model, resp.usage)
            usage = usage_details(resp.usage)
            blocks = self.clean(resp.blocks)
            if all(b.get("type") == "text" for b in blocks):
                gen_output = resp.text()
            else:
                gen_output = json.dumps(blocks, ensure_ascii=False)
            # The input's texts were made sendable one by one as they entered
            # the conversation; the window bounds the whole.
            attrs = [("langfuse.observation.model.name", resp.model or None),
                     ("langfuse.observation.input",
                      json.dumps(resp.inputs, ensure_ascii=False) if resp.inputs else None),
                     ("langfuse.observation.output", self.cut(gen_output)),
                     ("langfuse.observation.usage_details",
                      json.dumps(usage, sort_keys=True) if usage else None),
                     ("langfuse.observation.metadata.stop_reason", resp.stop_reason)]
            if resp.error:
                attrs += [("langfuse.observation.level", "ERROR"),
                          ("langfuse.observation.status_message", self.cut(resp.error))]
            spans.append(self.span(trace_id, "gen:" + resp.key, parent, resp.model or "assistant",
                                   "generation", resp.start_ts, resp.end_ts, attrs))
        for call in run.tools:
            spans.extend(self.tool_spans(trace_id, parent, call, depth, ctx))
        return spans

    def tool_spans(self, trace_id, parent, call, depth, ctx):
        key = "tool:" + call.id
        tool_id = span_id_for(self.chat, key)
        output = self.cut(self.plain(call.result)) if call.has_result else None
        attrs = [("langfuse.observation.input", self.cut(call.input)),
                 ("langfuse.observation.output", output)]
        if call.is_error:
            attrs += [("langfuse.observation.level", "ERROR"),
                      ("langfuse.observation.status_message",
                       output or "tool call failed")]
        end = call.end_ts or call.start_ts
        spans = [self.span(trace_id, key, parent, call.name, "tool", call.start_ts, end, attrs)]
        if call.name in SUBAGENT_TOOLS or (isinstance(call.extra, dict) and call.extra.get("agentId")):
            if depth < MAX_SUBAGENT_DEPTH:
                spans.extend(self.subagent_spans(trace_id, tool_id, call, depth + 1, ctx))
        return spans

    def subagent_spans(self, trace_id, parent, call, depth, ctx):
        found = match_subagent(call, self.agents(), self.used_agents)
        if found is None:
            return []
        name, rows = found
        self.used_agents.add(name)
        rows = [r for r in rows if r.get("type") in ("user", "assistant", "system", "attachment",
                                                     "api-request", "api-request-shape")]
        if not any(r.get("type") in ("user", "assistant") for r in rows):
            return []
        # A sub-agent has a conversation of its own; its usage counts for the chat.
        sub = Context(usage=ctx.usage)
        run = Run(rows, self, sub)
        prompt_row = next((r for r in rows if is_prompt(r, sidechain_ok=True)), None)
        prompt = self.plain(content_of(prompt_row)) if prompt_row else None
        kind = "subagent"
        if isinstance(call.input, dict) and call.input.get("subagent_type"):
            kind = str(call.input["subagent_type"])
        start = (prompt_row or rows[0]).get("timestamp") or call.start_ts
        end = last_timestamp(rows) or start
        key = "agent:" + call.id
        agent_id = span_id_for(self.chat, key)
        attrs = [("langfuse.observation.input", self.cut(prompt)),
                 ("langfuse.observation.output", self.cut(run.final_text()) or None),
                 ("langfuse.observation.metadata.transcript", name)]
        spans = [self.span(trace_id, key, parent, kind, "agent", start, end, attrs)]
        spans.extend(self.run_spans(trace_id, agent_id, run, depth, sub))
        return spans

    def side_spans(self, turn_id, start, end, ctx, before):
        """Claude Code's own per-model totals beyond the responses counted and
        the side requests of earlier turns (before): the title request and
        other calls with no assistant row, as one generation per model of the
        turn whose rows hold the totals. Sets ctx.side to include them."""
        side = {k: dict(v) for k, v in before.items()}
        ctx.side = side
        if ctx.cost is None or not side_allowed(ctx.cost, self.s.installed_at):
            return []
        models = ctx.cost.get("modelUsage")
        trace_id = trace_id_for(self.chat, turn_id)
        parent = span_id_for(self.chat, "turn:" + turn_id)
        spans = []
        for model in sorted(models):
            mu = models[model]
            if not isinstance(mu, dict):
                continue
            have = ctx.usage.get(model, {})
            sent = side.setdefault(model, {})
            diff = {}
            for key, src in (("input", "inputTokens"), ("output", "outputTokens"),
                             ("cache_read", "cacheReadInputTokens"),
                             ("cache_creation", "cacheCreationInputTokens"),
                             ("cache_5m", "cacheCreationEphemeral5mInputTokens"),
                             ("cache_1h", "cacheCreationEphemeral1hInputTokens")):
                diff[key] = max(0, _tokens(mu.get(src)) - have.get(key, 0) - sent.get(key, 0))
                sent[key] = sent.get(key, 0) + diff[key]
            if not any(diff.values()):
                continue
            usage = {"input_tokens": diff["input"], "output_tokens": diff["output"],
                     "cache_read_input_tokens": diff["cache_read"],
                     "cache_creation_input_tokens": diff["cache_creation"]}
            if "cacheCreationEphemeral5mInputTokens" in mu or "cacheCreationEphemeral1hInputTokens" in mu:
                usage["cache_creation"] = {"ephemeral_5m_input_tokens": diff["cache_5m"],
                                           "ephemeral_1h_input_tokens": diff["cache_1h"]}
            attrs = [("langfuse.observation.model.name", model),
                     ("langfuse.observation.usage_details",
                      json.dumps(usage_details(usage), sort_keys=True)),
                     ("langfuse.observation.metadata.source", "cost-state")]
            spans.append(self.span(trace_id, "side:%s:%s" % (turn_id, model), parent, SIDE_NAME,
                                   "generation", start, end, attrs))
        return spans


def last_timestamp(rows):
    """Time of the last row that belongs to the work itself; later bookkeeping
    rows (local commands, titles) do not stretch it."""
    for r in reversed(rows):
        if not r.get("timestamp"):
            continue
        if message_of(r) is not None or r.get("subtype") in TURN_END_SUBTYPES:
            return r["timestamp"]
    return None


def usage_details(usage):
    """Usage in Langfuse's names. Cache writes are split by lifetime when the
    usage says it (one hour and five minutes are priced differently)."""
    if not isinstance(usage, dict):
        return {}
    out = {}
    for src, dst in (("input_tokens", "input"), ("output_tokens", "output"),
                     ("cache_read_input_tokens", "cache_read_input_tokens")):
        v = usage.get(src)
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            out[dst] = int(v)
    written = usage.get("cache_creation_input_tokens")
    written = int(written) if isinstance(written, (int, float)) and not isinstance(written, bool) \
        else None
    split = usage.get("cache_creation")
    if isinstance(split, dict):
        m5 = _tokens(split.get("ephemeral_5m_input_tokens"))
        h1 = _tokens(split.get("ephemeral_1h_input_tokens"))
        if written is not None and written > m5 + h1:
            m5 += written - m5 - h1  # writes the split leaves out: the default lifetime
        out["input_cache_creation_5m"] = m5
        out["input_cache_creation_1h"] = h1
    elif written is not None:
        out["cache_creation_input_tokens"] = written
    return out


def encode_attr(key, value):
    return {"key": key, "value": encode_value(value)}


def encode_value(value):
    if isinstance(value, bool):
        return {"boolValue": value}
    if isinstance(value, int):
        return {"intValue": str(value)}
    if isinstance(value, float):
        return {"doubleValue": value}
    if isinstance(value, (list, tuple)):
        return {"arrayValue": {"values": [encode_value(v) for v in value]}}
    return {"stringValue": str(value)}


# ---------------------------------------------------------------- sending


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def post(url, body, headers, timeout):
    """POST body; gives None on a 2xx answer, else the failure's text. The
    whole exchange is bounded by timeout, not just each socket read."""
    result = {}

    def work():
        req = urllib.request.Request(url, data=body, headers=headers, method="POST")
        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(req, timeout=timeout) as resp:
                resp.read()
                result["status"] = resp.status
        except urllib.error.HTTPError as e:
            result["status"] = e.code
            try:
                result["body"] = e.read(300).decode("utf-8", "replace")
            except Exception:  # the answer's body is only a hint
                pass
        except Exception as e:  # connection refused, DNS, TLS, socket timeout
            result["error"] = str(getattr(e, "reason", None) or e)

    t = threading.Thread(target=work, daemon=True)
    t.start()
    t.join(timeout)
    if t.is_alive():
        return "no answer within %gs" % timeout
    if "error" in result:
        return result["error"]
    status = result.get("status", 0)
    if 200 <= status < 300:
        return None
    text = "HTTP %d" % status
    body_hint = " ".join(result.get("body", "").split())
    if body_hint:
        text += " " + body_hint[:200]
    return text


class Sender:
    """Sends spans in requests of flush_at as they come, so that a long
    transcript is never held in memory whole."""

    def __init__(self, settings):
        self.s = settings
        self.url = settings.base_url + OTLP_PATH
        auth = base64.b64encode(("%s:%s" % (settings.public_key, settings.secret_key))
                                .encode("utf-8")).decode("ascii")
        self.headers = {
            "Content-Type": "application/json",
            "Authorization": "Basic " + auth,
            "x-langfuse-ingestion-version": "4",
        }
        self.buffer = []
        self.sent = 0

    def add(self, spans):
        self.buffer.extend(spans)
        while len(self.buffer) >= self.s.flush_at:
            self._post()

    def flush(self):
        while self.buffer:
            self._post()

    def _post(self):
        batch = self.buffer[:self.s.flush_at]
        body = json.dumps({"resourceSpans": [{
            "resource": {"attributes": [encode_attr("service.name", TRACE_NAME)]},
            "scopeSpans": [{"scope": {"name": "claude-code-langfuse-hook", "version": VERSION},
                            "spans": batch}],
        }]}, ensure_ascii=False, separators=(",", ":")).encode("utf-8", "replace")
        failure = post(self.url, body, self.headers, self.s.timeout)
        if failure:
            raise Failure("POST %s: %s (%d spans sent before)" % (self.url, failure, self.sent))
        del self.buffer[:len(batch)]
        self.sent += len(batch)


# ---------------------------------------------------------------- state


# Every account on the machine may run this recorder over one shared state folder: a
# state file is taken only when it is this account's own plain file (no link, no second
# name); any other is an error, so nothing is sent on the strength of someone else's state.
NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)


def own_state_file(st, path):
    import stat as stat_mod
    if not stat_mod.S_ISREG(st.st_mode) or st.st_nlink != 1:
        raise Failure("%s: not a plain state file of ours" % path)
    if hasattr(os, "geteuid") and st.st_uid != os.geteuid():
        raise Failure("%s: belongs to another account" % path)


def check_state_dir(folder):
    # The folder itself (and the one above, the shared recorder-state) must not be links.
    for d in (folder, os.path.dirname(folder)):
        try:
            if os.path.islink(d):
                raise Failure("%s: is a link" % d)
        except OSError:
            pass


def load_state(path):
    empty = {"offset": 0, "ctx": None, "turn": None}
    check_state_dir(os.path.dirname(path))
    if not NOFOLLOW and os.path.islink(path):
        raise Failure("%s: is a link" % path)  # where open cannot refuse one itself
    try:
        fd = os.open(path, os.O_RDONLY | NOFOLLOW | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    except FileNotFoundError:
        return empty
    except OSError as e:
        if os.path.islink(path):
            raise Failure("%s: is a link" % path)
        if os.path.exists(path):
            raise Failure("%s: %s" % (path, e))
        return empty
    with os.fdopen(fd, "rb") as f:
        own_state_file(os.fstat(f.fileno()), path)
        try:
            state = json.loads(f.read().decode("utf-8"))
        except (OSError, ValueError, UnicodeDecodeError):
            return empty
    if not isinstance(state, dict):
        return empty
    offset = state.get("offset")
    if not isinstance(offset, int) or isinstance(offset, bool) or offset < 0:
        return empty
    turn = state.get("turn")
    if not (isinstance(turn, dict) and isinstance(turn.get("start"), int)
            and isinstance(turn.get("id"), str) and 0 <= turn["start"] <= offset):
        turn = None
    return {"offset": offset, "ctx": state.get("ctx"), "turn": turn}


def save_state(path, state):
    folder = os.path.dirname(path)
    os.makedirs(folder, 0o755, exist_ok=True)
    check_state_dir(folder)
    try:
        own_state_file(os.lstat(path), path)  # only our own file is replaced
    except FileNotFoundError:
        pass
    # mkstemp makes the file private to this account (0600), and so it stays.
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            # Members in the order made: messages come back as they were sent.
            # A text cut inside a surrogate pair (JSON allows it) is not UTF-8.
            f.write(json.dumps(state, ensure_ascii=False, separators=(",", ":"))
                    .encode("utf-8", "replace"))
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except OSError:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


# ---------------------------------------------------------------- main


def continues_turn(rows):
    """Whether model or tool rows come before the first new prompt."""
    for _s, _e, row in rows:
        if is_prompt(row):
            return False
        if row.get("type") in ("user", "assistant") and message_of(row) is not None \
                and not row.get("isSidechain"):
            return True
    return False


def before_install(turn, installed_at):
    return installed_at is not None and ts_nanos(turn.prompt.get("timestamp")) < installed_at


def side_allowed(cost, installed_at):
    """Claude Code's totals may be sent only when they hold nothing from
    before the install (a fork carries its old chat's start and totals)."""
    if installed_at is None:
        return True
    start = cost.get("startTime")
    if not isinstance(start, (int, float)) or isinstance(start, bool):
        return False
    return int(start) * 1000000 >= installed_at


def run(stdin_bytes, env):
    event = read_event(stdin_bytes)
    chat = lookup(event, "session_id") or ""
    transcript = lookup(event, "transcript_path") or ""
    hook = lookup(event, "hook_event_name") or ""
    if not isinstance(chat, str) or not CHAT_ID.match(chat):
        raise Failure("hook input: bad session_id %r" % (chat,))
    if not isinstance(transcript, str) or not transcript:
        raise Failure("hook input: no transcript_path")
    settings = Settings(env)
    settings.check()
    flush = hook == "SessionEnd"

    state_path = os.path.join(settings.state_dir, chat + ".json")
    state = load_state(state_path)
    try:
        size = os.path.getsize(transcript)
    except OSError:
        return 0  # nothing written yet: nothing to record
    if size < state["offset"]:
        state = {"offset": 0, "ctx": None, "turn": None}  # the file was replaced
    offset = state["offset"]
    old = state["turn"]
    ctx_state = state["ctx"]
    try:
        rows, end = read_rows(transcript, offset)
        if old and continues_turn(rows):
            # The last sent turn went on: read it again from its prompt.
            rows, end = read_rows(transcript, old["start"])
            ctx_state = old.get("ctx")
    except OSError as e:
        raise Failure("%s: %s" % (transcript, e))
    if end < offset:
        end = offset

    builder = Builder(settings, chat, transcript)
    sender = Sender(settings)
    ctx = Context.from_state(ctx_state)
    turns = split_turns(rows)
    first = turns[0].start if turns else None
    pre = [r for s, _e, r in rows if first is None or s < first]
    if pre:
        # Rows after a turn already sent: its bookkeeping (totals, shapes).
        cost = ctx.cost
        ctx.hiding = True
        Run(pre, builder, ctx)
        ctx.hiding = False
        if old and old.get("ctx") and ctx.cost is not cost:
            # Newer totals belong to that turn: its side requests grow.
            times = old.get("times") if isinstance(old.get("times"), list) else [None, None]
            sender.add(builder.side_spans(old["id"], times[0], times[-1], ctx,
                                          Context.from_state(old["ctx"]).side))
    new_state = {"offset": end, "turn": old}
    for t in turns:
        if t.start < offset:
            # Only the remembered last turn can start before the offset.
            if old is None or t.start != old["start"] or t.id != old["id"] \
                    or not t.has_content_after(offset):
                continue
        if not (t.followed or flush or Run(t.rows).finished()):
            # Held back: the offset stays at its prompt so it is sent whole.
            new_state["offset"] = t.start
            new_state["turn"] = None
            break
        before = ctx.copy()
        if before_install(t, settings.installed_at):
            # Never sent, not even as context of a later turn: only counted.
            ctx.hiding = "old"
            Run(t.rows, builder, ctx)
            ctx.hiding = False
            new_state["turn"] = None
            continue
        sender.add(builder.turn_spans(t, flush, ctx))
        new_state["turn"] = {"start": t.start, "id": t.id, "ctx": before.to_state(),
                             "times": [t.prompt.get("timestamp"),
                                       last_timestamp(t.rows) or t.prompt.get("timestamp")]}
    new_state["ctx"] = ctx.to_state()
    sender.flush()
    if new_state != state:
        try:
            save_state(state_path, new_state)
        except OSError as e:
            raise Failure("%s: %s" % (state_path, e))
    return 0


def fail(text):
    # UTF-8 whatever the console code page, so a path never breaks the report.
    line = " ".join(("langfuse_hook: " + text).split()) + "\n"
    sys.stderr.buffer.write(line.encode("utf-8", "replace"))
    sys.stderr.flush()
    return 1


def main():
    try:
        data = sys.stdin.buffer.read()
        return run(data, os.environ)
    except Failure as e:
        return fail(str(e))
    except Exception as e:  # anything unexpected still ends with one line
        return fail("unexpected %s: %s" % (type(e).__name__, e))


if __name__ == "__main__":
    sys.exit(main())
