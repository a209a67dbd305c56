// Time for the Codex recorder to send the new last turn of a ~20 MB rollout
// whose earlier turns the state already covers. Also times the first, full
// send of the same rollout. Talks only to a local stand-in on 127.0.0.1.
// The new turn is sent with and without redaction (QUORVANE_REDACT=false), in pairs, and
// beside each pair `node -e 0` is started the same way: the reference a new turn is held to.
//   node bench/codex_recorder_bench.mjs [sizeMB] [pairs]   (CODEX_RECORDER=<file> runs another copy)
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = process.env.CODEX_RECORDER || path.join(here, "..", "embedded", "codex-npm-0.4.2", "package", "dist", "index.mjs");
const targetBytes = Number(process.argv[2] || 20) * 1024 * 1024;
const PAIRS = Number(process.argv[3] || 11);
const CHAT = "01a28943-73b3-7181-aec8-0000bench0001";

let clock = Date.parse("2026-12-18T09:00:00Z");
const rec = (type, payload) => JSON.stringify({ timestamp: new Date((clock += 250)).toISOString(), type, payload }) + "\n";
const filler = (n, seed) => {
  let s = "";
  while (s.length < n) s += `${seed} line ${s.length}: lorem ipsum dolor sit amet, consectetur adipiscing elit\n`;
  return s.slice(0, n);
};

function turn(id, calls, outBytes) {
  let s = rec("turn_context", { turn_id: id, model: "gpt-5.5", cwd: "/home/dev/src/shop" });
  s += rec("response_item", { type: "message", role: "user", content: [{ type: "input_text", text: `Task ${id}: refactor the module` }] });
  s += rec("event_msg", { type: "user_message", message: `Task ${id}: refactor the module` });
  let total = 0;
  for (let i = 0; i < calls; i++) {
    s += rec("response_item", { type: "reasoning", id: `rs_${id}_${i}`, summary: [{ type: "summary_text", text: "Looking at the next file." }] });
    s += rec("response_item", { type: "function_call", id: `fc_${id}_${i}`, name: "exec_command", arguments: JSON.stringify({ cmd: `sed -n 1,200p src/file${i}.ts` }), call_id: `call_${id}_${i}` });
    s += rec("response_item", { type: "function_call_output", call_id: `call_${id}_${i}`, output: `Process exited with code 0\nOutput:\n${filler(outBytes, id)}` });
    total += 1234;
    s += rec("event_msg", { type: "token_count", info: { total_token_usage: { input_tokens: total, output_tokens: 40 }, last_token_usage: { input_tokens: 1234, cached_input_tokens: 1000, output_tokens: 40, total_tokens: 1274 } } });
  }
  s += rec("response_item", { type: "message", id: `msg_${id}`, role: "assistant", content: [{ type: "output_text", text: `Done with ${id}.` }] });
  s += rec("event_msg", { type: "task_complete", turn_id: id, last_agent_message: `Done with ${id}.` });
  return s;
}

// The recorder writes its own CPU time (user + system) to a file as it exits: on a
// shared machine that varies less than the wall time.
const probeDir = fs.mkdtempSync(path.join(os.tmpdir(), "codex-bench-probe-"));
const cpuFile = path.join(probeDir, "cpu");
const probe = path.join(probeDir, "probe.mjs");
fs.writeFileSync(probe, `import fs from "node:fs";\nprocess.on("exit", () => { const u = process.resourceUsage(); fs.writeFileSync(${JSON.stringify(cpuFile)}, String(u.userCPUTime + u.systemCPUTime)); });\n`);
let lastCpuMs = 0;

function run(input, env, args = [SCRIPT]) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const child = spawn(process.execPath, ["--import", pathToFileURL(probe).href, ...args], { env: { PATH: process.env.PATH, ...env }, stdio: ["pipe", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("close", (code) => {
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      lastCpuMs = Number(fs.readFileSync(cpuFile, "utf8")) / 1000;
      code === 0 ? resolve(ms) : reject(new Error(`recorder exit ${code}: ${err}`));
    });
    child.stdin.end(input);
  });
}

