"""The finished kovix file, field by field: the PE/COFF view (pefile), the
setup header (our own reader), .compat, kernel_info and the release string,
signing with sbsign/sbverify, and the link's freedom from absolute
relocations. A few boots prove the entries: the handover entries through
GRUB's EFI loader, the 32-bit PE entry through a small 32-bit application
that calls what .compat names, both on 32-bit firmware through the mixed-mode
switch and trampoline; a test application built from kovix's entries and
calling layer shows the argument words a trampolined call hands over."""
import importlib.util
import os
import re
import struct
import subprocess

import pefile
import pytest

import harness

PM = 0x5000  # file offset of the protected-mode image (_head)

# The setup header as the x86 boot protocol lays it out (offsets in the file).
SETUP_HEADER = [
    ("setup_sects", 0x1F1, "B"), ("root_flags", 0x1F2, "H"), ("syssize", 0x1F4, "I"),
    ("ram_size", 0x1F8, "H"), ("vid_mode", 0x1FA, "H"), ("root_dev", 0x1FC, "H"),
    ("boot_flag", 0x1FE, "H"), ("jump", 0x200, "H"), ("header", 0x202, "4s"),
    ("version", 0x206, "H"), ("realmode_swtch", 0x208, "I"), ("start_sys_seg", 0x20C, "H"),
    ("kernel_version", 0x20E, "H"), ("type_of_loader", 0x210, "B"), ("loadflags", 0x211, "B"),
    ("setup_move_size", 0x212, "H"), ("code32_start", 0x214, "I"), ("ramdisk_image", 0x218, "I"),
    ("ramdisk_size", 0x21C, "I"), ("bootsect_kludge", 0x220, "I"), ("heap_end_ptr", 0x224, "H"),
    ("ext_loader_ver", 0x226, "B"), ("ext_loader_type", 0x227, "B"), ("cmd_line_ptr", 0x228, "I"),
    ("initrd_addr_max", 0x22C, "I"), ("kernel_alignment", 0x230, "I"),
    ("relocatable_kernel", 0x234, "B"), ("min_alignment", 0x235, "B"), ("xloadflags", 0x236, "H"),
    ("cmdline_size", 0x238, "I"), ("hardware_subarch", 0x23C, "I"),
    ("hardware_subarch_data", 0x240, "Q"), ("payload_offset", 0x248, "I"),
    ("payload_length", 0x24C, "I"), ("setup_data", 0x250, "Q"), ("pref_address", 0x258, "Q"),
    ("init_size", 0x260, "I"), ("handover_offset", 0x264, "I"), ("kernel_info_offset", 0x268, "I"),
]

FIXED_HEADER = {
    "setup_sects": 39, "root_flags": 1, "ram_size": 0, "vid_mode": 0xFFFF, "root_dev": 0,
    "boot_flag": 0xAA55, "jump": 0x6AEB, "header": b"HdrS", "version": 0x020F,
    "realmode_swtch": 0, "start_sys_seg": 0x1000, "kernel_version": 0x4300, "type_of_loader": 0,
    "loadflags": 0x01, "setup_move_size": 0x8000, "code32_start": 0x100000, "ramdisk_image": 0,
    "ramdisk_size": 0, "bootsect_kludge": 0, "heap_end_ptr": 0x5C00, "ext_loader_ver": 0,
    "ext_loader_type": 0, "cmd_line_ptr": 0, "initrd_addr_max": 0x7FFFFFFF,
    "kernel_alignment": 0x200000, "relocatable_kernel": 1, "min_alignment": 21,
    "xloadflags": 0x7F, "cmdline_size": 0x7FF, "hardware_subarch": 0,
    "hardware_subarch_data": 0, "setup_data": 0, "pref_address": 0x1000000,
}


def read_setup_header(data):
    return {name: struct.unpack_from("<" + fmt, data, off)[0] for name, off, fmt in SETUP_HEADER}


def elf_symbols(path):
    out = subprocess.run(["llvm-readelf-19", "-sW", str(path)], check=True, capture_output=True,
                         text=True).stdout
    syms = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 8 and f[0][:-1].isdigit() and f[6] != "UND":
            syms.setdefault(f[7], int(f[1], 16))
    return syms


