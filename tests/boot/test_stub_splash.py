"""velmorn-stub's boot splash on OVMF's graphics output: a UKI carrying a 24-bit
.splash boots to the probe, and a screen dump taken while the probe reports shows
the picture centred, the right way up, on a black screen."""
import struct
import sys

import harness
import probe_report

sys.path.insert(0, str(harness.TOP / "tools"))
import uki  # noqa: E402

W, H = 64, 48
TOP_LEFT, TOP_RIGHT, BOTTOM = (255, 0, 0), (0, 255, 0), (0, 0, 255)  # RGB


def splash_bmp():
    """A 24-bit bottom-up BMP: the top half red (left) and green (right), the bottom
    half blue. Rows are stored bottom first, each pixel as blue, green, red."""
    rows = []
    for y in range(H - 1, -1, -1):  # file order: bottom row first
        row = bytearray()
        for x in range(W):
            r, g, b = BOTTOM if y >= H // 2 else (TOP_LEFT if x < W // 2 else TOP_RIGHT)
            row += bytes((b, g, r))
        rows.append(bytes(row))  # 64 x 3 = 192 bytes: already a multiple of 4
    pixels = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(info) + len(pixels), 0, 0, 14 + len(info)) + info + pixels


def read_ppm(path):
    data = path.read_bytes()
    parts = data.split(maxsplit=4)
    assert parts[0] == b"P6" and parts[3] == b"255", parts[:4]
    w, h = int(parts[1]), int(parts[2])
    pix = parts[4]
    return w, h, lambda x, y: tuple(pix[3 * (y * w + x):3 * (y * w + x) + 3])


def test_splash_drawn_centred(vm, artefact):
    stub = artefact("velmorn-stub.efi").read_bytes()
    kovix = artefact("kovix/kovix").read_bytes()
    image = uki.assemble(stub, [(".kovix", kovix), (".cmdline", b"console=ttyS0 probe.hold"), (".splash", splash_bmp())], [])
    disk, _part = vm.esp_disk({"EFI/BOOT/BOOTX64.EFI": image})
    dump = vm.path("screen.ppm")
    m = vm.machine(disks=[disk], qmp=True)
    m.start()
    # The kernel proper only writes to the serial port, so the screen still holds
    # what the stub drew; probe.hold keeps the machine up after the report, so
    # the dump cannot race QEMU's exit.
    m.wait_for(r"(?m)^END\r?\n")
    m.qmp("screendump", filename=str(dump))
    text = m.text
    m.stop()
    probe_report.parse(text)  # the boot went on to a complete report

    sw, sh, px = read_ppm(dump)
    x0, y0 = (sw - W) // 2, (sh - H) // 2
    assert px(x0, y0) == TOP_LEFT
    assert px(x0 + W - 1, y0) == TOP_RIGHT
    assert px(x0, y0 + H - 1) == BOTTOM
    assert px(x0 + W - 1, y0 + H - 1) == BOTTOM
    # Outside the picture: the cleared background, black.
    for x, y in ((x0 - 1, y0), (x0 + W, y0 + H - 1), (x0, y0 - 1), (x0, y0 + H), (sw // 2, sh - 1)):
        assert px(x, y) == (0, 0, 0), (x, y)
