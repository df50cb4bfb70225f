"""Disk images for boot tests: FAT file systems made with mtools from a dict
{path: contents}, and GPT disks written here byte by byte (protective MBR,
primary and backup headers and entry arrays) around such file systems."""
import os
import struct
import subprocess
import uuid
import zlib
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath

SECTOR = 512
ESP_TYPE_GUID = uuid.UUID("c12a7328-f81f-11d2-ba4b-00a0c93ec93b")
LINUX_DATA_TYPE_GUID = uuid.UUID("0fc63daf-8483-4772-8e79-3d69d8477de4")
MiB = 1024 * 1024


def _contents(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, os.PathLike):
        return Path(value).read_bytes()
    raise TypeError(f"file contents must be bytes, str or a path, not {type(value).__name__}")


def _mtools(*args):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
    subprocess.run(args, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def fat_image(path, files, size_mb=None, label="ESP"):
    """Writes a FAT file system image to path holding files ({"EFI/BOOT/BOOTX64.EFI": bytes,
    ...}; values may be bytes, str or a path to copy). Directories are made as needed;
    an entry whose value is None makes an empty directory. mformat picks FAT12/16/32
    by size. Returns the path."""
    path = Path(path)
    blobs = {PurePosixPath(k.replace("\\", "/").lstrip("/")): (None if v is None else _contents(v))
             for k, v in files.items()}
    payload = sum(len(b) for b in blobs.values() if b is not None)
    if size_mb is None:
        size_mb = max(16, (payload * 5 // 4) // MiB + 4)
    path.unlink(missing_ok=True)
    with open(path, "wb") as f:
        f.truncate(size_mb * MiB)
    _mtools("mformat", "-i", str(path), "-v", label[:11], "::")
    dirs = set()
    for p, b in blobs.items():
        parents = list(p.parents)[:-1] if b is not None else [p] + list(p.parents)[:-1]
        dirs.update(parents)
    for d in sorted(dirs, key=lambda d: len(d.parts)):
        _mtools("mmd", "-i", str(path), f"::/{d}")
    stage = path.with_name(path.name + ".stage")
    try:
        for p, b in blobs.items():
            if b is None:
                continue
            stage.write_bytes(b)
            _mtools("mcopy", "-o", "-i", str(path), str(stage), f"::/{p}")
    finally:
        stage.unlink(missing_ok=True)
    return path


def fat_read(path, name, offset=0):
    """The bytes of one file in a FAT image (offset: the file system's byte offset
    inside a disk image), e.g. to read what a boot wrote to the ESP."""
    target = f"{path}@@{offset}" if offset else str(path)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
    r = subprocess.run(["mtype", "-i", target, f"::/{name.lstrip('/')}"], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise FileNotFoundError(f"{name} in {path}: {r.stderr.decode().strip()}")
    return r.stdout


def fat_list(path, offset=0):
    """All file paths in a FAT image, as "EFI/BOOT/BOOTX64.EFI" strings."""
    target = f"{path}@@{offset}" if offset else str(path)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
    r = subprocess.run(["mdir", "-i", target, "-/", "-b", "::/"], env=env, check=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return [l[3:] for l in r.stdout.decode().splitlines() if l.startswith("::/") and not l.endswith("/")]


@dataclass
class Partition:
    """One GPT entry. data: bytes or a path (e.g. a fat_image) placed at the start of the
    partition; size_mb defaults to what data needs. unique_guid: random when None."""
    type_guid: uuid.UUID = ESP_TYPE_GUID
    data: object = None
    size_mb: int = None
    unique_guid: uuid.UUID = None
    name: str = ""
    attributes: int = 0
    first_lba: int = field(default=0, init=False)
    last_lba: int = field(default=0, init=False)

    @property
    def offset(self):
        """Byte offset of the partition in the disk image (valid after gpt_disk)."""
        return self.first_lba * SECTOR


def _entry(p):
    name = p.name.encode("utf-16-le")[:72].ljust(72, b"\0")
    return (p.type_guid.bytes_le + p.unique_guid.bytes_le +
            struct.pack("<QQQ", p.first_lba, p.last_lba, p.attributes) + name)


def _header(my_lba, alt_lba, first_usable, last_usable, disk_guid, entries_lba, entries_crc):
    fields = [b"EFI PART", 0x00010000, 92, 0, 0, my_lba, alt_lba, first_usable, last_usable,
              disk_guid.bytes_le, entries_lba, 128, 128, entries_crc]
    fmt = "<8sIIIIQQQQ16sQIII"
    hdr = struct.pack(fmt, *fields)
    fields[3] = zlib.crc32(hdr)
    return struct.pack(fmt, *fields).ljust(SECTOR, b"\0")


def gpt_disk(path, partitions, disk_guid=None, extra_mb=1):
    """Writes a GPT disk image to path with the given Partitions (1 MiB aligned, in order),
    128 entries of 128 bytes, protective MBR and backup table. Fills in each partition's
    first_lba/last_lba/unique_guid. Returns the path."""
    path = Path(path)
    disk_guid = disk_guid or uuid.uuid4()
    lba = 2048
    blobs = []
    for p in partitions:
        blob = None if p.data is None else _contents(p.data)
        size_mb = p.size_mb or max(1, -(-len(blob or b"") // MiB))
        if blob is not None and len(blob) > size_mb * MiB:
            raise ValueError(f"partition {p.name!r}: {len(blob)} bytes do not fit in {size_mb} MiB")
        p.unique_guid = p.unique_guid or uuid.uuid4()
        p.first_lba = lba
        p.last_lba = lba + size_mb * MiB // SECTOR - 1
        lba = p.last_lba + 1
        blobs.append(blob)
    total = lba + extra_mb * MiB // SECTOR
    last = total - 1
    entries = b"".join(_entry(p) for p in partitions).ljust(128 * 128, b"\0")
    crc = zlib.crc32(entries)
    mbr = bytearray(SECTOR)
    mbr[446:462] = struct.pack("<BBBBBBBBII", 0, 0, 2, 0, 0xEE, 0xFF, 0xFF, 0xFF, 1,
                               min(total - 1, 0xFFFFFFFF))
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.truncate(total * SECTOR)
        f.write(mbr)
        f.write(_header(1, last, 34, last - 33, disk_guid, 2, crc))
        f.write(entries)
        f.seek((last - 32) * SECTOR)
        f.write(entries)
        f.write(_header(last, 1, 34, last - 33, disk_guid, last - 32, crc))
        for p, blob in zip(partitions, blobs):
            if blob:
                f.seek(p.offset)
                f.write(blob)
    return path


def esp_disk(path, files, part_guid=None, size_mb=None, disk_guid=None):
    """A GPT disk whose one partition is an ESP (partition GUID part_guid, random when None)
    holding files. Returns (path, Partition)."""
    path = Path(path)
    fat = fat_image(path.with_name(path.name + ".fat"), files, size_mb=size_mb)
    part = Partition(ESP_TYPE_GUID, data=fat, unique_guid=part_guid, name="ESP")
    gpt_disk(path, [part], disk_guid=disk_guid)
    fat.unlink()
    return path, part