@pytest.fixture(scope="module")
def kovix():
    path = harness.BUILD / "kovix" / "kovix"
    elf = harness.BUILD / "kovix" / "kovix.elf"
    payload = harness.BUILD / "kovix" / "payload.bin"
    for p in (path, elf, payload):
        if not p.exists():
            if os.environ.get("CI") or os.environ.get("VELMORN_REQUIRE_ARTEFACTS"):
                pytest.fail(f"{p} is not built")
            pytest.skip(f"{p} is not built")
    data = path.read_bytes()
    return dict(path=path, data=data, elf=elf, syms=elf_symbols(elf), payload=payload.read_bytes(),
                pe=pefile.PE(data=data), hdr=read_setup_header(data))


def test_boot_sector(kovix):
    d = kovix["data"]
    assert d[:2] == b"MZ"
    assert struct.unpack_from("<II", d, 0x38) == (0x818223CD, 0x40)
    assert d[0x40:0x44] == b"PE\0\0"
    # A loader copying the whole sector hands over a non-zero sentinel (0x1EF).
    assert d[0x1E0:0x1F1] == b"\xff" * 0x11
    # The jump's displacement fixes the header length a loader copies: 0x11 + 0x6A.
    assert d[0x200] == 0xEB and 0x11 + d[0x201] == 0x7B


def test_fixed_setup_header_values(kovix):
    got = {k: kovix["hdr"][k] for k in FIXED_HEADER}
    assert got == FIXED_HEADER


def test_link_dependent_setup_header_values(kovix):
    hdr, syms, d = kovix["hdr"], kovix["syms"], kovix["data"]
    payload = kovix["payload"]
    start = PM + hdr["payload_offset"]
    assert hdr["payload_length"] == len(payload)
    assert d[start:start + len(payload)] == payload, "payload_offset must point at payload.bin, byte for byte"
    assert d[start:start + 4] == b"\x28\xb5\x2f\xfd"
    assert hdr["syssize"] == (len(d) - PM + 15) // 16
    assert hdr["handover_offset"] == syms["handover_entry_32"] - PM
    # The 64-bit handover entry, 0x200 further, is a 5-byte jump.
    h64 = PM + hdr["handover_offset"] + 0x200
    assert h64 == syms["handover_entry_64"] and d[h64] == 0xE9
    assert hdr["kernel_info_offset"] == syms["kernel_info"] - PM
    span = kovix["pe"].OPTIONAL_HEADER.SizeOfImage - PM
    decompressed = struct.unpack_from("<I", payload, len(payload) - 4)[0]
    assert hdr["init_size"] % 0x1000 == 0
    assert hdr["init_size"] >= max(span, decompressed)


def test_kernel_info(kovix):
    off = PM + kovix["hdr"]["kernel_info_offset"]
    assert struct.unpack_from("<4sIII", kovix["data"], off) == (b"KToP", 16, 16, 0x8000000A)


def test_compat_record_and_release_string(kovix):
    d, syms = kovix["data"], kovix["syms"]
    compat = d[0x4000:0x5000]
    assert struct.unpack_from("<BBHI", compat, 0) == (1, 8, 0x014C, syms["pe_entry_32"])
    assert compat[8] == 0, "a type-0 record must end the list"
    rel = kovix["hdr"]["kernel_version"] + 0x200
    assert 0x4000 + 8 < rel < 0x5000, "the release string lies inside .compat, after the record"
    assert set(d[0x4008:rel]) == {0}, "only zero bytes between the record and the release string"
    text = d[rel:d.index(b"\0", rel)]
    assert text and text.isascii() and text[:1].isdigit()


def test_pe_header(kovix):
    pe, syms = kovix["pe"], kovix["syms"]
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    assert (fh.Machine, fh.NumberOfSections, fh.Characteristics) == (0x8664, 4, 0x206)
    assert oh.Magic == 0x20B
    assert oh.AddressOfEntryPoint == syms["pe_entry_64"]
    assert oh.ImageBase == 0
    assert (oh.MajorImageVersion, oh.MinorImageVersion) == (3, 0)
    assert (oh.Subsystem, oh.DllCharacteristics) == (10, 0x100)
    assert (oh.SectionAlignment, oh.FileAlignment, oh.SizeOfHeaders) == (0x1000, 0x200, 0x1000)
    assert oh.SizeOfImage == syms["_end"] and oh.SizeOfImage % 0x1000 == 0
    assert oh.NumberOfRvaAndSizes == 6
    assert all(dd.VirtualAddress == 0 and dd.Size == 0 for dd in oh.DATA_DIRECTORY)


