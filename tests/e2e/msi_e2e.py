#!/usr/bin/env python3
"""The MSI as device management runs it, under Wine (which carries msiexec).

Usage: msi_e2e.py PROGRAM ACTIONS STANDINS DEVSTACK SOURCE WORK

PROGRAM is the test program (quorvane_e2e.exe: release defaults and runtime pins pointed at a
devstack of the test's own), packed by tools/msi/build-msi with the custom actions ACTIONS as
the README's release section says. In a fresh prefix: a silent per-machine install for a
developer whose name holds accents, the entry among the installed programs and the service,
`msiexec /x` removing both and leaving only backups/, and a failing step failing the
package with the install's own message. Each step prints its time since the start."""
import json
import os
import shutil
import subprocess
import sys
import time

import e2e_lib
from e2e_lib import check, control, failures, note

program, actions, standins, devstack, source, work = sys.argv[1:7]
NAME = "Jos\u00e9 N\u00fa\u00f1ez"
APPS_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvane"



shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
env = dict(os.environ)
for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "DISPLAY"):
    env.pop(k, None)

subprocess.run(["sh", f"{source}/tools/devstack/fixture.sh", "start", devstack, f"{work}/devstack", "devstack-token",
                "pk-lf-devstack:sk-lf-devstack"], check=True, stdout=subprocess.DEVNULL)
SERVER = "http://127.0.0.1:" + open(f"{work}/devstack/port").read().strip()
e2e_lib.server = SERVER
pins = {k: control("POST", "/_control/files", {"path": f"/files/{k}.zip", "file": f"{standins}/{k}.zip"})["sha256"]
        for k in ("node", "uv")}
env.update(QUORVANE_E2E_SERVER=SERVER, QUORVANE_E2E_NODE_SHA256=pins["node"], QUORVANE_E2E_UV_SHA256=pins["uv"])

msi = f"{work}/quorvane.msi"
r = subprocess.run([f"{source}/tools/msi/build-msi", program, actions, msi], capture_output=True, text=True)
check(r.returncode == 0 and os.path.exists(msi), f"build-msi: {r.returncode} {r.stdout} {r.stderr}")
version = r.stdout.rsplit("(version ", 1)[-1].rstrip(")\n")
note(f"devstack on {SERVER}; {os.path.basename(msi)} {version} built")

