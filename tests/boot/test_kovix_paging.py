"""kovix's paging-depth switch on the EFI road: OVMF runs with 4-level paging,
and the stub starts the kernel proper with 5-level paging when the processor
offers LA57 (QEMU's `-cpu max`) unless "no5lvl" is given. The depth is what
the probe reads from CR4 on entry; the relocation check proves the kernel's
own mappings still work after the switch."""
import pytest

import harness
import probe_report


@pytest.fixture(scope="module")
def kovix():
    return harness.built("kovix/kovix")


@pytest.mark.parametrize("cpu,cmdline,levels", [
    ("max", "console=ttyS0", 5),         # LA57 offered: switched up after ExitBootServices
    ("max", "console=ttyS0 no5lvl", 4),  # forbidden: the firmware's depth stays
    (None, "console=ttyS0", 4),          # default CPU has no LA57: nothing prepared
])
def test_kernel_starts_with_the_wanted_paging_depth(vm, kovix, cpu, cmdline, levels):
    rep = probe_report.parse(vm.boot(kernel=kovix, append=cmdline, cpu=cpu).text)
    assert rep.int("paging_levels") == levels
    assert rep.relocations_ok
    assert rep["bss_clear"] == "ok"
    assert rep.cmdline == cmdline.encode()
    cr3 = rep.int("cr3")
    if levels == 5:
        # The new top table is the stub's page below 4 GiB.
        assert cr3 < (1 << 32)


@pytest.mark.parametrize("cmdline,levels", [
    ("earlyprintk=serial,ttyS0,115200", 5),
    ("earlyprintk=serial,ttyS0,115200 no5lvl", 4),
])
def test_boot_protocol_road_switches_before_the_copy(vm, kovix, tmp_path, cmdline, levels):
    # GRUB for BIOS enters the 32-bit entry in 4-level mode; the head's switch
    # borrows low memory, flips the depth and hands the top table to the image.
    from test_kovix_bootproto import grub_disk
    r = vm.boot(firmware=harness.SEABIOS, cpu="max", timeout=120,
                disks=[grub_disk(tmp_path, kovix, cmdline)])
    rep = probe_report.parse(r.text)
    assert rep.int("paging_levels") == levels
    assert rep.relocations_ok
    assert rep["bss_clear"] == "ok"


def test_32bit_firmware_never_changes_the_depth(vm, kovix):
    # The stub runs on its own 4-level tables under 32-bit firmware; even with
    # LA57 on offer nothing is prepared and the kernel starts in 4-level mode.
    from test_kovix_efi import grub_image
    grub = grub_image(vm.dir, "i386-efi", kovix, "console=ttyS0 ia32marker=1")
    rep = probe_report.parse(vm.boot_efi(grub, firmware=harness.OVMF32, cpu="max").text)
    assert rep.cmdline.endswith(b"ia32marker=1")
    assert rep.int("paging_levels") == 4
    assert rep.relocations_ok


def test_trampoline_and_early_globals_in_the_image(kovix):
    # The head writes the switch's globals before the image copies itself
    # (initialised data), and the trampoline block is read-only data that
    # both roads copy as it is in the file (RVA = file offset).
    from test_kovix_image import elf_symbols
    syms = elf_symbols(harness.BUILD / "kovix" / "kovix.elf")
    for name in ("low_trampoline_area", "five_level_paging", "top_level_shift", "pml4_entry_count",
                 "physical_address_limit", "unmapped_command_line"):
        assert syms["_data"] <= syms[name] < syms["_bss"], name
    at = syms["toggle_paging_depth"]
    assert at < syms["_etext"]
    block = kovix.read_bytes()[at:at + 160]
    assert block[0x6C:0x6E] == b"\x66\x00"
    assert block[0x65] == 0xEA and block[0x66:0x6C] == b"\x1d\x00\x00\x00\x10\x00"
