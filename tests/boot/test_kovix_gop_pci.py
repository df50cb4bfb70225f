"""kovix's graphics and PCI steps on OVMF: the frame buffer screen_info
describes (checked against the display's BAR read back by the probe), the
"video=efifb:" mode change and mode list, the SETUP_PCI option-ROM records and
the early bus-master shutdown of PCIe root ports. Facts come from the probe's
report (which reads PCI configuration space itself); the stub's console is
read only where the behaviour under test is console text."""
import re

import pytest

import harness
import probe_report

VGA_CLASS = 0x0300
BRIDGE_CLASS = 0x0604
BUS_MASTER = 1 << 2
VIDEO_TYPE_EFI = 0x70
# A root port with a network card behind it: the firmware enables bus
# mastering on the port so the card can reach memory.
ROOT_PORT = ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1",
             "-device", "virtio-net-pci,bus=rp1"]


@pytest.fixture(scope="module")
def kovix():
    return harness.built("kovix/kovix")


def pci_devices(rep):
    """{(bus, dev, fn): (vendor, device, class, command, bar0)} as the probe read them."""
    return {(b, d, f): tuple(rest) for b, d, f, *rest in rep.items("pci")}


def boot_report(vm, kovix, append, *extra):
    return probe_report.parse(vm.boot(kernel=kovix, append=append, extra_args=list(extra)).text)


def screen(rep):
    return {k: rep.int(f"screen_info.{k}") for k in
            ("orig_video_isVGA", "lfb_width", "lfb_height", "lfb_depth", "lfb_base",
             "lfb_size", "lfb_linelength", "capabilities")}


def test_std_vga_frame_buffer_is_the_cards_bar(vm, kovix):
    rep = boot_report(vm, kovix, "console=ttyS0", "-vga", "std")
    si = screen(rep)
    vga = [v for v in pci_devices(rep).values() if v[2] == VGA_CLASS]
    assert len(vga) == 1, rep.items("pci")
    assert si["orig_video_isVGA"] == VIDEO_TYPE_EFI
    assert si["lfb_depth"] == 32
    assert si["lfb_base"] == vga[0][4] != 0
    assert si["lfb_linelength"] >= 4 * si["lfb_width"] > 0
    assert si["lfb_size"] == si["lfb_linelength"] * si["lfb_height"]
    assert si["capabilities"] & 1
    # The default mode is not the one the next test asks for.
    assert (si["lfb_width"], si["lfb_height"]) != (800, 600)


def test_video_option_changes_the_mode(vm, kovix):
    si = screen(boot_report(vm, kovix, "video=efifb:800x600", "-vga", "std"))
    assert (si["lfb_width"], si["lfb_height"], si["lfb_depth"]) == (800, 600, 32)
    assert si["lfb_linelength"] == 800 * 4


def test_without_a_display_screen_info_is_all_zero(vm, kovix):
    rep = boot_report(vm, kovix, "console=ttyS0", "-vga", "none")
    assert set(rep["screen_info_hex"]) == {"0"} and len(rep["screen_info_hex"]) == 128


def test_mode_list_waits_for_a_key_on_the_serial_console(vm, kovix):
    m = vm.machine(kernel=kovix, append="video=efifb:list", extra_args=["-vga", "std"])
    m.start()
    m.wait_for(r"Press any key to continue \(or wait 10 seconds\)\r?\n")
    m.send("\r")
    res = m.run_to(harness.END_LINE)
    text = res.text
    n = int(re.search(r"Available graphics modes are 0-(\d+)", text).group(1))
    modes = re.findall(r"(?m)^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\w*)", text)
    assert [int(x[0]) for x in modes] == list(range(n + 1))
    assert sum(x[1] == "*" for x in modes) == 1
    assert any((x[3], x[4]) == ("800", "600") for x in modes)
    # The list keeps the current mode, and the key, not the 10 s timeout, ended the wait.
    current = next(x for x in modes if x[1] == "*")
    si = screen(probe_report.parse(text))
    assert (si["lfb_width"], si["lfb_height"]) == (int(current[3]), int(current[4]))
    waited = res.time_of(r"(?m)^END\r?$") - res.time_of(r"Press any key to continue")
    assert waited < 9, f"the wait took {waited:.1f} s"


def test_option_roms_become_setup_pci_records_in_handle_order(vm, kovix):
    rep = boot_report(vm, kovix, "console=ttyS0", "-vga", "std", "-device", "e1000", *ROOT_PORT)
    devices = pci_devices(rep)
    roms = rep.items("pci_rom")
    # The display's, the e1000's and the card behind the root port: each with its ROM.
    assert len(roms) >= 3, roms
    places = []
    for vendor, devid, rom_size, segment, bus, dev, fn, head in roms:
        assert segment == 0
        assert devices[(bus, dev, fn)][:2] == (vendor, devid)
        assert 0 < rom_size <= 0x1000000
        assert str(head).startswith("55aa"), head  # the ROM's own signature
        places.append((bus, dev, fn))
    # OVMF creates the PCI I/O handles as it enumerates, bus by bus.
    assert places == sorted(places)
    assert {devices[p][2] for p in places} >= {VGA_CLASS, 0x0200}
    records = [r for r in rep.setup_data if r[1] == 3]
    assert len(records) == len(roms)
    for (addr, _type, length, _head), rom in zip(records, roms):
        assert length == rom[2] + 0x30


@pytest.mark.parametrize("option, mastering", [
    ("efi=disable_early_pci_dma", False),
    ("console=ttyS0", True),
])
def test_early_dma_shutdown_clears_bus_mastering_of_root_ports(vm, kovix, option, mastering):
    rep = boot_report(vm, kovix, option, *ROOT_PORT)
    devices = pci_devices(rep)
    ports = [v for v in devices.values() if v[2] == BRIDGE_CLASS]
    assert ports, rep.items("pci")
    for _vendor, _device, _cls, command, _bar in ports:
        assert bool(command & BUS_MASTER) == mastering, hex(command)
    # Only bridges lose it: the card behind the port keeps its own.
    nic = [v for (bus, _d, _f), v in devices.items() if bus > 0 and v[2] == 0x0200]
    assert nic and all(v[3] & BUS_MASTER for v in nic)


def test_32bit_firmware_mode_change_and_rom_records(vm, kovix):
    # The 32-bit layouts of GOP, its mode record and PCI I/O (RomSize, RomImage,
    # GetLocation's 4-byte numbers), driven by real 32-bit firmware through GRUB.
    from test_kovix_efi import grub_image
    grub = grub_image(vm.dir, "i386-efi", kovix, "console=ttyS0 video=efifb:800x600")
    res = vm.boot_efi(grub, firmware=harness.OVMF32, extra_args=["-vga", "std", "-device", "e1000"])
    rep = probe_report.parse(res.text)
    assert rep["efi_info.signature"] == "EL32"
    si = screen(rep)
    devices = pci_devices(rep)
    vga = [v for v in devices.values() if v[2] == VGA_CLASS]
    assert (si["orig_video_isVGA"], si["lfb_width"], si["lfb_height"]) == (VIDEO_TYPE_EFI, 800, 600)
    assert si["lfb_base"] == vga[0][4]
    roms = rep.items("pci_rom")
    assert len(roms) >= 2, roms
    for vendor, devid, rom_size, segment, bus, dev, fn, head in roms:
        assert devices[(bus, dev, fn)][:2] == (vendor, devid)
        assert str(head).startswith("55aa") and 0 < rom_size <= 0x1000000
