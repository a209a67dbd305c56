// Shared by the tests of the Codex and Cursor recorders (not carried into the program).
// A stand-in for Langfuse's trace ingestion on 127.0.0.1, and a runner that
// starts a recorder as its own process, the way the drain does.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import http from "node:http";

export async function startIngest() {
  const ingest = {
    requests: [],
    answers: [], // statuses to give, in order; 200 once empty
    delayMs: 0,
    inFlight: 0,
    maxInFlight: 0,
    spans() {
      return this.requests.filter((r) => r.status < 300).flatMap((r) => r.spans);
    },
    reset() {
      this.requests = [];
      this.answers = [];
      this.maxInFlight = 0;
    },
  };
  const server = http.createServer((req, res) => {
    ingest.inFlight++;
    ingest.maxInFlight = Math.max(ingest.maxInFlight, ingest.inFlight);
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const status = ingest.answers.length ? ingest.answers.shift() : 200;
      let body = null;
      try { body = JSON.parse(Buffer.concat(chunks).toString("utf8")); } catch {}
      const spans = body ? body.resourceSpans.flatMap((r) => r.scopeSpans.flatMap((s) => s.spans)).map(view) : [];
      ingest.requests.push({ method: req.method, url: req.url, headers: req.headers, status, spans });
      setTimeout(() => {
        ingest.inFlight--;
        res.writeHead(status, { "content-type": "application/json" });
        res.end("{}");
      }, ingest.delayMs);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  ingest.url = `http://127.0.0.1:${server.address().port}`;
  ingest.close = () => new Promise((r) => server.close(r));
  return ingest;
}

function decode(v) {
  if ("stringValue" in v) return v.stringValue;
  if ("boolValue" in v) return v.boolValue;
  if ("intValue" in v) return Number(v.intValue);
  if ("doubleValue" in v) return v.doubleValue;
  if ("arrayValue" in v) return (v.arrayValue.values || []).map(decode);
  return undefined;
}

// A span with its attributes as a plain object and JSON-valued ones parsed.
export function view(s) {
  const attrs = Object.fromEntries(s.attributes.map((a) => [a.key, decode(a.value)]));
  const json = (k) => {
    const v = attrs[k];
    if (typeof v !== "string") return v;
    try { return JSON.parse(v); } catch { return v; }
  };
  return {
    raw: s, name: s.name, traceId: s.traceId, spanId: s.spanId, parent: s.parentSpanId || null,
    start: BigInt(s.startTimeUnixNano), end: BigInt(s.endTimeUnixNano),
    type: attrs["langfuse.observation.type"], attrs,
    input: json("langfuse.observation.input"), output: json("langfuse.observation.output"),
    usage: json("langfuse.observation.usage_details"),
  };
}

export function ids(chat, stable) {
  const h = createHash("sha256").update(`${chat}:${stable}`).digest("hex");
  return { traceId: h.slice(0, 32), spanId: h.slice(32, 48) };
}

export function runRecorder(script, input, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [script], {
      env: { PATH: process.env.PATH, SYSTEMROOT: process.env.SYSTEMROOT, ...env },
      stdio: ["pipe", "pipe", "pipe"],
    });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.on("error", reject);
    child.on("close", (code) => resolve({ code, stdout, stderr }));
    child.stdin.end(input);
  });
}
