// Shared by the tests of the Codex and Cursor recorders (not carried into the program).
// A stand-in for Langfuse's trace ingestion on 127.0.0.1, and a runner that
// starts a recorder as its own process, the way the drain does.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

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

// The redaction block that both Node recorders carry, taken from a recorder's
// script, and the shared case table.
const BEGIN = "// ---------------------------------------------------------------- redaction (begin)";
const END = "// ---------------------------------------------------------------- redaction (end)";

export function redactionBlock(script) {
  const text = fs.readFileSync(script, "utf8");
  const a = text.indexOf(BEGIN);
  const b = text.indexOf(END);
  if (a < 0 || b < a) throw new Error(`${script}: no redaction block`);
  return text.slice(a, b + END.length);
}

// The block's functions, evaluated with the given environment.
export function loadRedaction(script, env = {}) {
  return new Function("process", `${redactionBlock(script)}\nreturn { redactText, redactDeep };`)({ env });
}

export function redactionCases() {
  const file = path.join(path.dirname(fileURLToPath(import.meta.url)), "redaction-cases.json");
  return JSON.parse(fs.readFileSync(file, "utf8")).cases;
}

// The table's cases, the switch and the copies' equality, for one recorder.
export function redactionTests(test, script, otherScript) {
  test("every case of the shared table", () => {
    const { redactText } = loadRedaction(script);
    for (const c of redactionCases()) {
      if (c.kind) {
        const got = redactText(c.before + c.secret + c.after);
        assert.equal(got, `${c.before}[redacted: ${c.kind}]${c.after}`, `${c.kind}: ${JSON.stringify(c.secret)}`);
      } else {
        assert.equal(redactText(c.text), c.text);
      }
    }
  });
  test("texts inside values are redacted, keys kept; QUORVANE_REDACT=false turns it off", () => {
    const secret = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
    const value = { cmd: `echo ${secret}`, list: [secret, 3], token: null };
    assert.deepEqual(loadRedaction(script).redactDeep(value), { cmd: "echo [redacted: github-token]", list: ["[redacted: github-token]", 3], token: null });
    for (const off of ["false", "FALSE", " false "]) {
      assert.deepEqual(loadRedaction(script, { QUORVANE_REDACT: off }).redactDeep(value), value);
    }
    assert.equal(loadRedaction(script, { QUORVANE_REDACT: "true" }).redactText(secret), "[redacted: github-token]");
  });
  test("the other Node recorder carries the same redaction", () => {
    assert.equal(redactionBlock(script), redactionBlock(otherScript));
  });
}
