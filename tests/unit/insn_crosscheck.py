#!/usr/bin/python3
"""Compares the decoder's instruction lengths with llvm-objdump-19's.

Usage: insn_crosscheck.py MODE BLOB RESULTS
MODE is 64 or 32. BLOB holds cases of SLOT bytes each, the instruction at the
start; our decoder saw the first 15. RESULTS has one line per case,
"rc length map class opcode" (map, class and opcode name the case for the
coverage summary; "-" when it has none).

The blob goes into an ELF object with a symbol at every case, so llvm-objdump
starts decoding afresh at each one whatever the case before it consumed; one
llvm-objdump run serves every case. The length llvm gives is the distance to
the second instruction it prints in the case. Cases llvm cannot decode
(<unknown>, or a prefix printed alone because the instruction behind it is
invalid with it) are not compared. Exit 1 lists the disagreements that are not
expected differences (INSN_SHOW=n in the environment lists up to n of them,
60 by default).
"""
import collections
import os
import re
import struct
import subprocess
import sys
import tempfile

SLOT = 16
MAX_LENGTH = 15

# What llvm prints as an instruction of its own when it keeps a prefix apart
# from an instruction it could not decode with it.
PREFIX_NAMES = {"lock", "rep", "repne", "repe", "data16", "data32", "addr16", "addr32", "cs", "ds", "es", "fs",
                "gs", "ss", "rex", "rex64", "xacquire", "xrelease", "notrack", "bnd", "{evex}", "{vex}", "{vex3}"}

LEGACY_PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}


def after_legacy_prefixes(code):
    """The legacy prefix bytes at the start and the offset after them."""
    i = 0
    while i < len(code) and code[i] in LEGACY_PREFIXES:
        i += 1
    return set(code[:i]), i


def is_rex(byte):
    return 0x40 <= byte <= 0x4F


def branch_with_operand_size_prefix(code, mode):
    """A 66-prefixed near JMP rel or Jcc rel in 64-bit code without REX.W."""
    prefixes, i = after_legacy_prefixes(code)
    if mode != 64 or 0x66 not in prefixes or code[i] == 0xD5:
        return False
    if is_rex(code[i]):
        if code[i] & 8:
            return False
        i += 1
    return code[i] == 0xE9 or (code[i] == 0x0F and 0x80 <= code[i + 1] <= 0x8F)


def rex_before_prefix(code, mode):
    """A REX byte followed by a legacy prefix or another REX byte."""
    _, i = after_legacy_prefixes(code)
    return mode == 64 and is_rex(code[i]) and (code[i + 1] in LEGACY_PREFIXES or is_rex(code[i + 1]))


def rex2_then_escape(code, mode):
    """REX2 selecting map 0, followed by the 0F escape byte."""
    _, i = after_legacy_prefixes(code)
    return mode == 64 and code[i] == 0xD5 and not code[i + 1] & 0x80 and code[i + 2] == 0x0F


def sse4a_with_memory_operand(code, mode):
    """66 0F 78 (EXTRQ) or F2 0F 78 (INSERTQ) with a memory ModRM."""
    prefixes, i = after_legacy_prefixes(code)
    return (prefixes & {0x66, 0xF2} and code[i] == 0x0F and code[i + 1] == 0x78
            and code[i + 2] >> 6 != 3)