def test_section_table(kovix):
    pe, syms, d = kovix["pe"], kovix["syms"], kovix["data"]
    s = {x.Name.rstrip(b"\0").decode(): x for x in pe.sections}
    assert list(s) == [".setup", ".compat", ".text", ".data"]
    rows = {n: (x.VirtualAddress, x.Misc_VirtualSize, x.PointerToRawData, x.SizeOfRawData, x.Characteristics)
            for n, x in s.items()}
    text_size = syms["_etext"] - PM
    data_raw = (syms["_edata"] - syms["_data"] + 0x1FF) & ~0x1FF
    assert rows[".setup"] == (0x1000, 0x3000, 0x1000, 0x3000, 0x40000040)
    assert rows[".compat"] == (0x4000, 0x1000, 0x4000, 0x1000, 0x40000040)
    assert rows[".text"] == (PM, text_size, PM, text_size, 0x60000020)
    assert rows[".data"] == (syms["_data"], pe.OPTIONAL_HEADER.SizeOfImage - syms["_data"],
                             syms["_data"], data_raw, 0xC0000040)
    # RVA = file offset throughout, and the file ends with .data's raw bytes.
    assert syms["_data"] == PM + text_size
    assert len(d) == syms["_data"] + data_raw
    assert kovix["hdr"]["syssize"] * 16 >= len(d) - PM


def test_early_globals_live_in_initialised_data(kovix):
    """The 32-bit entries write these before (or while) the zero-filled area is
    cleared; they must be in .data with their image values."""
    syms, d = kovix["syms"], kovix["data"]
    data, edata = syms["_data"], syms["_edata"]
    for name in ("firmware_is_64bit", "trampoline_far_pointer"):
        assert data <= syms[name] < edata, name
    assert d[syms["firmware_is_64bit"]] == 1
    tfp = syms["trampoline_far_pointer"]
    offset, selector = struct.unpack_from("<iH", d, tfp)
    assert offset == syms["firmware_call_trampoline_32"] - tfp < 0
    assert selector == 0
    tables = syms["mixed_mode_tables"]
    assert syms["_bss"] <= tables and tables + 6 * 4096 <= syms["_ebss"] and tables % 4096 == 0
    # The handover entries clear up to _ebss; the head's page-table area lies above it.
    assert syms["_ebss"] <= syms["_pgtable"] < syms["_end"]
    # The boot-protocol head writes these before its self-copy (which carries
    # only _head.._bss), and the SEV and paging-depth code sets its state then.
    for name in ("boot_gdt", "boot_gdt_descriptor", "boot_idt", "boot_idt_descriptor", "boot_idt_32",
                 "boot_idt_32_descriptor", "sev_status", "encryption_mask", "five_level_paging",
                 "top_level_shift", "pml4_entry_count", "physical_address_mask"):
        assert data <= syms[name] < edata, name
    u32 = lambda name: struct.unpack_from("<I", d, syms[name])[0]
    assert (u32("top_level_shift"), u32("pml4_entry_count"), d[syms["five_level_paging"]]) == (39, 1, 0)
    assert struct.unpack_from("<Q", d, syms["physical_address_mask"])[0] == (1 << 52) - 1
    gdt = syms["boot_gdt"]
    assert struct.unpack_from("<HQ", d, syms["boot_gdt_descriptor"]) == (0x2F, gdt - syms["boot_gdt_descriptor"])
    assert struct.unpack_from("<6Q", d, gdt) == (0x2F, 0x00CF9A000000FFFF, 0x00AF9A000000FFFF,
                                                 0x00CF92000000FFFF, 0x0080890000000000, 0)
    assert syms["_pgtable"] + 32 * 4096 == syms["_top_pgtable"] and syms["_top_pgtable"] + 4096 == syms["_end"]


def test_sbsign_and_sbverify_accept_it(kovix, tmp_path):
    signed = harness.sign_image(kovix["path"], tmp_path / "kovix.signed")
    ok, out = harness.verify_image(signed)
    assert ok, out
    pe = pefile.PE(str(signed))
    sec = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    assert sec.Size > 0
    ok, _ = harness.verify_image(kovix["path"])
    assert not ok, "the unsigned image must not verify"


