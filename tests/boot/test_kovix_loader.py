"""kovix on the boot-protocol road: our test loader (tests/efi-apps/test-loader.cpp)
runs from the firmware shell under OVMF, loads the protected-mode part at an exact
address, builds a boot_params as a boot-protocol loader does and enters the 64-bit
entry. Assertions read the probe's report; the decompressor's own serial lines are
checked only where a message is the behaviour under test."""
import hashlib
import re
import subprocess
import struct
from concurrent.futures import ThreadPoolExecutor

import pytest

import harness
import probe_report

MiB = 1 << 20
KERNEL_LINK_BASE = 16 * MiB
KASLR_FLAG = 1 << 1
E820_RAM = 1
KOVIX = harness.BUILD / "kovix" / "kovix"

LOADER_ERROR = r"test-loader: error:[^\r\n]*\r?\n"
# Fail fast: the loader gave up, the shell could not start it, or the
# decompressor halted.
FAIL = (LOADER_ERROR, r"is not recognized as an internal or external command",
        r" -- System halted", harness.STUB_HALT)

# The ranges of boot_params kept when sentinel is set, and the loader's two
# patterns (see test-loader.cpp): 0x5A in kept ranges nothing reads, 0xA5
# (junk) outside the kept ranges.
KEEP = [(0x000, 0x40), (0x040, 0x14), (0x058, 0x08), (0x060, 0x10), (0x080, 0x10),
        (0x090, 0x10), (0x0A0, 0x10), (0x0B0, 0x10), (0x1C0, 0x20), (0x1E0, 0x04),
        (0x1E4, 0x04), (0x1E8, 0x01), (0x1E9, 0x01), (0x1EA, 0x01), (0x290, 0x40),
        (0x1EC, 0x01), (0x1F1, 0x7B), (0x2D0, 0xA00), (0xD00, 0x1EC), (0x13C, 0x04)]
KEPT_UNUSED = [(0x040, 0x14), (0x058, 0x08), (0x060, 0x10), (0x080, 0x10), (0x090, 0x10),
               (0x0A0, 0x10), (0x0B0, 0x10), (0x290, 0x40), (0xD00, 0x1EC)]
ACPI_RSDP_ADDR = (0x070, 0x08)
EDID_INFO = (0x140, 0x80)


def _in(ranges, off):
    return any(o <= off < o + n for o, n in ranges)


def _pm_offset(image):
    return (image[0x1F1] + 1) * 512


@pytest.fixture(scope="module")
def loader():
    return harness.built("tests/test-loader.efi")


@pytest.fixture(scope="module")
def kovix():
    return harness.built(KOVIX)


@pytest.fixture(scope="module")
def consts():
    out = {}
    for line in (harness.BUILD / "kovix" / "image-constants.h").read_text().splitlines():
        m = re.match(r"#define (\w+) (0x[0-9a-fA-F]+|\d+)$", line)
        if m:
            out[m.group(1)] = int(m.group(2), 0)
    return out


INITRD = bytes(range(256)) * 257 + b"velmorn-initrd"


def loader_boot(workdir, loader, kernel, options, initrd=None, **kw):
    """One boot: the shell's startup.nsh starts the test loader with options."""
    files = {"test-loader.efi": loader, "kovix": kernel,
             "startup.nsh": harness.startup_nsh(f"fs0:\\test-loader.efi {options}")}
    if initrd is not None:
        files["initrd.img"] = initrd
    disk = harness.fat_image(workdir / "esp.img", files)
    kw.setdefault("fail_on", FAIL)
    kw.setdefault("timeout", 180)
    return harness.boot(workdir, disks=[disk], **kw)


def loader_note(res, what):
    m = re.search(rf"test-loader: {what} (0x[0-9a-f]+)", res.text)
    assert m, f"no '{what}' line from the loader"
    return int(m.group(1), 16)


