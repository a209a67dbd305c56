#!/usr/bin/env node
// Codex recorder: turns the turns of a Codex rollout file into Langfuse traces.
// Run on the Stop hook with the hook event on stdin. Sends OTLP/HTTP JSON and
// remembers in a sidecar file beside the rollout how far it has sent.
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
// newest messages that fit in this many characters (always the newest one).
const INPUT_WINDOW_CHARS = 50_000;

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

// Builds one OTLP span. `trace` holds the attributes every span carries.
function makeSpan(trace, o) {
  const attrs = { ...trace.attrs, "langfuse.observation.type": o.type };
  if (o.input !== undefined) attrs["langfuse.observation.input"] = asText(o.input);
  if (o.output !== undefined) attrs["langfuse.observation.output"] = asText(o.output);
  if (o.model) attrs["langfuse.observation.model.name"] = o.model;
  if (o.usage) attrs["langfuse.observation.usage_details"] = JSON.stringify(o.usage);
  if (o.level) attrs["langfuse.observation.level"] = o.level;
  if (o.statusMessage) attrs["langfuse.observation.status_message"] = o.statusMessage;
  for (const [k, v] of Object.entries(o.metadata || {})) {
    if (v !== undefined && v !== null && v !== "") attrs[`langfuse.observation.metadata.${k}`] = typeof v === "string" ? v : JSON.stringify(v);
  }
  Object.assign(attrs, o.extra || {});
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
    status: o.level === "ERROR" ? { code: 2, message: o.statusMessage || "" } : { code: 0 },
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

async function postBatch(cfg, spans, service) {
  const body = JSON.stringify({
    resourceSpans: [{
      resource: { attributes: [{ key: "service.name", value: { stringValue: service } }] },
      scopeSpans: [{ scope: { name: `${service}-recorder`, version: VERSION }, spans }],
    }],
  });
  const auth = Buffer.from(`${cfg.publicKey}:${cfg.secretKey}`).toString("base64");
  let res;
  try {
    res = await fetch(`${cfg.baseUrl}/api/public/otel/v1/traces`, {
      method: "POST",
      headers: {
        "content-type": "application/json",
        authorization: `Basic ${auth}`,
        "x-langfuse-ingestion-version": "4",
      },
      body,
      signal: AbortSignal.timeout(cfg.timeoutMs),
    });
  } catch (e) {
    const cause = e && e.cause && (e.cause.code || e.cause.message);
    return `${e && e.name === "TimeoutError" ? "timed out" : (e && e.message) || e}${cause ? ` (${cause})` : ""}`;
  }
  // Drain the body so the connection is released before the next request.
  await res.arrayBuffer().catch(() => {});
  return res.ok ? null : `HTTP ${res.status}`;
}

// Sends the spans one batch after another, each awaited before the next.
async function sendAll(cfg, spans, service) {
  const batches = Math.ceil(spans.length / cfg.flushAt);
  for (let i = 0; i < batches; i++) {
    const err = await postBatch(cfg, spans.slice(i * cfg.flushAt, (i + 1) * cfg.flushAt), service);
    if (err) throw fail(`langfuse ${cfg.baseUrl}: batch ${i + 1} of ${batches}: ${err}`);
  }
}

// Quorvane patch: spans are buffered and sent at the end one batch at a time
// instead of all at once; only a full buffer makes an early send.
class SpanBuffer {
  constructor(cfg, service) {
    this.cfg = cfg;
    this.service = service;
    this.spans = [];
    this.sent = 0;
  }
  async add(span) {
    this.spans.push(span);
    if (this.spans.length >= MAX_BUFFERED_SPANS) await this.flush();
  }
  async flush() {
    const spans = this.spans;
    this.spans = [];
    await sendAll(this.cfg, spans, this.service);
    this.sent += spans.length;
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
  for (let pos = 0; pos < size;) {
    const chunk = readRange(fd, pos, Math.min(size, pos + (1 << 16)));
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

// Complete lines from `offset` on, each with its byte range.
function readLines(file, offset) {
  const fd = fs.openSync(file, "r");
  try {
    const size = fs.fstatSync(fd).size;
    if (offset > size) offset = 0; // the file was replaced or cut: start over
    const buf = readRange(fd, offset, size);
    const lastNl = buf.lastIndexOf(10);
    const lines = [];
    let pos = 0;
    while (pos <= lastNl) {
      const nl = buf.indexOf(10, pos);
      const raw = buf.toString("utf8", pos, nl).replace(/\r$/, "");
      const start = offset + pos;
      pos = nl + 1;
      if (!raw.trim()) continue;
      try {
        const rec = JSON.parse(raw);
        if (rec && typeof rec === "object") lines.push({ rec, start, end: offset + pos });
      } catch {}
    }
    let meta = null;
    if (offset > 0) {
      try { meta = JSON.parse(readFirstLine(fd, size)); } catch {}
    }
    return { lines, meta, start: offset, end: offset + lastNl + 1 };
  } finally {
    fs.closeSync(fd);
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

// The conversation as the model saw it, kept no longer than a generation
// input can use: older messages are counted, not kept.
class History {
  constructor(messages = [], dropped = 0) {
    this.items = messages.map((m) => ({ m, n: JSON.stringify(m).length }));
    this.total = this.items.reduce((a, i) => a + i.n, 0);
    this.dropped = dropped;
    this.trim();
  }
  push(m) {
    const n = JSON.stringify(m).length;
    this.items.push({ m, n });
    this.total += n;
    this.trim();
  }
  trim() {
    while (this.items.length > 1 && this.total > INPUT_WINDOW_CHARS) {
      this.total -= this.items.shift().n;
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
  // were left out, and the newest messages that fit in INPUT_WINDOW_CHARS.
  input(system) {
    const out = [];
    if (system) out.push({ role: "system", content: system });
    if (this.dropped > 0) {
      out.push({ role: "system", content: `[${this.dropped} earlier message${this.dropped === 1 ? "" : "s"} left out]` });
    }
    for (const i of this.items) out.push(i.m);
    return out;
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
    try {
      const o = JSON.parse(output);
      if (o && o.metadata && Number.isInteger(o.metadata.exit_code)) code = o.metadata.exit_code;
    } catch {}
    const m = /^Process exited with code (-?\d+)/m.exec(output);
    if (code === null && m) code = Number(m[1]);
  }
  if (code !== null && code !== 0) {
    const body = text.replace(/^[\s\S]*?\nOutput:\n/, "").trim();
    return `exit code ${code}${body ? `: ${body.slice(0, 500)}` : ""}`;
  }
  return null;
}

function parseArgs(s) {
  if (typeof s !== "string") return s;
  try { return JSON.parse(s); } catch { return s; }
}

// Groups lines into the segments before the first turn and the turns.
function segment(lines) {
  const pre = [];
  const turns = [];
  let cur = null;
  for (const line of lines) {
    const { rec } = line;
    if (rec.type === "turn_context") {
      const p = rec.payload || {};
      // A repeated context of the same turn (a new model request) continues it.
      if (cur && p.turn_id && p.turn_id === cur.id && !cur.done) {
        cur.ctx = { ...cur.ctx, ...p };
        continue;
      }
      if (cur) cur.done = true;
      cur = { id: p.turn_id || `at-${line.start}`, ctx: p, line, lines: [], done: false, aborted: false };
      turns.push(cur);
      continue;
    }
    if (cur) cur.lines.push(line);
    else pre.push(line);
    const p = rec.payload || {};
    if (cur && rec.type === "event_msg" && (p.type === "task_complete" || p.type === "turn_aborted")) {
      cur.done = true;
      if (p.type === "turn_aborted") cur.aborted = true;
    }
  }
  return { pre, turns };
}

function applyToHistory(history, line) {
  const { rec } = line;
  const p = rec.payload || {};
  if (rec.type === "response_item") {
    const m = historyMessage(p);
    if (m) history.push(m);
  } else if (rec.type === "compacted") {
    const rh = Array.isArray(p.replacement_history) ? p.replacement_history.map(historyMessage).filter(Boolean) : [];
    history.reset(rh.length ? rh : p.message ? [{ role: "user", content: String(p.message) }] : []);
  }
}

// Builds the observations of one turn and advances the history through it.
function buildTurn(turn, ctx) {
  const { chatId, history, system, trace, event } = ctx;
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
      startMs: gen.start, endMs: gen.end, model, input: gen.input, output, usage: usageDetails(u),
    });
    gen = null;
  };

  for (const line of turn.lines) {
    const { rec } = line;
    const p = rec.payload || {};
    const ts = tsOf(rec, lastTs);
    if (rec.type === "response_item" && isModelItem(p)) {
      if (!gen) gen = { key: p.id || `at-${line.start}`, start: lastTs, end: ts, items: [], input: history.input(system) };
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
    metadata: { turn_id: turn.id, model, cwd: turn.ctx.cwd }, extra: rootExtra,
  })];
  obs.sort((a, b) => a.startMs - b.startMs);
  for (const o of obs) spans.push(makeSpan(trace, { ...o, traceId: ids.traceId, parentSpanId: ids.spanId }));
  return spans;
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
  const rollout = event.transcript_path;
  const stateFile = rollout + STATE_SUFFIX;
  const state = readState(stateFile);

  let read;
  try {
    read = readLines(rollout, state.offset);
  } catch (e) {
    throw fail(`${rollout}: ${e.message}`);
  }
  if (read.start !== state.offset) { state.history = []; state.dropped = 0; }
  const metaRec = read.meta || (read.lines[0] && read.lines[0].rec.type === "session_meta" ? read.lines[0].rec : null);
  const meta = (metaRec && metaRec.payload) || {};
  const chatId = String(event.session_id || meta.id || meta.session_id || "");
  if (!chatId) throw fail("hook input: no session_id");
  const bi = meta.base_instructions;
  const system = typeof bi === "string" ? bi : bi && typeof bi.text === "string" ? bi.text : meta.instructions || "";
  const trace = { attrs: traceAttrs(cfg, "codex", chatId) };

  const { pre, turns } = segment(read.lines);
  const sessionOver = event.hook_event_name === "SessionEnd";
  const history = new History(state.history, state.dropped);
  const buffer = new SpanBuffer(cfg, "codex");
  let newOffset = read.end;
  let saved = null;
  // A prompt written before its turn's context stands in when the turn has none.
  const preEvents = [];
  const preItems = [];
  for (const line of pre) {
    applyToHistory(history, line);
    const p = line.rec.payload || {};
    if (line.rec.type === "event_msg" && p.type === "user_message" && typeof p.message === "string") preEvents.push(p.message);
    else if (line.rec.type === "response_item" && p.type === "message" && p.role === "user" && !isInjected(p)) preItems.push(contentText(p.content));
  }
  let pendingPrompts = preEvents.length ? preEvents : preItems;
  for (const turn of turns) {
    // A turn still being written is sent only when the hook names it (or the
    // session ended); the state then stays before it so the next run
    // re-sends it whole, with the same ids.
    const provisional = !turn.done && (sessionOver || event.turn_id === turn.id);
    if (!turn.done && saved === null) {
      newOffset = turn.line.start;
      saved = history.toJSON();
    }
    if (!turn.done && !provisional) break;
    for (const span of buildTurn(turn, { chatId, history, system, trace, event, pendingPrompts })) await buffer.add(span);
    pendingPrompts = [];
  }
  await buffer.flush();
  const next = { version: 1, session_id: chatId, offset: newOffset, ...(saved || history.toJSON()) };
  writeAtomic(stateFile, JSON.stringify(next));
  return { sent: buffer.sent };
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
