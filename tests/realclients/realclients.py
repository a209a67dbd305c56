#!/usr/bin/env python3
"""The real Claude Code and Codex CLIs against the installed program, end to end.

  realclients.py [--build DIR] [--cli DIR] [--keep] [--bench N]

The program (DIR/quorvane, default build/native-asan) is installed with `quorvane install`
under QUORVANE_ROOT against devstack (backend and Langfuse). The CLIs (from scripts/setup's
cache, default build/cli-cache) talk to fake_models.py on 127.0.0.1; an HTTPS proxy that
refuses every request keeps them off the network. They see the installed managed settings
in /etc through a private mount namespace: an overlay on /etc whose claude-code and codex
folders are the sandbox root's, so the machine's /etc is never written.

Sessions on both sides of a helper round, a helper round after them, then the checks; each
check prints one line, PASS or FAIL with what it measured. --bench N instead times N pairs of
the same `claude -p` run with the program's hooks and without
(bench/realclients_hooks_bench.py runs it). Exit 1 when a check fails or a piece is missing:
nothing is skipped."""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import expect  # noqa: E402

T0 = time.monotonic()
MOUNTS = []  # made in this namespace, undone last first
PRE_WORD = "Tangerine7731"
PERSONAL_WORD = "Marzipan4410"
OWN_STATUS = "the-developers-own-status-line"
COMPANY = "dev@acme.example"
PERSONAL = "me@personal.example"
# The repositories: a name, where it lies, its origin, and the key the backend should see
# for it (the origin without user, scheme and ".git", lower-cased).
SHOP_ORIGIN, SHOP_KEY = "git@github.com:Acme/Shop.git", "github.com/acme/shop"
API_ORIGIN, API_KEY = "https://ci-bot:s3cret@git.example.com/Acme/API.git", "git.example.com/acme/api"


def note(text):
    print("[%6.1fs] %s" % (time.monotonic() - T0, text), flush=True)


def die(text):
    print("realclients: FAIL " + text, flush=True)
    sys.exit(1)


def pins():
    out = {}
    with open(os.path.join(HERE, "versions")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, version = line.split()
                out[name] = version
    return out


def cli_paths(cli_dir):
    """The pinned CLIs in the cache, checked by what they say of themselves."""
    want = pins()
    found = {}
    for name, package, expected in (("claude", "@anthropic-ai/claude-code", "%s (Claude Code)"),
                                    ("codex", "@openai/codex", "codex-cli %s")):
        exe = os.path.join(cli_dir, "node_modules", ".bin", name)
        if not os.access(exe, os.X_OK):
            die("%s %s is not installed in %s: run scripts/setup (it needs the npm registry)" %
                (package, want[package], cli_dir))
        r = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=60,
                           env={"PATH": "/usr/bin:/bin", "HOME": tempfile.gettempdir()})
        version = (r.stdout or "").strip()
        if r.returncode != 0 or version != expected % want[package]:
            die("%s says %r (exit %d), not %r: run scripts/setup" % (exe, version, r.returncode,
                                                                    expected % want[package]))
        found[name] = (exe, version)
    return found


# ------------------------------------------------------------------ the mount namespace

def enter_namespace(argv):
    """Runs this script again in private mount and network namespaces."""
    env = dict(os.environ, QUORVANE_REALCLIENTS_NS=os.readlink("/proc/self/ns/mnt"))
    r = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", sys.executable, __file__] + argv,
                       env=env)
    sys.exit(r.returncode)


def in_namespace():
    """Whether this process runs in the mount namespace made for it, not its starter's."""
    started_in = os.environ.get("QUORVANE_REALCLIENTS_NS")
    return bool(started_in) and os.readlink("/proc/self/ns/mnt") != started_in


def mounted_on(path):
    with open("/proc/self/mountinfo") as f:
        for line in f:
            parts = line.split()
            if parts[4] == path:
                fs_type = parts[parts.index("-") + 1]
                return fs_type
    return None


def private_etc(work, root):
    """/etc as an overlay of its own, with the tools' folders bound to the sandbox root's."""
    if not in_namespace():
        die("not in a private mount namespace: refusing to touch /etc")
    upper, scratch = os.path.join(work, "etc-upper"), os.path.join(work, "etc-work")
    os.makedirs(upper)
    os.makedirs(scratch)
    run(["mount", "-t", "overlay", "overlay", "-o",
         "lowerdir=/etc,upperdir=%s,workdir=%s" % (upper, scratch), "/etc"])
    MOUNTS.append("/etc")
    if mounted_on("/etc") != "overlay":
        die("/etc is not the private overlay: refusing to write there")
    for tool in ("claude-code", "codex"):
        os.makedirs(os.path.join(root, "etc", tool), exist_ok=True)
        os.makedirs("/etc/" + tool, exist_ok=True)
        run(["mount", "--bind", os.path.join(root, "etc", tool), "/etc/" + tool])
        MOUNTS.append("/etc/" + tool)


def run(cmd, **kw):
    """Runs a child and fails the whole run when it fails."""
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 120)
    r = subprocess.run(cmd, **kw)
    if r.returncode != 0:
        die("%s exited with %d:\n%s%s" % (" ".join(cmd[:4]), r.returncode, r.stdout or "", r.stderr or ""))
    return r


# ------------------------------------------------------------------ the sandbox