def probe(res):
    rep = probe_report.parse(res.text)
    assert res.debug_exit == 0x10
    assert rep.relocations_ok, "relocated pointers disagree with run-time addresses"
    assert rep["bss_clear"] == "ok"
    return rep


def overlaps(a, alen, b, blen):
    return a < b + blen and b < a + alen


def in_ram(rep, start, size):
    """[start, start + size) lies in e820 RAM (adjacent RAM entries joined)."""
    spans = sorted((a, a + s) for a, s, t in rep.e820 if t == E820_RAM)
    at = start
    for a, e in spans:
        if a <= at < e:
            at = e
        if at >= start + size:
            return True
    return False


# --- the loader itself, with a stand-in kernel ---------------------------------

ENTRY_CHECK = r"""
	.code64
	.org 0x200
entry64:
	/* Bits of what the 64-bit boot protocol promises: 1 interrupts off,
	   2 RSI holds a block with the image's "HdrS", 4 CS = 0x10,
	   8 DS = SS = 0x18, 16 entered at code32_start + 0x200. */
	xorl	%ebx, %ebx
	pushfq
	popq	%rax
	testl	$0x200, %eax
	jnz	1f
	orl	$1, %ebx
1:	cmpl	$0x53726448, 0x202(%rsi)
	jne	2f
	orl	$2, %ebx
2:	movw	%cs, %ax
	cmpw	$0x10, %ax
	jne	3f
	orl	$4, %ebx
3:	movw	%ds, %ax
	movw	%ss, %cx
	cmpw	$0x18, %ax
	jne	4f
	cmpw	$0x18, %cx
	jne	4f
	orl	$8, %ebx
4:	movl	0x214(%rsi), %eax
	addq	$0x200, %rax
	leaq	entry64(%rip), %rcx
	cmpq	%rax, %rcx
	jne	5f
	orl	$16, %ebx
5:	movw	$0x3f8, %dx
	leaq	msg(%rip), %rdi
6:	movb	(%rdi), %al
	testb	%al, %al
	jz	7f
	outb	%al, %dx
	incq	%rdi
	jmp	6b
7:	movb	%bl, %al
	movw	$0xf4, %dx
	outb	%al, %dx
8:	hlt
	jmp	8b
msg:	.asciz	"\nentry64 reached\n"
"""


def build_entry_check(tmp_path, kovix):
    """An image with kovix's real-mode part and header and, as its protected-mode
    part, ENTRY_CHECK: the loader cannot tell it from kovix."""
    s = tmp_path / "entry.S"
    s.write_text(ENTRY_CHECK)
    obj, binary = tmp_path / "entry.o", tmp_path / "entry.bin"
    subprocess.run(["clang-19", "-c", str(s), "-o", str(obj)], check=True)
    subprocess.run(["llvm-objcopy-19", "-O", "binary", "-j", ".text", str(obj), str(binary)], check=True)
    d = kovix.read_bytes()
    return d[:_pm_offset(d)] + binary.read_bytes()


def test_loader_enters_the_64bit_entry_as_the_protocol_says(tmp_path, loader, kovix):
    image = tmp_path / "kovix-entry-check"
    image.write_bytes(build_entry_check(tmp_path, kovix))
    res = loader_boot(tmp_path, loader, image, "addr=0x1100000 cmdline=x",
                      end=r"entry64 reached\r?\n", wait_exit=10)
    assert loader_note(res, "loaded at") == 0x1100000
    assert res.debug_exit == 0x1F, f"entry checks failed: {res.debug_exit:#x}"


# --- the boot-protocol road through kovix's head ---------------------------------

