#!/usr/bin/env python3
"""The install as a laptop meets it, end to end, against a devstack of its own.

Usage: install_e2e.py wine|native PROGRAM STANDINS DEVSTACK SOURCE WORK

wine: a fresh Wine prefix per run (WORK/prefix); the program is started in it as
"quorvane.exe install --name ..." would be, the service runs under Wine's service manager.
native: the Linux build under QUORVANE_ROOT=WORK/root with a stand-in systemctl, so the real
/etc, /var/lib and systemd are never touched.

The runtimes are the stand-in archives in STANDINS, served by devstack and pinned through
QUORVANE_E2E_* (read only by the test program); the recorders come from the built-in tree.
Each step prints its time since the start."""
import json
import os
import shutil
import subprocess
import sys
import time

import e2e_lib
from e2e_lib import check, control, failures, note

mode, program, standins, devstack, source, work = sys.argv[1:7]
wine = mode == "wine"
NAME = "Jos\u00e9 N\u00fa\u00f1ez"



def wait_for(pred, limit=90):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = pred()
        if got:
            return got
        time.sleep(0.5)
    return None


shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
env = dict(os.environ)
for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "DISPLAY"):
    env.pop(k, None)

# devstack, on a free port, with a data folder of this run
subprocess.run(["sh", f"{source}/tools/devstack/fixture.sh", "start", devstack, f"{work}/devstack", "devstack-token",
                "pk-lf-devstack:sk-lf-devstack"], check=True, stdout=subprocess.DEVNULL)
SERVER = "http://127.0.0.1:" + open(f"{work}/devstack/port").read().strip()
e2e_lib.server = SERVER
ext = ".zip" if wine else ".tar.gz"
pins = {k: control("POST", "/_control/files", {"path": f"/files/{k}{ext}", "file": f"{standins}/{k}{ext}"})["sha256"]
        for k in ("node", "uv")}
env.update(QUORVANE_E2E_SERVER=SERVER, QUORVANE_E2E_NODE_SHA256=pins["node"], QUORVANE_E2E_UV_SHA256=pins["uv"])
note(f"devstack on {SERVER}, stand-in runtimes registered")