@pytest.mark.parametrize("signed", [True, False], ids=["signed", "unsigned"])
def test_pe_entry_64_under_secure_boot(vm, kovix, tmp_path, signed):
    """64-bit firmware starts the file itself through pe_entry_64. Signed, the
    firmware's own Authenticode hash of our header and sections must agree
    with sbsign's; unsigned, it must be refused (so the signed run proves it)."""
    image = harness.sign_image(kovix["path"], tmp_path / "kovix.signed") if signed else kovix["path"]
    end = harness.any_of(harness.END_LINE, harness.SECURE_BOOT_REFUSED)
    r = vm.boot_efi(image, firmware=harness.OVMF_SECURE_BOOT, end=end, fail_on=(), timeout=60)
    refused = re.search(harness.SECURE_BOOT_REFUSED, r.text)
    if signed:
        assert not refused, "the firmware refused the signed image"
        assert r.value("efi_info.signature") == "EL64"
        # The PE road: the stub's own zeroed block, no loader's header copy.
        assert int(r.value("hdr.boot_flag"), 0) == 0
    else:
        assert refused, "the firmware started an unsigned image under Secure Boot"
        assert "efi_info.signature" not in r.text


ABSOLUTE = {"R_X86_64_64", "R_X86_64_32", "R_X86_64_32S", "R_X86_64_16", "R_X86_64_8",
            "R_X86_64_GOTPCREL", "R_X86_64_GOTPCRELX", "R_X86_64_REX_GOTPCRELX", "R_X86_64_GOT32",
            "R_X86_64_RELATIVE", "R_X86_64_GLOB_DAT", "R_X86_64_JUMP_SLOT"}


def test_link_has_no_dynamic_or_absolute_relocation(kovix):
    out = subprocess.run(["llvm-readelf-19", "-SrW", str(kovix["elf"])], check=True, capture_output=True,
                         text=True).stdout
    for bad in (".dynamic", ".got", ".rela.dyn", ".dynsym", ".interp"):
        assert f" {bad} " not in out
    section, checked, bad = None, 0, []
    for line in out.splitlines():
        if line.startswith("Relocation section"):
            section = line.split("'")[1]
            continue
        f = line.split()
        if section and len(f) >= 3 and f[2].startswith("R_X86_64"):
            if section.startswith(".rela.debug"):
                continue
            checked += 1
            if f[2] in ABSOLUTE:
                bad.append(f"{section}: {line.strip()}")
    assert checked > 0, "the link keeps its relocations (--emit-relocs)"
    assert not bad, "\n".join(bad)


def _postlink():
    found = importlib.util.spec_from_file_location("kovix_postlink", harness.TOP / "tools" / "kovix-postlink.py")
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


@pytest.mark.parametrize("source,refused", [
    ("lea target(%rip), %rax\n", None),
    (".data\n.quad target\n", "type 1 "),                   # a pointer in initialised data
    ("movl $target, %eax\n", "type 10 "),                   # an absolute 32-bit address
    ("mov target@GOTPCREL(%rip), %rax\n", "type 42 "),      # a GOT load, which a static link makes absolute
])
def test_postlink_refuses_position_dependent_links(tmp_path, source, refused):
    """The build must stop on the first absolute relocation, whatever file it comes from."""
    asm = tmp_path / "t.S"
    asm.write_text(".text\n.globl _start\n_start:\n" + source + ".text\n.globl target\ntarget: ret\n")
    subprocess.run(["clang-19", "-c", str(asm), "-o", str(tmp_path / "t.o")], check=True)
    subprocess.run(["ld.lld-19", "-static", "--emit-relocs", str(tmp_path / "t.o"), "-o", str(tmp_path / "t.elf")],
                   check=True)
    pl = _postlink()
    elf = pl.Elf((tmp_path / "t.elf").read_bytes())
    if refused is None:
        pl.check_position_free(elf)
    else:
        with pytest.raises(pl.LinkError, match=refused):
            pl.check_position_free(elf)