# Differences from llvm that the decoder keeps on purpose: (name, when, why,
# test on (bytes, mode, llvm length, our rc, our length)). An "after" rule
# explains a disagreement; a case whose bytes match a "before" rule is counted
# there and not compared, as neither side decodes one instruction from it.
EXPECTED = [
    ("rex-then-prefix", "before",
     "a REX byte ends the prefixes and the legacy or REX byte after it is the opcode (the processor "
     "ignores such a REX; llvm prints the prefix alone or rejects the bytes)",
     lambda code, mode, theirs, rc, ours: rex_before_prefix(code, mode)),
    ("branch-66-rel32", "after",
     "66-prefixed near JMP/Jcc in 64-bit code take rel32 (Intel's map; llvm follows AMD's, rel16)",
     lambda code, mode, theirs, rc, ours: branch_with_operand_size_prefix(code, mode) and rc == 0
     and ours == theirs + 2),
    ("rex2-then-0f", "after",
     "after REX2 the map is REX2.M0's and a 0F byte is the opcode, no escape (an invalid encoding; llvm "
     "reads it as the escape)",
     lambda code, mode, theirs, rc, ours: rex2_then_escape(code, mode) and rc == 0 and ours == 3),
    ("sse4a-memory-form", "after",
     "66/F2 0F 78 is EXTRQ/INSERTQ with two byte immediates (AMD's map) whatever the ModRM; the memory "
     "form is invalid, llvm reads it as VMREAD",
     lambda code, mode, theirs, rc, ours: sse4a_with_memory_operand(code, mode) and rc == 0
     and ours == theirs + 2),
    ("longer-than-15", "after",
     "an instruction ends within 15 bytes; llvm decodes longer prefix runs",
     lambda code, mode, theirs, rc, ours: theirs > MAX_LENGTH and rc == -61),
]


