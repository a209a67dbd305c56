#!/usr/bin/env python3
"""Places the recorded sessions of the three tools in the demo's home as if they had just
happened on this laptop, after the install: their times moved to now, their folders moved
into the home, and each commit they made made again in a git repository (the commits'
short ids in the recordings replaced by the new ones, which git can resolve). Codex's
repository lies outside the home, beside it in work/ (C:\\work under --windows), as many
developers keep theirs.

Usage: sessions.py FIXTURES HOME EVENTS_DIR [WINDOWS_HOME]
Writes EVENTS_DIR/claude.json, codex.json (Stop events), cursor.jsonl (one event a line) and
statusline-before.json, statusline-after.json (Claude Code's status JSON around the turn).
WINDOWS_HOME: the home as the Windows program sees it (C:\\... or Z:\\...), for --windows."""
import base64
import datetime as dt
import json
import os
import re
import subprocess
import sys

fx, home, events = sys.argv[1:4]
win_home = sys.argv[4] if len(sys.argv) > 4 else ""
os.makedirs(events, exist_ok=True)

STAMP = re.compile(r"20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|\+00:00)")
# Times the tools write as Unix seconds or milliseconds: the rate-limit reset times and
# Claude Code's time of its usage cache.
EPOCH = re.compile(r'("(?:resets_at|fetchedAtMs)":\s*)(\d{10}|\d{13})\b')


def read(rel):
    return open(os.path.join(fx, rel), encoding="utf-8").read()


def earliest(texts):
    return min(dt.datetime.fromisoformat(s.replace("Z", "+00:00")) for t in texts for s in STAMP.findall(t))


def zone(s):
    return s[-6:] if s.endswith("+00:00") else "Z"


def shifted(text, delta):
    def one(m):
        s = m.group(0)
        t = dt.datetime.fromisoformat(s.replace("Z", "+00:00")) + delta
        z = zone(s)
        frac = s[19:-len(z)]
        out = t.strftime("%Y-%m-%dT%H:%M:%S")
        if frac:
            out += "." + f"{t.microsecond:06d}"[: len(frac) - 1]
        return out + z

    def epoch(m):
        n = m.group(2)
        step = delta.total_seconds() * (1000 if len(n) == 13 else 1)
        return m.group(1) + str(int(n) + int(step))
    return EPOCH.sub(epoch, STAMP.sub(one, text))


def git(repo, *args, env=None):
    e = dict(os.environ, GIT_AUTHOR_NAME="Demo Developer", GIT_AUTHOR_EMAIL="demo@example.com",
             GIT_COMMITTER_NAME="Demo Developer", GIT_COMMITTER_EMAIL="demo@example.com")
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, text=True, env=e).stdout.strip()


def repo_with(path, commits):
    """A repository at path whose last commits carry the given messages; gives their short ids."""
    os.makedirs(path, exist_ok=True)
    git(path, "init", "-q", "-b", "main")
    # Named as the company's repository; nothing is fetched or pushed.
    git(path, "remote", "add", "origin", "https://github.com/acme/" + os.path.basename(path) + ".git")
    ids = []
    for i, msg in enumerate(commits):
        with open(os.path.join(path, "README.md"), "a") as f:
            f.write(f"{os.path.basename(path)}: line {i}\n")
        git(path, "add", "README.md")
        git(path, "commit", "-q", "-m", msg)
        ids.append(git(path, "rev-parse", "--short=7", "HEAD"))
    return ids


texts = {
    "claude": read("claude/transcript.jsonl"),
    "codex": read("codex/rollout.jsonl"),
    "cursor": read("cursor/hook-events.jsonl"),
}
# The sessions start a few seconds from now: after the install, so they are sent.
delta = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=2) - earliest(texts.values())

# One repository per tool, each holding the commit its session made; Codex's outside the
# home.
work_dir = os.path.join(os.path.dirname(home), "work")
if win_home:
    # The folder that is the home's drive (C:\\users\\root: two levels up), so C:\\work.
    drive_dir = home
    for _ in win_home.split("\\")[1:]:
        drive_dir = os.path.dirname(drive_dir)
    work_dir = os.path.join(drive_dir, "work")
