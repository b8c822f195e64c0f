"""Windows pipe names -> Unix socket paths, the same rule as the host's
platform layer (see README "Named pipes on Linux")."""
import hashlib
import os

MAX_SOCKET_PATH = 107
_PREFIX = b"\\\\.\\pipe\\"
_SAFE = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-")


def root_dir():
    root = os.environ.get("QUILLORY_PIPE_ROOT")
    if root:
        return root
    xdg = os.environ.get("XDG_RUNTIME_DIR")
    if xdg:
        return os.path.join(xdg, "quillory-pipes")
    return "/tmp/quillory-pipes-%d" % os.getuid()


def ensure_root(root):
    os.makedirs(root, mode=0o700, exist_ok=True)
    st = os.lstat(root)
    if st.st_uid != os.geteuid():
        raise PermissionError("pipe root %s is not ours" % root)
    if st.st_mode & 0o077:
        os.chmod(root, 0o700)


def socket_path_in(root, pipe_name):
    name = os.fsencode(pipe_name)
    rest = name[len(_PREFIX):] if name[:len(_PREFIX)].lower() == _PREFIX.lower() else name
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
    tail = "~" + hashlib.sha256(name).hexdigest()[:16]
    room = max(0, MAX_SOCKET_PATH - len(root.encode()) - 1 - len(tail))
    cut = min(room, len(enc))
    for back in (1, 2):  # never cut inside a %XX escape
        if cut >= back and enc[cut - back] == "%":
            cut -= back
    return root + "/" + enc[:cut] + tail


def socket_path(pipe_name):
    return socket_path_in(root_dir(), pipe_name)