class Sandbox:
    def __init__(self, args):
        self.args = args
        # No "quorvane" in the sandbox's paths: the status line refuses a developer's command
        # that names it.
        self.work = tempfile.mkdtemp(prefix="realclients.")
        self.root = os.path.join(self.work, "root")
        self.home = os.path.join(self.work, "home")
        self.outside = os.path.join(self.work, "outside")
        self.data = os.path.join(self.root, "var/lib/quorvane")
        for d in (self.root, self.home, self.outside, self.data):
            os.makedirs(d, exist_ok=True)
        self.procs = []
        self.devstack_dir = os.path.join(self.work, "devstack")
        self.models_dir = os.path.join(self.work, "models")
        self.screens = []
        self.prechecks = []
        self.sanitizer_log = os.path.join(self.work, "sanitizer/report")
        os.makedirs(os.path.dirname(self.sanitizer_log))

    # -- servers
    def start_servers(self):
        devstack = os.path.join(self.args.build, "tools/devstack/devstack")
        run(["sh", os.path.join(SRC, "tools/devstack/fixture.sh"), "start", devstack, self.devstack_dir,
             "rc-token", "pk-lf-rc:sk-lf-rc"])
        self.base = "http://127.0.0.1:" + open(os.path.join(self.devstack_dir, "port")).read().strip()
        p = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_models.py"), self.models_dir],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(
                                 os.path.join(self.work, "models.log"), "w"), start_new_session=True)
        self.procs.append(p)
        for _ in range(100):
            if os.path.exists(os.path.join(self.models_dir, "port")):
                break
            if p.poll() is not None:
                die("fake_models.py ended with %d" % p.returncode)
            time.sleep(0.1)
        else:
            die("fake_models.py did not start")
        self.models = "http://127.0.0.1:" + open(os.path.join(self.models_dir, "port")).read().strip()
        self.proxy = "http://127.0.0.1:" + open(os.path.join(self.models_dir, "proxy-port")).read().strip()

    def control(self, method, path, body=None):
        data = json.dumps(body if body is not None else {}).encode() if method != "GET" else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"{}")

    def stop(self):
        if os.path.exists(os.path.join(self.root, "usr/bin/systemctl")):
            self.svc("stop", check=False)
        subprocess.run(["sh", os.path.join(SRC, "tools/devstack/fixture.sh"), "stop", self.devstack_dir])
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        # The overlay's upper folder lies in the sandbox: unmounted before it goes.
        while MOUNTS:
            subprocess.run(["umount", "-l", MOUNTS.pop()])
        if self.args.keep:
            print("sandbox kept in " + self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    # -- the developer's environment
    def env(self, **extra):
        # The CLIs on the search path, as on a laptop.
        e = {"PATH": os.path.dirname(self.clis["claude"][0]) + ":/usr/local/bin:/usr/bin:/bin",
             "HOME": self.home, "USER": "root", "LANG": "C.UTF-8",
             "TERM": "dumb", "TMPDIR": tempfile.gettempdir(), "QUORVANE_ROOT": self.root,
             # Nothing leaves the machine: every other host meets a proxy that refuses.
             "HTTPS_PROXY": self.proxy, "HTTP_PROXY": self.proxy, "https_proxy": self.proxy,
             "http_proxy": self.proxy, "NO_PROXY": "127.0.0.1,localhost", "no_proxy": "127.0.0.1,localhost",
             "ANTHROPIC_BASE_URL": self.models, "ANTHROPIC_API_KEY": "sk-ant-api03-fake-realclients",
             "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", "DISABLE_AUTOUPDATER": "1",
             # As root Claude Code takes --dangerously-skip-permissions only in a sandbox.
             "IS_SANDBOX": "1", "FAKE_OPENAI_API_KEY": "sk-fake-realclients",
             # A sanitizer report of the installed program (an ASan build) lands in a file,
             # since the tools drop their hooks' standard error.
             "ASAN_OPTIONS": "log_path=" + self.sanitizer_log,
             "UBSAN_OPTIONS": "print_stacktrace=1:log_path=" + self.sanitizer_log}
        e.update(extra)
        return e

    def note_account(self, email):
        """Whether the helper's round took Claude Code's account from .claude.json: the chats
        that follow are judged by it."""
        try:
            got = (json.load(open(os.path.join(self.data, "cache/account.json"))).get("claude") or {}).get("email")
        except (OSError, ValueError) as e:
            got = "unreadable (%s)" % e
        self.prechecks.append(("the helper's account for Claude Code (%s)" % email, got == email,
                               "cache/account.json names %s after the round; .claude.json %s" % (got, email)))

    def claude_account(self, email, org):
        path = os.path.join(self.home, ".claude.json")
        doc = json.load(open(path)) if os.path.exists(path) else {}
        doc.update({"hasCompletedOnboarding": True,
                    "oauthAccount": {"emailAddress": email, "organizationType": org, "accountUuid": "rc-" + org}})
        with open(path, "w") as f:
            json.dump(doc, f, indent=2)

    def prepare_home(self):
        self.claude_account(PERSONAL, "claude_pro")
        # The developer's own status line, which the install keeps: it also records every
        # status line input Claude Code gives it.
        self.status_log = os.path.join(self.work, "statusline-inputs.jsonl")
        os.makedirs(os.path.join(self.home, ".claude"))
        with open(os.path.join(self.home, ".claude/settings.json"), "w") as f:
            json.dump({"statusLine": {"type": "command", "command": "cat >> %s; echo >> %s; echo %s" % (
                self.status_log, self.status_log, OWN_STATUS)}}, f)
        os.makedirs(os.path.join(self.home, ".codex"))
        with open(os.path.join(self.home, ".codex/config.toml"), "w") as f:
            f.write('model = "gpt-5.5-codex"\nmodel_provider = "fake"\ncheck_for_update_on_startup = false\n\n'
                    '[model_providers.fake]\nname = "fake"\nbase_url = "%s/v1"\nwire_api = "responses"\n'
                    'env_key = "FAKE_OPENAI_API_KEY"\n' % self.models)
        # Codex with an API key, as its login leaves it.
        with open(os.path.join(self.home, ".codex/auth.json"), "w") as f:
            json.dump({"auth_mode": "apikey", "OPENAI_API_KEY": "sk-fake-realclients"}, f)
        # The CLIs' package files where `npm install -g` with a prefix in the home puts them
        # (the programs themselves run from the cache).
        for pkg in ("@anthropic-ai/claude-code", "@openai/codex"):
            dest = os.path.join(self.home, ".npm-global/lib/node_modules", pkg)
            os.makedirs(dest)
            shutil.copy(os.path.join(self.args.cli, "node_modules", pkg, "package.json"), dest)
        self.shop = os.path.join(self.home, "work/shop")
        self.api = os.path.join(self.outside, "api")
        self.repos = {}
        for repo, origin, key in ((self.shop, SHOP_ORIGIN, SHOP_KEY), (self.api, API_ORIGIN, API_KEY)):
            os.makedirs(repo)
            for cmd in (["init", "-q", "-b", "main"], ["config", "user.email", COMPANY],
                        ["config", "user.name", "Rita Client"], ["remote", "add", "origin", origin]):
                run(["git", "-C", repo] + cmd)
            self.write(repo, "README.md", "# %s\n" % key)
            run(["git", "-C", repo, "add", "."])
            run(["git", "-C", repo, "commit", "-q", "-m", "Start"])
            self.repos[repo] = {"key": key, "base": expect.git(repo, "rev-parse", "HEAD")}

    @staticmethod
    def write(repo, name, text):
        with open(os.path.join(repo, name), "w", encoding="utf-8") as f:
            f.write(text)

    # -- the CLIs
    def claude(self, cwd, prompt, *flags):
        cmd = [self.clis["claude"][0], "-p", "--dangerously-skip-permissions", "--output-format", "json",
               *flags, prompt]
        r = subprocess.run(cmd, cwd=cwd, env=self.env(), capture_output=True, text=True,
                           timeout=120, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            die("claude -p %s exited with %d:\n%s%s" % (" ".join(flags), r.returncode, r.stdout, r.stderr))
        out = json.loads(r.stdout)
        if out.get("is_error"):
            die("claude -p answered an error: %s" % r.stdout[:500])
        return out["session_id"]

    def codex(self, cwd, prompt, resume=None):
        cmd = [self.clis["codex"][0], "exec", "--dangerously-bypass-approvals-and-sandbox", "--json"]
        if resume:
            cmd += ["resume", resume]
        cmd.append(prompt)
        r = subprocess.run(cmd, cwd=cwd, env=self.env(), capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            die("codex exec exited with %d:\n%s%s" % (r.returncode, r.stdout[-2000:], r.stderr[-2000:]))
        for line in r.stdout.splitlines():
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if ev.get("type") == "thread.started":
                return ev.get("thread_id")
        if resume:
            return resume
        die("codex exec printed no thread id:\n" + r.stdout[-2000:])

    def claude_interactive(self, cwd, prompt):
        """One turn of interactive Claude Code under tmux, signed in with a subscription token,
        so that its status line carries the rate limits; ends with /exit. Gives the chat id."""
        sock = os.path.join(self.work, "tmux.sock")
        env = self.env(CLAUDE_CODE_OAUTH_TOKEN="sk-ant-oat01-fake-realclients", TERM="xterm-256color")
        del env["ANTHROPIC_API_KEY"]
        path = os.path.join(self.home, ".claude.json")
        doc = json.load(open(path))
        doc.setdefault("projects", {}).setdefault(cwd, {})["hasTrustDialogAccepted"] = True
        json.dump(doc, open(path, "w"), indent=2)
        tmux = ["tmux", "-S", sock]
        run(tmux + ["new-session", "-d", "-s", "rc", "-x", "200", "-y", "50", "-c", cwd, "--", "env", "-i"] +
            ["%s=%s" % kv for kv in env.items()] + [self.clis["claude"][0]], env=env)
        pane = lambda: subprocess.run(tmux + ["capture-pane", "-p", "-t", "rc"], capture_output=True, text=True).stdout
        try:
            seen = len(expect.status_inputs(self.status_log))
            self.wait_for(lambda: OWN_STATUS in pane(), "interactive Claude Code's status line", pane)
            run(tmux + ["send-keys", "-t", "rc", "-l", prompt])
            run(tmux + ["send-keys", "-t", "rc", "Enter"])
            inputs = lambda: expect.status_inputs(self.status_log)[seen:]
            self.wait_for(lambda: any(i.get("rate_limits") for i in inputs()), "a status line with rate limits", pane)
            chat = next(i["session_id"] for i in inputs() if i.get("rate_limits"))
            self.wait_for(lambda: "Noted:" in pane(), "the answer on the screen", pane)
            self.screens.append(pane())
            run(tmux + ["send-keys", "-t", "rc", "-l", "/exit"])
            run(tmux + ["send-keys", "-t", "rc", "Enter"])
            ended = lambda: subprocess.run(tmux + ["has-session", "-t", "rc"], capture_output=True).returncode != 0
            self.wait_for(ended, "Claude Code to end after /exit", pane)
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True)
        return chat

    @staticmethod
    def wait_for(pred, what, show, limit=60):
        deadline = time.monotonic() + limit
        while not pred():
            if time.monotonic() > deadline:
                die("no %s within %d seconds; the screen:\n%s" % (what, limit, show()))
            time.sleep(0.2)

    # -- the installed program
    def install(self):
        q = os.path.join(self.args.build, "quorvane")
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump({"langfuse_url": self.base, "langfuse_public_key": "pk-lf-rc", "langfuse_secret_key": "sk-lf-rc",
                       "backend_url": self.base, "helper_token": "rc-token",
                       "update_url": self.base + "/files/latest.json"}, f)
        self.runtimes()
        version = run([q, "version"]).stdout.strip()
        self.control("POST", "/_control/files",
                     {"path": "/files/latest.json", "text": json.dumps({"version": version})})
        # A company that keeps Claude Code for company accounts: a personal account's chats stay out.
        self.control("POST", "/_control/policy", {"company_accounts": [], "company_domains": ["acme.example"],
                                                  "company_only_tools": ["claude"]})
        systemctl = os.path.join(self.root, "usr/bin/systemctl")
        os.makedirs(os.path.dirname(systemctl))
        shutil.copy(os.path.join(SRC, "scripts/demo-lib/systemctl"), systemctl)
        os.chmod(systemctl, 0o755)
        self.installed_at = time.time()
        r = subprocess.run([q, "install", "--name", "Rita Client", "--home", self.home], env=self.env(),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
        if r.returncode != 0:
            die("quorvane install exited with %d:\n%s%s" % (r.returncode, r.stdout, r.stderr))
        self.q = os.path.join(self.data, "bin/quorvane")
        self.laptop = json.load(open(os.path.join(self.data, "config.json")))["laptop_id"]
        for f in ("claude-code/managed-settings.d/quorvane.json", "codex/requirements.toml"):
            if self.q not in open("/etc/" + f).read():
                die("/etc/%s (the private overlay) does not run %s" % (f, self.q))

    def runtimes(self):
        """The runtime folder as an earlier install leaves it: stand-ins for the pinned Node.js
        and Python that hand over to this machine's (the publishers are out of reach here)."""
        rt = os.path.join(self.data, "runtime")
        node, uv, py = (os.path.join(rt, p)
                        for p in ("node-22.23.3/bin/node", "uv-0.13.4/uv", "claude-venv/bin/python"))
        for path, target in ((node, shutil.which("node")), (uv, None), (py, shutil.which("python3"))):
            if target is None and path != uv:
                die("node and python3 are needed (scripts/setup installs them)")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write('#!/bin/sh\nexec %s "$@"\n' % target if target else "#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        for name, rel in (("node-22.23.3", "bin/node"), ("uv-0.13.4", "uv")):
            digest = run(["sha256sum", rel], cwd=os.path.join(rt, name)).stdout
            with open(os.path.join(rt, name + ".files"), "w") as f:
                f.write(digest)

    def svc(self, verb, check=True):
        r = subprocess.run([os.path.join(self.root, "usr/bin/systemctl"), verb, "quorvane-helper.service"],
                           env=self.env(), capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            die("systemctl %s: %s%s" % (verb, r.stdout, r.stderr))

    def heartbeats(self):
        return len(self.control("GET", "/_control/heartbeats?laptop_id=" + self.laptop)["heartbeats"])

    def helper_round(self, what):
        """Starts the installed helper, waits for its first round to end (its heartbeat) and
        stops it, so that what it did is whole when the checks look. A helper still running
        (the one the install started) ends its round first, so the heartbeat waited for is the
        new one's."""
        self.svc("stop")
        before = self.heartbeats()
        self.svc("start")
        # Generous: a loaded 2-core machine may take long over a first round.
        deadline = time.monotonic() + 240
        while self.heartbeats() <= before:
            if time.monotonic() > deadline:
                die("no heartbeat from the helper within 4 minutes (%s); its log:\n%s\nthe service's output:\n%s" % (
                    what, self.tail(os.path.join(self.data, "helper/helper.log")),
                    self.tail(os.path.join(self.root, "run/quorvane-helper.service.out"))))
            time.sleep(0.25)
        self.svc("stop")

    @staticmethod
    def tail(path, n=4000):
        try:
            return open(path, errors="replace").read()[-n:]
        except OSError as e:
            return str(e)

    def wait_drains(self):
        deadline = time.monotonic() + 120
        spool = os.path.join(self.data, "spool")
        while True:
            # Every shared folder keeps a file of the install's so it is never empty.
            busy = [n for d in ("locks", "pending") for n in os.listdir(os.path.join(spool, d))
                    if n != ".quorvane-keep"]
            if not busy:
                return
            if time.monotonic() > deadline:
                die("drains still busy after 2 minutes: %s" % busy)
            time.sleep(0.2)


# ------------------------------------------------------------------ the sessions

def sessions_before_round(sb, s):
    note("chat A: three turns of claude -p in %s (commit, UTF-8, sub-agent)" % sb.shop)
    sb.write(sb.shop, "prices.txt", "apples 3\n")
    s["a"] = sb.claude(sb.shop, "Please [commit Add the price list]")
    sb.claude(sb.shop, "Grüße aus Köln: naïve café, 日本語のテキスト, emoji ✓ — what is next?",
              "--resume", s["a"])
    sb.claude(sb.shop, "Ask a helper to [agent] look at the repository", "--resume", s["a"])
    note("interactive claude under tmux (the status line)")
    s["interactive"] = [sb.claude_interactive(sb.shop, "What does the status line say?")]
    note("codex exec in %s (outside the home)" % sb.api)
    sb.write(sb.api, "api.py", "def ping():\n    return 'pong'\n")
    s["codex"] = sb.codex(sb.api, "Please [commit Add the API stub]")


def sessions_after_round(sb, s):
    """More of the same chats after a helper round: backups go on where they stopped, and
    readings seen before are not reported again."""
    note("chat A: --resume with a commit and a failing tool")
    sb.write(sb.shop, "stock.txt", "apples 12\n")
    sb.claude(sb.shop, "Now [commit Add the stock list]", "--resume", s["a"])
    sb.claude(sb.shop, "And list a missing folder: [fail]", "--resume", s["a"])
    note("a fork of the chat from before the install")
    sb.write(sb.shop, "fork.txt", "forked\n")
    s["fork"] = sb.claude(sb.shop, "After the install, a fork: [commit Add the fork notes]", "--resume", s["pre"],
                          "--fork-session")
    note("interactive claude once more")
    s["interactive"].append(sb.claude_interactive(sb.shop, "And what does it say now?"))
    note("codex exec resume, twice")
    sb.write(sb.api, "docs.md", "# Schnittstelle für Grüße\n")
    sb.codex(sb.api, "Zweiter Schritt, ünïcödé: [commit Add the API docs]", resume=s["codex"])
    sb.codex(sb.api, "Now list a missing folder: [fail]", resume=s["codex"])


# ------------------------------------------------------------------ the checks

class Checks:
    def __init__(self):
        self.results = []

    def check(self, name, ok, detail):
        self.results.append((name, ok))
        print("%s %s: %s" % ("PASS" if ok else "FAIL", name, detail), flush=True)

    def summary(self):
        failed = [n for n, ok in self.results if not ok]
        print("realclients: %d checks, %d failed%s" % (len(self.results), len(failed),
                                                       (": " + ", ".join(failed)) if failed else ""))
        return not failed


def find_transcript(home, session):
    for dirpath, _, names in os.walk(os.path.join(home, ".claude/projects")):
        if session + ".jsonl" in names:
            return os.path.join(dirpath, session + ".jsonl")
    return None


def find_rollout(home, thread):
    for dirpath, _, names in os.walk(os.path.join(home, ".codex/sessions")):
        for n in names:
            if n.startswith("rollout-") and n.endswith(thread + ".jsonl"):
                return os.path.join(dirpath, n)
    return None


def recorded(spans, chat):
    """The chat's spans from its recorder: the traces whose root is an agent span (the
    helper's own events on the chat, commits and usage, are traces of their own)."""
    roots = [s for s in spans if s["attributes"].get("langfuse.session.id") == chat and not s["parentSpanId"]
             and expect.obs_type(s) == "agent"]
    traces = {r["traceId"] for r in roots}
    return [s for s in spans if s["traceId"] in traces], roots


def children(spans, parent):
    return [s for s in spans if s["parentSpanId"] == parent]


def compare_generations(responses, gens):
    """Model and usage of each generation against the transcript's response, in order; the
    cache writes split by lifetime."""
    bad = []
    for resp, gen in zip(responses, sorted(gens, key=lambda s: int(s["startTimeUnixNano"]))):
        u, got = resp["usage"] or {}, expect.usage_of(gen)
        split = u.get("cache_creation") or {}
        want = {"input": u.get("input_tokens"), "output": u.get("output_tokens"),
                "cache_read_input_tokens": u.get("cache_read_input_tokens"),
                "input_cache_creation_5m": split.get("ephemeral_5m_input_tokens"),
                "input_cache_creation_1h": split.get("ephemeral_1h_input_tokens")}
        model = expect.attr(gen, "langfuse.observation.model.name")
        if model != resp["model"]:
            bad.append("%s: model %r, transcript %r" % (resp["id"], model, resp["model"]))
        diff = {k: (got.get(k), v) for k, v in want.items() if got.get(k) != v}
        if diff:
            bad.append("%s usage (sent, transcript): %s" % (resp["id"], diff))
    return bad


def check_claude_traces(c, spans, path, chat, installed_at, label):
    mine, roots = recorded(spans, chat)
    turns = expect.claude_turns(path, installed_at)
    traces = len({s["traceId"] for s in mine})
    c.check("%s: one trace per turn" % label, len(roots) == len(turns) == traces,
            "%d turns after the install in %s, %d traces (%d root spans)" % (
                len(turns), os.path.basename(path), traces, len(roots)))
    for i, t in enumerate(turns, 1):
        root = next((r for r in roots if expect.attr(r, "langfuse.observation.input") == t["prompt"]), None)
        if root is None:
            c.check("%s turn %d: its prompt" % (label, i), False,
                    "no trace whose input is the prompt %r" % t["prompt"][:80])
            continue
        below = children(mine, root["spanId"])
        gens = [s for s in below if expect.obs_type(s) == "generation" and "side requests" not in s["name"]]
        bad = []
        if len(gens) != len(t["responses"]):
            bad.append("%d generations for %d model responses" % (len(gens), len(t["responses"])))
        bad += compare_generations(t["responses"], gens)
        tools = [s for s in below if expect.obs_type(s) == "tool"]
        uses = [b for r in t["responses"] for b in r["tool_uses"]]
        if len(tools) != len(uses):
            bad.append("%d tool observations for %d tool calls" % (len(tools), len(uses)))
        for use in uses:
            span = next((s for s in tools if s["name"] == use["name"]
                         and expect.parsed(expect.attr(s, "langfuse.observation.input")) == use["input"]), None)
            result, is_error = t["results"].get(use["id"], ("", False))
            if span is None:
                bad.append("no %s observation with the input %s" % (use["name"], json.dumps(use["input"])[:80]))
                continue
            out = expect.attr(span, "langfuse.observation.output")
            out = out if isinstance(out, str) else json.dumps(out)
            if result.strip() and result.strip()[:200] not in out:
                bad.append("%s output %r lacks the result %r" % (use["name"], out[:80], result[:80]))
            level = expect.attr(span, "langfuse.observation.level")
            if (level == "ERROR") != is_error:
                bad.append("%s level %r, transcript is_error %s" % (use["name"], level, is_error))
            sub = t["subagents"].get(use["id"])
            if sub is not None:
                agents = [s for s in children(mine, span["spanId"]) if expect.obs_type(s) == "agent"]
                sub_gens = [g for a in agents for g in children(mine, a["spanId"])
                            if expect.obs_type(g) == "generation"]
                if len(agents) != 1 or len(sub_gens) != len(sub):
                    bad.append("sub-agent: %d agent spans, %d generations for %d responses in its transcript" % (
                        len(agents), len(sub_gens), len(sub)))
                else:
                    bad += ["sub-agent " + b for b in compare_generations(sub, sub_gens)]
        what = "%d generations, %d tools%s" % (len(gens), len(tools), ", a sub-agent" if t["subagents"] else "")
        errors = sum(1 for u in uses if t["results"].get(u["id"], ("", False))[1])
        if errors:
            what += ", %d failing" % errors
        c.check("%s turn %d (%s)" % (label, i, t["prompt"][:40]), not bad,
                "; ".join(bad) or what + " as in the transcript")


def check_codex_traces(c, spans, path, chat, label):
    mine, roots = recorded(spans, chat)
    turns = expect.codex_turns(path)
    traces = len({s["traceId"] for s in mine})
    c.check("%s: one trace per turn" % label, len(roots) == len(turns) == traces,
            "%d turns in %s, %d traces" % (len(turns), os.path.basename(path), traces))
    for i, t in enumerate(turns, 1):
        root = next((r for r in roots if expect.attr(r, "langfuse.observation.input") == t["prompt"]), None)
        if root is None:
            c.check("%s turn %d: its prompt" % (label, i), False,
                    "no trace whose input is %r" % (t["prompt"] or "")[:80])
            continue
        below = children(mine, root["spanId"])
        gens = sorted((s for s in below if expect.obs_type(s) == "generation"),
                      key=lambda s: int(s["startTimeUnixNano"]))
        bad = []
        if len(gens) != len(t["usages"]):
            bad.append("%d generations for %d model responses" % (len(gens), len(t["usages"])))
        for u, gen in zip(t["usages"], gens):
            got = expect.usage_of(gen)
            if expect.attr(gen, "langfuse.observation.model.name") != t["model"]:
                bad.append("model %r, rollout %r" % (expect.attr(gen, "langfuse.observation.model.name"), t["model"]))
            sent = (got.get("input", 0) + got.get("input_cached_tokens", 0), got.get("input_cached_tokens", 0),
                    got.get("output", 0) + got.get("output_reasoning_tokens", 0))
            want = (u.get("input_tokens"), u.get("cached_input_tokens"), u.get("output_tokens"))
            if sent != want:
                bad.append("usage (input, cached, output) sent %s, rollout %s" % (sent, want))
        tools = [s for s in below if expect.obs_type(s) == "tool"]
        if len(tools) != len(t["calls"]):
            bad.append("%d tool observations for %d calls" % (len(tools), len(t["calls"])))
        for call, output, failed in t["calls"]:
            args = json.loads(call.get("arguments") or "{}")
            span = next((s for s in tools
                         if expect.parsed(expect.attr(s, "langfuse.observation.input")) == args), None)
            if span is None:
                bad.append("no tool observation with the input %s" % json.dumps(args)[:80])
                continue
            out = expect.attr(span, "langfuse.observation.output") or ""
            text = output if isinstance(output, str) else json.dumps(output)
            if text.strip()[:200] not in (out if isinstance(out, str) else json.dumps(out)):
                bad.append("output %r lacks the rollout's %r" % (str(out)[:80], text[:80]))
            level = expect.attr(span, "langfuse.observation.level")
            if (level == "ERROR") != failed:
                bad.append("level %r, the rollout's exit says failed=%s" % (level, failed))
        errors = sum(1 for _, _, f in t["calls"] if f)
        c.check("%s turn %d (%s)" % (label, i, (t["prompt"] or "")[:40]), not bad,
                "; ".join(bad) or "%d generations, %d tools%s as in the rollout" % (
                    len(gens), len(tools), ", %d failing" % errors if errors else ""))


def transcripts(home):
    out = []
    for top, tool in ((".claude/projects", "claude"), (".codex/sessions", "codex")):
        base = os.path.join(home, top.split("/")[0])
        for dirpath, _, names in os.walk(os.path.join(home, top)):
            for n in sorted(names):
                if n.endswith(".jsonl"):
                    p = os.path.join(dirpath, n)
                    out.append((tool, os.path.relpath(p, base), p))
    return out


def check_backups(c, sb, s, backups):
    by_name = {b["name"]: b for b in backups}
    pre = find_transcript(sb.home, s["pre"])
    personal = find_transcript(sb.home, s["personal"])
    for tool, rel, path in transcripts(sb.home):
        name = tool + "/" + rel
        b = by_name.get(name)
        end = expect.last_line_end(path)
        if path in (pre, personal):
            stored = len(expect.backup_bytes(b)) if b else 0
            c.check("backup of %s (%s)" % (rel, "before the install" if path == pre else "personal"), stored == 0,
                    "%d bytes stored" % stored)
            continue
        # A chat that carries rows from before the install (a fork of an older chat repeats
        # them, and later quotes them again in rows of its own) is never backed up.
        old_rows = expect.rows_before(path, sb.installed_at) if tool == "claude" else 0
        if old_rows:
            stored = len(expect.backup_bytes(b)) if b else 0
            c.check("backup of %s (holds %d rows from before the install)" % (rel, old_rows), stored == 0,
                    "%d bytes stored" % stored)
            continue
        if b is None:
            c.check("backup of %s" % rel, False, "no backup named %s (the file holds %d bytes)" % (name, end))
            continue
        data = open(path, "rb").read()
        first = b["first_offset"]
        got = expect.backup_bytes(b)
        # Every other chat began after the install and is backed up from its first byte.
        at_line = first == 0
        ok = got == data[first:end] and at_line
        same = got == data[first:b["size"]]
        c.check("backup of %s" % rel, ok, "bytes %d..%d of %d (last complete line at %d) %s" % (
            first, b["size"], len(data), end, "match the file" if same else "differ from the file"))


def check_absent(c, spans, backups, word, what):
    in_spans = [s["name"] for s in spans if word in json.dumps(s, ensure_ascii=False)]
    in_backups = []
    for b in backups:
        data, pos = expect.backup_bytes(b), b["first_offset"]
        rows = []
        for line in data.splitlines(keepends=True):
            if word.encode() in line:
                try:
                    kind = json.loads(line).get("type")
                except ValueError:
                    kind = "?"
                rows.append("%s at %d" % (kind, pos))
            pos += len(line)
        if rows:
            in_backups.append("%s (rows %s)" % (b["name"], ", ".join(rows)))
    c.check("%s chat absent" % what, not in_spans and not in_backups,
            "its prompt word %s found in %d spans and %d backups%s" % (
                word, len(in_spans), len(in_backups), (": " + "; ".join(in_backups)) if in_backups else ""))


def check_commits(c, sb, spans):
    """One git-commit event sent per commit (none is pushed, so none is reported twice)."""
    events = [s for s in spans if s["name"] == "git-commit"]
    by_sha = {}
    for e in events:
        by_sha.setdefault(e["attributes"].get("langfuse.observation.metadata.sha"), []).append(e["spanId"])
    expected = set()
    for repo, info in sb.repos.items():
        where = "outside the home" if not repo.startswith(sb.home + "/") else "in the home"
        for sha, branch in expect.new_commits(repo, info["base"]):
            expected.add(sha)
            ids = by_sha.get(sha, [])
            ev = next((e for e in events if e["attributes"].get("langfuse.observation.metadata.sha") == sha), None)
            bad = []
            if len(ids) != 1:
                bad.append("%d events sent (%d distinct)" % (len(ids), len(set(ids))))
            if ev is not None:
                a = ev["attributes"]
                got = (a.get("langfuse.observation.metadata.repo_url"), a.get("langfuse.observation.metadata.branch"))
                if got != (info["key"], branch):
                    bad.append("repo and branch %s, git says %s" % (got, (info["key"], branch)))
            subject = expect.git(repo, "log", "-1", "--format=%s", sha)
            c.check("commit %s %r (%s)" % (sha[:10], subject, where), not bad,
                    "; ".join(bad) or "one git-commit event, repo %s, branch %s" % (info["key"], branch))
    extra = {k for k in by_sha if k not in expected}
    c.check("no other git-commit events", not extra, "%d events for commits the sessions did not make" % len(extra))


def check_usage(c, label, spans, tag, readings):
    """One usage-snapshot event per distinct reading the tool showed, with its figures."""
    events = [s for s in spans
              if s["name"] == "usage-snapshot" and tag in (s["attributes"].get("langfuse.trace.tags") or [])]
    ids = [s["spanId"] for s in events]
    got = set()
    for s in events:
        a = s["attributes"]
        reset = a.get("langfuse.observation.metadata.resets_at")
        got.add((int(a.get("langfuse.observation.metadata.window_minutes")),
                 float(a.get("langfuse.observation.metadata.used_percent")),
                 int(expect.when(reset)) if isinstance(reset, str) and reset else reset or None))
    c.check(label, got == readings and len(ids) == len(readings) and bool(readings),
            "%d distinct readings, %d usage-snapshot events sent (%d distinct readings)%s" % (
                len(readings), len(ids), len(got), "" if got == readings else ": missing %s, extra %s" % (
                    sorted(readings - got, key=str), sorted(got - readings, key=str))))


def check_heartbeat(c, sb):
    beats = sb.control("GET", "/_control/heartbeats?laptop_id=" + sb.laptop)["heartbeats"]
    if not beats:
        c.check("heartbeat", False, "none arrived")
        return
    body = beats[-1]["body"]
    body = json.loads(body) if isinstance(body, str) else body
    chats = {"claude": set(), "codex": set(), "cursor": set()}
    for tool, rel, path in transcripts(sb.home):
        if tool == "claude" and rel.count("/") == 2:
            chats["claude"].add(os.path.basename(rel)[:-len(".jsonl")])
        elif tool == "codex":
            chats["codex"].add(rel[-len("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.jsonl"):])
    want = {k: len(v) for k, v in chats.items()}
    npm = os.path.join(sb.home, ".npm-global/lib/node_modules")
    versions = {tool: json.load(open(os.path.join(npm, pkg, "package.json")))["version"]
                for tool, pkg in (("claude", "@anthropic-ai/claude-code"), ("codex", "@openai/codex"))}
    got = {k: v for k, v in (body.get("versions") or {}).items() if k != "quorvane"}
    ok = body.get("chats") == want and body.get("recent_errors") == [] and body.get("queue_size") == 0 and \
        got == versions
    c.check("heartbeat", ok, "the round's heartbeat: chats %s (the home holds %s), queue %s, recent errors %s, "
            "versions %s (the packages say %s)" % (body.get("chats"), want, body.get("queue_size"),
                                                 body.get("recent_errors"), body.get("versions"), versions))


def checks(sb, s):
    c = Checks()
    for name, ok, detail in sb.prechecks:
        c.check(name, ok, detail)
    sent = sb.control("GET", "/_control/spans")["spans"]
    # Recorders may send a turn again whole (same ids); the helper's events are sent once each.
    spans = expect.latest(sent)
    backups = sb.control("GET", "/_control/raw?laptop_id=" + urllib.parse.quote(sb.laptop))["backups"]
    a_path = find_transcript(sb.home, s["a"])
    fork_path = find_transcript(sb.home, s["fork"])
    rollout = find_rollout(sb.home, s["codex"])
    for what, p in (("chat A", a_path), ("the fork", fork_path), ("the Codex rollout", rollout)):
        if p is None:
            die("no transcript of %s in %s" % (what, sb.home))
    check_claude_traces(c, spans, a_path, s["a"], sb.installed_at, "claude chat A")
    check_claude_traces(c, spans, fork_path, s["fork"], sb.installed_at, "claude fork")
    for i, chat in enumerate(s["interactive"], 1):
        check_claude_traces(c, spans, find_transcript(sb.home, chat), chat, sb.installed_at,
                            "claude interactive %d" % i)
    check_codex_traces(c, spans, rollout, s["codex"], "codex")
    check_backups(c, sb, s, backups)
    check_absent(c, spans, backups, PRE_WORD, "pre-install")
    check_absent(c, spans, backups, PERSONAL_WORD, "personal")
    check_commits(c, sb, sent)
    check_usage(c, "codex usage (the rollout's token counts)", sent, "tool:codex", expect.codex_readings(rollout))
    check_usage(c, "claude usage (the status line's rate limits)", sent, "tool:claude-code",
                expect.status_readings(sb.status_log))
    shown = sum(1 for screen in sb.screens if OWN_STATUS in screen)
    c.check("the developer's own status line", shown == len(sb.screens) == 2,
            "%d of %d interactive screens show %r under the managed status line" % (
                shown, len(sb.screens), OWN_STATUS))
    check_heartbeat(c, sb)
    where = os.path.dirname(sb.sanitizer_log)
    reports = sorted(os.listdir(where))
    c.check("no sanitizer reports", not reports, "%d reports from the installed program%s" % (
        len(reports), (": " + sb.tail(os.path.join(where, reports[0]), 1500)) if reports else ""))
    refused = os.path.join(sb.models_dir, "refused.jsonl")
    hosts = sorted({json.loads(l)["request"] for l in open(refused)} if os.path.exists(refused) else set())
    print("note: the proxy refused %d distinct requests: %s" % (len(hosts), ", ".join(hosts)[:400]))
    return c.summary()


# ------------------------------------------------------------------ the benchmark

def bench(sb, n):
    """Pairs of one `claude -p` turn with the program's hooks (the installed managed settings)
    and without them (an empty folder over /etc/claude-code), alternating, after one warm-up
    pair. Each run is checked: with the hooks a recorder run follows it, without none does."""
    empty = os.path.join(sb.work, "no-settings")
    os.makedirs(empty)
    log = os.path.join(sb.data, "logs/claude.log")
    runs = lambda: sum(1 for _ in open(log)) if os.path.exists(log) else 0
    times = {"hooks": [], "none": []}
    for i in range(n + 1):
        for mode in ("hooks", "none") if i % 2 else ("none", "hooks"):
            if mode == "none":
                run(["mount", "--bind", empty, "/etc/claude-code"])
            before = runs()
            t = time.monotonic()
            sb.claude(sb.shop, "Bench turn %d, just say hello" % i)
            dt = time.monotonic() - t
            if mode == "none":
                run(["umount", "/etc/claude-code"])
            # The drain runs after the answer, in the background: let it end before the next run.
            sb.wait_drains()
            if (runs() > before) != (mode == "hooks"):
                die("a run %s the hooks %s the recorder" % (
                    "with" if mode == "hooks" else "without", "did not start" if mode == "hooks" else "started"))
            if i:
                times[mode].append(dt)
    h, w = statistics.median(times["hooks"]), statistics.median(times["none"])
    print("claude -p (%s), %d pairs: median %.3fs with the hooks, %.3fs without: ratio %.2f (%+.0f ms); "
          "fastest %.3fs and %.3fs" % (sb.clis["claude"][1], n, h, w, h / w, (h - w) * 1000,
                                      min(times["hooks"]), min(times["none"])))


# ------------------------------------------------------------------ main

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build/native-asan"))
    ap.add_argument("--cli", default=os.environ.get("QUORVANE_CLI_CACHE") or os.path.join(SRC, "build/cli-cache"))
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--bench", type=int, default=0)
    args = ap.parse_args()
    args.build, args.cli = os.path.abspath(args.build), os.path.abspath(args.cli)
    if os.geteuid() != 0:
        die("needs root: the install sets owners, and the CLIs' managed settings need a mount namespace")
    for tool in ("git", "node", "python3", "tmux", "unshare", "ip", "mount", "sha256sum"):
        if shutil.which(tool) is None:
            die("%s is missing (scripts/setup installs it)" % tool)
    for p in ("quorvane", "tools/devstack/devstack"):
        if not os.access(os.path.join(args.build, p), os.X_OK):
            die("%s/%s is not built" % (args.build, p))
    clis = cli_paths(args.cli)
    if not in_namespace():
        enter_namespace(sys.argv[1:])
    # A network of its own with loopback only: nothing can leave the machine, whatever a
    # CLI does with the proxy setting.
    run(["ip", "link", "set", "lo", "up"])
    for name, (_, version) in clis.items():
        note("%s: %s" % (name, version))
    sb = Sandbox(args)
    sb.clis = clis
    try:
        private_etc(sb.work, sb.root)
        sb.start_servers()
        sb.prepare_home()
        note("a chat before the install")
        s = {"pre": sb.claude(sb.shop, "Before the install: the word is %s." % PRE_WORD)}
        note("quorvane install under QUORVANE_ROOT=%s" % sb.root)
        sb.install()
        sb.helper_round("after the install")
        sb.note_account(PERSONAL)
        note("a chat of a personal account")
        s["personal"] = sb.claude(sb.shop, "Personal chat: the word is %s." % PERSONAL_WORD)
        sb.claude_account(COMPANY, "claude_team")
        sb.helper_round("the company account")
        sb.note_account(COMPANY)
        if args.bench:
            bench(sb, args.bench)
            return 0
        sessions_before_round(sb, s)
        sb.wait_drains()
        note("a helper round")
        sb.helper_round("between the sessions")
        sessions_after_round(sb, s)
        sb.wait_drains()
        note("the helper's round after the sessions")
        sb.helper_round("after the sessions")
        errors = os.listdir(os.path.join(sb.data, "spool/errors"))
        if errors:
            print("note: recorder error records: %s\n%s" % (errors, "\n".join(
                sb.tail(os.path.join(sb.data, "logs", t + ".log"), 1500) for t in ("claude", "codex"))))
        ok = checks(sb, s)
        note("done")
        return 0 if ok else 1
    finally:
        sb.stop()


if __name__ == "__main__":
    sys.exit(main())