def check_header(rep, kovix, addr, cmdline_addr, initrd_addr):
    """The block's header is the image's, with only the loader's fields and
    the road's loadflags bit changed."""
    image = kovix.read_bytes()
    want = bytearray(image[0x1F1:0x1F1 + 0x7B])
    got = bytes.fromhex(rep["hdr_hex"])

    def put(off, fmt, value):
        struct.pack_into(fmt, want, off - 0x1F1, value)

    put(0x210, "<B", 0xFF)                       # type_of_loader
    put(0x211, "<B", got[0x211 - 0x1F1])         # loadflags: checked by the caller
    put(0x214, "<I", addr)                       # code32_start
    put(0x218, "<I", initrd_addr)
    put(0x21C, "<I", len(INITRD))
    put(0x228, "<I", cmdline_addr)
    assert got == bytes(want)
    assert got[0x211 - 0x1F1] & ~KASLR_FLAG == image[0x211] & ~KASLR_FLAG


@pytest.mark.parametrize("addr,base", [(15 * MiB, 16 * MiB), (17 * MiB, 18 * MiB)],
                         ids=["15MiB", "17MiB"])
def test_kernel_lands_at_the_aligned_base(tmp_path, loader, kovix, addr, base):
    cmdline = "earlyprintk=serial,ttyS0,115200 nokaslr probe.bp_hex"
    res = loader_boot(tmp_path, loader, kovix,
                      f"addr={addr:#x} initrd=\\initrd.img junk cmdline={cmdline}", initrd=INITRD)
    rep = probe(res)
    assert rep.int("load_addr") == base
    assert rep.int("virt_offset") == KERNEL_LINK_BASE
    assert rep.int("bp_addr") == loader_note(res, "boot_params at")
    assert "KASLR disabled: 'nokaslr' on cmdline." in res.text
    assert not rep.int("hdr.loadflags") & KASLR_FLAG
    assert rep.cmdline == cmdline.encode()
    assert rep.int("ramdisk_len") == len(INITRD)
    assert rep["ramdisk_sha256"] == hashlib.sha256(INITRD).hexdigest()
    check_header(rep, kovix, addr, rep.int("cmdline_addr"), rep.int("ramdisk_addr"))
    # Without the sentinel the block reaches the kernel as the loader left it.
    bp = bytes.fromhex(rep["bp_hex"])
    assert bp[EDID_INFO[0]:sum(EDID_INFO)] == b"\xa5" * EDID_INFO[1]
    assert rep.int("bp.sentinel") == 0
    # The driver's RSDP is the one in the firmware's configuration tables.
    assert rep.int("rsdp.efi") != 0
    assert rep.int("bp.acpi_rsdp_addr") == rep.int("rsdp.efi")


def test_sentinel_clears_all_but_the_kept_ranges(tmp_path, loader, kovix):
    cmdline = "earlyprintk=serial,ttyS0,115200 nokaslr probe.bp_hex"
    res = loader_boot(tmp_path, loader, kovix,
                      f"addr=0x1000000 sentinel junk=all initrd=\\initrd.img cmdline={cmdline}",
                      initrd=INITRD)
    rep = probe(res)
    bp = bytes.fromhex(rep["bp_hex"])
    assert len(bp) == 4096
    kept_lost = [hex(o) for o in range(4096) if _in(KEPT_UNUSED, o) and bp[o] != 0x5A]
    left = [hex(o) for o in range(4096)
            if not _in(KEEP, o) and not _in([ACPI_RSDP_ADDR], o) and bp[o] != 0]
    assert not kept_lost, f"kept bytes changed: {kept_lost[:16]}"
    assert not left, f"bytes outside the kept ranges not cleared: {left[:16]}"
    # The junk upper halves are gone, so the low halves alone name the data.
    assert rep.cmdline == cmdline.encode()
    assert rep["ramdisk_sha256"] == hashlib.sha256(INITRD).hexdigest()
    assert rep["efi_info.signature"] == "EL64" and rep.int("bp.e820_entries") > 0
    assert rep.int("bp.alt_mem_k") == 0x8000
    # acpi_rsdp_addr was junk: it is found again after the clean-up.
    assert rep.int("bp.acpi_rsdp_addr") == rep.int("rsdp.efi") != 0
    assert rep.int("load_addr") == KERNEL_LINK_BASE


