"""Fixtures of every boot test: `vm` (disks and QEMU machines in the test's own
directory, stopped after the test), `swtpm`, and `artefact` (a build output,
skipped when absent, failed instead under CI)."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
# The host tools import their siblings (the ELF reader) as scripts do.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

import harness  # noqa: E402
from harness import qemu  # noqa: E402


class Vm:
    """Per-test factory: everything it makes lives under the test's tmp_path, so tests
    running in parallel (pytest -n) never share a file."""

    def __init__(self, tmp_path):
        self.dir = Path(tmp_path)
        self.machines = []
        self.tpms = []

    def path(self, name):
        return self.dir / name

    def fat(self, files, name="esp.img", **kw):
        return harness.fat_image(self.dir / name, files, **kw)

    def esp_disk(self, files, part_guid=None, name="disk.img", **kw):
        return harness.esp_disk(self.dir / name, files, part_guid=part_guid, **kw)

    def machine(self, **kw):
        kw.setdefault("name", f"vm{len(self.machines)}")
        m = harness.Machine(self.dir, **kw)
        self.machines.append(m)
        return m

    def boot(self, *, end=qemu.END_LINE, timeout=None, fail_on=qemu.FAIL_BOOT, wait_exit=None, **kw):
        """Starts a machine, waits for end (see Machine.run_to) and stops it."""
        m = self.machine(**kw)
        try:
            return m.start().run_to(end, timeout=timeout, fail_on=fail_on, wait_exit=wait_exit)
        finally:
            m.stop()

    def boot_efi(self, image, *, files=None, firmware=harness.OVMF, disk_name="esp.img", **kw):
        """Boots image (a path or bytes) as the removable-media loader of a FAT disk
        (\\EFI\\BOOT\\BOOTX64.EFI, BOOTIA32.EFI on 32-bit OVMF) with more files beside it."""
        fw = harness.FIRMWARES[firmware] if isinstance(firmware, str) else firmware
        loader = "EFI/BOOT/BOOTIA32.EFI" if fw is harness.OVMF32 else "EFI/BOOT/BOOTX64.EFI"
        disk = self.fat({loader: image, **(files or {})}, name=disk_name)
        return self.boot(firmware=fw, disks=[disk] + list(kw.pop("disks", [])), **kw)

    def swtpm(self):
        t = harness.Swtpm().start()
        self.tpms.append(t)
        return t

    def close(self):
        for m in self.machines:
            m.stop()
        for t in self.tpms:
            t.stop()


# The run's time factor (harness/timing.py): an xdist controller times its
# reference boots, as many at once as it starts workers, before starting them
# and hands the factor over; a worker takes it; a run without workers times
# one reference boot on its first wait.
def pytest_configure(config):
    given = getattr(config, "workerinput", {}).get("velmorn_time_factor")
    if given:
        harness.timing.use(*given)


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_setupnodes(config, specs):
    harness.timing.measure(parallel=len(specs))


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    node.workerinput["velmorn_time_factor"] = harness.timing.state()


def pytest_terminal_summary(terminalreporter):
    if harness.timing.measured():
        terminalreporter.write_line(harness.timing.describe())


@pytest.fixture
def vm(tmp_path):
    v = Vm(tmp_path)
    yield v
    v.close()


@pytest.fixture
def swtpm(vm):
    """A started swtpm; pass it as tpm= to vm.boot/vm.machine."""
    return vm.swtpm()


@pytest.fixture
def artefact():
    """artefact("velmorn-stub.efi") -> Path under build/; skips when absent (fails under CI)."""
    return harness.built
