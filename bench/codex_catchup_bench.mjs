// A first send (catch-up) of a big Codex rollout: time, peak resident memory of the
// recorder process, requests and spans, and the state the run leaves. Talks only to a
// local stand-in on 127.0.0.1.
//   node bench/codex_catchup_bench.mjs [sizeMB]   (default 100)
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = process.env.CODEX_RECORDER || path.join(here, "..", "embedded", "codex-npm-0.4.2", "package", "dist", "index.mjs");
const targetBytes = Number(process.argv[2] || 100) * 1024 * 1024;
const CHAT = "01a28943-73b3-7181-aec8-0000bench0002";

let clock = Date.parse("2026-12-18T09:00:00Z");
const rec = (type, payload) => JSON.stringify({ timestamp: new Date((clock += 250)).toISOString(), type, payload }) + "\n";
const filler = (n, seed) => {
  let s = "";
  while (s.length < n) s += `${seed} line ${s.length}: lorem ipsum dolor sit amet, consectetur adipiscing elit\n`;
  return s.slice(0, n);
};

// Turns as Codex writes them; every tenth has one output far over the text limit.
function turn(id, calls, outBytes, big) {
  let s = rec("event_msg", { type: "task_started", turn_id: id });
  s += rec("turn_context", { turn_id: id, model: "gpt-5.5", cwd: "/home/dev/src/shop" });
  s += rec("response_item", { type: "message", role: "user", content: [{ type: "input_text", text: `Task ${id}: refactor the module` }] });
  s += rec("event_msg", { type: "user_message", message: `Task ${id}: refactor the module` });
  let total = 0;
  for (let i = 0; i < calls; i++) {
    s += rec("response_item", { type: "reasoning", id: `rs_${id}_${i}`, summary: [{ type: "summary_text", text: "Looking at the next file." }] });
    s += rec("response_item", { type: "function_call", id: `fc_${id}_${i}`, name: "exec_command", arguments: JSON.stringify({ cmd: `sed -n 1,200p src/file${i}.ts` }), call_id: `call_${id}_${i}` });
    s += rec("response_item", { type: "function_call_output", call_id: `call_${id}_${i}`, output: `Process exited with code 0\nOutput:\n${filler(big && i === 0 ? 3_000_000 : outBytes, id)}` });
    total += 1234;
    s += rec("event_msg", { type: "token_count", info: { total_token_usage: { input_tokens: total, output_tokens: 40 }, last_token_usage: { input_tokens: 1234, cached_input_tokens: 1000, output_tokens: 40, total_tokens: 1274 } } });
  }
  s += rec("response_item", { type: "message", id: `msg_${id}`, role: "assistant", content: [{ type: "output_text", text: `Done with ${id}.` }] });
  s += rec("event_msg", { type: "task_complete", turn_id: id, last_agent_message: `Done with ${id}.` });
  return s;
}

let spans = 0;
let requests = 0;
let uploaded = 0;
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    requests++;
    const body = Buffer.concat(chunks);
    uploaded += body.length;
    spans += JSON.parse(body.toString("utf8")).resourceSpans[0].scopeSpans[0].spans.length;
    res.end("{}");
  });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "codex-catchup-"));
const file = path.join(dir, `rollout-${CHAT}.jsonl`);
fs.writeFileSync(file, rec("session_meta", { id: CHAT, base_instructions: { text: filler(20000, "system") } }));
let n = 0;
let size = 0;
while (size < targetBytes) {
  const t = turn(`t${++n}`, 40, 6000, n % 10 === 0);
  fs.appendFileSync(file, t);
  size += Buffer.byteLength(t);
}
size = fs.statSync(file).size;

// The recorder reports its own peak resident memory as it exits.
const rssFile = path.join(dir, "maxrss");
const probe = path.join(dir, "probe.mjs");
fs.writeFileSync(probe, `import fs from "node:fs";\nprocess.on("exit", () => fs.writeFileSync(${JSON.stringify(rssFile)}, String(process.resourceUsage().maxRSS)));\n`);
const env = {
  PATH: process.env.PATH, TRACE_TO_LANGFUSE: "true", LANGFUSE_BASE_URL: `http://127.0.0.1:${server.address().port}`,
  LANGFUSE_PUBLIC_KEY: "pk", LANGFUSE_SECRET_KEY: "sk", LANGFUSE_FLUSH_AT: "20", LANGFUSE_TIMEOUT: "120",
  LANGFUSE_CODEX_TAGS: '["tool:codex"]', LANGFUSE_CODEX_METADATA: '{"branch":"main"}', NODE_OPTIONS: "--max-old-space-size=4096",
};
const input = JSON.stringify({ session_id: CHAT, turn_id: `t${n}`, transcript_path: file, cwd: "/home/dev/src/shop", hook_event_name: "Stop" });
const t0 = process.hrtime.bigint();
const code = await new Promise((resolve, reject) => {
  const child = spawn(process.execPath, ["--import", pathToFileURL(probe).href, SCRIPT], { env, stdio: ["pipe", "ignore", "inherit"] });
  child.on("error", reject);
  child.on("close", resolve);
  child.stdin.end(input);
});
const ms = Number(process.hrtime.bigint() - t0) / 1e6;
const rssMB = Number(fs.readFileSync(rssFile, "utf8")) / 1024;
const state = JSON.parse(fs.readFileSync(`${file}.langfuse-state.json`, "utf8"));
console.log(`catch-up of a ${(size / 1048576).toFixed(1)} MB rollout, ${n} turns: exit ${code}, ${(ms / 1000).toFixed(1)} s, peak RSS ${rssMB.toFixed(0)} MB`);
console.log(`  ${spans} spans in ${requests} requests, ${(uploaded / 1048576).toFixed(0)} MB uploaded; state offset ${state.offset === size ? "at the end" : state.offset}`);
console.log(`  uploaded ${(uploaded / size).toFixed(2)}x the rollout (reference: the rollout's ${(size / 1048576).toFixed(1)} MB; target: at most 2x)`);
server.close();
fs.rmSync(dir, { recursive: true, force: true });
if (code !== 0) process.exitCode = 1;
