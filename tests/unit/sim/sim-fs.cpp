// Simulated firmware: in-memory volumes (simple file system + file protocol,
// FAT-like case-insensitive names), block devices over a byte vector, and the
// device-path builder the tests use to place them.
#include "sim-services.h"

#include <algorithm>
#include <cstring>

using namespace simsvc;

// --- device paths -------------------------------------------------------------------
SimDevicePath &SimDevicePath::node(UINT8 type, UINT8 subtype, const void *payload,
                                   size_t payload_size) {
  // The length field counts the 4-byte node header and is stored low byte first: an 8-byte payload
  // gives 12, stored as 0C 00. The sum must fit in 16 bits.
  size_t len = 4 + payload_size;
  nodes_.push_back(type);
  nodes_.push_back(subtype);
  nodes_.push_back((uint8_t)(len & 0xFF));
  nodes_.push_back((uint8_t)(len >> 8));
  const uint8_t *p = (const uint8_t *)payload;
  nodes_.insert(nodes_.end(), p, p + payload_size);
  return *this;
}

SimDevicePath &SimDevicePath::pci(UINT8 device, UINT8 function) {
  // The PCI node stores the function before the device, the reverse of the parameter order.
  UINT8 b[2] = {function, device};
  return node(HARDWARE_DEVICE_PATH, HW_PCI_DP, b, 2);
}

SimDevicePath &SimDevicePath::acpi(UINT32 hid, UINT32 uid) {
  UINT32 b[2] = {hid, uid};
  return node(ACPI_DEVICE_PATH, ACPI_DP, b, 8);
}

SimDevicePath &SimDevicePath::vendor(UINT8 type, const EFI_GUID &guid) {
  // Types other than hardware and messaging get the media subtype, so the caller should pass one
  // of these three types.
  UINT8 sub = type == HARDWARE_DEVICE_PATH    ? HW_VENDOR_DP
              : type == MESSAGING_DEVICE_PATH ? MSG_VENDOR_DP
                                              : MEDIA_VENDOR_DP;
  return node(type, sub, &guid, sizeof(guid));
}

SimDevicePath &SimDevicePath::hard_drive(UINT32 number, UINT64 start, UINT64 size,
                                         const EFI_GUID &partition_guid) {
  HARDDRIVE_DEVICE_PATH hd{};
  hd.PartitionNumber = number;
  hd.PartitionStart = start;
  hd.PartitionSize = size;
  memcpy(hd.Signature, &partition_guid, 16);
  hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  hd.SignatureType = SIGNATURE_TYPE_GUID;
  // node() writes the header itself, so the payload starts behind the 4 header bytes of the
  // structure. Passing the whole structure would put a second header into the path.
  return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, (const uint8_t *)&hd + 4, sizeof(hd) - 4);
}

SimDevicePath &SimDevicePath::file(std::u16string_view path) {
  // A string view need not end in a zero, so the text is copied to gain one. The node includes it:
  // a path of 5 characters takes 12 bytes of payload.
  std::u16string s(path);
  return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, s.c_str(), (s.size() + 1) * 2);
}