def below_4g(r):
    """Every address the stub handed over on 32-bit firmware lies below 4 GiB."""
    addrs = {k: int(r.value(k), 0) for k in ("bp_addr", "cmdline_addr", "efi_info.systab", "efi_info.memmap",
                                             "efi_systab.addr", "efi_tables.addr", "memmap_table.addr")}
    addrs["kernel end"] = int(r.value("load_addr"), 0) + int(r.value("image_size"), 0)
    for key, value in r.report():
        if key.startswith("efi_table["):
            addrs[key] = int(value.split()[1], 0)
    high = {k: hex(v) for k, v in addrs.items() if v >= 1 << 32}
    assert not high, high


@pytest.mark.parametrize("platform,firmware,signature", [
    ("i386-efi", "ovmf32", "EL32"),
    ("x86_64-efi", "ovmf", "EL64"),
])
def test_handover_entries_through_grub(vm, kovix, tmp_path, platform, firmware, signature):
    """GRUB's EFI loader builds a boot_params and enters the handover entry
    (32-bit on 32-bit firmware). On 32-bit firmware the stub switches to long
    mode and makes every firmware call through the trampoline: a wrong GDT
    copy, lost argument halves or clobbered callee-saved registers crash or
    hang this boot. The probe must see the loader's header copy (the handover
    road, not the stub's own zeroed block)."""
    grub = harness.grub_efi(tmp_path / "grub.efi", platform, ["linuxefi (memdisk)/kovix nokaslr handover-check"],
                            {"kovix": kovix["path"]})
    r = vm.boot_efi(grub, firmware=harness.FIRMWARES[firmware], timeout=60)
    assert r.value("efi_info.signature") == signature
    assert int(r.value("hdr.boot_flag"), 0) == 0xAA55 and int(r.value("hdr.version"), 0) == 0x20F
    assert r.value("cmdline_text").endswith("nokaslr handover-check")
    if signature == "EL32":
        below_4g(r)
        assert int(r.value("entry_rflags"), 0) & 0x200 == 0, "interrupts stay off on 32-bit firmware"


def compat_build(kovix, name):
    app = harness.BUILD / "kovix" / name
    if not app.exists() or app.stat().st_mtime < kovix["path"].stat().st_mtime:
        if os.environ.get("CI") or os.environ.get("VELMORN_REQUIRE_ARTEFACTS"):
            pytest.fail(f"{app} is not built from the current kovix")
        pytest.skip(f"{app} is not built from the current kovix")
    return app


@pytest.fixture
def compat_app(kovix):
    return compat_build(kovix, "compat-entry-ia32.efi")


def test_pe_entry_32_starts_the_stub_on_32bit_firmware(vm, compat_app):
    """The entry the .compat record names, called as 32-bit firmware calls an
    image entry: no boot_params, so the stub builds its own (PE road). The
    caller's GDT limit ends inside a partial descriptor: only whole ones may
    be copied, with the 64-bit descriptor right after the last of them."""
    r = vm.boot_efi(compat_app, firmware=harness.OVMF32, timeout=60)
    limit = int(re.search(r"calling with GDT limit 0x([0-9a-f]+)", r.text).group(1), 16)
    assert (limit + 1) % 8 != 0, "the application did not set up the partial descriptor"
    assert r.value("efi_info.signature") == "EL32"
    below_4g(r)
    # The command line comes from the caller's load options, read through the
    # 32-bit EFI_LOADED_IMAGE_PROTOCOL layout.
    assert r.value("cmdline_text") == "compat options"
    # The stub's own zeroed block: no loader copied a header into it.
    assert int(r.value("hdr.boot_flag"), 0) == 0 and int(r.value("hdr.type_of_loader"), 0) == 0x21
    assert int(r.value("entry_rflags"), 0) & 0x200 == 0


def test_pe_entry_32_without_long_mode_returns_unsupported(vm, compat_app):
    """A 32-bit-only processor: the firmware gets 0x80000003 back and the
    entry changed nothing it could trip over (the caller goes on)."""
    r = vm.boot_efi(compat_app, firmware=harness.OVMF32, cpu="max,lm=off", timeout=60,
                    end=r"compat-entry: returned 0x[0-9a-f]{8}", fail_on=())
    assert "compat-entry: returned 0x80000003" in r.text