def write_elf(path, blob, mode, slots):
    """A relocatable ELF with the blob as .text and a local symbol per case."""
    is64 = mode == 64
    strtab = b"\0c\0"
    shstrtab = b"\0.text\0.symtab\0.strtab\0.shstrtab\0"
    if is64:
        sym = struct.Struct("<IBBHQQ")
        symbols = [sym.pack(0, 0, 0, 0, 0, 0)] + [sym.pack(1, 2, 0, 1, i * SLOT, SLOT) for i in range(slots)]
    else:
        sym = struct.Struct("<IIIBBH")
        symbols = [sym.pack(0, 0, 0, 0, 0, 0)] + [sym.pack(1, i * SLOT, SLOT, 2, 0, 1) for i in range(slots)]
    symtab = b"".join(symbols)
    ehsize, shentsize = (64, 64) if is64 else (52, 40)
    parts = [blob, symtab, strtab, shstrtab]
    offsets = []
    at = ehsize
    for p in parts:
        at = (at + 15) & ~15
        offsets.append(at)
        at += len(p)
    shoff = (at + 15) & ~15
    shdr = struct.Struct("<IIQQQQIIQQ" if is64 else "<IIIIIIIIII")
    headers = [
        shdr.pack(0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
        shdr.pack(1, 1, 6, 0, offsets[0], len(blob), 0, 0, 16, 0),
        shdr.pack(7, 2, 0, 0, offsets[1], len(symtab), 3, slots + 1, 8, sym.size),
        shdr.pack(15, 3, 0, 0, offsets[2], len(strtab), 0, 0, 1, 0),
        shdr.pack(23, 3, 0, 0, offsets[3], len(shstrtab), 0, 0, 1, 0),
    ]
    ident = b"\x7fELF" + bytes([2 if is64 else 1, 1, 1]) + bytes(9)
    machine = 62 if is64 else 3
    if is64:
        ehdr = ident + struct.pack("<HHIQQQIHHHHHH", 1, machine, 1, 0, 0, shoff, 0, ehsize, 0, 0, shentsize, 5, 4)
    else:
        ehdr = ident + struct.pack("<HHIIIIIHHHHHH", 1, machine, 1, 0, 0, shoff, 0, ehsize, 0, 0, shentsize, 5, 4)
    out = bytearray(shoff + len(headers) * shentsize)
    out[0:len(ehdr)] = ehdr
    for o, p in zip(offsets, parts):
        out[o:o + len(p)] = p
    out[shoff:] = b"".join(headers)
    with open(path, "wb") as f:
        f.write(out)


# A case's symbol line, its first instruction (and the comment lines llvm may
# add to it) and the address of the next line when that is another
# instruction of the same case.
CASE = re.compile(r"^([0-9a-f]+) <c>:\n +[0-9a-f]+:\s*(.*)\n(?: +#.*\n)*(?: +([0-9a-f]+):)?", re.M)


def llvm_first_instructions(obj, listing, mode):
    """For each case: (text of its first instruction, its length or None)."""
    triple = "x86_64" if mode == 64 else "i386"
    with open(listing, "w") as out:
        subprocess.run(["llvm-objdump-19", "-d", "-z", "--no-show-raw-insn", "--triple=" + triple, obj],
                       stdout=out, check=True)
    cases = {}
    for start, text, second in CASE.findall(open(listing).read()):
        start = int(start, 16)
        cases[start // SLOT] = (text.strip(), int(second, 16) - start if second else None)
    return cases


def main():
    mode, blob_path, results_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    blob = open(blob_path, "rb").read()
    results = []
    for line in open(results_path):
        f = line.split()
        if f:
            results.append((int(f[0]), int(f[1]), f[2] if len(f) > 2 else "-", f[3] if len(f) > 3 else "-",
                            f[4] if len(f) > 4 else "-"))
    with tempfile.TemporaryDirectory() as tmp:
        obj = os.path.join(tmp, "cases.o")
        write_elf(obj, blob, mode, len(results))
        llvm = llvm_first_instructions(obj, os.path.join(tmp, "cases.txt"), mode)

    tried = collections.Counter()
    compared = collections.Counter()
    covered = collections.defaultdict(set)  # (map, class) -> opcodes compared
    classes = collections.defaultdict(set)
    expected = collections.Counter()
    bad = []
    for i, (rc, length, map_name, cls, opcode) in enumerate(results):
        tried[map_name] += 1
        classes[map_name].add(cls)
        text, theirs = llvm.get(i, ("", None))
        code = blob[i * SLOT:(i + 1) * SLOT] + bytes(4)  # the rules may look a few bytes on
        rule = next((name for name, when, _, test in EXPECTED
                     if when == "before" and test(code, mode, theirs, rc, length)), None)
        if rule:
            expected[rule] += 1
            continue
        if not text or text.startswith("<unknown>") or all(word in PREFIX_NAMES for word in text.split()):
            continue
        if theirs is None:
            theirs = SLOT  # the instruction reaches the next case: longer than 15 bytes
        compared[map_name] += 1
        covered[(map_name, cls)].add(opcode)
        if rc == 0 and length == theirs:
            continue
        rule = next((name for name, when, _, test in EXPECTED
                     if when == "after" and test(code, mode, theirs, rc, length)), None)
        if rule:
            expected[rule] += 1
        else:
            bad.append((code[:MAX_LENGTH].hex(" "), map_name, cls, theirs, text[:48], rc, length))

    for map_name in sorted(tried):
        per_class = [len(covered[(map_name, c)]) for c in sorted(classes[map_name])]
        print(f"{mode}-bit {map_name}: {tried[map_name]} cases, {compared[map_name]} compared; "
              f"opcodes compared per class {min(per_class)}..{max(per_class)} over {len(per_class)} classes")
    for name, _, why, _ in EXPECTED:
        if expected[name]:
            print(f"expected difference {name} ({why}): {expected[name]} cases")
    for b in bad[:int(os.environ.get("INSN_SHOW", "60"))]:
        print("%s  [%s %s]  llvm: %d %s  ours: %d %d" % b)
    print(f"{mode}-bit: compared {sum(compared.values())} of {len(results)}, disagreed {len(bad)}")
    # A map where llvm decoded nothing means the comparison itself went wrong
    # (a changed output format, misplaced cases).
    empty = [m for m in tried if not compared[m]]
    for m in empty:
        print(f"{mode}-bit {m}: llvm decoded none of its {tried[m]} cases")
    return 1 if bad or empty else 0


if __name__ == "__main__":
    sys.exit(main())