std::vector<uint8_t> SimDevicePath::bytes() const {
  // The end node goes on a copy, so the builder stays open and further nodes can follow after a
  // call.
  std::vector<uint8_t> b = nodes_;
  b.insert(b.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return b;
}

size_t sim_device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  // Adds up node lengths up to and including the end node: one PCI node of 6 bytes and the end
  // node of 4 give 10. The path must be non-null and properly ended, as no limit bounds the walk.
  size_t n = 0;
  const uint8_t *p = (const uint8_t *)dp;
  for (;;) {
    uint16_t len = (uint16_t)(p[n + 2] | (p[n + 3] << 8));
    // A length below the header size marks a malformed path and returns 0; a length of zero would
    // otherwise keep the loop on the same node forever.
    if (len < 4) return 0;
    bool end = p[n] == END_DEVICE_PATH_TYPE && p[n + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    n += len;
    if (end) return n;
  }
}

// --- nodes and paths -------------------------------------------------------------------
namespace {

// Folds only the ASCII letters; other characters, accented letters included, must match exactly.
char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? (char16_t)(c - 32) : c; }

bool name_equal(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::vector<std::u16string> split(std::u16string_view path) {
  std::vector<std::u16string> parts;
  std::u16string cur;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

SimNode &ensure(SimNode *dir, std::u16string_view name, bool is_dir) {
  // An existing child is returned as it is, and is_dir then has no effect.
  if (SimNode *n = dir->child(name)) return *n;
  auto n = std::make_shared<SimNode>();
  n->name = std::u16string(name);
  n->is_dir = is_dir;
  n->attribute = is_dir ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
  // The parent link is a plain pointer while the children list owns the nodes. Owning pointers
  // both ways would form a cycle that is never freed.
  n->parent = dir;
  dir->children.push_back(n);
  return *n;
}

std::shared_ptr<SimNode> shared_of(SimNode *n) {
  // A node without a parent has no list to search, so the result is null. That is why FileOpen
  // takes the root from the volume instead.
  if (!n->parent) return nullptr;
  for (auto &c : n->parent->children)
    if (c.get() == n) return c;
  return nullptr;
}

}  // namespace

SimNode *SimNode::child(std::u16string_view n) const {
  for (auto &c : children)
    if (name_equal(c->name, n)) return c.get();
  return nullptr;
}

SimNode &SimVolume::add_dir(std::u16string_view path) {
  SimNode *d = root.get();
  // Creates whatever levels are missing and reuses the rest, so repeated calls are harmless. An
  // empty path returns the root.
  for (auto &part : split(path)) d = &ensure(d, part, true);
  return *d;
}

SimNode &SimVolume::add_file(std::u16string_view path, const std::vector<uint8_t> &contents) {
  std::vector<std::u16string> parts = split(path);
  SimNode *d = root.get();
  // All parts but the last are directories. The path must name at least one part, because
  // parts.back() is used below; an existing file of that name has its contents replaced.
  for (size_t i = 0; i + 1 < parts.size(); i++) d = &ensure(d, parts[i], true);
  SimNode &f = ensure(d, parts.back(), false);
  f.data = contents;
  return f;
}

SimNode &SimVolume::add_file(std::u16string_view path, std::string_view contents) {
  return add_file(path, std::vector<uint8_t>(contents.begin(), contents.end()));
}

size_t SimVolume::opens_of(std::u16string_view name) const {
  // Compares with the names exactly as callers passed them to FileOpen. Case and a leading
  // backslash count here, unlike in a lookup.
  return (size_t)std::count(open_names.begin(), open_names.end(), name);
}

SimNode *SimVolume::find(std::u16string_view path) const {
  SimNode *n = root.get();
  for (auto &part : split(path)) {
    if (part == u".") continue;
    // Going up from the root stays at the root, whereas FileOpen answers EFI_NOT_FOUND for the
    // same step.
    if (part == u"..") {
      n = n->parent ? n->parent : n;
      continue;
    }
    n = n->child(part);
    if (!n) return nullptr;
  }
  return n;
}

// --- file protocol -------------------------------------------------------------------
struct SimFileHandle {
  // Must stay the first member: fh() casts the protocol pointer straight to the handle.
  EFI_FILE_PROTOCOL proto;
  SimVolume *volume;
  std::shared_ptr<SimNode> node;  // keeps a deleted file alive for its handles
  UINT64 position = 0;
  // Counts directory entries already returned, the dot entries included; position is used for
  // files only.
  size_t dir_index = 0;
  // The access granted at open, which FileWrite and FileDelete check later.
  UINT64 mode = 0;
};

namespace {

SimFileHandle *fh(EFI_FILE_PROTOCOL *This) { return (SimFileHandle *)This; }

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64,
                           UINT64);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *);
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *);
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *, UINTN *, VOID *);
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *, UINTN *, const VOID *);
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *, UINT64 *);
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *, UINT64);
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *);
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *);
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *);

