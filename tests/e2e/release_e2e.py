#!/usr/bin/env python3
"""The README's release section, followed as an administrator would, against devstack.

Usage: release_e2e.py OLD NEW KEYDIR SIGN_MANIFEST WORK

OLD and NEW are the program built with the key of KEYDIR (made by `sign-manifest keygen`)
and the versions 1.2.3 and 1.2.4. The test makes the manifest and its signature with
SIGN_MANIFEST, publishes them with NEW on devstack (the ctest fixture, DEVSTACK_PORT_FILE),
and runs OLD's helper from an installed place: it must put NEW in place of itself."""
import json
import os
import shutil
import subprocess
import sys
import urllib.request

old, new, keydir, sign_manifest, work = sys.argv[1:6]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)
    return ok


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


port = open(os.environ["DEVSTACK_PORT_FILE"]).read().strip()
server = f"http://127.0.0.1:{port}"


def control(method, path, body=None):
    req = urllib.request.Request(server + path, method=method, data=json.dumps(body or {}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"{}")


shutil.rmtree(work, ignore_errors=True)
data, home = os.path.join(work, "Quorvane"), os.path.join(work, "home")
os.makedirs(os.path.join(data, "bin"))
os.makedirs(home)
installed = os.path.join(data, "bin", "quorvane")
shutil.copy2(old, installed)
with open(os.path.join(data, "config.json"), "w") as f:
    json.dump({"backend_url": server, "helper_token": "devstack-token", "langfuse_url": server,
               "langfuse_public_key": "pk-lf-devstack", "langfuse_secret_key": "sk-lf-devstack",
               "update_url": server + "/files/release/latest.json", "laptop_id": "release-e2e",
               "name": "Release Test", "name_slug": "release-test", "home": home, "version": "1.2.3"}, f)
env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
r = run([installed, "snapshot-existing"], env=env)
check(r.returncode == 0, f"snapshot-existing: {r.returncode} {r.stdout} {r.stderr}")

# The script's usage is its own text, on standard error for a call it does not know.
r = run([sign_manifest])
check(r.returncode == 2 and r.stderr.startswith("tools/sign-manifest keygen DIR\n") and "set -e" not in r.stderr,
      f"usage: {r.returncode} {r.stderr!r}")
r = run([sign_manifest, "-h"])
check(r.returncode == 0 and r.stdout.startswith("tools/sign-manifest keygen DIR\n"), f"-h: {r.returncode} {r.stdout!r}")

# A manifest must name the version the program was built with.
r = run([sign_manifest, "manifest", "1.2.5", new, "quorvane-1.2.5", "30", "linux/amd64"])
check(r.returncode == 2 and "is version 1.2.4 (its build record), not 1.2.5" in r.stderr,
      f"a manifest naming another version is refused: {r.returncode} {r.stderr}")
check(r.stdout == "", "nothing written for a refused manifest")

manifest = os.path.join(work, "latest.json")
with open(manifest, "w") as out:
    r = subprocess.run([sign_manifest, "manifest", "1.2.4", new, "quorvane-1.2.4", "30", "linux/amd64"],
                       stdout=out, stderr=subprocess.PIPE, text=True, timeout=60)
check(r.returncode == 0, f"manifest: {r.stderr}")
r = run([sign_manifest, "sign", os.path.join(keydir, "update-signing.pem"), manifest])
check(r.returncode == 0 and os.path.exists(manifest + ".sig"), f"sign: {r.stdout} {r.stderr}")

for name, path in (("latest.json", manifest), ("latest.json.sig", manifest + ".sig"), ("quorvane-1.2.4", new)):
    control("POST", "/_control/files", {"path": "/files/release/" + name, "file": os.path.abspath(path)})

# The installed 1.2.3 helper: its first check finds 1.2.4, takes it and ends for the restart.
r = run([installed, "helper"], env=env)
check(r.returncode == 1 and "a new version is in place: restarting" in r.stderr,
      f"helper ends for the restart: {r.returncode}\n{r.stdout}\n{r.stderr}")
check("self-update: 1.2.4 put in place of 1.2.3, restarting" in r.stdout, f"helper log: {r.stdout}")
r = run([installed, "version"])
check(r.stdout == "1.2.4\n", f"the installed program is 1.2.4: {r.stdout!r}")
r = run([installed + ".old", "version"])
check(r.stdout == "1.2.3\n", f"the previous one is kept as .old: {r.stdout!r}")
upd = json.load(open(os.path.join(data, "cache", "update.json")))
check(upd.get("from") == "1.2.3" and upd.get("to") == "1.2.4", f"cache/update.json: {upd}")
control("DELETE", "/_control/files")

if failures:
    print(f"{len(failures)} failed", flush=True)
    sys.exit(1)
print("the release recipe updated the helper from 1.2.3 to 1.2.4")
