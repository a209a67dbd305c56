#!/usr/bin/env node
// Codex recorder: turns the turns of a Codex rollout file into Langfuse traces.
// Run on the Stop hook with the hook event on stdin. Reads the rollout from where
// the last run stopped, turn by turn, and sends OTLP/HTTP JSON in batches; a
// sidecar file beside the rollout records the end of the last turn wholly sent.
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";

const VERSION = "0.4.2";

// Node 18 announces fetch as experimental on stderr; a failed run must leave
// exactly one line there.
const emitWarning = process.emitWarning;
process.emitWarning = function (warning, ...rest) {
  if (/fetch api/i.test(String((warning && warning.message) || warning))) return;
  return emitWarning.call(process, warning, ...rest);
};
const STATE_SUFFIX = ".langfuse-state.json";

// Quorvane patch: keep up to 1,000,000 spans in the buffer instead of 2048;
// with the smaller buffer a big turn lost spans, its root among them.
const MAX_BUFFERED_SPANS = 1_000_000;
// Quorvane patch: each generation's input keeps the system message and the
// newest messages that fit in this many characters (always the newest one),
// or in the text limit when that is smaller: every generation carries its
// window, so the window is what a catch-up uploads.
const INPUT_WINDOW_CHARS = 50_000;
// The part of a generation's window the system message may take.
const SYSTEM_SHARE = 4;
// Each text is cut to this many characters unless LANGFUSE_CODEX_MAX_CHARS says
// otherwise (0: no limit); the marker matches the Claude Code recorder's.
const DEFAULT_MAX_CHARS = 10_000;
// Redaction looks this far past the cut, so a secret that crosses it is still found.
const REDACT_MARGIN = 8192;
// The longest first line (session_meta) read on its own.
const MAX_META_BYTES = 16 << 20;
const READ_CHUNK = 1 << 20;

// ---------------------------------------------------------------- common

function fail(msg) {
  const e = new Error(msg);
  e.recorder = true;
  return e;
}

function hashIds(chatId, stableId) {
  const h = createHash("sha256").update(`${chatId}:${stableId}`).digest("hex");
  return { traceId: h.slice(0, 32), spanId: h.slice(32, 48) };
}

function parseJSONEnv(name, fallback, check) {
  const raw = process.env[name];
  if (!raw) return fallback;
  try {
    const v = JSON.parse(raw);
    return check(v) ? v : fallback;
  } catch {
    return fallback;
  }
}

function langfuseConfig(tagsVar, metadataVar, userVar) {
  const baseUrl = (process.env.LANGFUSE_BASE_URL || "").replace(/\/+$/, "");
  const publicKey = process.env.LANGFUSE_PUBLIC_KEY || "";
  const secretKey = process.env.LANGFUSE_SECRET_KEY || "";
  if (!baseUrl || !publicKey || !secretKey) {
    throw fail("langfuse: LANGFUSE_BASE_URL, LANGFUSE_PUBLIC_KEY and LANGFUSE_SECRET_KEY must be set");
  }
  const flushAt = Math.max(1, parseInt(process.env.LANGFUSE_FLUSH_AT || "", 10) || 20);
  const timeoutSec = Number(process.env.LANGFUSE_TIMEOUT);
  const timeoutMs = (Number.isFinite(timeoutSec) && timeoutSec > 0 ? timeoutSec : 120) * 1000;
  const tags = parseJSONEnv(tagsVar, [], (v) => Array.isArray(v)).map(String);
  const metadata = parseJSONEnv(metadataVar, {}, (v) => v && typeof v === "object" && !Array.isArray(v));
  return { baseUrl, publicKey, secretKey, flushAt, timeoutMs, tags, metadata, userId: process.env[userVar] || "" };
}

function attrValue(v) {
  if (typeof v === "string") return { stringValue: v };
  if (typeof v === "boolean") return { boolValue: v };
  if (typeof v === "number") return Number.isInteger(v) ? { intValue: String(v) } : { doubleValue: v };
  if (Array.isArray(v)) return { arrayValue: { values: v.map(attrValue) } };
  return { stringValue: JSON.stringify(v) };
}

function asText(v) {
  return typeof v === "string" ? v : JSON.stringify(v);
}

function toNanos(ms) {
  const whole = Math.floor(ms);
  const frac = Math.round((ms - whole) * 1e6);
  return (BigInt(whole) * 1000000n + BigInt(frac)).toString();
}

// ---------------------------------------------------------------- text shaping

// Texts that go into a span have their secrets replaced and are cut to the
// limit. Objects already shaped (the conversation history) are not walked again.
let maxChars = DEFAULT_MAX_CHARS;
const SHAPED = new WeakSet();
const CUT_MARK = /\n\.\.\.\[truncated: \d+ of \d+ characters shown\]$/;

function isHigh(s, i) {
  const c = s.charCodeAt(i);
  if (c < 0xd800 || c > 0xdbff || i + 1 >= s.length) return false;
  const d = s.charCodeAt(i + 1);
  return d >= 0xdc00 && d <= 0xdfff;
}

// Most texts hold no surrogate: then a code point is a code unit, found without a loop.
const SURROGATE = /[\uD800-\uDFFF]/;

// Characters as the Claude Code recorder counts them: code points.
function codePoints(s) {
  if (!SURROGATE.test(s)) return s.length;
  let n = s.length;
  for (let i = 0; i < s.length; i++) if (isHigh(s, i)) { n--; i++; }
  return n;
}

// The index just past the first n code points of s.
function codeIndex(s, n) {
  if (!SURROGATE.test(s)) return Math.min(Math.max(Math.ceil(n), 0), s.length);
  let i = 0;
  for (let k = 0; k < n && i < s.length; k++) i += isHigh(s, i) ? 2 : 1;
  return i;
}