EFI_FILE_PROTOCOL *new_handle(SimVolume *vol, std::shared_ptr<SimNode> node, UINT64 mode) {
  auto *h = new SimFileHandle{};
  h->proto.Revision = EFI_FILE_PROTOCOL_REVISION;
  h->proto.Open = FileOpen;
  h->proto.Close = FileClose;
  h->proto.Delete = FileDelete;
  h->proto.Read = FileRead;
  h->proto.Write = FileWrite;
  h->proto.GetPosition = FileGetPosition;
  h->proto.SetPosition = FileSetPosition;
  h->proto.GetInfo = FileGetInfo;
  h->proto.SetInfo = FileSetInfo;
  h->proto.Flush = FileFlush;
  h->volume = vol;
  h->node = std::move(node);
  h->mode = mode;
  // Paired with the decrement in FileClose, so a count above zero at the end of a test shows a
  // leaked handle.
  S().open_files_++;
  return &h->proto;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root) {
  SimVolume *v = ((SimVolume::Iface *)This)->owner;
  v->open_volume_calls++;
  if (!root) return EFI_INVALID_PARAMETER;
  // On a fault no handle is created, so the caller has nothing to close.
  if (v->open_volume_status != EFI_SUCCESS) return v->open_volume_status;
  *root = new_handle(v, v->root, EFI_FILE_MODE_READ | (v->read_only ? 0 : EFI_FILE_MODE_WRITE));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **new_h, const CHAR16 *name,
                           UINT64 mode, UINT64 attributes) {
  SimFileHandle *h = fh(This);
  if (!new_h || !name) return EFI_INVALID_PARAMETER;
  // Logged before the mode check and the lookup, so failed attempts can be counted with opens_of
  // too.
  h->volume->open_names.emplace_back(name);
  // UEFI allows just these three combinations: read, read and write, or both with create.
  if (mode != EFI_FILE_MODE_READ && mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
    return EFI_INVALID_PARAMETER;
  if ((mode & EFI_FILE_MODE_WRITE) && h->volume->read_only) return EFI_WRITE_PROTECTED;
  std::u16string_view path(name);
  // A leading backslash starts at the volume's root, anything else at the node of this handle,
  // which must then be a directory.
  SimNode *cur = path.size() && path[0] == u'\\' ? h->volume->root.get() : h->node.get();
  if (!cur->is_dir) return EFI_INVALID_PARAMETER;
  std::vector<std::u16string> parts = split(path);
  for (size_t i = 0; i < parts.size(); i++) {
    const std::u16string &part = parts[i];
    // The path goes on below a plain file, as in \a.txt\b, so there is nothing to find.
    if (!cur->is_dir) return EFI_NOT_FOUND;
    if (part == u".") continue;
    if (part == u"..") {
      if (!cur->parent) return EFI_NOT_FOUND;
      cur = cur->parent;
      continue;
    }
    SimNode *next = cur->child(part);
    if (!next) {
      // Only the last part may be created. Opening \new\x with the create bit fails if \new does
      // not exist.
      if (i + 1 != parts.size() || !(mode & EFI_FILE_MODE_CREATE)) return EFI_NOT_FOUND;
      // Of the requested attributes only the directory bit is used; it decides which kind of node
      // is made.
      next = &ensure(cur, part, attributes & EFI_FILE_DIRECTORY);
    }
    cur = next;
  }
  if (cur->open_status != EFI_SUCCESS) return cur->open_status;
  // The handle needs shared ownership of the node, so that the data outlives a delete through
  // another handle.
  std::shared_ptr<SimNode> node = cur == h->volume->root.get() ? h->volume->root : shared_of(cur);
  *new_h = new_handle(h->volume, node, mode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  delete fh(This);
  S().open_files_--;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  SimFileHandle *h = fh(This);
  SimNode *n = h->node.get();
  EFI_STATUS r = EFI_WARN_DELETE_FAILURE;
  // The root has no parent and so cannot be deleted. Neither can a node on a read-only volume,
  // through a handle opened without write access, or one already deleted.
  if (n->parent && !h->volume->read_only && (h->mode & EFI_FILE_MODE_WRITE)) {
    auto &c = n->parent->children;
    c.erase(std::remove_if(c.begin(), c.end(), [n](auto &p) { return p.get() == n; }), c.end());
    // Other handles may still hold the node. Without a parent, a second delete through one of them
    // gives the warning instead of searching a list it has left.
    n->parent = nullptr;
    r = EFI_SUCCESS;
  }
  // Delete closes the handle even when it fails, so the caller must not use or close it again.
  // This comes last because it frees h.
  FileClose(This);
  return r;
}

// The name is counted with its terminating zero: a two-character name adds 6 bytes to the fixed
// part.
size_t info_size(const SimNode &n) { return SIZE_OF_EFI_FILE_INFO + (n.name.size() + 1) * 2; }

void fill_info(const SimNode &n, EFI_FILE_INFO *info) {
  memset(info, 0, SIZE_OF_EFI_FILE_INFO);
  info->Size = info_size(n);
  // A test can set reported_size to claim a length that differs from the data; UINT64_MAX means no
  // override. FileRead keeps going by the real data.
  info->FileSize = n.is_dir ? 0 : (n.reported_size != UINT64_MAX ? n.reported_size : n.data.size());
  // Rounds up to whole 512-byte units: 513 becomes 1024, and 0 stays 0.
  info->PhysicalSize = (info->FileSize + 511) & ~511ull;
  info->CreateTime = info->LastAccessTime =
      info->ModificationTime = {2026, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0};
  info->Attribute = n.attribute | (n.is_dir ? EFI_FILE_DIRECTORY : 0);
  memcpy(info->FileName, n.name.c_str(), (n.name.size() + 1) * 2);
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *size, VOID *buffer) {
  SimFileHandle *h = fh(This);
  SimNode &n = *h->node;
  if (!size) return EFI_INVALID_PARAMETER;
  n.read_calls++;
  // Counts from 1 across all handles of the node, with 0 for no fault. Just the one matching call
  // fails, so a retry gets through.
  if (n.fail_read_at && n.read_calls == n.fail_read_at) return n.fail_read_status;
  if (n.is_dir) {
    // One EFI_FILE_INFO entry per call; size 0 at the end.
    size_t dots = (h->volume->dot_entries && n.parent) ? 2 : 0;
    // The dot entries come first. With two of them and three children, indices 0 and 1 are dots, 2
    // to 4 are children, and 5 reports the end. The root has no parent and so lists no dots.
    if (h->dir_index >= dots + n.children.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    SimNode dot;
    if (h->dir_index < dots) {
      dot.name = h->dir_index == 0 ? u"." : u"..";
      dot.is_dir = true;
      dot.attribute = EFI_FILE_DIRECTORY;
    }
    const SimNode &c = h->dir_index < dots ? dot : *n.children[h->dir_index - dots];
    // dir_index stays where it is, so a retry with a larger buffer gets the same entry.
    if (*size < info_size(c)) {
      *size = info_size(c);
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer) return EFI_INVALID_PARAMETER;
    fill_info(c, (EFI_FILE_INFO *)buffer);
    *size = info_size(c);
    h->dir_index++;
    return EFI_SUCCESS;
  }
  // A position exactly at the end is fine and reads 0 bytes, which is how the end of a file is
  // reported.
  if (h->position > n.data.size()) return EFI_DEVICE_ERROR;
  size_t avail = n.data.size() - h->position;
  size_t count = std::min<size_t>(*size, avail);
  // short_read caps every read, which forces the caller to loop: 10 bytes with a cap of 4 arrive
  // as 4, 4, 2 and then 0.
  if (n.short_read) count = std::min(count, n.short_read);
  if (count && !buffer) return EFI_INVALID_PARAMETER;
  if (count) memcpy(buffer, n.data.data() + h->position, count);
  h->position += count;
  *size = count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *size, const VOID *buffer) {
  SimFileHandle *h = fh(This);
  SimNode &n = *h->node;
  if (!size || (*size && !buffer)) return EFI_INVALID_PARAMETER;
  if (n.is_dir) return EFI_UNSUPPORTED;
  if (h->volume->read_only) return EFI_WRITE_PROTECTED;
  if (!(h->mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
  // Writing past the end grows the file, and a gap is filled with zeros: 4 bytes at position 10 of
  // an 8-byte file give 14 bytes, with 8 and 9 zero. A write inside the file keeps its size.
  if (h->position + *size > n.data.size()) n.data.resize(h->position + *size);
  memcpy(n.data.data() + h->position, buffer, *size);
  h->position += *size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *position) {
  SimFileHandle *h = fh(This);
  if (!position) return EFI_INVALID_PARAMETER;
  if (h->node->is_dir) return EFI_UNSUPPORTED;
  *position = h->position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 position) {
  SimFileHandle *h = fh(This);
  if (h->node->is_dir) {
    // A directory can only be rewound to its first entry, not positioned elsewhere.
    if (position != 0) return EFI_UNSUPPORTED;
    h->dir_index = 0;
    return EFI_SUCCESS;
  }
  // UINT64_MAX means the end of the file. Other positions are taken unchecked; beyond the end,
  // FileRead gives a device error while FileWrite extends the file.
  h->position = position == UINT64_MAX ? h->node->data.size() : position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size,
                              VOID *buffer) {
  SimFileHandle *h = fh(This);
  if (!type || !size) return EFI_INVALID_PARAMETER;
  const SimNode &n = *h->node;
  if (n.info_status != EFI_SUCCESS) return n.info_status;
  if (efi_guid_equal(type, &EFI_FILE_INFO_ID)) {
    // The size test precedes the buffer test, so a caller can ask for the size with *size = 0 and
    // a null buffer.
    if (*size < info_size(n)) {
      *size = info_size(n);
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer) return EFI_INVALID_PARAMETER;
    fill_info(n, (EFI_FILE_INFO *)buffer);
    *size = info_size(n);
    return EFI_SUCCESS;
  }
  if (efi_guid_equal(type, &EFI_FILE_SYSTEM_INFO_ID)) {
    const std::u16string &label = h->volume->label;
    size_t need = offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) + (label.size() + 1) * 2;
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer) return EFI_INVALID_PARAMETER;
    auto *fsi = (EFI_FILE_SYSTEM_INFO *)buffer;
    fsi->Size = need;
    fsi->ReadOnly = h->volume->read_only;
    // The sizes are fixed at 64 MiB in total and 32 MiB free, whatever the volume holds.
    fsi->VolumeSize = 64ull << 20;
    fsi->FreeSpace = 32ull << 20;
    fsi->BlockSize = 512;
    memcpy(fsi->VolumeLabel, label.c_str(), (label.size() + 1) * 2);
    *size = need;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN size,
                              const VOID *buffer) {
  SimFileHandle *h = fh(This);
  if (!type || !buffer) return EFI_INVALID_PARAMETER;
  if (h->volume->read_only) return EFI_WRITE_PROTECTED;
  if (!efi_guid_equal(type, &EFI_FILE_INFO_ID) || size < SIZE_OF_EFI_FILE_INFO)
    return EFI_UNSUPPORTED;
  const EFI_FILE_INFO *info = (const EFI_FILE_INFO *)buffer;
  // Only the file size is applied, cutting the data or extending it with zeros; the other fields
  // of the record are ignored.
  if (!h->node->is_dir) h->node->data.resize(info->FileSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  return fh(This)->volume->read_only ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
}

// --- block I/O -------------------------------------------------------------------
SimBlockDevice &blk(EFI_BLOCK_IO_PROTOCOL *This) { return *((SimBlockDevice::Iface *)This)->owner; }

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS check_io(SimBlockDevice &b, UINT32 media_id, EFI_LBA lba, UINTN size,
                    const VOID *buffer) {
  if (media_id != b.media.MediaId) return EFI_MEDIA_CHANGED;
  if (!b.media.MediaPresent) return EFI_NO_MEDIA;
  if (!buffer) return EFI_INVALID_PARAMETER;
  // Whole blocks only, so the division below leaves no remainder.
  if (size % b.media.BlockSize) return EFI_BAD_BUFFER_SIZE;
  UINT64 blocks = size / b.media.BlockSize;
  // LastBlock is inclusive. Testing lba first keeps the subtraction from wrapping: with LastBlock
  // = 99 and lba = 98, at most 2 blocks are allowed.
  if (lba > b.media.LastBlock || blocks > b.media.LastBlock + 1 - lba) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 media_id, EFI_LBA lba, UINTN size,
                             VOID *buffer) {
  SimBlockDevice &b = blk(This);
  b.read_calls++;
  EFI_STATUS r = check_io(b, media_id, lba, size, buffer);
  if (EFI_ERROR(r)) return r;
  UINT64 blocks = size / b.media.BlockSize;
  // The whole request fails if it touches the bad block, and nothing is copied. A read of 4 blocks
  // at 8 covers 8 to 11.
  if (b.fail_read_lba >= lba && b.fail_read_lba < lba + blocks) return EFI_DEVICE_ERROR;
  memcpy(buffer, b.data.data() + lba * b.media.BlockSize, size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 media_id, EFI_LBA lba, UINTN size,
                              const VOID *buffer) {
  SimBlockDevice &b = blk(This);
  if (b.media.ReadOnly) return EFI_WRITE_PROTECTED;
  EFI_STATUS r = check_io(b, media_id, lba, size, buffer);
  if (EFI_ERROR(r)) return r;
  memcpy(b.data.data() + lba * b.media.BlockSize, buffer, size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

}  // namespace

namespace simsvc {

EFI_STATUS volume_read_path(SimVolume &v, const EFI_DEVICE_PATH_PROTOCOL *rest,
                            std::vector<uint8_t> *out) {
  // Concatenate the file-path nodes, as firmware does for a path split
  // over several nodes.
  std::u16string path;
  const uint8_t *p = (const uint8_t *)rest;
  for (;;) {
    const auto *n = (const EFI_DEVICE_PATH_PROTOCOL *)p;
    uint16_t len = (uint16_t)(n->Length[0] | (n->Length[1] << 8));
    // Tested before the type check, since the end node is not a file-path node and would otherwise
    // be refused.
    if (n->Type == END_DEVICE_PATH_TYPE) break;
    if (len < 4 || n->Type != MEDIA_DEVICE_PATH || n->SubType != MEDIA_FILEPATH_DP)
      return EFI_NOT_FOUND;
    // The text starts behind the 4-byte header and stops at a zero or at the end of the node, so a
    // node without a terminator is read correctly too.
    for (size_t i = 4; i + 1 < len; i += 2) {
      char16_t c = (char16_t)(p[i] | (p[i + 1] << 8));
      if (!c) break;
      // At the first character of a node, adds a separator if neither side has one: \EFI followed
      // by a.efi gives \EFI\a.efi. If both sides have one, split() later drops the empty part.
      if (!path.empty() && path.back() != u'\\' && c != u'\\' && i == 4) path += u'\\';
      path += c;
    }
    p += len;
  }
  // Looks the node up directly instead of through the file protocol, so open_names and the handle
  // count do not change.
  SimNode *node = v.find(path);
  if (!node || node->is_dir) return EFI_NOT_FOUND;
  *out = node->data;
  return EFI_SUCCESS;
}

void volume_init(SimVolume &v) {
  v.iface.owner = &v;
  v.iface.proto.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  v.iface.proto.OpenVolume = OpenVolume;
  // The root is needed before any file or directory is added, as all lookups start from it. It has
  // no parent, which is how the code above recognises it.
  v.root = std::make_shared<SimNode>();
  v.root->is_dir = true;
  v.root->attribute = EFI_FILE_DIRECTORY;
}

void block_init(SimBlockDevice &b) {
  b.iface.owner = &b;
  b.iface.proto.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
  // Media points into the device itself, so a test that edits b.media later changes what callers
  // see.
  b.iface.proto.Media = &b.media;
  b.iface.proto.Reset = BlockReset;
  b.iface.proto.ReadBlocks = ReadBlocks;
  b.iface.proto.WriteBlocks = WriteBlocks;
  b.iface.proto.FlushBlocks = FlushBlocks;
}

}  // namespace simsvc

SimVolume &SimFirmware::add_volume(const std::vector<uint8_t> &device_path, EFI_HANDLE on) {
  // Allocated separately, so the interface and path addresses handed out below survive growth of
  // the list.
  volumes_.push_back(std::make_unique<SimVolume>());
  SimVolume &v = *volumes_.back();
  volume_init(v);
  v.device_path = device_path;
  // With on given, the volume joins that handle and no path is installed, so a volume and a block
  // device can share one handle.
  v.handle =
      on ? on : install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, v.device_path.data());
  install_protocol(v.handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v.iface.proto);
  return v;
}

SimBlockDevice &SimFirmware::add_block_device(const std::vector<uint8_t> &device_path,
                                              std::vector<uint8_t> data, UINT32 block_size,
                                              EFI_HANDLE on) {
  blocks_.push_back(std::make_unique<SimBlockDevice>());
  SimBlockDevice &b = *blocks_.back();
  block_init(b);
  // Rounds the data up to whole blocks, padded with zeros: 1000 bytes at 512 per block become
  // 1024. block_size must not be zero.
  data.resize((data.size() + block_size - 1) / block_size * block_size);
  b.data = std::move(data);
  b.media.MediaId = 1;
  b.media.MediaPresent = TRUE;
  b.media.BlockSize = block_size;
  b.media.IoAlign = 1;
  // The index of the last block, not the count: 1024 bytes at 512 per block give 1.
  b.media.LastBlock = b.data.empty() ? 0 : b.data.size() / block_size - 1;
  b.device_path = device_path;
  b.handle =
      on ? on : install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, b.device_path.data());
  install_protocol(b.handle, EFI_BLOCK_IO_PROTOCOL_GUID, &b.iface.proto);
  return b;
}