prefix = f"{work}/prefix"
env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
os.makedirs(prefix)
subprocess.run(["/usr/lib/wine/wineserver", "-p"], env=env, check=True, stdin=subprocess.DEVNULL,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
subprocess.run(["/usr/lib/wine/wine64", "wineboot"], env=env, stdin=subprocess.DEVNULL,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
drive = f"{prefix}/drive_c"
data = f"{drive}/ProgramData/Quorvane"
staged = f"{drive}/Program Files/Quorvane/quorvane.exe"
note("fresh Wine prefix made and warmed up")


def wine(args, limit=300):
    t = time.monotonic()
    r = subprocess.run(["/usr/lib/wine/wine64"] + args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=limit)
    return r.returncode, r.stdout.decode("utf-8", "replace"), time.monotonic() - t


def msiexec(*args):
    log = f"{work}/msiexec-{len(os.listdir(work))}.log"
    rc, out, took = wine(["msiexec", *args, "/qn", "/l*v", "Z:" + log.replace("/", "\\")])
    text = open(log, "rb").read().decode("utf-8", "replace") if os.path.exists(log) else ""
    return rc, out + text, took


def apps_entry():
    rc, out, _ = wine(["reg", "query", APPS_KEY])
    return out if rc == 0 else None


def service_exists():
    rc, out, _ = wine(["sc", "query", "QuorvaneHelper"])
    return rc == 0 and "QuorvaneHelper" in out


win_msi = "Z:" + msi.replace("/", "\\")
rc, out, took = msiexec("/i", win_msi, f"DEVELOPER_NAME={NAME}")
note(f"msiexec /i /qn: exit {rc} in {took:.1f}s")
check(rc == 0, "the silent install succeeds:\n" + out[-3000:])
cfg = json.loads(open(f"{data}/config.json", encoding="utf-8").read()) if os.path.exists(f"{data}/config.json") else {}
check(cfg.get("name") == NAME, f"the install ran for {NAME}: {cfg.get('name')!r}")
check(cfg.get("home", "").lower() == "c:\\users\\root", f"for the console user's home: {cfg.get('home')!r}")
entry = apps_entry() or ""
for value in ("DisplayName", "Quorvane", "DisplayVersion", version, "Publisher", "InstallLocation",
              "C:\\ProgramData\\Quorvane", "NoModify", "NoRepair", "EstimatedSize"):
    check(value in entry, f"the Uninstall entry holds {value!r}:\n{entry}")
# Settings' Uninstall button removes through the package, so that the package goes too.
product = entry.split("MsiExec.exe /X", 1)[-1].split()[0] if "MsiExec.exe /X{" in entry else ""
check(product.startswith("{") and product.endswith("}"), f"the entry's uninstall is the package's:\n{entry}")
check(service_exists(), "the service QuorvaneHelper exists")
rc, out, _ = wine([f"{data}/bin/quorvane.exe", "status"])
for line in ("service: running \u2705", f"installed programs: Quorvane {version} \u2705", f"recording {NAME}"):
    check(line in out, f"status shows {line!r}:\n{out}")
note("the install, its entry and the service checked")

# Run again without the name (as a newer package would be): the stored name is kept.
rc, out, took = msiexec("/i", win_msi)
note(f"msiexec /i again without DEVELOPER_NAME: exit {rc} in {took:.1f}s")
check(rc == 0 and "the earlier install's name is kept" in out, "the earlier name is used:\n" + out[-3000:])
cfg = json.loads(open(f"{data}/config.json", encoding="utf-8").read())
check(cfg.get("name") == NAME, f"the name stays {NAME}: {cfg.get('name')!r}")

entry = apps_entry() or ""
check("MsiExec.exe /X" + product in entry, f"a second install keeps the package's uninstall:\n{entry}")

# A newer package takes this one's place after removing it; that removal must leave the
# install alone. Wine's RemoveExistingProducts does not tell the removed package it is being
# replaced (no UPGRADINGPRODUCTCODE), so the package's own condition is checked here and the
# replacement itself on a real laptop.
r = subprocess.run(["msiinfo", "export", msi, "InstallExecuteSequence"], capture_output=True, text=True)
rows = {line.split("\t")[0]: line.split("\t")[1] for line in r.stdout.splitlines() if line.count("\t") >= 2}
check(rows.get("QuorvaneUninstall") == 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE' and
      "RemoveExistingProducts" in rows, f"our uninstall runs only for a removal that is no upgrade: {rows}")
# What Settings runs (quietly here): the entry's own uninstall command.
rc, out, took = msiexec("/x", product or win_msi)
note(f"msiexec /x {product} /qn: exit {rc} in {took:.1f}s")
# The log is in the code page: the check mark does not survive it.
check(rc == 0 and " Uninstalled" in out, "the removal succeeds through our uninstall:\n" + out[-3000:])
check(apps_entry() is None, "the Uninstall entry is gone")
check(not service_exists(), "the service is gone")
left = sorted(os.listdir(data)) if os.path.isdir(data) else []
check(left == ["backups"], f"only backups/ is left: {left}")
check(not os.path.exists(staged), "the staged program is gone")
note("the removal checked")

# Without a name and without an earlier install, the package fails saying what it needs.
rc, out, took = msiexec("/i", win_msi)
check(rc == 1603 & 0xFF and 'no developer name: give it as DEVELOPER_NAME="Full Name"' in out,
      f"a package without a name fails: {rc}\n" + out[-3000:])
check(not os.path.exists(f"{data}/config.json"), "and installs nothing")

# A step that fails (devstack refuses the Node download) fails the package with our message.
control("POST", "/_control/fault", {"path_prefix": "/files/node", "status": 503, "count": -1})
rc, out, took = msiexec("/i", win_msi, f"DEVELOPER_NAME={NAME}")
note(f"msiexec /i with the download refused: exit {rc} in {took:.1f}s")
check(rc == 1603 & 0xFF, f"the package fails with 1603 (Wine gives the low byte): {rc}")
check("quorvane: 3/9 Node, uv and Python (checksums checked): " in out and "503" in out,
      "the installer's log carries the install's own message:\n" + out[-3000:])
check(not os.path.exists(staged), "the failed package is rolled back")
check(apps_entry() is None, "a failed install is not listed among the installed programs")
note("the failing step checked")

subprocess.run(["sh", f"{source}/tools/devstack/fixture.sh", "stop", f"{work}/devstack"], stdout=subprocess.DEVNULL)
subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env)
if failures:
    print(f"{len(failures)} check(s) failed", flush=True)
    sys.exit(1)
note("all checks passed")
shutil.rmtree(work, ignore_errors=True)
