"""Writes a small Windows Installer file (an OLE compound file with the
installer class id and one stream) for the signature tests:
    make_msi.py OUT PAYLOAD
osslsigncode signs and verifies it as it would a real installer package."""
import struct
import sys

END, FREE, FATSECT, NOSTREAM = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFF
MSI_CLSID = bytes.fromhex("84100C00000000000000C00000000046")


def entry(name, kind, child, start, size, clsid=b"\0" * 16):
    n = name.encode("utf-16-le") + b"\0\0" if name else b""
    e = n.ljust(64, b"\0") + struct.pack("<HBB", len(n), kind, 1)
    e += struct.pack("<III", NOSTREAM, NOSTREAM, child) + clsid + b"\0" * 20
    return e + struct.pack("<IQ", start, size)


def build(payload):
    # A stream of 4096 bytes or more lives in ordinary sectors (no mini stream).
    payload = payload.ljust(4096, b"\0")
    sectors = (len(payload) + 511) // 512
    fat = [FATSECT, END] + list(range(3, 2 + sectors)) + [END]
    fat += [FREE] * (128 - len(fat))
    header = bytes.fromhex("D0CF11E0A1B11AE1") + b"\0" * 16
    header += struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + b"\0" * 6
    header += struct.pack("<IIIIIIIII", 0, 1, 1, 0, 4096, END, 0, END, 0)
    header += struct.pack("<I", 0) + struct.pack("<I", FREE) * 108
    unused = entry("", 0, NOSTREAM, 0, 0)
    directory = entry("Root Entry", 5, 1, END, 0, MSI_CLSID) + entry("Payload", 2, NOSTREAM, 2, len(payload))
    directory += unused + unused
    data = payload.ljust(sectors * 512, b"\0")
    return header + struct.pack("<128I", *fat) + directory + data


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(build(sys.argv[2].encode()))
