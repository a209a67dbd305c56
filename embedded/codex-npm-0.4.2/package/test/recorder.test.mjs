import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { ids, runRecorder, startIngest } from "../../../test-harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.join(here, "..", "dist", "index.mjs");
const FIXTURES = path.join(here, "fixtures");
const FIXTURE_ROLLOUT = fs.readFileSync(path.join(FIXTURES, "rollout.jsonl"), "utf8");
const FIXTURE_STOP = JSON.parse(fs.readFileSync(path.join(FIXTURES, "hook-Stop.json"), "utf8"));
const CHAT = FIXTURE_STOP.session_id;
const TURN1 = FIXTURE_STOP.turn_id;

let ingest;
let dir;
before(async () => { ingest = await startIngest(); });
after(async () => { await ingest.close(); });
beforeEach(() => {
  ingest.reset();
  ingest.delayMs = 0;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "codex-rec-"));
});

function env(extra = {}) {
  return {
    TRACE_TO_LANGFUSE: "true",
    LANGFUSE_BASE_URL: ingest.url,
    LANGFUSE_PUBLIC_KEY: "pk-test",
    LANGFUSE_SECRET_KEY: "sk-test",
    LANGFUSE_FLUSH_AT: "20",
    LANGFUSE_TIMEOUT: "10",
    LANGFUSE_CODEX_USER_ID: "dev-one",
    LANGFUSE_CODEX_TAGS: JSON.stringify(["tool:codex", "repo:github.com/acme/shop", "machine:m1"]),
    LANGFUSE_CODEX_METADATA: JSON.stringify({ branch: "main", repo_url: "github.com/acme/shop", plan: "" }),
    ...extra,
  };
}

function rolloutFile(text) {
  const file = path.join(dir, `rollout-${CHAT}.jsonl`);
  fs.writeFileSync(file, text);
  return file;
}

function stop(file, turnId, extra = {}) {
  return JSON.stringify({ ...FIXTURE_STOP, transcript_path: file, turn_id: turnId, ...extra });
}

const stateOf = (file) => fs.readFileSync(`${file}.langfuse-state.json`, "utf8");

let clock = Date.parse("2026-12-18T14:00:00.000Z");
const rec = (type, payload) => JSON.stringify({ timestamp: new Date((clock += 1000)).toISOString(), type, payload }) + "\n";
const usage = (i, o) => ({ input_tokens: i, cached_input_tokens: 100, cache_write_input_tokens: 0, output_tokens: o, reasoning_output_tokens: 0, total_tokens: i + o });

// One whole turn as Codex writes it: context, injected AGENTS.md block, the
// prompt, tool calls with their outputs, the answer and the token counts.
function turn({ id, prompt, calls = [], answer = "ok", done = true }) {
  let total = { input_tokens: 0, cached_input_tokens: 0, cache_write_input_tokens: 0, output_tokens: 0, reasoning_output_tokens: 0, total_tokens: 0 };
  const count = (u) => {
    total = Object.fromEntries(Object.keys(total).map((k) => [k, total[k] + u[k]]));
    return rec("event_msg", { type: "token_count", info: { total_token_usage: total, last_token_usage: u } });
  };
  let s = rec("turn_context", { turn_id: id, model: "gpt-5.5", cwd: "/home/dev/src/shop" });
  s += rec("response_item", { type: "message", role: "user", content: [{ type: "input_text", text: "# AGENTS.md instructions for /home/dev/src/shop\n\n<INSTRUCTIONS>\nbe terse\n</INSTRUCTIONS>" }] });
  s += rec("response_item", { type: "message", role: "user", content: [{ type: "input_text", text: prompt }] });
  s += rec("event_msg", { type: "user_message", message: prompt });
  calls.forEach((c, i) => {
    s += rec("response_item", { type: "function_call", id: `fc_${id}_${i}`, name: "exec_command", arguments: JSON.stringify({ cmd: c.cmd }), call_id: `call_${id}_${i}` });
    s += rec("response_item", { type: "function_call_output", call_id: `call_${id}_${i}`, output: c.output });
    s += count(usage(1000 + i, 10 + i));
  });
  s += rec("response_item", { type: "message", id: `msg_${id}`, role: "assistant", content: [{ type: "output_text", text: answer }] });
  s += count(usage(2000, 50));
  if (done) s += rec("event_msg", { type: "task_complete", turn_id: id, last_agent_message: answer });
  return s;
}