@pytest.mark.parametrize("option,baud", [("earlyprintk=serial,ttyS1,57600", 57600),
                                         ("console=uart8250,io,0x2f8,38400", 38400)],
                         ids=["earlyprintk", "console"])
def test_serial_console_follows_the_option(tmp_path, loader, kovix, option, baud):
    com2 = tmp_path / "com2.log"
    res = loader_boot(tmp_path, loader, kovix, f"addr=0x1000000 cmdline=nokaslr {option}",
                      extra_args=["-serial", f"file:{com2}", "-trace", "serial_update_parameters"])
    probe(res)
    message = "KASLR disabled: 'nokaslr' on cmdline."
    assert message in com2.read_text(errors="replace")
    assert message not in res.text, "the message went to ttyS0 as well"
    # The firmware programs only 115200 on ttyS0: this speed is the decompressor's.
    trace = (tmp_path / "vm-qemu.err").read_text(errors="replace")
    assert re.search(rf"serial_update_parameters baudrate={baud}\b", trace), trace[-2000:]


SETUP_RECORDS = 24


def check_random_placement(rep, consts):
    load, virt = rep.int("load_addr"), rep.int("virt_offset")
    size = consts["KERNEL_OUTPUT_SIZE"]
    assert rep.int("hdr.loadflags") & KASLR_FLAG
    assert load % (2 * MiB) == 0 and load >= KERNEL_LINK_BASE, hex(load)
    assert virt % (2 * MiB) == 0 and KERNEL_LINK_BASE <= virt
    assert virt + size <= consts["KERNEL_MAPPING_LIMIT"]
    assert in_ram(rep, load, size), f"{load:#x} is not in e820 RAM"
    keep_clear = [("initrd", rep.int("ramdisk_addr"), rep.int("ramdisk_len")),
                  ("cmdline", rep.int("cmdline_addr"), int(rep["cmdline_len"]) + 1),
                  ("boot_params", rep.int("bp_addr"), 4096)]
    records = rep.setup_data
    assert len(records) == SETUP_RECORDS
    keep_clear += [("setup_data", r[0], 16 + r[2]) for r in records]
    for what, a, n in keep_clear:
        assert not overlaps(load, size, a, n), f"kernel at {load:#x} overlaps {what} at {a:#x}"
    return load, virt


def test_randomised_placements_avoid_the_loaders_data(tmp_path, loader, kovix, consts):
    # Records every 16 MiB from 64 MiB: a placement that ignores the chain
    # lands on one about two times in three. With noefi the placement reads the e820
    # table, where all the loader's data is RAM; with efi_info, the EFI map.
    cmdline = "earlyprintk=serial,ttyS0,115200"
    runs = ["", "noefi", "", "noefi"]

    def one(i):
        d = tmp_path / f"boot{i}"
        d.mkdir()
        return loader_boot(d, loader, kovix,
                           f"addr=0x1000000 {runs[i]} initrd=\\initrd.img setup_data={SETUP_RECORDS} "
                           f"cmdline={cmdline}", initrd=INITRD)

    with ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(one, range(len(runs))))
    placements = []
    for mode, res in zip(runs, results):
        rep = probe(res)
        placements.append(check_random_placement(rep, consts))
        assert "KASLR disabled" not in res.text
        rsdp = rep.int("rsdp.bios") if mode == "noefi" else rep.int("rsdp.efi")
        assert rep.int("bp.acpi_rsdp_addr") == rsdp, mode or "efi"
    assert len(set(placements)) == len(placements), placements
    assert len({p for p, _ in placements}) >= 3, f"physical placements barely vary: {placements}"


def align_up(v, a):
    return (v + a - 1) // a * a


