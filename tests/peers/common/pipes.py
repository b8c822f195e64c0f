"""Maps a Windows pipe name to the Unix socket path the host uses for it.

The rule (documented in docs/architecture.md, "Named pipes on Linux"):
  1. the prefix \\\\.\\pipe\\ (any case) is removed;
  2. every byte outside [A-Za-z0-9_.-], and a leading ".", becomes %XX
     (upper-case hex);
  3. the file lies directly in the pipe root: $QUILLORY_PIPE_ROOT, else
     $XDG_RUNTIME_DIR/quillory-pipes, else, for root, /run/quillory-pipes
     (when /run is a folder of root that nobody else can write), else
     /tmp/quillory-pipes-<uid>;
  4. when root + "/" + name exceeds 107 bytes, the encoded name is cut (never
     inside an escape) and "~" plus the first 16 hex digits of the SHA-256 of
     the whole pipe name are appended.

This is the only Python copy of the rule; every peer imports it from here.
"""
import hashlib
import os
import stat

MAX_SOCKET_PATH = 107
_PREFIX = b"\\\\.\\pipe\\"
_SAFE = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-")


def root_dir():
    root = os.environ.get("QUILLORY_PIPE_ROOT")
    if root:
        return root
    xdg = os.environ.get("XDG_RUNTIME_DIR")
    if xdg:
        return xdg + "/quillory-pipes"
    if os.getuid() == 0 and _root_only("/run"):
        return "/run/quillory-pipes"
    return "/tmp/quillory-pipes-%d" % os.getuid()


def _root_only(path):
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and not st.st_mode & 0o022


def ensure_root(root):
    """Creates the pipe root 0700 when missing; it must belong to us."""
    os.makedirs(root, mode=0o700, exist_ok=True)
    st = os.lstat(root)
    if st.st_uid != os.geteuid():
        raise PermissionError("pipe root %s is not ours" % root)
    if st.st_mode & 0o077:
        os.chmod(root, 0o700)


def socket_path_in(root, pipe_name):
    raw = pipe_name.encode("utf-8", "surrogateescape") if isinstance(pipe_name, str) else pipe_name
    rest = raw[len(_PREFIX):] if raw[:len(_PREFIX)].lower() == _PREFIX.lower() else raw
    enc = ""
    for i, c in enumerate(rest):
        if c in _SAFE and not (i == 0 and c == ord(".")):
            enc += chr(c)
        else:
            enc += "%%%02X" % c
    if not enc:
        enc = "%"
    path = root + "/" + enc
    if len(path.encode()) <= MAX_SOCKET_PATH:
        return path
    tail = "~" + hashlib.sha256(raw).hexdigest()[:16]
    room = max(0, MAX_SOCKET_PATH - len(root.encode()) - 1 - len(tail))
    cut = min(room, len(enc))
    for back in (1, 2):
        if cut >= back and enc[cut - back] == "%":
            cut -= back
    return root + "/" + enc[:cut] + tail


def socket_path(pipe_name):
    return socket_path_in(root_dir(), pipe_name)


def grpc_target(path):
    """The gRPC "unix:" target of a socket path. gRPC reads the address as a
    URI and would decode the name's %XX escapes, so "%" itself is escaped."""
    return "unix:" + path.replace("%", "%25")
