#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target from the test tables: seeds.py OUTDIR."""
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
out = pathlib.Path(sys.argv[1])


def write(target, seeds):
    folder = out / target
    folder.mkdir(parents=True, exist_ok=True)
    for i, seed in enumerate(seeds):
        (folder / f"seed-{i:03}").write_bytes(seed)


def expand(value, fill):
    if isinstance(value, str):
        return value.replace(fill["token"], fill["text"] * fill["times"]) if fill else value
    if isinstance(value, list):
        return [expand(v, fill) for v in value]
    if isinstance(value, dict):
        return {k: expand(v, fill) for k, v in value.items()}
    return value


def raw_strings(path):
    """The R"(...)" literals of a test source: the texts of its tables."""
    return [m.encode() for m in re.findall(r'R"\((.*?)\)"', path.read_text(), re.S)]


cases = json.loads((ROOT / "tests/fixtures/build_conf_cases.json").read_text())
cases = [expand(c, c.get("fill")) for c in cases]
write("build_conf_reader", [c["content"].encode() for c in cases])

# A record for the round-trip target: values after a selector byte ("0" ISO, "1"
# ISOVERSION, "2"-"5" the lists), separated by 0x01.
records = []
for c in cases:
    r = c["record"]
    pieces = ["0" + r["iso"], "1" + r["isoversion"]]
    for digit, key in (("2", "package"), ("3", "logo"), ("4", "driver"), ("5", "config")):
        pieces += [digit + v for v in r[key]]
    records.append("\x01".join(pieces).encode())
write("build_conf_roundtrip", records)

write("settings", raw_strings(ROOT / "tests/cpp/settings_test.cpp"))
write("bridge_message", raw_strings(ROOT / "window/tests/bridge_test.cpp"))

# Repeat count, chunk size, then the bytes: short lines, CR LF, a character of every length
# (a long line ends up cut inside one of them), an escape and bytes that are no UTF-8.
write("line_splitter", [
    b"\x00\x00a\nb\r\nc",
    b"\xff\x07abc\xe2\x82\xac\xc3\xa9\xf0\x9f\x98\x80",
    b"\x80\x7f\x1b[31m[ERROR]\x1b[0m x\r",
    b"\xc0\x01\x80\x80\xe2\x82 \xf8\n",
])