@pytest.mark.parametrize("loader_options,options,limit,avoid", [
    ("", "mem=40M", 40 * MiB, None),
    ("", "mem=48M memmap=8M$0x1c00000", 48 * MiB, (28 * MiB, 8 * MiB)),
    # The data of an indirect record lies outside the chain; with noefi the
    # placement reads e820, where that data is RAM.
    ("noefi indirect=0x2400000,0x400000", "mem=52M", 52 * MiB, (36 * MiB, 4 * MiB)),
], ids=["mem", "memmap", "indirect"])
def test_placement_honours_limits_and_reserved_ranges(tmp_path, loader, kovix, consts,
                                                      loader_options, options, limit, avoid):
    # Loaded at 16 MiB, the image's own area ends at 16 MiB + init_size: with
    # the limit this leaves a handful of slots, where an ignored option or
    # record leaves many more.
    size = consts["KERNEL_OUTPUT_SIZE"]
    init_size = struct.unpack_from("<I", kovix.read_bytes(), 0x260)[0]
    slots = [s for s in range(align_up(KERNEL_LINK_BASE + init_size, 2 * MiB), limit - size + 1, 2 * MiB)
             if not (avoid and overlaps(s, size, *avoid))]
    assert 0 < len(slots) <= 4, "the fixture no longer constrains the placement"
    res = loader_boot(tmp_path, loader, kovix,
                      f"addr=0x1000000 {loader_options} cmdline=earlyprintk=serial,ttyS0,115200 {options}")
    rep = probe(res)
    assert rep.int("hdr.loadflags") & KASLR_FLAG
    assert rep.int("load_addr") in slots, f"{rep.int('load_addr'):#x} not in {[hex(s) for s in slots]}"


@pytest.mark.parametrize("words,encrypt", [("mem_encrypt=off mem_encrypt=on", True),
                                           ("mem_encrypt=on mem_encrypt=off", False)],
                         ids=["on-last", "off-last"])
def test_loader_facts_are_kept_and_mem_encrypt_is_flagged(tmp_path, loader, kovix, words, encrypt):
    # The loader found the RSDP itself (a copy of it): the road keeps that
    # address. mem_encrypt: the later word wins.
    res = loader_boot(tmp_path, loader, kovix, f"addr=0x1000000 rsdp=copy cmdline=nokaslr {words}")
    rep = probe(res)
    assert rep.int("bp.acpi_rsdp_addr") == loader_note(res, "rsdp copy at") != rep.int("rsdp.efi")
    assert bool(rep.int("hdr.xloadflags") & 0x80) == encrypt
    assert rep.int("hdr.xloadflags") & 0x7F == 0x7F


def test_early_nmi_is_counted_and_reported(tmp_path, loader, kovix):
    # The loader enters the kernel from inside an NMI handler with a second
    # NMI pending: it arrives at the first IRET of the boot exception handlers
    # (the page faults that map the output while it unpacks).
    res = loader_boot(tmp_path, loader, kovix,
                      "addr=0x1000000 nmi cmdline=earlyprintk=serial,ttyS0,115200 nokaslr")
    probe(res)
    assert re.search(r"(?m)^Spurious early NMIs ignored: 1\r?$", res.text)


# QEMU's qemu64 and max processors under TCG have 40 physical address bits.
PHYS_BITS = 40
CUT_LINE = (r"setup_data record at 0x([0-9a-f]{16}) lies beyond the usable physical addresses "
            r"\(below 0x([0-9a-f]{16})\): the chain ends before it\r?\n")


