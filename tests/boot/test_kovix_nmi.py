"""NMIs during kovix's unpack on the boot-protocol road: the boot exception
handlers count an NMI that arrives while the kernel proper is decompressed and
the extraction driver reports it before handing over. The image is the big
probe variant (mk/kovix-big.mk), whose unpack lasts seconds under TCG, so an
NMI sent through QMP right after the driver's last line before the
unpack lands inside it (about 2 s of unpack; the NMIs go in within 0.2 s).
The payload's zstd frame carries a checksum that the unpacker verifies, so an
NMI path that disturbs the decode fails the boot instead of passing unnoticed.
The image needs about 96 MiB of RAM (GRUB runs out of memory at 64 MiB)."""
import time

import pytest

import harness
import probe_report

BEFORE_UNPACK = r"KASLR disabled: 'nokaslr' on cmdline\.\r?\n"
NMI_LINE = "Spurious early NMIs ignored: "
NMI_GAP = 0.1


@pytest.fixture(scope="module")
def kovix_big():
    return harness.built("kovix-big/kovix")


def grub_disks(tmp_path, kovix, cmdline):
    """GRUB for BIOS on the first disk, kovix on a FAT second disk: a core
    image must fit in conventional memory, so it cannot carry the big image."""
    boot = harness.grub_pc_disk(tmp_path / "bios.img", [f"linux (hd1)/kovix {cmdline}"], modules=("fat",))
    data = harness.fat_image(tmp_path / "kovix.img", {"kovix": kovix}, label="KOVIX")
    return [harness.Disk(boot, interface="ahci"), harness.Disk(data, interface="virtio")]


@pytest.mark.parametrize("nmis", [0, 1, 3])
def test_nmis_during_the_unpack_are_counted_and_reported(vm, kovix_big, tmp_path, nmis):
    m = vm.machine(firmware=harness.SEABIOS, memory="512M", qmp=True,
                   disks=grub_disks(tmp_path, kovix_big, "earlyprintk=serial,ttyS0,115200 nokaslr"))
    m.start()
    m.qmp("query-status")  # connected before the NMIs are due
    # The driver's last line before the unpack.
    m.wait_for(BEFORE_UNPACK, timeout=240)
    for i in range(nmis):
        # A second NMI raised before the processor took the first merges with it;
        # a loaded host takes longer to run the processor that far.
        if i:
            time.sleep(harness.scaled(NMI_GAP))
        m.qmp("inject-nmi")
    sent = time.monotonic() - m._t0
    r = m.run_to(timeout=240)
    start = r.time_of(BEFORE_UNPACK)
    timing = (f"NMIs sent {sent - start:.2f} s after the line before the unpack, report "
              f"{r.time_of('Spurious|PROBE=') - start:.2f} s after it")
    if nmis:
        assert f"{NMI_LINE}{nmis}\n" in r.text.replace("\r", ""), timing
        # Reported before the hand-over, so ahead of everything the probe prints.
        assert r.text.index(NMI_LINE) < r.text.index("PROBE=")
    else:
        assert NMI_LINE not in r.text
    rep = probe_report.parse(r.text)
    assert rep.relocations_ok
    assert r.debug_exit == 0x10