// A tool's output goes into its span and into the history: shaped once. Only
// middle-sized texts are remembered, and only a few, so memory stays small.
const shapedMemo = new Map();

function shapeText(s) {
  if (typeof s !== "string") return s;
  if (s.length < 256 || s.length > 32768) return shapeOnce(s);
  let r = shapedMemo.get(s);
  if (r === undefined) {
    r = shapeOnce(s);
    if (shapedMemo.size >= 128) shapedMemo.clear();
    shapedMemo.set(s, r);
  }
  return r;
}

function shapeOnce(s) {
  return shapeTo(s, maxChars);
}

function shapeTo(s, limit) {
  if (!(limit > 0)) return redactText(s);
  if (s.length > limit && CUT_MARK.test(s.slice(-64))) return s; // shaped by an earlier run
  const total = s.length <= limit ? s.length : codePoints(s);
  if (total <= limit) return redactText(s);
  const text = redactText(s.slice(0, codeIndex(s, limit + REDACT_MARGIN)));
  const end = codeIndex(text, limit);
  const shown = end >= text.length ? codePoints(text) : limit;
  return `${text.slice(0, end)}\n...[truncated: ${shown} of ${total} characters shown]`;
}

function shapeDeep(v) {
  if (typeof v === "string") return shapeText(v);
  if (!v || typeof v !== "object" || SHAPED.has(v)) return v;
  let out;
  if (Array.isArray(v)) out = v.map(shapeDeep);
  else {
    out = {};
    for (const [k, x] of Object.entries(v)) out[k] = shapeDeep(x);
  }
  SHAPED.add(out);
  return out;
}

// Builds one OTLP span. `trace` holds the attributes every span carries.
function makeSpan(trace, o) {
  const attrs = { ...trace.attrs, "langfuse.observation.type": o.type };
  if (o.inputText !== undefined) attrs["langfuse.observation.input"] = o.inputText;
  else if (o.input !== undefined) attrs["langfuse.observation.input"] = asText(shapeDeep(o.input));
  if (o.output !== undefined) attrs["langfuse.observation.output"] = asText(shapeDeep(o.output));
  if (o.model) attrs["langfuse.observation.model.name"] = o.model;
  if (o.usage) attrs["langfuse.observation.usage_details"] = JSON.stringify(o.usage);
  if (o.level) attrs["langfuse.observation.level"] = o.level;
  const status = o.statusMessage ? shapeText(o.statusMessage) : "";
  if (status) attrs["langfuse.observation.status_message"] = status;
  for (const [k, v] of Object.entries(o.metadata || {})) {
    if (v !== undefined && v !== null && v !== "") attrs[`langfuse.observation.metadata.${k}`] = shapeText(typeof v === "string" ? v : JSON.stringify(v));
  }
  for (const [k, v] of Object.entries(o.extra || {})) attrs[k] = shapeText(v);
  const start = o.startMs;
  const end = Math.max(o.endMs ?? start, start);
  const span = {
    traceId: o.traceId,
    spanId: o.spanId,
    name: o.name,
    kind: 1,
    startTimeUnixNano: toNanos(start),
    endTimeUnixNano: toNanos(end),
    attributes: Object.entries(attrs).map(([key, v]) => ({ key, value: attrValue(v) })),
    status: o.level === "ERROR" ? { code: 2, message: status } : { code: 0 },
  };
  if (o.parentSpanId) span.parentSpanId = o.parentSpanId;
  return span;
}

function traceAttrs(cfg, name, sessionId) {
  const a = { "langfuse.trace.name": name, "langfuse.session.id": sessionId };
  if (cfg.userId) a["langfuse.user.id"] = cfg.userId;
  if (cfg.tags.length) a["langfuse.trace.tags"] = cfg.tags;
  for (const [k, v] of Object.entries(cfg.metadata)) {
    a[`langfuse.trace.metadata.${k}`] = typeof v === "string" ? v : JSON.stringify(v);
  }
  return a;
}

// One POST through node:http(s): fetch kept the process alive about 100 ms past
// its last request and loaded its own HTTP stack first, on every run. The
// module is loaded on the first request (TLS only for an https address).
const clients = {};

async function post(url, headers, body, timeoutMs) {
  const u = new URL(url);
  const name = u.protocol === "https:" ? "node:https" : "node:http";
  const client = (clients[name] ??= (await import(name)).default);
  return new Promise((resolve, reject) => {
    const req = client.request(u, { method: "POST", headers: { ...headers, "content-length": Buffer.byteLength(body) } }, (res) => {
      // Drain the body so the connection is released before the next request.
      res.resume();
      res.on("end", () => { clearTimeout(timer); resolve(res.statusCode); });
      res.on("error", (e) => { clearTimeout(timer); reject(e); });
    });
    const timer = setTimeout(() => req.destroy(Object.assign(new Error("timed out"), { timedOut: true })), timeoutMs);
    req.on("error", (e) => { clearTimeout(timer); reject(e); });
    req.end(body);
  });
}

async function postBatch(cfg, spans, service) {
  const body = JSON.stringify({
    resourceSpans: [{
      resource: { attributes: [{ key: "service.name", value: { stringValue: service } }] },
      scopeSpans: [{ scope: { name: `${service}-recorder`, version: VERSION }, spans }],
    }],
  });
  const auth = Buffer.from(`${cfg.publicKey}:${cfg.secretKey}`).toString("base64");
  let status;
  try {
    status = await post(`${cfg.baseUrl}/api/public/otel/v1/traces`, {
      "content-type": "application/json",
      authorization: `Basic ${auth}`,
      "x-langfuse-ingestion-version": "4",
    }, body, cfg.timeoutMs);
  } catch (e) {
    return e && e.timedOut ? "timed out" : `${(e && e.message) || e}${e && e.code && !String(e.message).includes(e.code) ? ` (${e.code})` : ""}`;
  }
  return status >= 200 && status < 300 ? null : `HTTP ${status}`;
}

