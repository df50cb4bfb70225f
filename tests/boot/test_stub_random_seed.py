"""velmorn-stub's random-seed refresh under OVMF: a UKI (stub + kovix + probe)
on the ESP of a GPT disk that holds \\loader\\random-seed. With the firmware
RNG (virtio-rng) the seed file on the disk image is rewritten (new 32 bytes,
the rest zero) and the kernel sees a seed table that kovix's EFI stub built
on top of ours; without RNG, token or earlier table nothing may be written."""
import re
import subprocess

import harness
import probe_report

OLD_SEED = bytes(range(32)) * 2 + b"\xAA" * 36  # 100 bytes: a tail that must become zero
SEED_PATH = "loader/random-seed"


def uki(vm, stub, kovix):
    out = vm.path("uki.efi")
    subprocess.run(["/usr/bin/python3", str(harness.TOP / "tools" / "uki.py"), "--stub", str(stub), "--out", str(out),
                    "--section", f".kovix={kovix}", "--text", ".cmdline=console=ttyS0"], check=True)
    return out


def boot_with_seed(vm, artefact, rng):
    image = uki(vm, artefact("velmorn-stub.efi"), artefact("kovix/kovix"))
    disk, part = vm.esp_disk({"EFI/BOOT/BOOTX64.EFI": image, SEED_PATH: OLD_SEED})
    extra = ["-device", "virtio-rng-pci"] if rng else []
    res = vm.boot(disks=[disk], extra_args=extra)
    after = harness.fat_read(disk, SEED_PATH, offset=part.first_lba * 512)
    return res, probe_report.parse(res.text), after


def test_refresh_rewrites_the_seed_file_and_hands_a_seed_table_on(vm, artefact):
    res, rep, after = boot_with_seed(vm, artefact, rng=True)
    assert len(after) == len(OLD_SEED)
    assert after[:32] != OLD_SEED[:32] and after[:32] != bytes(32), "the seed was not rewritten"
    assert after[32:] == bytes(len(OLD_SEED) - 32), "bytes after the seed must be zeroed"
    # kovix's EFI stub puts 32 RNG bytes before the seed it found: 64 bytes
    # mean our 32-byte table was installed when the kernel image started.
    assert rep.int("random_seed_table.size") == 64, rep["random_seed_table.size"]
    assert rep.int("random_seed_table.all_zero") == 0
    assert not re.search(r"src/boot/[\w-]+\.cpp:\d+@", res.text), "the refresh logged a line"


def test_without_entropy_the_seed_file_is_left_alone(vm, artefact):
    # No RNG, no LoaderSystemToken, no earlier table: a seed file alone is not
    # trusted to seed the next boot, so nothing is written and nothing logged.
    res, rep, after = boot_with_seed(vm, artefact, rng=False)
    assert after == OLD_SEED
    assert "random_seed_table.size" not in dict(res.report())
    assert not re.search(r"src/boot/[\w-]+\.cpp:\d+@", res.text)
