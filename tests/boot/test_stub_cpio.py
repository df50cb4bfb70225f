"""The cpio archives velmorn-stub writes into the kernel's initrd, read by
GNU cpio and bsdtar: the stub's own writer (built into the host tool
stub_cpio_tool) makes them on the simulated firmware, and the peers must
list and extract the names, modes, directories and contents the kernel's
early userspace expects."""
import os
import stat
import subprocess

import pytest

# Built by the host CMake build (make host); another build's tool can be named.
TOOL = os.environ.get("VELMORN_CPIO_TOOL", "host/tests/unit/stub_cpio_tool")

# archive -> {path: (mode, contents or None for a directory)}
EXPECTED = {
    "credentials.cpio": {
        ".extra": (0o40555, None),
        ".extra/credentials": (0o40500, None),
        ".extra/credentials/a.cred": (0o100400, b"first"),
        ".extra/credentials/b.cred": (0o100400, b"second credential\n"),
        ".extra/credentials/empty.cred": (0o100400, b""),
    },
    "global_credentials.cpio": {
        ".extra": (0o40555, None),
        ".extra/global_credentials": (0o40500, None),
        ".extra/global_credentials/global.cred": (0o100400, b"global"),
    },
    "sysext.cpio": {
        ".extra": (0o40555, None),
        ".extra/sysext": (0o40555, None),
        ".extra/sysext/tools.raw": (0o100444, b"S" * 5000),
    },
    "confext.cpio": {
        ".extra": (0o40555, None),
        ".extra/confext": (0o40555, None),
        ".extra/confext/etc.confext.raw": (0o100444, b"conf"),
    },
    "os-release.cpio": {
        ".extra": (0o40555, None),
        ".extra/os-release": (0o100444, b"ID=velmorn\n"),
    },
}


@pytest.fixture
def archives(artefact, tmp_path):
    out = tmp_path / "archives"
    out.mkdir()
    subprocess.run([str(artefact(TOOL)), str(out)], check=True)
    return out


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_gnu_cpio_lists_and_extracts(archives, tmp_path, name):
    data = (archives / name).read_bytes()
    assert len(data) % 4 == 0
    listed = subprocess.run(["cpio", "-it", "--quiet"], input=data, capture_output=True, check=True)
    assert listed.stdout.decode().split("\n")[:-1] == list(EXPECTED[name])

    dest = tmp_path / "x"
    dest.mkdir()
    subprocess.run(["cpio", "-id", "--quiet", "--no-absolute-filenames"], input=data, cwd=dest, check=True)
    for path, (mode, contents) in EXPECTED[name].items():
        st = os.lstat(dest / path)
        assert stat.S_IFMT(st.st_mode) == stat.S_IFMT(mode), path
        assert stat.S_IMODE(st.st_mode) == stat.S_IMODE(mode), path
        if contents is not None:
            # Read-only by design; root reads it all the same.
            assert (dest / path).read_bytes() == contents, path
    found = {str(p.relative_to(dest)) for p in dest.rglob("*")}
    assert found == set(EXPECTED[name])


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_bsdtar_agrees(archives, name):
    listed = subprocess.run(["bsdtar", "-tf", str(archives / name)], capture_output=True, check=True)
    assert listed.stdout.decode().split("\n")[:-1] == list(EXPECTED[name])