// Quorvane patch: spans go out one batch at a time, each accepted before the
// next goes; the queue holds at most MAX_BUFFERED_SPANS before it must send.
// A full batch goes as soon as it is queued, while the rest of the turn is
// built; the run waits for it only at the end of a turn. Checkpoints (the
// state after a whole turn) ride in the queue behind that turn's spans and are
// saved once every span before them was accepted.
class Sender {
  constructor(cfg, service, save) {
    this.cfg = cfg;
    this.service = service;
    this.save = save;
    this.queue = [];
    this.head = 0;
    this.spans = 0;
    this.batches = 0;
    this.sent = 0;
    this.inFlight = null;
    this.failure = null;
    this.pumping = false;
  }
  async add(span) {
    this.queue.push({ span });
    if (++this.spans >= MAX_BUFFERED_SPANS) return this.pump(false);
    this.kick();
    // Lets a finished request's answer in, so the next batch can follow.
    if (this.inFlight) await new Promise(setImmediate);
  }
  mark(checkpoint) {
    this.queue.push({ checkpoint });
  }
  // Starts the next full batch in the background when none is in flight.
  kick() {
    if (this.inFlight || this.failure || this.pumping || this.spans < this.cfg.flushAt) return;
    this.inFlight = this.sendOne().then(
      () => { this.inFlight = null; this.kick(); },
      (e) => { this.inFlight = null; this.failure = e; },
    );
  }
  // Sends every full batch; with `all` also the rest and the last checkpoint.
  async pump(all) {
    this.pumping = true;
    try {
      for (;;) {
        while (this.inFlight) await this.inFlight;
        if (this.failure) throw this.failure;
        if (!(this.spans >= this.cfg.flushAt || (all && this.head < this.queue.length))) return;
        await this.sendOne();
      }
    } finally {
      this.pumping = false;
    }
  }
  async sendOne() {
    const batch = [];
    let checkpoint = null;
    // Taken items are let go at once: a sent span must not stay in memory.
    const take = () => {
      const item = this.queue[this.head];
      this.queue[this.head++] = null;
      return item;
    };
    while (this.head < this.queue.length && batch.length < this.cfg.flushAt) {
      const item = take();
      if (item.span) batch.push(item.span);
      else checkpoint = item.checkpoint;
    }
    while (this.head < this.queue.length && this.queue[this.head].checkpoint) checkpoint = take().checkpoint;
    if (this.head >= this.queue.length) {
      this.queue = [];
      this.head = 0;
    } else if (this.head > 1024) {
      this.queue = this.queue.slice(this.head);
      this.head = 0;
    }
    this.spans -= batch.length;
    if (batch.length) {
      const err = await postBatch(this.cfg, batch, this.service);
      this.batches++;
      if (err) throw fail(`langfuse ${this.cfg.baseUrl}: batch ${this.batches} (${this.sent} spans sent before): ${err}`);
      this.sent += batch.length;
    }
    if (checkpoint) this.save(checkpoint);
  }
}

function writeAtomic(file, text) {
  const tmp = `${file}.tmp-${process.pid}-${randomBytes(4).toString("hex")}`;
  try {
    fs.writeFileSync(tmp, text);
    fs.renameSync(tmp, file);
  } catch (e) {
    try { fs.unlinkSync(tmp); } catch {}
    throw fail(`${file}: ${e.message}`);
  }
}

function readStdin() {
  let text = "";
  try {
    text = fs.readFileSync(0, "utf8");
  } catch (e) {
    if (e.code !== "EAGAIN" && e.code !== "EOF") throw fail(`hook input: ${e.message}`);
  }
  return text.replace(/^\uFEFF/, "");
}

