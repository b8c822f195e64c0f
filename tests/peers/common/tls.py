"""A throw-away CA and a server certificate for the TLS test peers."""
import base64
import hashlib
import os
import ssl
import subprocess


def make_certs(workdir, san, ca_name="Quillory Test CA", server_name="fake-backend"):
    """A CA and a server certificate for `san` (one subjectAltName text, e.g.
    "IP:127.0.0.1,DNS:x"), both EC P-256, valid 2 days. The server sends the
    chain (server then CA, chain.pem) so that a client can match the CA's key.
    Returns the server's context and the CA file."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=workdir,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", f"/CN={ca_name}",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={server_name}")
    with open(os.path.join(workdir, "server.ext"), "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    with open(os.path.join(workdir, "chain.pem"), "w") as out:
        for name in ("server.pem", "ca.pem"):
            with open(os.path.join(workdir, name)) as f:
                out.write(f.read())
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(workdir, "chain.pem"), os.path.join(workdir, "server.key"))
    return ctx, os.path.join(workdir, "ca.pem")


def spki_hash(cert_file):
    """Base64 SHA-256 of a certificate's public key (Chromium's SPKI pin)."""
    pub = subprocess.run(["openssl", "x509", "-in", cert_file, "-noout", "-pubkey"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()
