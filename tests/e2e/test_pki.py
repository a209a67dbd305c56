"""A throwaway code-signing PKI for the release tests, made with openssl's command line in a
folder of the test's own: a root, a code-signing certificate in a PKCS#12 file (and a second,
unrelated one), and a timestamp authority answering RFC 3161 requests on 127.0.0.1. Nothing
of it is ever committed."""
import http.server
import os
import subprocess
import threading

PASSWORD = "test-password"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _leaf(d, name, usage, ca="ca"):
    with open(f"{d}/{name}.ext", "w") as f:
        f.write(f"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,{usage}\n"
                "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    _openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
             "-subj", f"/CN=Quorvane test {name}", cwd=d)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key", "-CAcreateserial",
             "-days", "2", "-sha256", "-extfile", f"{name}.ext", "-out", f"{name}.crt", cwd=d)


def make(d):
    """Writes ca.crt, signer.p12 (password PASSWORD, in password.txt), other.p12 (another
    root's), tsa.crt/.key and tsa.cnf into d; gives d."""
    os.makedirs(d, exist_ok=True)
    for ca in ("ca", "otherca"):
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.crt",
                 "-days", "2", "-subj", f"/CN=Quorvane test root {ca}", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    _leaf(d, "signer", "codeSigning")
    _leaf(d, "other", "codeSigning", ca="otherca")
    _leaf(d, "tsa", "timeStamping")
    with open(f"{d}/password.txt", "w") as f:
        f.write(PASSWORD + "\n")
    for name, ca in (("signer", "ca"), ("other", "otherca")):
        _openssl("pkcs12", "-export", "-inkey", f"{name}.key", "-in", f"{name}.crt", "-certfile", f"{ca}.crt",
                 "-passout", f"pass:{PASSWORD}", "-out", f"{name}.p12", cwd=d)
    with open(f"{d}/tsa.cnf", "w") as f:
        f.write("[ tsa ]\ndefault_tsa = tsa1\n[ tsa1 ]\nserial = tsaserial\ncrypto_device = builtin\n"
                "signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.4146.2.3\ndigests = sha1, sha256, sha384, sha512\n"
                "accuracy = secs:1\nordering = yes\ntsa_name = yes\ness_cert_id_chain = no\ness_cert_id_alg = sha256\n")
    with open(f"{d}/tsaserial", "w") as f:
        f.write("01\n")
    return d


class Tsa:
    """The timestamp authority on a free port of 127.0.0.1 (url), until stop()."""

    def __init__(self, d):
        lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with lock:
                    with open(f"{d}/request.tsq", "wb") as f:
                        f.write(query)
                    r = subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", "request.tsq",
                                        "-signer", "tsa.crt", "-inkey", "tsa.key", "-chain", "ca.crt",
                                        "-out", "reply.tsr"], cwd=d, capture_output=True)
                    reply = open(f"{d}/reply.tsr", "rb").read() if r.returncode == 0 else b""
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"


def make_token(d, pki):
    """A software token (SoftHSM, through the same PKCS#11 interface as a hardware one) in d
    holding the signer's key and certificate under the label "signer"; gives the environment
    it needs (SOFTHSM2_CONF) and writes its PIN into d/pin."""
    os.makedirs(f"{d}/tokens", exist_ok=True)
    with open(f"{d}/softhsm2.conf", "w") as f:
        f.write(f"directories.tokendir = {d}/tokens\nobjectstore.backend = file\nlog.level = ERROR\n")
    env = dict(os.environ, SOFTHSM2_CONF=f"{d}/softhsm2.conf")
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "quorvane", "--pin", "1234", "--so-pin",
                    "5678"], env=env, check=True, stdout=subprocess.DEVNULL)
    _openssl("pkcs8", "-topk8", "-nocrypt", "-in", f"{pki}/signer.key", "-outform", "DER", "-out", f"{d}/key.der", cwd=d)
    _openssl("x509", "-in", f"{pki}/signer.crt", "-outform", "DER", "-out", f"{d}/cert.der", cwd=d)
    for kind, file in (("privkey", "key.der"), ("cert", "cert.der")):
        subprocess.run(["pkcs11-tool", "--module", SOFTHSM, "--token-label", "quorvane", "--login", "--pin", "1234",
                        "--write-object", f"{d}/{file}", "--type", kind, "--id", "01", "--label", "signer"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.remove(f"{d}/key.der")
    with open(f"{d}/pin", "w") as f:
        f.write("1234\n")
    return {"SOFTHSM2_CONF": env["SOFTHSM2_CONF"]}