let spans = 0;
let requests = 0;
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    requests++;
    const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    spans += body.resourceSpans[0].scopeSpans[0].spans.length;
    res.end("{}");
  });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "codex-bench-"));
const file = path.join(dir, `rollout-${CHAT}.jsonl`);
const meta = rec("session_meta", { id: CHAT, base_instructions: { text: filler(20000, "system") } });
fs.writeFileSync(file, meta);
let n = 0;
while (fs.statSync(file).size < targetBytes) fs.appendFileSync(file, turn(`t${++n}`, 40, 6000));
const env = {
  TRACE_TO_LANGFUSE: "true", LANGFUSE_BASE_URL: `http://127.0.0.1:${server.address().port}`,
  LANGFUSE_PUBLIC_KEY: "pk", LANGFUSE_SECRET_KEY: "sk", LANGFUSE_FLUSH_AT: "20", LANGFUSE_TIMEOUT: "120",
  LANGFUSE_CODEX_TAGS: '["tool:codex"]', LANGFUSE_CODEX_METADATA: '{"branch":"main"}', NODE_OPTIONS: "--max-old-space-size=4096",
};
const stop = (turnId) => JSON.stringify({ session_id: CHAT, turn_id: turnId, transcript_path: file, cwd: "/home/dev/src/shop", hook_event_name: "Stop" });

const size = fs.statSync(file).size;
const full = await run(stop(`t${n}`), env);
console.log(`full send: ${(size / 1048576).toFixed(1)} MB, ${n} turns, ${spans} spans in ${requests} requests: ${full.toFixed(0)} ms`);

// The same new turn, sent once with redaction and once without (QUORVANE_REDACT=false),
// alternating, so the figures see the same machine load.
const times = { on: [], off: [], bare: [] };
const cpu = { on: [], off: [], bare: [] };
const state = `${file}.langfuse-state.json`;
for (let k = 0; k < PAIRS; k++) {
  spans = 0;
  requests = 0;
  const saved = fs.readFileSync(state);
  fs.appendFileSync(file, turn(`t${++n}`, 40, 6000));
  for (const mode of k % 2 ? ["off", "on"] : ["on", "off"]) {
    fs.writeFileSync(state, saved);
    times[mode].push(await run(stop(`t${n}`), mode === "off" ? { ...env, QUORVANE_REDACT: "false" } : env));
    cpu[mode].push(lastCpuMs);
  }
  times.bare.push(await run(stop(`t${n}`), env, ["-e", "0"]));
  cpu.bare.push(lastCpuMs);
}
const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
const min = (a) => Math.min(...a);
const [on, off] = [median(times.on), median(times.off)];
console.log(`new last turn of a ${(fs.statSync(file).size / 1048576).toFixed(1)} MB rollout (${spans / 2} spans, ${requests / 2} requests), median of ${PAIRS} (process start included):`);
console.log(`  wall: redaction on ${on.toFixed(0)} ms, off ${off.toFixed(0)} ms: redaction adds ${(((on - off) / off) * 100).toFixed(1)}%`);
const [cOn, cOff] = [median(cpu.on), median(cpu.off)];
console.log(`  CPU:  redaction on ${cOn.toFixed(0)} ms, off ${cOff.toFixed(0)} ms: redaction adds ${(((cOn - cOff) / cOff) * 100).toFixed(1)}%`);
const [bare, bareMin, onMin] = [median(times.bare), min(times.bare), min(times.on)];
console.log(`  reference \`node -e 0\` started the same way: wall min ${bareMin.toFixed(0)} ms, median ${bare.toFixed(0)} ms, CPU median ${median(cpu.bare).toFixed(0)} ms`);
console.log(`  new turn (redaction on): wall min ${onMin.toFixed(0)} ms = ${(onMin / bareMin).toFixed(2)}x the reference, median ${(on / bare).toFixed(2)}x; CPU ${(cOn / median(cpu.bare)).toFixed(2)}x (target: at most 2x)`);
const empty = await run(stop(`t${n}`), env);
console.log(`run with nothing new: ${empty.toFixed(0)} ms`);
server.close();
fs.rmSync(dir, { recursive: true, force: true });
fs.rmSync(probeDir, { recursive: true, force: true });