describe("codex recorder", () => {
  test("the fixture turn becomes one trace: agent root, generations with usage, the tool call", async () => {
    const file = rolloutFile(FIXTURE_ROLLOUT);
    const r = await runRecorder(SCRIPT, stop(file, TURN1), env());
    assert.equal(r.code, 0, r.stderr);

    const req = ingest.requests[0];
    assert.equal(req.method, "POST");
    assert.equal(req.url, "/api/public/otel/v1/traces");
    assert.equal(req.headers.authorization, `Basic ${Buffer.from("pk-test:sk-test").toString("base64")}`);
    assert.equal(req.headers["x-langfuse-ingestion-version"], "4");

    const spans = ingest.spans();
    const want = ids(CHAT, TURN1);
    assert.deepEqual(new Set(spans.map((s) => s.traceId)), new Set([want.traceId]));
    const root = spans.find((s) => s.parent === null);
    assert.equal(root.spanId, want.spanId);
    assert.equal(root.type, "agent");
    assert.equal(root.input, "Please commit all changes");
    assert.equal(root.output, "Done: committed the changes with message 'test'.");

    const gens = spans.filter((s) => s.type === "generation");
    const tools = spans.filter((s) => s.type === "tool");
    assert.equal(spans.length, 4);
    assert.equal(gens.length, 2);
    assert.equal(tools.length, 1);
    for (const s of [...gens, ...tools]) assert.equal(s.parent, root.spanId);
    for (const g of gens) {
      assert.equal(g.attrs["langfuse.observation.model.name"], "gpt-5.5");
      // Per response, not the running total of the turn.
      assert.deepEqual(g.usage, { input: 1300, input_cached_tokens: 200, output: 50, output_reasoning_tokens: 10, total: 1560 });
      assert.equal(g.input[0].role, "system");
      assert.match(g.input[0].content, /^You are Codex/);
    }
    assert.equal(gens[0].input.at(-1).content, "Please commit all changes");
    assert.equal(gens[0].output.tool_calls[0].name, "exec_command");
    assert.equal(gens[1].input.at(-1).role, "tool");
    assert.equal(gens[1].output.content, "Done: committed the changes with message 'test'.");
    assert.equal(tools[0].name, "exec_command");
    assert.deepEqual(tools[0].input, { cmd: "git add . && git commit -m test" });
    assert.match(tools[0].output, /\[main \(root-commit\) 34eee98\] test/);
    assert.equal(tools[0].attrs["langfuse.observation.level"], undefined);

    for (const s of spans) {
      assert.equal(s.attrs["langfuse.trace.name"], "codex");
      assert.equal(s.attrs["langfuse.session.id"], CHAT);
      assert.equal(s.attrs["langfuse.user.id"], "dev-one");
      assert.deepEqual(s.attrs["langfuse.trace.tags"], ["tool:codex", "repo:github.com/acme/shop", "machine:m1"]);
      assert.equal(s.attrs["langfuse.trace.metadata.branch"], "main");
      assert.equal(s.attrs["langfuse.trace.metadata.repo_url"], "github.com/acme/shop");
      assert.match(s.raw.startTimeUnixNano, /^\d+$/);
      assert.ok(s.end >= s.start);
    }
    assert.equal(JSON.parse(stateOf(file)).offset, Buffer.byteLength(FIXTURE_ROLLOUT));

    ingest.reset();
    const again = await runRecorder(SCRIPT, stop(file, TURN1), env());
    assert.equal(again.code, 0, again.stderr);
    assert.equal(ingest.requests.length, 0, "a second run sends nothing new");
  });

  test("does nothing unless tracing is switched on", async () => {
    const file = rolloutFile(FIXTURE_ROLLOUT);
    for (const value of [undefined, "false", ""]) {
      const r = await runRecorder(SCRIPT, stop(file, TURN1), env({ TRACE_TO_LANGFUSE: value }));
      assert.equal(r.code, 0, r.stderr);
    }
    assert.equal(ingest.requests.length, 0);
    assert.equal(fs.existsSync(`${file}.langfuse-state.json`), false);
  });

  test("a resumed rollout sends only the new turn, with the earlier conversation in its input", async () => {
    const file = rolloutFile(FIXTURE_ROLLOUT);
    assert.equal((await runRecorder(SCRIPT, stop(file, TURN1), env())).code, 0);
    ingest.reset();

    fs.appendFileSync(file, turn({ id: "t2", prompt: "Run the tests", calls: [{ cmd: "npm test", output: "Process exited with code 1\nOutput:\n2 failing\n" }], answer: "Two tests fail." }));
    const r = await runRecorder(SCRIPT, stop(file, "t2"), env());
    assert.equal(r.code, 0, r.stderr);
    const spans = ingest.spans();
    assert.deepEqual(new Set(spans.map((s) => s.traceId)), new Set([ids(CHAT, "t2").traceId]));
    const root = spans.find((s) => s.parent === null);
    assert.equal(root.input, "Run the tests", "the AGENTS.md block is not the prompt");
    assert.equal(root.output, "Two tests fail.");
    const tool = spans.find((s) => s.type === "tool");
    assert.equal(tool.attrs["langfuse.observation.level"], "ERROR");
    assert.match(tool.attrs["langfuse.observation.status_message"], /^exit code 1: 2 failing/);
    const gens = spans.filter((s) => s.type === "generation");
    assert.deepEqual(gens.map((g) => g.usage.input), [1000 - 100, 2000 - 100]);
    const firstInput = JSON.stringify(gens[0].input);
    assert.ok(firstInput.includes("Please commit all changes"), "history carried over from the state");
    assert.ok(firstInput.includes("Done: committed the changes"));
  });

  test("401 and 503 fail the run and leave the state as it was", async () => {
    for (const status of [401, 503]) {
      const file = rolloutFile(FIXTURE_ROLLOUT);
      fs.rmSync(`${file}.langfuse-state.json`, { force: true });
      ingest.reset();
      assert.equal((await runRecorder(SCRIPT, stop(file, TURN1), env())).code, 0);
      const before = stateOf(file);
      fs.appendFileSync(file, turn({ id: `t-${status}`, prompt: "next" }));
      ingest.answers.push(status);
      const r = await runRecorder(SCRIPT, stop(file, `t-${status}`), env());
      assert.notEqual(r.code, 0);
      assert.match(r.stderr, new RegExp(`HTTP ${status}`));
      assert.equal(r.stderr.trim().split("\n").length, 1, "one line on stderr");
      assert.equal(stateOf(file), before);

      // Once Langfuse accepts, the same turn goes out with the same ids.
      const ok = await runRecorder(SCRIPT, stop(file, `t-${status}`), env());
      assert.equal(ok.code, 0, ok.stderr);
      const [failed, sent] = ingest.requests.slice(-2).map((q) => q.spans.map((s) => s.spanId));
      assert.deepEqual(sent, failed);
    }
  });

  test("an unreachable server fails the run", async () => {
    const file = rolloutFile(FIXTURE_ROLLOUT);
    const r = await runRecorder(SCRIPT, stop(file, TURN1), env({ LANGFUSE_BASE_URL: "http://127.0.0.1:1" }));
    assert.notEqual(r.code, 0);
    assert.match(r.stderr, /^codex recorder: langfuse http:\/\/127\.0\.0\.1:1: batch 1 \(0 spans sent before\): /);
    assert.equal(fs.existsSync(`${file}.langfuse-state.json`), false);
  });

  test("a line cut in the middle is not read; the turn is sent again whole once it is written", async () => {
    const whole = turn({ id: "t2", prompt: "Explain", answer: "Because of the cache." });
    const cutAt = whole.indexOf("Because of") + 4;
    const file = rolloutFile(FIXTURE_ROLLOUT + whole.slice(0, cutAt));
    const r1 = await runRecorder(SCRIPT, stop(file, "t2"), env());
    assert.equal(r1.code, 0, r1.stderr);
    const first = ingest.spans().filter((s) => s.traceId === ids(CHAT, "t2").traceId);
    assert.equal(first.find((s) => s.parent === null).input, "Explain");
    assert.equal(first.filter((s) => s.type === "generation").length, 0, "the cut answer line was not read");
    assert.ok(JSON.parse(stateOf(file)).offset <= Buffer.byteLength(FIXTURE_ROLLOUT), "state stays before the unfinished turn");

    ingest.reset();
    fs.appendFileSync(file, whole.slice(cutAt));
    const r2 = await runRecorder(SCRIPT, stop(file, "t2"), env());
    assert.equal(r2.code, 0, r2.stderr);
    const second = ingest.spans();
    assert.deepEqual(new Set(second.map((s) => s.traceId)), new Set([ids(CHAT, "t2").traceId]));
    const gen = second.find((s) => s.type === "generation");
    assert.equal(gen.output.content, "Because of the cache.");
    assert.equal(second.find((s) => s.parent === null).spanId, first.find((s) => s.parent === null).spanId);
    assert.equal(JSON.parse(stateOf(file)).offset, fs.statSync(file).size);
  });

  test("a turn_context repeated inside a turn does not split the turn", async () => {
    const lines = turn({ id: "t9", prompt: "two steps", calls: [{ cmd: "a", output: "A" }], answer: "both done" }).split("\n");
    const at = lines.findIndex((l) => l.includes('"function_call_output"')) + 1;
    lines.splice(at, 0, rec("turn_context", { turn_id: "t9", model: "gpt-5.5" }).trimEnd());
    const file = rolloutFile(lines.join("\n"));
    const r = await runRecorder(SCRIPT, stop(file, "t9"), env());
    assert.equal(r.code, 0, r.stderr);
    const spans = ingest.spans();
    assert.equal(spans.filter((s) => s.parent === null).length, 1);
    assert.equal(spans.filter((s) => s.type === "generation").length, 2);
    assert.equal(spans.find((s) => s.parent === null).output, "both done");
  });

  test("a generation's input keeps the system message and the newest messages within 50,000 characters", async () => {
    const calls = Array.from({ length: 24 }, (_, i) => ({ cmd: `step ${i}`, output: `${i}:`.padEnd(4000 + i * 10, "x") }));
    calls.push({ cmd: "big", output: "B".repeat(60000) });
    const meta = rec("session_meta", { id: CHAT, base_instructions: { text: "SYSTEM PROMPT" } });
    const file = rolloutFile(meta + turn({ id: "long", prompt: "go", calls }));
    const r = await runRecorder(SCRIPT, stop(file, "long"), env({ LANGFUSE_CODEX_MAX_CHARS: "0" }));
    assert.equal(r.code, 0, r.stderr);
    const gens = ingest.spans().filter((s) => s.type === "generation");
    assert.equal(gens.length, calls.length + 1);

    const size = (m) => JSON.stringify(m).length;
    gens.forEach((g, i) => {
      // Before generation i: the AGENTS.md block, the prompt and i call/output pairs.
      const before = 2 + 2 * i;
      assert.deepEqual(g.input[0], { role: "system", content: "SYSTEM PROMPT" });
      let kept = g.input.slice(1);
      let left = 0;
      const note = kept[0] && kept[0].role === "system" ? kept.shift() : null;
      if (note) left = Number(/(\d+) earlier messages? left out/.exec(note.content)[1]);
      assert.equal(kept.length + left, before, `generation ${i}`);
      const total = kept.reduce((a, m) => a + size(m), 0);
      assert.ok(kept.length === 1 || total <= 50000, `generation ${i} keeps ${total} characters`);
      if (left) assert.ok(kept.length >= 1);
      assert.ok(JSON.stringify(g.input).length < 50000 + 2 * 61000);
    });
    // After the oversized output only that newest message is kept.
    const last = gens.at(-1).input;
    assert.equal(last.length, 3);
    assert.equal(last[2].content.length, 60000);
    assert.match(last[1].content, /^\[\d+ earlier messages left out\]$/);
    // An early generation has nothing to leave out yet.
    assert.equal(gens[0].input.length, 3);
  });

  test("with a text limit the whole input stays within it, the system message cut to a quarter, the cut in the metadata", async () => {
    const system = "S".repeat(20000);
    const calls = Array.from({ length: 12 }, (_, i) => ({ cmd: `step ${i}`, output: `${i}:`.padEnd(1500, "o") }));
    const meta = rec("session_meta", { id: CHAT, base_instructions: { text: system } });
    const file = rolloutFile(meta + turn({ id: "w", prompt: "go", calls }));
    for (const [limit, window] of [["", 10000], ["4000", 4000], ["200000", 50000]]) {
      ingest.reset();
      fs.rmSync(`${file}.langfuse-state.json`, { force: true });
      const r = await runRecorder(SCRIPT, stop(file, "w"), env({ LANGFUSE_CODEX_MAX_CHARS: limit }));
      assert.equal(r.code, 0, r.stderr);
      const gens = ingest.spans().filter((s) => s.type === "generation");
      assert.equal(gens.length, calls.length + 1);
      const share = window / 4;
      gens.forEach((g, i) => {
        const text = g.attrs["langfuse.observation.input"];
        assert.ok(text.length <= window, `limit ${limit}: generation ${i} input is ${text.length} characters`);
        assert.equal(g.input[0].content, `${"S".repeat(share)}\n...[truncated: ${share} of 20000 characters shown]`);
        const cut = JSON.parse(g.attrs["langfuse.observation.metadata.input_cut"]);
        const note = g.input[1].role === "system" ? Number(/^\[(\d+) earlier/.exec(g.input[1].content)[1]) : 0;
        assert.deepEqual(cut, { ...(note ? { messages_left_out: note } : {}), system_characters_shown: share, system_characters: 20000 });
        // Before generation i: the AGENTS.md block, the prompt and i call/output pairs.
        assert.equal(g.input.length - 1 - (note ? 1 : 0) + note, 2 + 2 * i, `limit ${limit}: generation ${i}`);
      });
      if (window < 50000) assert.ok(JSON.parse(gens.at(-1).attrs["langfuse.observation.metadata.input_cut"]).messages_left_out > 0);
    }
  });

  test("spans go out in batches of LANGFUSE_FLUSH_AT, one request at a time", async () => {
    const calls = Array.from({ length: 30 }, (_, i) => ({ cmd: `echo ${i}`, output: `${i}` }));
    const file = rolloutFile(turn({ id: "many", prompt: "loop", calls }));
    ingest.delayMs = 30;
    const r = await runRecorder(SCRIPT, stop(file, "many"), env({ LANGFUSE_FLUSH_AT: "7" }));
    assert.equal(r.code, 0, r.stderr);
    const total = 1 + 31 + 30;
    assert.equal(ingest.requests.length, Math.ceil(total / 7));
    for (const q of ingest.requests) assert.ok(q.spans.length <= 7);
    assert.equal(ingest.maxInFlight, 1, "never more than one request in flight");
    const spanIds = ingest.spans().map((s) => s.spanId);
    assert.equal(new Set(spanIds).size, total);
  });

  test("turns prompted before the install are not sent, nor their messages in later inputs", async () => {
    const meta = rec("session_meta", { id: CHAT, base_instructions: { text: "SYSTEM" } });
    const old = turn({ id: "old", prompt: "from before the install", calls: [{ cmd: "cat .env", output: "old output" }], answer: "old answer" });
    const installedAt = new Date(clock + 500).toISOString();
    const file = rolloutFile(meta + old + turn({ id: "new", prompt: "after the install", answer: "new answer" }));
    const r = await runRecorder(SCRIPT, stop(file, "new"), env({ QUORVANE_INSTALLED_AT: installedAt }));
    assert.equal(r.code, 0, r.stderr);
    const spans = ingest.spans();
    assert.deepEqual(new Set(spans.map((s) => s.traceId)), new Set([ids(CHAT, "new").traceId]));
    const sent = JSON.stringify(ingest.requests.map((q) => q.spans.map((s) => s.raw)));
    for (const text of ["from before the install", "old output", "old answer"]) assert.ok(!sent.includes(text), text);
    const gen = spans.find((s) => s.type === "generation");
    assert.deepEqual(gen.input[0], { role: "system", content: "SYSTEM" });
    assert.match(gen.input[1].content, /^\[\d+ earlier messages left out\]$/);
    assert.equal(JSON.parse(stateOf(file)).offset, fs.statSync(file).size, "the old turn counts as handled");

    const bad = await runRecorder(SCRIPT, stop(file, "new"), env({ QUORVANE_INSTALLED_AT: "yesterday" }));
    assert.notEqual(bad.code, 0);
    assert.match(bad.stderr, /^codex recorder: QUORVANE_INSTALLED_AT: /);
  });

  test("a fork of a chat from before the install holds only forked_from_id and its own turns: they are sent", async () => {
    const installedAt = new Date(clock).toISOString();
    const meta = rec("session_meta", { id: "fork-1", forked_from_id: CHAT, base_instructions: { text: "SYSTEM" } });
    const file = rolloutFile(meta + turn({ id: "f1", prompt: "in the fork", answer: "forked" }));
    const r = await runRecorder(SCRIPT, JSON.stringify({ ...FIXTURE_STOP, session_id: "fork-1", transcript_path: file, turn_id: "f1" }), env({ QUORVANE_INSTALLED_AT: installedAt }));
    assert.equal(r.code, 0, r.stderr);
    const root = ingest.spans().find((s) => s.parent === null);
    assert.equal(root.spanId, ids("fork-1", "f1").spanId);
    assert.equal(root.input, "in the fork");
  });

  test("a catch-up saves its state after each accepted batch; a refused batch resumes after the last whole turn", async () => {
    const turns = Array.from({ length: 5 }, (_, i) => turn({ id: `c${i}`, prompt: `task ${i}`, calls: [{ cmd: "a", output: "A" }, { cmd: "b", output: "B" }, { cmd: "c", output: "C" }] }));
    const file = rolloutFile(turns.join(""));
    const perTurn = 1 + 4 + 3;
    // Three batches of five go through (the first turn and part of the second), the fourth is refused.
    ingest.answers.push(200, 200, 200, 503);
    const r1 = await runRecorder(SCRIPT, stop(file, "c4"), env({ LANGFUSE_FLUSH_AT: "5" }));
    assert.notEqual(r1.code, 0);
    assert.match(r1.stderr, /batch 4 \(15 spans sent before\): HTTP 503/);
    assert.equal(JSON.parse(stateOf(file)).offset, Buffer.byteLength(turns[0]));
    const first = ingest.spans();
    assert.equal(first.length, 15);

    const r2 = await runRecorder(SCRIPT, stop(file, "c4"), env({ LANGFUSE_FLUSH_AT: "5" }));
    assert.equal(r2.code, 0, r2.stderr);
    const second = ingest.spans().slice(15);
    assert.ok(!second.some((s) => s.traceId === ids(CHAT, "c0").traceId), "the whole first turn is not sent again");
    assert.equal(second.length, 4 * perTurn);
    assert.equal(new Set([...first, ...second].map((s) => s.spanId)).size, 5 * perTurn);
    assert.equal(JSON.parse(stateOf(file)).offset, fs.statSync(file).size);
  });

  test("each turn of a run ends with its own last event, not the next turn's first line", async () => {
    const started = (id) => rec("event_msg", { type: "task_started", turn_id: id });
    const t1 = started("a") + turn({ id: "a", prompt: "first", answer: "one" });
    const t1End = clock;
    clock += 20 * 60 * 1000;
    const file = rolloutFile(t1 + started("b") + turn({ id: "b", prompt: "second", answer: "two" }));
    const r = await runRecorder(SCRIPT, stop(file, "b"), env());
    assert.equal(r.code, 0, r.stderr);
    const roots = ingest.spans().filter((s) => s.parent === null);
    assert.deepEqual(roots.map((s) => s.input), ["first", "second"]);
    assert.equal(roots[0].end, BigInt(t1End) * 1000000n);
    assert.equal(roots[1].end, BigInt(clock) * 1000000n);
  });

  test("the root's cwd is the folder label, never the whole folder", async () => {
    for (const [cwd, tags, want] of [
      ["/home/dev/src/shop", ["tool:codex"], "shop"],
      ["C:\\Users\\dev", ["tool:codex"], "home"],
      ["/home/dev/src/shop", ["tool:codex", "repo:none", "folder:shop-label"], "shop-label"],
    ]) {
      ingest.reset();
      const lines = turn({ id: "w", prompt: "where" }).split("\n").filter(Boolean).map((l) => {
        const o = JSON.parse(l);
        if (o.type === "turn_context") o.payload.cwd = cwd;
        return JSON.stringify(o);
      });
      const file = rolloutFile(lines.join("\n") + "\n");
      fs.rmSync(`${file}.langfuse-state.json`, { force: true });
      const r = await runRecorder(SCRIPT, stop(file, "w"), env({ LANGFUSE_CODEX_TAGS: JSON.stringify(tags) }));
      assert.equal(r.code, 0, r.stderr);
      assert.equal(ingest.spans().find((s) => s.parent === null).attrs["langfuse.observation.metadata.cwd"], want);
    }
  });

  test("texts are cut to the limit with the Claude Code recorder's marker, once", async () => {
    const big = `${"x".repeat(29999)}\u{1F600}`;
    const file = rolloutFile(turn({ id: "big", prompt: "print", calls: [{ cmd: "cat big", output: big }] }));
    const r = await runRecorder(SCRIPT, stop(file, "big"), env());
    assert.equal(r.code, 0, r.stderr);
    const cutText = `${"x".repeat(10000)}\n...[truncated: 10000 of 30000 characters shown]`;
    const spans = ingest.spans();
    assert.equal(spans.find((s) => s.type === "tool").output, cutText);
    assert.equal(spans.filter((s) => s.type === "generation")[1].input.at(-1).content, cutText);
    assert.ok(stateOf(file).length < 20000, "the state keeps the cut text");

    // A cut text the state kept (it can be the window's newest message) is not cut again.
    ingest.reset();
    const state = JSON.parse(stateOf(file));
    fs.writeFileSync(`${file}.langfuse-state.json`, JSON.stringify({ ...state, history: [{ role: "tool", tool_call_id: "call_big_0", content: cutText }] }));
    fs.appendFileSync(file, rec("turn_context", { turn_id: "next", model: "gpt-5.5" }) +
      rec("response_item", { type: "message", role: "assistant", content: [{ type: "output_text", text: "more" }] }) +
      rec("event_msg", { type: "task_complete", turn_id: "next", last_agent_message: "more" }));
    assert.equal((await runRecorder(SCRIPT, stop(file, "next"), env())).code, 0);
    const input = ingest.spans().find((s) => s.type === "generation").input;
    assert.equal(input.at(-1).content, cutText, "cut once, not again on the next run");

    ingest.reset();
    const small = rolloutFile(turn({ id: "s", prompt: "p".repeat(150), calls: [{ cmd: "c", output: "y".repeat(150) }] }));
    fs.rmSync(`${small}.langfuse-state.json`, { force: true });
    assert.equal((await runRecorder(SCRIPT, stop(small, "s"), env({ LANGFUSE_CODEX_MAX_CHARS: "100" }))).code, 0);
    const root = ingest.spans().find((s) => s.parent === null);
    assert.equal(root.input, `${"p".repeat(100)}\n...[truncated: 100 of 150 characters shown]`);
    assert.equal(root.attrs["langfuse.trace.input"], root.input);
  });

  test("secrets in texts are replaced before they go into a span, unless QUORVANE_REDACT=false", async () => {
    const key = "AKIAIOSFODNN7EXAMPLE";
    const rollout = turn({ id: "sec", prompt: `deploy with ${key}`, calls: [{ cmd: "cat .env", output: `Process exited with code 1\nOutput:\nAWS_ACCESS_KEY_ID=${key}\n` }] });
    const file = rolloutFile(rollout);
    assert.equal((await runRecorder(SCRIPT, stop(file, "sec"), env())).code, 0);
    const raw = JSON.stringify(ingest.requests.map((q) => q.spans.map((s) => s.raw)));
    assert.ok(!raw.includes(key));
    const spans = ingest.spans();
    const tool = spans.find((s) => s.type === "tool");
    assert.match(tool.output, /AWS_ACCESS_KEY_ID=\[redacted: aws-access-key\]/);
    assert.match(tool.attrs["langfuse.observation.status_message"], /\[redacted: aws-access-key\]/);
    assert.equal(spans.find((s) => s.parent === null).attrs["langfuse.trace.input"], "deploy with [redacted: aws-access-key]");
    assert.ok(!stateOf(file).includes(key), "nor in the kept history");

    ingest.reset();
    fs.rmSync(`${file}.langfuse-state.json`);
    assert.equal((await runRecorder(SCRIPT, stop(file, "sec"), env({ QUORVANE_REDACT: "false" }))).code, 0);
    assert.ok(JSON.stringify(ingest.requests.map((q) => q.spans.map((s) => s.raw))).includes(key));
  });
});