def test_32bit_entries_refuse_a_descriptor_table_without_a_free_slot(vm, kovix):
    """A caller's GDT of limit 0xFFFF holds all 8192 selectors: the 64-bit
    descriptor would get selector 0x10000, which wraps to 0 in CS. Both
    32-bit entries hand EFI_UNSUPPORTED back instead, and the caller goes on."""
    app = compat_build(kovix, "compat-entry-full-gdt-ia32.efi")
    r = vm.boot_efi(app, firmware=harness.OVMF32, timeout=60,
                    end=r"compat-entry: returned 0x[0-9a-f]{8}", fail_on=(r"!!!! IA32 Exception",))
    assert "compat-entry: calling with GDT limit 0x0000ffff" in r.text
    assert "compat-entry: handover returned 0x80000003" in r.text
    assert "compat-entry: returned 0x80000003" in r.text


MIXED_CALL = r"(?m)^mixed-call: {} words=(?P<words>[0-9a-f,]+) status=0x(?P<status>[0-9a-f]{{16}})\r?\n"
# OVMF's dump of a processor exception, after which it spins for ever.
FIRMWARE_EXCEPTION = r"!!!! (?:IA32|X64) Exception"


def test_trampoline_hands_every_argument_word_over_in_place(vm):
    """kovix's own pe_entry_32, mixed-mode switch, calling layer and
    trampoline, linked with a test flow (tests/kovix-compat/mixed-call*) and
    started by 32-bit OVMF. A 32-bit recorder prints the eight words it
    received: first called from a table of the test's own (before any
    firmware code runs, so a swapped or cut word shows at once), then
    installed and located through the firmware's protocol database and
    called as a protocol member with 64-bit values split into two words."""
    app = harness.built("kovix/mixed-call-ia32.efi")
    m = vm.machine(firmware=harness.OVMF32, disks=[vm.fat({"EFI/BOOT/BOOTIA32.EFI": app})])
    m.start()
    fail_on = harness.FAIL_BOOT + (FIRMWARE_EXCEPTION,)

    def line(pattern):
        return m.wait_for(pattern, timeout=60, fail_on=fail_on)

    def words(what):
        got = line(MIXED_CALL.format(what))
        return got.group("words"), int(got.group("status"), 16)

    def hexwords(*ws):
        return ",".join(f"{w:08x}" for w in ws)

    assert line(r"mixed-call: firmware_is_64bit=(\d)").group(1) == "0"
    # UINTN arguments pass their low halves; EFI_NOT_FOUND comes back widened.
    assert words("direct") == (hexwords(0xA1B2C3D4, 0xB5C6D7E8, 0xC9DAEBFC, 0xD1E2F314,
                                        0xE5F60718, 0xF1021324, 0x95A6B7C8, 0x8899AABB), 0x800000000000000E)
    for service in ("install", "locate"):
        assert line(rf"(?m)^mixed-call: {service} status=0x([0-9a-f]{{16}})\r?\n").group(1) == "0" * 16
    located = line(r"(?m)^mixed-call: located=0x([0-9a-f]{16}) \((.*)\)\r?\n")
    assert located.group(2) == "the installed interface", m.text
    interface = int(located.group(1), 16)
    assert words("protocol") == (hexwords(interface, 0x89ABCDEF, 0x01234567, 0xC3D4E5F6,
                                          0x76543210, 0xFEDCBA98, 0x17263548, 0x29384756), 0x800000000000000E)
    line(r"(?m)^mixed-call: done\r?\n")
    assert m.wait_exit() == 0x31 * 2 + 1


def test_code_uses_general_registers_only(kovix):
    """The decompressor runs with SSE off: no instruction outside the payload
    may touch an SSE, AVX, MMX or x87 register. Only code is read: the
    read-only data after it (zstd's tables among it) would decode as
    instructions of any kind, depending on what the link puts before it."""
    syms = kovix["syms"]
    lo, hi = syms["kovix_payload"], syms["kovix_payload_end"]
    code_end = syms["_rodata"]
    out = subprocess.run(["llvm-objdump-19", "-d", "--no-show-raw-insn", "-j", ".text", str(kovix["elf"])],
                         check=True, capture_output=True, text=True).stdout
    bad, seen = [], 0
    vector = re.compile(r"%([xyz]mm\d+|mm[0-7]\b|st\b|st\(\d\))")
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(.*)", line)
        if not m or lo <= int(m.group(1), 16) < hi or int(m.group(1), 16) >= code_end:
            continue
        seen += 1
        if vector.search(m.group(2)):
            bad.append(line.strip())
    assert seen > 1000
    assert not bad, "\n".join(bad[:20])