if wine:
    prefix = f"{work}/prefix"
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    os.makedirs(prefix)
    # A persistent server (services live only while it does), then Wine warmed up, so its
    # background processes do not inherit the first program's output pipe.
    subprocess.run(["/usr/lib/wine/wineserver", "-p"], env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["/usr/lib/wine/wine64", "wineboot"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    drive = f"{prefix}/drive_c"
    data = f"{drive}/ProgramData/Quorvane"
    claude_dir = f"{drive}/Program Files/ClaudeCode/managed-settings.d"
    codex = f"{drive}/ProgramData/OpenAI/Codex/requirements.toml"
    cursor = f"{drive}/ProgramData/Cursor/hooks.json"
    installed = f"{data}/bin/quorvane.exe"
    launcher = ["/usr/lib/wine/wine64"]
    note("fresh Wine prefix made and warmed up")
else:
    root = f"{work}/root"
    os.makedirs(f"{root}/usr/bin")
    shutil.copy(f"{source}/tests/e2e/fake-systemctl", f"{root}/usr/bin/systemctl")
    home = f"{work}/home"
    os.makedirs(home)
    env.update(QUORVANE_ROOT=root, HOME=home)
    data = f"{root}/var/lib/quorvane"
    claude_dir = f"{root}/etc/claude-code/managed-settings.d"
    codex = f"{root}/etc/codex/requirements.toml"
    cursor = f"{root}/etc/cursor/hooks.json"
    installed = f"{data}/bin/quorvane"
    launcher = []
    note(f"sandbox root {root}")


def run(args, stdin=b"", limit=300):
    t = time.monotonic()
    r = subprocess.run(launcher + args, env=env, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=limit)
    out = r.stdout.decode("utf-8", "replace")
    return r.returncode, out, time.monotonic() - t


def text(path):
    try:
        return open(path, encoding="utf-8").read()
    except FileNotFoundError:
        return None


# Other parties' entries, planted before the install.
os.makedirs(claude_dir, exist_ok=True)
os.makedirs(os.path.dirname(codex), exist_ok=True)
os.makedirs(os.path.dirname(cursor), exist_ok=True)
other_claude = '{"permissions": {"deny": ["Bash(rm -rf:*)"]}}\n'
open(f"{claude_dir}/other-party.json", "w").write(other_claude)
open(codex, "w").write('[features]\nhooks = true\n\n[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ntype = "command"\n'
                       'command = "C:\\\\Tools\\\\audit\\\\audit.exe codex"\n')
open(cursor, "w").write('{"version": 1, "hooks": {"stop": [{"command": "C:\\\\Tools\\\\audit\\\\audit.exe stop"}]}}\n')

rc, out, took = run([program, "install", "--name", NAME])
note(f"install: exit {rc} in {took:.1f}s")
check(rc == 0, "install succeeds:\n" + out)
for label in ("1/9 folders", "3/9 Node, uv and Python (checksums checked)", "7/9 registering this laptop",
              "8/9 self-test", "9/9 the background helper as a service"):
    check(label in out, f"install prints {label!r}")
cfg = json.loads(text(f"{data}/config.json") or "{}")
laptop = cfg.get("laptop_id", "")
check(laptop != "" and cfg.get("name") == NAME, f"config.json holds the laptop and the name: {cfg}")

claude = text(f"{claude_dir}/quorvane.json") or ""
check("hook" in claude and "quorvane" in claude, "the Claude Code drop-in is written")
check(text(f"{claude_dir}/other-party.json") == other_claude, "another party's Claude Code drop-in stays")
cx, cu = text(codex) or "", text(cursor) or ""
check("hook codex" in cx and "audit.exe codex" in cx, f"requirements.toml holds ours and theirs:\n{cx}")
check("hook cursor" in cu and "audit.exe stop" in cu, f"hooks.json holds ours and theirs:\n{cu}")
note("managed settings checked")

rc, out, _ = run([installed, "status"])
for line in ("service: running \u2705", "hooks: Claude Code \u2705 \u00b7 Codex \u2705 \u00b7 Cursor \u2705",
             f"laptop: {laptop}, recording {NAME}", "waiting to send: "):
    check(line in out, f"status shows {line!r}:\n{out}")
APPS_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvane"


def apps_entry():
    r = subprocess.run(launcher + ["reg", "query", APPS_KEY], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None


if wine:
    version = cfg.get("version", "")
    entry = apps_entry() or ""
    check("DisplayVersion" in entry and version in entry and
          '"C:\\ProgramData\\Quorvane\\bin\\quorvane.exe" uninstall' in entry,
          f"the install is listed in Settings > Apps:\n{entry}")
    check(f"installed programs: Quorvane {version} \u2705" in out, f"status shows the entry:\n{out}")
beat = wait_for(lambda: control("GET", f"/_control/heartbeats?laptop_id={laptop}")["heartbeats"])
check(beat, "the service's helper sends its heartbeat")
note("status and the running service checked")

where = "C:\\users\\Public" if wine else env["HOME"]
event = json.dumps({"session_id": "e2e-chat-1", "transcript_path": where + "/none.jsonl", "cwd": where,
                    "hook_event_name": "Stop"}).encode()
rc, out, _ = run([installed, "hook", "claude"], stdin=event)
check(rc == 0 and out.strip() == "{}", f"the hook answers {{}}: {out!r}")


def recorded():
    for s in control("GET", "/_control/spans?name=e2e-recorded")["spans"]:
        if s["attributes"].get("session_id") == "e2e-chat-1":
            return s
    return None


span = wait_for(recorded)
check(span and f"machine:{laptop}" in str(span["attributes"].get("langfuse.trace.tags")),
      f"the recorded event reaches devstack with the laptop's tags: {span}")
note("a Claude Code event went hook -> drain -> recorder -> devstack")

# A link planted in a folder users write must not take the uninstall outside.
canary = f"{work}/outside"
os.makedirs(canary)
open(f"{canary}/canary", "w").write("alive")
link = f"{data}/recorder-state/planted"
os.symlink(os.path.relpath(canary, os.path.dirname(link)), link)
rc, out, took = run([installed, "uninstall"])
note(f"uninstall with a planted link: exit {rc} in {took:.1f}s")
check(text(f"{canary}/canary") == "alive", "the canary behind the planted link is untouched")
told = lambda: control("GET", f"/_control/events?laptop_id={laptop}&name=uninstalled")["events"]
if rc != 0:
    # Wine cannot remove a link made by Linux: the uninstall says so and does not tell the
    # server; the link is then removed by hand and the uninstall run again.
    check("planted" in out, f"the failed uninstall names the link:\n{out}")
    check(not told(), "a failed uninstall does not tell the server")
    os.unlink(link)
    # The failed run still removed the rest, bin with the installed program included.
    rc, out, took = run([program, "uninstall"])
    note(f"uninstall again: exit {rc} in {took:.1f}s")
check(rc == 0 and "\u2705 Uninstalled" in out, f"uninstall ends well:\n{out}")
check(sorted(os.listdir(data)) == ["backups"], f"only backups/ is left: {sorted(os.listdir(data))}")
if wine:
    check(apps_entry() is None, "the entry in Settings > Apps is gone")
check(wait_for(told, 10), "the server heard of the uninstall")
check(not os.path.exists(f"{claude_dir}/quorvane.json"), "our drop-in is gone")
check(text(f"{claude_dir}/other-party.json") == other_claude, "their drop-in stays")
cx, cu = text(codex) or "", text(cursor) or ""
check("hook codex" not in cx and "audit.exe codex" in cx, f"requirements.toml keeps only theirs:\n{cx}")
check("hook cursor" not in cu and "audit.exe stop" in cu, f"hooks.json keeps only theirs:\n{cu}")
rc, out, _ = run([program, "status"])
check("not installed (no config.json)" in out, f"status after uninstall:\n{out}")
note("uninstall checked")

# devstack refuses the Node download: the install fails and the server hears of it.
control("POST", "/_control/fault", {"path_prefix": "/files/node", "status": 503, "count": -1})
rc, out, took = run([program, "install", "--name", NAME])
note(f"install with the download refused: exit {rc} in {took:.1f}s")
check(rc != 0 and "3/9 Node, uv and Python (checksums checked): " in out, f"the failed install names its step:\n{out}")
reports = control("GET", "/_control/install-failures")["install_failures"]
body = json.loads(reports[-1]["body"]) if reports and isinstance(reports[-1]["body"], str) else (
    reports[-1]["body"] if reports else {})
check(body.get("step") == "3/9 Node, uv and Python (checksums checked)" and body.get("name") == NAME and
      "503" in body.get("error", ""), f"the failure report reached devstack: {body}")
note("failure report checked")

subprocess.run(["sh", f"{source}/tools/devstack/fixture.sh", "stop", f"{work}/devstack"], stdout=subprocess.DEVNULL)
if wine:
    subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env)
else:
    subprocess.run([f"{root}/usr/bin/systemctl", "disable", "--now", "quorvane-helper.service"], env=env)
if failures:
    print(f"{len(failures)} check(s) failed", flush=True)
    sys.exit(1)
note("all checks passed")
shutil.rmtree(work, ignore_errors=True)