repos = {t: os.path.join(home, "src", "shop-" + t) for t in texts}
repos["codex"] = os.path.join(work_dir, "shop-codex")
new_ids = {
    "claude": dict(zip(["6a13674"], repo_with(repos["claude"], ["test"]))),
    "codex": dict(zip(["34eee98"], repo_with(repos["codex"], ["test"]))),
    "cursor": dict(zip(["0000000", "4e1f0c2"], repo_with(repos["cursor"], ["first", "docs: testing section"]))),
}


def as_seen(path):
    """A path as the program sees it (a Windows path under --windows)."""
    if not win_home:
        return path
    rel = os.path.relpath(path, drive_dir)
    return win_home.split("\\")[0] + "\\" + rel.replace("/", "\\")


def moved(tool, text):
    text = shifted(text, delta)
    for old, new in new_ids[tool].items():
        text = text.replace(old, new)
    repo = as_seen(repos[tool])
    # JSON-escaped where the recordings hold the path inside JSON text.
    esc = json.dumps(repo)[1:-1]
    text = text.replace("/c:/Users/dev/src/shop", esc).replace("/home/dev/src/shop", esc)
    return text.replace("/home/dev", json.dumps(as_seen(home))[1:-1])


def place(tool, rel):
    dst = os.path.join(home, rel)
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    with open(dst, "w", encoding="utf-8", newline="") as f:
        f.write(moved(tool, texts[tool]))
    return dst


def short(path):
    rel = os.path.relpath(path, home)
    return as_seen(path) + " (outside the home)" if rel.startswith("..") else "~/" + rel


day = (earliest([texts["codex"]]) + delta).strftime("%Y/%m/%d")
stamp = (earliest([texts["codex"]]) + delta).strftime("%Y-%m-%dT%H-%M-%S")
for tool, rel in [
    ("claude", ".claude/projects/-home-dev-src-shop/a91d2855-76ac-44aa-8ff0-39b3fc1a581d.jsonl"),
    ("codex", f".codex/sessions/{day}/rollout-{stamp}-01a28943-73b3-7181-aec8-004648dcaf44.jsonl"),
]:
    path = place(tool, rel)
    ev = json.loads(moved(tool, read(f"{tool}/hook-Stop.json")))
    ev["transcript_path"] = as_seen(path)
    ev["cwd"] = as_seen(repos[tool])
    with open(os.path.join(events, tool + ".json"), "w", encoding="utf-8") as f:
        f.write(json.dumps(ev))
    print(f"   {tool}: {short(path)}, its commit made again in {short(repos[tool])}")

# Claude Code's account file (with its cached usage readings) and its status line readings.
with open(os.path.join(home, ".claude.json"), "w", encoding="utf-8") as f:
    f.write(moved("claude", read("claude/dot-claude.json")))
# Codex's sign-in file: the account is the e-mail in its id token (an unsigned stand-in).
def b64(doc):
    return base64.urlsafe_b64encode(json.dumps(doc).encode()).decode().rstrip("=")


token = ".".join([b64({"alg": "none"}), b64({"email": "dev@example.com",
                                            "https://api.openai.com/auth": {"chatgpt_plan_type": "team"}}), "demo"])
os.makedirs(os.path.join(home, ".codex"), exist_ok=True)
with open(os.path.join(home, ".codex", "auth.json"), "w", encoding="utf-8") as f:
    json.dump({"auth_mode": "chatgpt", "tokens": {"id_token": token}}, f)
for name, fixture in (("before", "first"), ("after", "last")):
    with open(os.path.join(events, f"statusline-{name}.json"), "w", encoding="utf-8") as f:
        f.write(moved("claude", read(f"claude/statusline-{fixture}.json")))

lines = [line for line in moved("cursor", texts["cursor"]).splitlines() if line.strip()]
with open(os.path.join(events, "cursor.jsonl"), "w", encoding="utf-8") as out:
    out.writelines(line + "\n" for line in lines)
print(f"   cursor: {len(lines)} hook events, its commits made again in {short(repos['cursor'])}")
print("   ~/.claude.json and ~/.codex/auth.json: the accounts (dev@example.com)")