@pytest.mark.parametrize("cpu,records,link,limit", [
    (None, 0, 1 << 47, 1 << PHYS_BITS),                    # the head, not canonical
    ("max", 1, 1 << 47, 1 << PHYS_BITS),                   # 5-level: canonical, past the width
    ("qemu64,phys-bits=36", 1, 1 << 36, 1 << 36),          # exactly at a narrower width
    (None, 2, (1 << PHYS_BITS) - 16, None),                # the last header that fits: read
], ids=["noncanonical-head", "5level-past-width", "at-36bit-width", "last-that-fits"])
def test_chain_linking_out_of_reach_ends_there(tmp_path, loader, kovix, cpu, records, link, limit):
    # A loader's link the processor cannot follow (a #GP when not canonical, a
    # reserved-bit fault past its physical address width) ends the chain
    # before anything is read there: one line, and the boot goes on.
    res = loader_boot(tmp_path, loader, kovix,
                      f"addr=0x1000000 setup_data={records} sd_link={link:#x} "
                      "cmdline=earlyprintk=serial,ttyS0,115200", cpu=cpu)
    rep = probe(res)
    lines = re.findall(CUT_LINE, res.text)
    if limit is None:
        assert lines == []
    else:
        assert lines == [(f"{link:016x}", f"{limit:016x}")]
    placed = [int(a, 16) for a in re.findall(r"test-loader: setup_data at (0x[0-9a-f]+)", res.text)]
    assert [r[0] for r in rep.setup_data] == placed
    assert rep.int("setup_data_unmapped") == link
    assert rep.int("paging_levels") == (5 if cpu == "max" else 4)


EFI_MAP_LINE = (r"EFI memory map at 0x([0-9a-f]{16}) lies beyond the usable physical addresses "
                r"\(below 0x([0-9a-f]{16})\): the placement reads the e820 table\r?\n")


@pytest.mark.parametrize("cpu,field,at,limit", [
    (None, "cmdline", 1 << 47, 1 << PHYS_BITS),                   # not canonical
    ("qemu64,phys-bits=36", "cmdline", 1 << 36, 1 << 36),         # at a narrower width
    ("max", "cmdline", 1 << 47, 1 << PHYS_BITS),                  # read before the switch to 5 levels
    ("qemu64,phys-bits=48", "cmdline", 1 << 41, None),            # below the width, past OVMF's map
    (None, "cmdline", (1 << PHYS_BITS) - 65536, None),            # the last 64 KiB that fit: read
    (None, "memmap", 1 << 47, 1 << PHYS_BITS),                    # not canonical
    (None, "memmap", 1 << PHYS_BITS, 1 << PHYS_BITS),             # at the width
    ("max", "memmap", 1 << 47, 1 << PHYS_BITS),                   # 5-level: canonical, past the width
], ids=["cmdline-noncanonical", "cmdline-at-36bit-width", "cmdline-5level-noncanonical",
        "cmdline-past-loaders-map", "cmdline-last-that-fits", "memmap-noncanonical",
        "memmap-at-width", "memmap-5level-past-width"])
def test_loader_address_out_of_reach_counts_as_absent(tmp_path, loader, kovix, consts, cpu, field,
                                                      at, limit):
    # A command line or EFI memory map the processor cannot reach (a #GP when
    # not canonical, a reserved-bit fault past the physical address width, a
    # fault on the loader's own tables before any handler exists) is never
    # read: the boot goes on as without it.
    res = loader_boot(tmp_path, loader, kovix,
                      f"addr=0x1000000 {field}_at={at:#x} cmdline=earlyprintk=serial,ttyS0,115200",
                      cpu=cpu)
    rep = probe(res)
    kaslr = bool(rep.int("hdr.loadflags") & KASLR_FLAG)
    if field == "cmdline":
        assert rep.int("cmdline_addr") == at
        # Without a command line: no serial console (so no line to see), no
        # placement ("nokaslr" counts as given), 4-level paging ("no5lvl" too).
        # One the processor reaches after the switch is read there.
        assert kaslr == (limit is None)
        assert rep.int("paging_levels") == 4
    else:
        assert re.findall(EFI_MAP_LINE, res.text) == [(f"{at:016x}", f"{limit:016x}")]
        assert rep.int("efi_info.memmap") == at
        # The placement goes on with the e820 table, as for a block without a map.
        assert kaslr and "KASLR disabled" not in res.text
        assert in_ram(rep, rep.int("load_addr"), consts["KERNEL_OUTPUT_SIZE"])
        assert rep.int("paging_levels") == (5 if cpu == "max" else 4)
