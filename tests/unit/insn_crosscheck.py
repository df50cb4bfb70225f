#!/usr/bin/python3
"""Compares the decoder's lengths with llvm-objdump-19's on the same bytes.

Usage: insn_crosscheck.py BLOB LENGTHS MODE. BLOB holds cases of 32 bytes each
(15 instruction bytes, 17 NOPs that bring the disassembler back in step);
LENGTHS has one "result length" line per case from our decoder; MODE is 64 or
32. Cases llvm cannot decode are skipped, as are those where it prints a lock
or repeat prefix on a line of its own. Exit 1 lists the disagreements.
"""
import re
import subprocess
import sys
import tempfile
import os

blob, lengths, mode = sys.argv[1], sys.argv[2], sys.argv[3]
triple = "x86_64" if mode == "64" else "i386"
fmt = "elf64-x86-64" if mode == "64" else "elf32-i386"
with tempfile.TemporaryDirectory() as tmp:
    obj = os.path.join(tmp, "x.o")
    subprocess.run(["llvm-objcopy-19", "-I", "binary", "-O", fmt,
                    "--rename-section=.data=.text,code", blob, obj], check=True)
    out = subprocess.run(["llvm-objdump-19", "-d", "-z", "--triple=" + triple, obj],
                         capture_output=True, text=True, check=True).stdout
starts = {}
for line in out.splitlines():
    m = re.match(r"\s+([0-9a-f]+): (?:[0-9a-f]{2} )+\s*\t?(.*)", line)
    if m:
        starts[int(m.group(1), 16)] = m.group(2)
order = sorted(starts)
following = {a: b for a, b in zip(order, order[1:])}
data = open(blob, "rb").read()
ours = [tuple(map(int, l.split())) for l in open(lengths) if l.strip()]
compared = bad = 0
for i, (rc, length) in enumerate(ours):
    at = i * 32
    text = starts.get(at, "").strip()
    if not text or "<unknown>" in text or "(bad)" in text or at not in following:
        continue
    if re.fullmatch(r"(lock|rep|repne|xacquire|xrelease|data16|addr32)", text.split()[0]) and len(text.split()) == 1:
        continue
    compared += 1
    theirs = following[at] - at
    if rc != 0 or length != theirs:
        bad += 1
        print(data[at:at + 15].hex(" "), "llvm:", theirs, text[:40], "ours:", rc, length)
print(f"compared {compared}, disagreed {bad}")
sys.exit(1 if bad or compared < len(ours) // 2 else 0)