// ---------------------------------------------------------------- redaction (begin)
// Carried alike in the Codex and the Cursor recorder (each ships on its own); a test keeps
// the two copies equal. Every pattern's first group is text that stays; the rest of the
// match is the secret. Order matters: specific token formats before generic assignments.
// The third member, when set, is a text every match contains: a quick test before the scan.
const REDACTIONS = [
  ["private-key", /()-----BEGIN[A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----[\s\S]*?(?:-----END[A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|$)/g, "-----BEGIN"],
  ["connection-string", /()\b(?:postgres(?:ql)?|mysql|mariadb|mongodb(?:\+srv)?|rediss?|amqps?|mssql|sqlserver|oracle|cockroachdb|clickhouse):\/\/[^\s"'<>@\/:]*:[^\s"'<>@\/]+@[^\s"'<>]*/gi, "://"],
  ["connection-string", /()\b(?:Server|Data Source|Host|Address|Addr|Network Address|DefaultEndpointsProtocol|Endpoint)\s*=[^;\r\n"']*(?:;[^;\r\n"']*)*?;\s*(?:Password|Pwd|AccountKey|SharedAccessKey)\s*=[^;\r\n"']*;?/gi, null],
  ["authorization-header", /(\bAuthorization["']?\s*[:=]\s*["']?)(?!\[redacted)(?:(?:Bearer|Basic|Token|Digest|Bot|Negotiate|NTLM|AWS4-HMAC-SHA256)\s+[^\s"'\\]+|[^\s"'\\]{8,})/gi, null],
  ["authorization-header", /()\bBearer\s+(?=[A-Za-z\-._~+\/]*[0-9])[A-Za-z0-9\-._~+\/]{16,}=*/g, null],
  ["jwt", /()\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*/g, "eyJ"],
  ["anthropic-key", /()\bsk-ant-[A-Za-z0-9_-]{20,}/g, "sk-ant-"],
  ["langfuse-key", /()\b[sp]k-lf-[A-Za-z0-9-]{8,}/g, "k-lf-"],
  ["openai-key", /()\bsk-(?!ant-|lf-)(?=[A-Za-z_-]*[0-9])[A-Za-z0-9_-]{20,}/g, "sk-"],
  ["github-token", /()\b(?:gh[pousr]_[A-Za-z0-9]{36,255}|github_pat_[A-Za-z0-9_]{22,255})/g, null],
  ["gitlab-token", /()\bgl(?:pat|dt|ptt|rt|soat|cbt|oas|ft|imt|agent)-[A-Za-z0-9_-]{20,}/g, null],
  ["slack-token", /()(?:\bxox[abposre]-[A-Za-z0-9-]{10,}|https:\/\/hooks\.slack\.com\/services\/[A-Za-z0-9\/_-]+)/g, null],
  ["npm-token", /()\bnpm_[A-Za-z0-9]{36}\b/g, "npm_"],
  ["aws-access-key", /()\b(?:AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AIPA|AKPA|ANPA|ANVA|AROA|APKA|ASCA)[A-Z0-9]{16}\b/g, null],
  ["aws-secret-key", /((?:aws_?secret_?access_?key|aws_?secret_?key|secret_?access_?key)["']?\s*[:=]\s*["']?)[A-Za-z0-9\/+=]{40}(?![A-Za-z0-9\/+=])/gi, null],
  ["url-password", /(\b[A-Za-z][A-Za-z0-9+.-]*:\/\/[^\s:\/?#@"'<>]+:)(?!\[redacted)[^\s\/?#@"'<>]+(?=@)/g, "://"],
  ["password-assignment", /((?:password|passwd|pwd|secret|api[_-]?key|access[_-]?key|private[_-]?key)[\w.-]*["']?\s*[:=]\s*["']?)(?!\[redacted|(?:string|number|boolean|bool|null|undefined|true|false|none|str|int|object|any)\b|[A-Za-z_][\w.]*[\[(<])[^\s"'`;,&<>]{3,}/gi, null],
  // A token's value has a letter: "max_tokens: 4096" or "first_token_ms": 80 are counts.
  ["password-assignment", /(token(?!s|_?(?:count|usage|limit|type|ize))[\w.-]*["']?\s*[:=]\s*["']?)(?!\[redacted|(?:string|number|boolean|bool|null|undefined|true|false|none|str|int|object|any)\b|[A-Za-z_][\w.]*[\[(<])(?=[0-9.]*[A-Za-z_\-\/+=])[^\s"'`;,&<>]{3,}/gi, null],
];

const REDACT = !/^false$/i.test((process.env.QUORVANE_REDACT || "").trim());

// The text with every secret replaced by a marker naming its kind.
function redactText(s) {
  if (!REDACT || typeof s !== "string" || s.length < 8) return s;
  for (const [kind, re, hint] of REDACTIONS) {
    if (hint && !s.includes(hint)) continue;
    re.lastIndex = 0;
    if (re.test(s)) {
      re.lastIndex = 0;
      s = s.replace(re, (_, keep) => `${keep}[redacted: ${kind}]`);
    }
  }
  return s;
}

// The same for every text inside a value (object keys stay).
function redactDeep(v) {
  if (!REDACT) return v;
  if (typeof v === "string") return redactText(v);
  if (Array.isArray(v)) return v.map(redactDeep);
  if (v && typeof v === "object") {
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = redactDeep(x);
    return out;
  }
  return v;
}
// ---------------------------------------------------------------- redaction (end)

// ---------------------------------------------------------------- rollout

function readState(file) {
  try {
    const s = JSON.parse(fs.readFileSync(file, "utf8"));
    if (s && Number.isSafeInteger(s.offset) && s.offset >= 0) {
      return { offset: s.offset, history: Array.isArray(s.history) ? s.history : [], dropped: s.dropped | 0 };
    }
  } catch {}
  return { offset: 0, history: [], dropped: 0 };
}

function readRange(fd, start, end) {
  const buf = Buffer.allocUnsafe(end - start);
  let got = 0;
  while (got < buf.length) {
    const n = fs.readSync(fd, buf, got, buf.length - got, start + got);
    if (n === 0) break;
    got += n;
  }
  return buf.subarray(0, got);
}

// The first line of the rollout (session_meta), read on its own when the
// state says we are past it.
function readFirstLine(fd, size) {
  const chunks = [];
  const end = Math.min(size, MAX_META_BYTES);
  for (let pos = 0; pos < end;) {
    const chunk = readRange(fd, pos, Math.min(end, pos + (1 << 16)));
    if (!chunk.length) break;
    const nl = chunk.indexOf(10);
    if (nl >= 0) {
      chunks.push(chunk.subarray(0, nl));
      return Buffer.concat(chunks).toString("utf8");
    }
    chunks.push(chunk);
    pos += chunk.length;
  }
  return "";
}

// The complete lines from `offset` up to `size`, one at a time, each parsed and
// with its byte range; only one chunk and one line are held at a time.
function* readLines(fd, offset, size) {
  let pending = [];
  let pendingStart = offset;
  for (let pos = offset; pos < size;) {
    const chunk = readRange(fd, pos, Math.min(size, pos + READ_CHUNK));
    if (!chunk.length) break;
    let from = 0;
    for (let nl = chunk.indexOf(10); nl >= 0; nl = chunk.indexOf(10, from)) {
      let bytes = chunk.subarray(from, nl);
      if (pending.length) {
        pending.push(bytes);
        bytes = Buffer.concat(pending);
        pending = [];
      }
      const start = pendingStart;
      const end = pos + nl + 1;
      pendingStart = end;
      from = nl + 1;
      const raw = bytes.toString("utf8").replace(/\r$/, "");
      if (!raw.trim()) continue;
      let rec = null;
      try { rec = JSON.parse(raw); } catch {}
      if (rec && typeof rec === "object") yield { rec, start, end };
    }
    if (from < chunk.length) pending.push(Buffer.from(chunk.subarray(from)));
    pos += chunk.length;
  }
}

function tsOf(rec, fallback) {
  const t = Date.parse(rec && rec.timestamp);
  return Number.isFinite(t) ? t : fallback;
}

function contentText(content) {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content.map((c) => (c && typeof c.text === "string" ? c.text : "")).filter(Boolean).join("\n");
}

const INJECTED_PREFIXES = ["# AGENTS.md instructions", "<environment_context", "<user_instructions", "<INSTRUCTIONS>"];

// Whether a user-role message was written by the harness (instructions,
// environment context, AGENTS.md) rather than typed by the user.
function isInjected(payload) {
  const meta = payload.internal_chat_message_metadata_passthrough;
  const prov = meta && Array.isArray(meta.content_item_metadata) ? meta.content_item_metadata.map((m) => m && m.provenance && m.provenance.type).filter(Boolean) : [];
  if (prov.includes("user")) return false;
  if (prov.length) return true;
  const text = contentText(payload.content).trim();
  if (INJECTED_PREFIXES.some((p) => text.startsWith(p))) return true;
  return /^<([A-Za-z_][\w-]*)(\s[^>]*)?>[\s\S]*<\/\1>$/.test(text);
}

function isModelItem(p) {
  if (p.type === "message") return p.role === "assistant";
  if (p.type === "reasoning") return true;
  return typeof p.type === "string" && p.type.endsWith("_call");
}

function isToolCall(p) {
  return typeof p.type === "string" && p.type.endsWith("_call");
}

// The message a response item adds to the conversation, or null.
function historyMessage(p) {
  switch (p.type) {
    case "message":
      return { role: p.role || "user", content: contentText(p.content) };
    case "function_call":
      return { role: "assistant", tool_calls: [{ id: p.call_id, name: p.name, arguments: p.arguments }] };
    case "custom_tool_call":
      return { role: "assistant", tool_calls: [{ id: p.call_id, name: p.name, input: p.input }] };
    case "function_call_output":
    case "custom_tool_call_output":
      return { role: "tool", tool_call_id: p.call_id, content: outputText(p.output) };
    default:
      if (isToolCall(p)) return { role: "assistant", tool_calls: [{ id: p.call_id || p.id, type: p.type, action: p.action }] };
      return null;
  }
}

function outputText(out) {
  if (typeof out === "string") return out;
  if (out && typeof out === "object") {
    if (typeof out.content === "string") return out.content;
    if (Array.isArray(out.content)) return contentText(out.content);
    if (Array.isArray(out)) return contentText(out);
  }
  return out === undefined || out === null ? "" : JSON.stringify(out);
}

// A generation's window: the text limit, at most INPUT_WINDOW_CHARS.
function windowChars() {
  return maxChars > 0 ? Math.min(maxChars, INPUT_WINDOW_CHARS) : INPUT_WINDOW_CHARS;
}

const CUT_COUNTS = /\[truncated: (\d+) of (\d+) characters shown\]$/;

// The system message as every generation of the chat carries it: shaped and
// encoded once per run, cut to its share of the window.
function systemEntry(text) {
  const content = shapeTo(text, Math.floor(windowChars() / SYSTEM_SHARE));
  const j = JSON.stringify({ role: "system", content });
  const m = CUT_COUNTS.exec(content.slice(-64));
  return m ? { j, shown: Number(m[1]), total: Number(m[2]) } : { j };
}

// The conversation as the model saw it, kept no longer than a generation
// input can use: older messages are counted, not kept. Each message is shaped
// and encoded once, when it joins; a generation's input is joined from those texts.
class History {
  constructor(messages = [], dropped = 0) {
    this.items = [];
    this.total = 0;
    this.dropped = dropped;
    for (const m of messages) if (m && typeof m === "object") this.add(m);
    this.trim();
  }
  add(m) {
    m = shapeDeep(m);
    const j = JSON.stringify(m);
    this.items.push({ m, j });
    this.total += j.length;
  }
  push(m) {
    this.add(m);
    this.trim();
  }
  trim() {
    const w = windowChars();
    while (this.items.length > 1 && this.total > w) {
      this.total -= this.items.shift().j.length;
      this.dropped++;
    }
  }
  reset(messages) {
    this.items = [];
    this.total = 0;
    this.dropped = 0;
    for (const m of messages) this.push(m);
  }
  // Quorvane patch: the system message, a note of how many earlier messages
  // were left out, and the newest messages that fit in the window with it.
  // Returns the input's JSON text and, when anything was left out or cut, what.
  input(system) {
    // The note of what was left out fits in the room kept back here.
    const room = windowChars() - (system ? system.j.length : 0) - 64;
    let k = this.items.length;
    for (let used = 0; k > 0; k--) {
      const n = this.items[k - 1].j.length + 1;
      if (k < this.items.length && used + n > room) break;
      used += n;
    }
    const left = this.dropped + k;
    const parts = system ? [system.j] : [];
    if (left > 0) parts.push(JSON.stringify({ role: "system", content: `[${left} earlier message${left === 1 ? "" : "s"} left out]` }));
    for (let i = k; i < this.items.length; i++) parts.push(this.items[i].j);
    const cut = {};
    if (left > 0) cut.messages_left_out = left;
    if (system && system.total) Object.assign(cut, { system_characters_shown: system.shown, system_characters: system.total });
    return { text: `[${parts.join(",")}]`, cut: left > 0 || (system && system.total) ? cut : null };
  }
  toJSON() {
    return { history: this.items.map((i) => i.m), dropped: this.dropped };
  }
}

function usageDetails(u) {
  if (!u || typeof u !== "object") return null;
  const n = (k) => (Number.isFinite(u[k]) ? u[k] : 0);
  const cached = n("cached_input_tokens");
  const written = n("cache_write_input_tokens");
  const reasoning = n("reasoning_output_tokens");
  const d = {
    input: Math.max(0, n("input_tokens") - cached - written),
    output: Math.max(0, n("output_tokens") - reasoning),
  };
  if (cached) d.input_cached_tokens = cached;
  if (written) d.input_cache_creation = written;
  if (reasoning) d.output_reasoning_tokens = reasoning;
  d.total = n("total_tokens") || n("input_tokens") + n("output_tokens");
  return d;
}

// Whether a tool call failed, judged from its output and exec events.
function toolFailure(output, exitCode) {
  const text = outputText(output);
  if (output && typeof output === "object" && output.success === false) return text || "tool call failed";
  let code = Number.isInteger(exitCode) ? exitCode : null;
  if (code === null && typeof output === "string") {
    // Only an object can carry metadata.exit_code: a failed parse of every plain output costs.
    if (/^\s*\{/.test(output)) try {
      const o = JSON.parse(output);
      if (o && o.metadata && Number.isInteger(o.metadata.exit_code)) code = o.metadata.exit_code;
    } catch {}
    const m = /^Process exited with code (-?\d+)/m.exec(output);
    if (code === null && m) code = Number(m[1]);
  }
  if (code !== null && code !== 0) {
    // Secrets go before the cut, so none is left half shown.
    const body = redactText(text.replace(/^[\s\S]*?\nOutput:\n/, "").trim().slice(0, 500 + REDACT_MARGIN)).slice(0, 500);
    return `exit code ${code}${body ? `: ${body}` : ""}`;
  }
  return null;
}

function parseArgs(s) {
  if (typeof s !== "string") return s;
  try { return JSON.parse(s); } catch { return s; }
}

// Cuts the stream of lines into turns. A turn runs from its turn_context to its
// task_complete or turn_aborted (or up to the next turn's task_started or
// context); the lines between two turns are the next turn's `pre`.
class Segmenter {
  constructor(onTurn) {
    this.onTurn = onTurn;
    this.cur = null;
    this.between = [];
  }
  async line(line) {
    const { rec } = line;
    const p = rec.payload || {};
    const cur = this.cur && !this.cur.done ? this.cur : null;
    if (rec.type === "turn_context") {
      // A repeated context of the same turn (a new model request) continues it.
      if (cur && p.turn_id && p.turn_id === cur.id) {
        cur.ctx = { ...cur.ctx, ...p };
        cur.end = line.end;
        return;
      }
      if (cur) await this.close(cur);
      this.cur = { id: p.turn_id || `at-${line.start}`, ctx: p, line, pre: this.between, lines: [], end: line.end, done: false, aborted: false };
      this.between = [];
      return;
    }
    if (cur && rec.type === "event_msg" && p.type === "task_started" && p.turn_id && p.turn_id !== cur.id) {
      await this.close(cur);
      this.between.push(line);
      return;
    }
    if (!cur) {
      this.between.push(line);
      return;
    }
    cur.lines.push(line);
    cur.end = line.end;
    if (rec.type === "event_msg" && (p.type === "task_complete" || p.type === "turn_aborted")) {
      if (p.type === "turn_aborted") cur.aborted = true;
      await this.close(cur);
    }
  }
  async close(turn) {
    turn.done = true;
    await this.onTurn(turn);
  }
  // The turn still being written at the end of the file, if any.
  open() {
    return this.cur && !this.cur.done ? this.cur : null;
  }
}

// A line from before the install only counts as left out.
function applyToHistory(history, line, before) {
  const { rec } = line;
  const p = rec.payload || {};
  if (rec.type === "response_item") {
    const m = historyMessage(p);
    if (m && before) history.dropped++;
    else if (m) history.push(m);
  } else if (rec.type === "compacted" && !before) {
    const rh = Array.isArray(p.replacement_history) ? p.replacement_history.map(historyMessage).filter(Boolean) : [];
    history.reset(rh.length ? rh : p.message ? [{ role: "user", content: String(p.message) }] : []);
  }
}

function isPromptLine(rec) {
  const p = rec.payload || {};
  if (rec.type === "event_msg") return (p.type === "user_message" && typeof p.message === "string") || (p.type === "item_completed" && p.item && p.item.type === "UserMessage");
  return rec.type === "response_item" && p.type === "message" && p.role === "user" && !isInjected(p);
}

// When the turn's prompt was written: its first prompt line, else its context.
function promptTime(turn) {
  for (const line of [...turn.pre, ...turn.lines]) if (isPromptLine(line.rec)) {
    const t = tsOf(line.rec, NaN);
    if (Number.isFinite(t)) return t;
  }
  return tsOf(turn.line.rec, NaN);
}

// The label of a working folder: its last element, "home" for a home folder.
function folderLabel(dir) {
  const d = String(dir || "").replace(/[\\/]+$/, "");
  if (!d || d.endsWith(":")) return "";
  if (/^(?:[a-z]:|[\\/]{2}[^\\/]+|\/mnt\/[a-z])?[\\/]+(?:users|home)[\\/]+[^\\/]+$/i.test(d) || d === "/root") return "home";
  return d.split(/[\\/]/).pop();
}

// Builds the observations of one turn and advances the history through it. The
// root span comes made; each other span is made when it is queued.
function buildTurn(turn, ctx) {
  const { chatId, history, systemMsg, trace, event } = ctx;
  const ids = hashIds(chatId, turn.id);
  const model = turn.ctx.model || "";
  const turnStart = tsOf(turn.line.rec, Date.now());
  let lastTs = turnStart;

  const outputs = new Map();
  const exitCodes = new Map();
  const usages = [];
  let prevTotal = null;
  let userEvents = [];
  let userItems = [];
  let userResponses = [];
  let finalText = "";
  let endTs = turnStart;
  for (const { rec } of turn.lines) {
    const p = rec.payload || {};
    endTs = Math.max(endTs, tsOf(rec, endTs));
    if (rec.type === "response_item") {
      if (typeof p.type === "string" && p.type.endsWith("_call_output")) outputs.set(p.call_id, { p, ts: tsOf(rec, endTs) });
      if (p.type === "message" && p.role === "user" && !isInjected(p)) userResponses.push(contentText(p.content));
      if (p.type === "message" && p.role === "assistant") {
        const t = contentText(p.content);
        if (t) finalText = t;
      }
    } else if (rec.type === "event_msg") {
      if (p.type === "token_count" && p.info && p.info.last_token_usage) {
        const total = JSON.stringify(p.info.total_token_usage || null);
        if (total !== prevTotal || total === "null") usages.push(p.info.last_token_usage);
        prevTotal = total;
      } else if (p.type === "user_message" && typeof p.message === "string") {
        userEvents.push(p.message);
      } else if (p.type === "item_completed" && p.item && p.item.type === "UserMessage") {
        userItems.push(contentText(p.item.content));
      } else if (p.type === "exec_command_end" && p.call_id) {
        exitCodes.set(p.call_id, p.exit_code);
      } else if (p.type === "item_completed" && p.item && p.item.type === "CommandExecution" && Number.isInteger(p.item.exit_code)) {
        exitCodes.set(p.item.id, p.item.exit_code);
      } else if (p.type === "task_complete" && typeof p.last_agent_message === "string" && p.last_agent_message) {
        finalText = p.last_agent_message;
      }
    }
  }
  const prompts = [userEvents, userItems, userResponses].find((l) => l.filter(Boolean).length) || ctx.pendingPrompts || [];
  const prompt = prompts.filter(Boolean).join("\n\n");
  if (!finalText && event && event.turn_id === turn.id && typeof event.last_assistant_message === "string") {
    finalText = event.last_assistant_message;
  }

  const obs = [];
  let gen = null;
  let genIndex = 0;
  const closeGen = () => {
    if (!gen) return;
    const text = gen.items.filter((p) => p.type === "message").map((p) => contentText(p.content)).filter(Boolean).join("\n");
    const reasoning = gen.items.filter((p) => p.type === "reasoning")
      .map((p) => (Array.isArray(p.summary) ? p.summary.map((s) => s && s.text).filter(Boolean).join("\n") : "")).filter(Boolean).join("\n");
    const calls = gen.items.filter(isToolCall).map((p) => historyMessage(p).tool_calls[0]);
    const output = { role: "assistant", content: text };
    if (reasoning) output.reasoning = reasoning;
    if (calls.length) output.tool_calls = calls;
    const u = usages[genIndex++];
    obs.push({
      type: "generation", name: model || "model response", ...hashIds(chatId, `${turn.id}/gen/${gen.key}`),
      startMs: gen.start, endMs: gen.end, model, inputText: gen.input.text, output, usage: usageDetails(u),
      metadata: gen.input.cut ? { input_cut: gen.input.cut } : undefined,
    });
    gen = null;
  };

  for (const line of turn.lines) {
    const { rec } = line;
    const p = rec.payload || {};
    const ts = tsOf(rec, lastTs);
    if (rec.type === "response_item" && isModelItem(p)) {
      if (!gen) gen = { key: p.id || `at-${line.start}`, start: lastTs, end: ts, items: [], input: history.input(systemMsg) };
      gen.items.push(p);
      gen.end = ts;
      if (isToolCall(p)) {
        const callId = p.call_id || p.id;
        const out = outputs.get(callId);
        const failure = out ? toolFailure(out.p.output, exitCodes.get(callId)) : null;
        obs.push({
          type: "tool", name: p.name || p.type.replace(/_call$/, ""), ...hashIds(chatId, `${turn.id}/tool/${callId || `at-${line.start}`}`),
          startMs: ts, endMs: out ? out.ts : ts,
          input: p.type === "function_call" ? parseArgs(p.arguments) : p.input ?? p.action ?? null,
          output: out ? outputText(out.p.output) : undefined,
          level: failure ? "ERROR" : undefined, statusMessage: failure || undefined,
          metadata: { call_id: callId },
        });
      }
    } else if (rec.type === "response_item" || rec.type === "compacted") {
      closeGen();
    }
    applyToHistory(history, line);
    if (rec.type === "response_item") lastTs = ts;
  }
  closeGen();

  const rootExtra = { "langfuse.trace.input": prompt, "langfuse.trace.output": finalText };
  const spans = [makeSpan(trace, {
    type: "agent", name: "codex turn", traceId: ids.traceId, spanId: ids.spanId,
    startMs: turnStart, endMs: endTs, input: prompt, output: finalText,
    level: turn.aborted ? "WARNING" : undefined, statusMessage: turn.aborted ? "turn aborted" : undefined,
    metadata: { turn_id: turn.id, model, cwd: ctx.folder || folderLabel(turn.ctx.cwd) }, extra: rootExtra,
  })];
  obs.sort((a, b) => a.startMs - b.startMs);
  for (const o of obs) spans.push(() => makeSpan(trace, { ...o, traceId: ids.traceId, parentSpanId: ids.spanId }));
  return spans;
}

// The install time from QUORVANE_INSTALLED_AT: turns prompted before it are not
// sent. Unset: every turn is sent.
function installedAt() {
  const raw = (process.env.QUORVANE_INSTALLED_AT || "").trim();
  if (!raw) return null;
  const t = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:\d\d)$/i.test(raw) ? Date.parse(raw) : NaN;
  if (!Number.isFinite(t)) throw fail(`QUORVANE_INSTALLED_AT: not an RFC 3339 time: ${JSON.stringify(raw)}`);
  return t;
}

async function run(eventText) {
  if ((process.env.TRACE_TO_LANGFUSE || "").toLowerCase() !== "true") return { sent: 0 };
  let event;
  try {
    event = JSON.parse(eventText);
  } catch (e) {
    throw fail(`hook input: ${e.message}`);
  }
  if (!event || typeof event.transcript_path !== "string" || !event.transcript_path) throw fail("hook input: no transcript_path");
  const cfg = langfuseConfig("LANGFUSE_CODEX_TAGS", "LANGFUSE_CODEX_METADATA", "LANGFUSE_CODEX_USER_ID");
  const limit = parseInt(process.env.LANGFUSE_CODEX_MAX_CHARS ?? "", 10);
  maxChars = Number.isFinite(limit) && limit >= 0 ? limit : DEFAULT_MAX_CHARS;
  const since = installedAt();
  const folderTag = cfg.tags.find((t) => t.startsWith("folder:"));
  const folder = folderTag ? folderTag.slice("folder:".length) : "";
  const rollout = event.transcript_path;
  const stateFile = rollout + STATE_SUFFIX;
  const state = readState(stateFile);

  let fd;
  try {
    fd = fs.openSync(rollout, "r");
  } catch (e) {
    throw fail(`${rollout}: ${e.message}`);
  }
  try {
    const size = fs.fstatSync(fd).size;
    let offset = state.offset;
    if (offset > size) {
      // The file was replaced or cut: start over.
      offset = 0;
      state.history = [];
      state.dropped = 0;
    }
    let meta = null;
    if (offset > 0) {
      try { meta = JSON.parse(readFirstLine(fd, size)).payload || {}; } catch { meta = {}; }
    }
    const sessionOver = event.hook_event_name === "SessionEnd";
    const history = new History(state.history, state.dropped);
    let ctx = null;
    // Chat id, system message and trace attributes, once the session_meta line is known.
    const context = () => {
      if (ctx) return ctx;
      const m = meta || {};
      const chatId = String(event.session_id || m.id || m.session_id || "");
      if (!chatId) throw fail("hook input: no session_id");
      const bi = m.base_instructions;
      const system = typeof bi === "string" ? bi : bi && typeof bi.text === "string" ? bi.text : m.instructions || "";
      const systemMsg = system ? systemEntry(system) : null;
      ctx = { chatId, history, systemMsg, trace: { attrs: traceAttrs(cfg, "codex", chatId) }, event, folder };
      return ctx;
    };
    const sender = new Sender(cfg, "codex", (cp) => {
      writeAtomic(stateFile, JSON.stringify({ version: 1, session_id: context().chatId, offset: cp.offset, ...cp.history }));
    });

    // The lines before a turn's context join the history first; a prompt among
    // them stands in when the turn has none of its own.
    const send = async (turn) => {
      const c = context();
      const before = since !== null && promptTime(turn) < since;
      const preEvents = [];
      const preItems = [];
      for (const line of turn.pre) {
        applyToHistory(history, line, before || (since !== null && tsOf(line.rec, Infinity) < since));
        const p = line.rec.payload || {};
        if (line.rec.type === "event_msg" && p.type === "user_message" && typeof p.message === "string") preEvents.push(p.message);
        else if (line.rec.type === "response_item" && p.type === "message" && p.role === "user" && !isInjected(p)) preItems.push(contentText(p.content));
      }
      if (before) {
        for (const line of turn.lines) applyToHistory(history, line, true);
      } else {
        const spans = buildTurn(turn, { ...c, pendingPrompts: preEvents.length ? preEvents : preItems });
        for (const span of spans) await sender.add(typeof span === "function" ? span() : span);
      }
      // A turn still being written is sent only when the hook names it (or the
      // session ended) and the state stays before it, so the next run sends it
      // again whole, with the same ids.
      if (turn.done) sender.mark({ offset: turn.end, history: history.toJSON() });
      await sender.pump(false);
    };
    const seg = new Segmenter(send);
    let first = offset === 0;
    for (const line of readLines(fd, offset, size)) {
      if (first && line.rec.type === "session_meta") meta = line.rec.payload || {};
      first = false;
      await seg.line(line);
    }
    const open = seg.open();
    if (open && (sessionOver || event.turn_id === open.id)) await send(open);
    await sender.pump(true);
    return { sent: sender.sent };
  } finally {
    fs.closeSync(fd);
  }
}

async function main() {
  try {
    await run(readStdin());
    process.exitCode = 0;
  } catch (e) {
    process.stderr.write(`codex recorder: ${e && e.recorder ? e.message : (e && e.stack) || e}\n`.replace(/\n(?!$)/g, " "));
    process.exitCode = 1;
  }
}

await main();
