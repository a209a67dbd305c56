#!/usr/bin/env python3
"""The README's release section, followed as an administrator would, against devstack.

Usage: release_e2e.py OLD NEW KEYDIR SIGN_MANIFEST WORK
       release_e2e.py --windows PROGRAM ACTIONS SOURCE PLATFORM_TEST EMULATOR WORK

OLD and NEW are the program built with the key of KEYDIR (made by `sign-manifest keygen`)
and the versions 1.2.3 and 1.2.4. The test makes the manifest and its signature with
SIGN_MANIFEST, publishes them with NEW on devstack (the ctest fixture, DEVSTACK_PORT_FILE),
and runs OLD's helper from an installed place: it must put NEW in place of itself.

--windows: the Windows release's own steps in their order: the program signed with
tools/sign-release (a throwaway certificate and timestamp authority made here) and verified,
the manifest made of the signed file, the MSI built of it with tools/msi/build-msi and
signed too. PLATFORM_TEST (run through EMULATOR) reads the signer back as the program does."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import urllib.request

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)
    return ok


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


def finish(success):
    if failures:
        print(f"{len(failures)} failed", flush=True)
        sys.exit(1)
    print(success)
    sys.exit(0)


def windows_release(program, actions, source, platform_test, emulator, work):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import test_pki

    shutil.rmtree(work, ignore_errors=True)
    pki = test_pki.make(f"{work}/pki")
    tsa = test_pki.Tsa(pki)
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env["QUORVANE_SIGN_PASSWORD_FILE"] = f"{pki}/password.txt"
    sign_release, sign_manifest = f"{source}/tools/sign-release", f"{source}/tools/sign-manifest"
    trust = ["--ca", f"{pki}/ca.crt", "--tsa-ca", f"{pki}/ca.crt"]
    exe = f"{work}/quorvane.exe"
    shutil.copy2(program, exe)

    def signer_read_back(path, child="embedded-signer"):
        win = "Z:" + os.path.abspath(path).replace("/", "\\")
        r = run([emulator, platform_test, f"--child={child}", win], env=env)
        check(r.returncode == 0, f"embedded-signer: {r.returncode} {r.stderr}")
        return r.stdout.strip()

    def der_sha256(cert):
        der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], capture_output=True, check=True).stdout
        return hashlib.sha256(der).hexdigest()

    r = run([sign_release])
    check(r.returncode == 2 and r.stderr.startswith("tools/sign-release sign KEY"), f"usage: {r.returncode} {r.stderr!r}")
    r = run([sign_release, "-h"])
    check(r.returncode == 0 and r.stdout.startswith("tools/sign-release sign KEY"), f"-h: {r.returncode} {r.stdout!r}")
    # A signature without a timestamp would end with the certificate: refused.
    r = run([sign_release, "sign", "--pkcs12", f"{pki}/signer.p12", exe], env=env)
    check(r.returncode == 2 and "a timestamp is needed" in r.stderr, f"no timestamp: {r.returncode} {r.stderr}")
    check(signer_read_back(exe) == "unsigned", "the program is unsigned before signing")

    # Release step: sign the program, then verify it.
    r = run([sign_release, "sign", "--pkcs12", f"{pki}/signer.p12", "--timestamp", tsa.url, *trust, exe], env=env)
    check(r.returncode == 0 and f"signed {exe}" in r.stdout, f"sign: {r.returncode} {r.stdout} {r.stderr}")
    r = run([sign_release, "verify", *trust, exe], env=env)
    check(r.returncode == 0 and f"verified {exe}" in r.stdout, f"verify: {r.returncode} {r.stdout} {r.stderr}")
    check(signer_read_back(exe) == f"{der_sha256(pki + '/signer.crt')} Quorvane test signer",
          "the program reads the signing certificate back from the signed file")
    # Another root does not vouch for it; a changed byte breaks it.
    r = run([sign_release, "verify", "--ca", f"{pki}/otherca.crt", "--tsa-ca", f"{pki}/ca.crt", exe], env=env)
    check(r.returncode == 1, f"verify against another root fails: {r.returncode} {r.stdout}")
    tampered = f"{work}/tampered.exe"
    data = bytearray(open(exe, "rb").read())
    data[len(data) // 2] ^= 0xFF
    open(tampered, "wb").write(data)
    r = run([sign_release, "verify", *trust, tampered], env=env)
    check(r.returncode == 1 and "does not verify" in r.stderr, f"a changed file fails: {r.returncode} {r.stderr}")
    # The program's own check (WinVerifyTrust): Wine trusts any root, but a changed byte and
    # a missing signature fail there as on Windows.
    got = signer_read_back(exe, "verified-signer")
    check(got.startswith(der_sha256(pki + "/signer.crt")), f"the signed program verifies: {got}")
    got = signer_read_back(tampered, "verified-signer")
    check(got.startswith("error: ") and "0x80096010" in got, f"the changed one does not: {got}")
    got = signer_read_back(program, "verified-signer")
    check(got.startswith("error: ") and "0x800B0100" in got, f"nor an unsigned one: {got}")
    # Signing again (another certificate) replaces the signature rather than adding one.
    again = f"{work}/resigned.exe"
    shutil.copy2(exe, again)
    r = run([sign_release, "sign", "--pkcs12", f"{pki}/other.p12", "--timestamp", tsa.url, "--ca",
             f"{pki}/otherca.crt", "--tsa-ca", f"{pki}/ca.crt", again], env=env)
    check(r.returncode == 0, f"sign again: {r.stdout} {r.stderr}")
    check(signer_read_back(again).startswith(der_sha256(pki + "/other.crt")), "signed again: only the new signer")

    # The key on a token (a software one, through the same PKCS#11 module interface).
    token_env = dict(env, **test_pki.make_token(f"{work}/token", pki), QUORVANE_SIGN_PASSWORD_FILE=f"{work}/token/pin")
    on_token = f"{work}/token-signed.exe"
    shutil.copy2(program, on_token)
    r = run([sign_release, "sign", "--pkcs11-module", test_pki.SOFTHSM, "--pkcs11-cert",
             "pkcs11:token=quorvane;object=signer;type=cert", "--pkcs11-key",
             "pkcs11:token=quorvane;object=signer;type=private", "--timestamp", tsa.url, *trust, on_token], env=token_env)
    check(r.returncode == 0 and f"signed {on_token}" in r.stdout, f"sign from a token: {r.stdout} {r.stderr}")
    check(signer_read_back(on_token).startswith(der_sha256(pki + "/signer.crt")), "the token's certificate signed it")

    # Then the manifest, of the signed file.
    r = run([sign_manifest, "manifest", "9.9.9", exe, "quorvane.exe", "30"])
    version = r.stderr.split("is version ", 1)[-1].split(" ", 1)[0]
    r = run([sign_manifest, "manifest", version, exe, f"quorvane-{version}.exe", "30"])
    check(r.returncode == 0, f"manifest of the signed program: {r.stderr}")
    m = json.loads(r.stdout or "{}")
    got = m.get("files", {}).get("windows/amd64", {}).get("sha256")
    check(got == hashlib.sha256(open(exe, "rb").read()).hexdigest(), f"the manifest names the signed file: {m}")

    # The MSI of the signed program, signed as well.
    msi = f"{work}/quorvane.msi"
    r = run([f"{source}/tools/msi/build-msi", exe, actions, msi])
    check(r.returncode == 0 and f"(version {version})" in r.stdout, f"build-msi: {r.stdout} {r.stderr}")
    r = run([sign_release, "sign", "--pkcs12", f"{pki}/signer.p12", "--timestamp", tsa.url, *trust, msi], env=env)
    check(r.returncode == 0, f"sign the MSI: {r.stdout} {r.stderr}")
    r = run([sign_release, "verify", *trust, msi], env=env)
    check(r.returncode == 0, f"verify the MSI: {r.stdout} {r.stderr}")
    out = f"{work}/extracted"
    r = run(["msiextract", "-C", out, msi])
    inside = [os.path.join(d, f) for d, _, fs in os.walk(out) for f in fs if f.lower() == "quorvane.exe"]
    check(len(inside) == 1 and open(inside[0], "rb").read() == open(exe, "rb").read(),
          f"the MSI carries the signed program: {inside} {r.stderr}")
    tsa.stop()
    finish("the release recipe signed the program and the MSI")


if sys.argv[1] == "--windows":
    windows_release(*sys.argv[2:8])
old, new, keydir, sign_manifest, work = sys.argv[1:6]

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

finish("the release recipe updated the helper from 1.2.3 to 1.2.4")
