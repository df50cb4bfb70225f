// Device-path helpers of the stub. Paths come from the firmware and from
// images on disk, so every walk checks each node's Length before it moves on:
// a Length below 4 would loop for ever, a Length past a known end would read
// beyond the path.
#include "src/boot/device-path-util.h"

#include "src/boot/efi-string.h"
#include "src/boot/log.h"
#include "src/boot/util.h"

// Turns EFI device paths into text, reads a partition's GUID from them, tidies path strings and
// builds new paths. The walks that step with next_node follow one order: device_path_check_node
// vets a node and yields its length, device_path_is_end decides whether to stop, and only then
// does next_node move on by that length. Text forms go through device_path_to_str, which uses the
// firmware's converter or the built-in one, and image_extra_dir_path edits that text in place.
// Nothing is kept between calls.
bool device_path_is_end(const EFI_DEVICE_PATH *dp) {
  ASSERT(dp);
  return dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// The bounds are inclusive: with 10 bytes remaining, a Length of 10 passes and 12 is refused. With
// SIZE_MAX remaining, only the lower limit of 4 can fail, since Length has 16 bits. *ret_length is
// written on success alone.
EFI_STATUS device_path_check_node(const EFI_DEVICE_PATH *dp, size_t remaining, size_t *ret_length) {
  ASSERT(dp);
  ASSERT(ret_length);

  // This comes before Length is read, because Length is itself part of the header.
  if (remaining < sizeof(EFI_DEVICE_PATH))
    return log_error_status(EFI_INVALID_PARAMETER,
                            "Device path ends inside a node header, ignoring the path.");

  size_t length = device_path_node_length(dp);
  if (length < sizeof(EFI_DEVICE_PATH) || length > remaining)
    return log_error_status(EFI_INVALID_PARAMETER,
                            "Device path node %u/%u has bad length %zu, ignoring the path.",
                            (unsigned)dp->Type, (unsigned)dp->SubType, length);

  *ret_length = length;
  return EFI_SUCCESS;
}

// length must have passed device_path_check_node against the same *remaining, or the subtraction
// could wrap.
static const EFI_DEVICE_PATH *next_node(const EFI_DEVICE_PATH *dp, size_t length,
                                        size_t *remaining) {
  // SIZE_MAX means an unknown size and stays as it is; counting it down would turn it into a
  // made-up bound.
  if (*remaining != SIZE_MAX) *remaining -= length;
  return (const EFI_DEVICE_PATH *)((const uint8_t *)dp + length);
}

// Copy of a file-path node's name: up to its NUL unit and never more than the
// (Length - 4) / 2 units the node holds. The name may be unaligned.
static CHAR16 *file_path_node_name(const EFI_DEVICE_PATH *dp, size_t length) {
  const uint8_t *p = (const uint8_t *)dp + SIZE_OF_FILEPATH_DEVICE_PATH;
  // An odd byte at the end is dropped: 5 bytes of name give 2 units.
  size_t max_units = (length - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16), n = 0;
  CHAR16 *name = xnew<CHAR16>(max_units + 1);
  for (; n < max_units; n++) {
    CHAR16 c = (CHAR16)(p[2 * n] | p[2 * n + 1] << 8);
    if (c == 0) break;
    name[n] = c;
  }
  // n is at most max_units, so the terminator fits in the extra unit allocated above.
  name[n] = 0;
  return name;
}

// High nibble first, so 0x3A becomes "3a". With n of 0 the result is an empty string, not NULL.
static CHAR16 *hex_bytes(const uint8_t *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  CHAR16 *text = xnew<CHAR16>(2 * n + 1);
  for (size_t i = 0; i < n; i++) {
    text[2 * i] = digits[data[i] >> 4];
    text[2 * i + 1] = digits[data[i] & 0xF];
  }
  text[2 * n] = 0;
  return text;
}

// Each round formats the text so far plus one node into a new block. File nodes "EFI" and "a.efi"
// give "EFI\a.efi"; a node of type 1, subtype 2 with data 0A FF gives "Path(1,2,0aff)". A path
// with nothing but its end node gives an empty string.
EFI_STATUS device_path_to_str_builtin(const EFI_DEVICE_PATH *dp, CHAR16 **ret, size_t size) {
  ASSERT(dp);
  ASSERT(ret);

  CHAR16 *text = nullptr;
  size_t remaining = size;
  for (const EFI_DEVICE_PATH *node = dp;;) {
    size_t length;
    EFI_STATUS err = device_path_check_node(node, remaining, &length);
    if (err != EFI_SUCCESS) {
      // The partial text is dropped and *ret stays untouched.
      pool_free(text);
      return err;
    }
    if (device_path_is_end(node)) break;

    // The separator is left out before the first piece of text.
    const CHAR16 *so_far = text ?: u"";
    CHAR16 *next;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
      CHAR16 *name = file_path_node_name(node, length);
      next = xasprintf16("%ls%s%ls", so_far, text ? "\\" : "", name);
      pool_free(name);
    } else if (node->Type == END_DEVICE_PATH_TYPE &&
               node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
      // This ends just one instance of a multi-instance path, so the walk goes on to the nodes
      // behind it.
      next = xasprintf16("%ls%s,", so_far, text ? "\\" : "");
    } else {
      // The check above guarantees a Length of at least 4, so this cannot wrap. A bare header
      // leaves 0 bytes and prints without the second comma, as in "Path(1,2)".
      size_t n_data = length - sizeof(EFI_DEVICE_PATH);
      CHAR16 *data = hex_bytes((const uint8_t *)node + sizeof(EFI_DEVICE_PATH), n_data);
      next = xasprintf16("%ls%sPath(%u,%u%s%ls)", so_far, text ? "/" : "", (unsigned)node->Type,
                         (unsigned)node->SubType, n_data > 0 ? "," : "", data);
      pool_free(data);
    }
    // so_far may point at text, so the old block can be freed only after next has been formatted.
    pool_free(text);
    text = next;
    node = next_node(node, length, &remaining);
  }

  *ret = text ?: xstrdup16(u"");
  return EFI_SUCCESS;
}

// Walks the whole path once, so that a path the firmware is about to walk
// cannot make it loop on a Length of 0 either.
static EFI_STATUS device_path_check(const EFI_DEVICE_PATH *dp, size_t size) {
  size_t remaining = size, length;
  for (const EFI_DEVICE_PATH *node = dp;; node = next_node(node, length, &remaining)) {
    EFI_STATUS err = device_path_check_node(node, remaining, &length);
    if (err != EFI_SUCCESS) return err;
    if (device_path_is_end(node)) return EFI_SUCCESS;
  }
}

EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH *dp, CHAR16 **ret, size_t size) {
  ASSERT(dp);
  ASSERT(ret);

  // The firmware's converter takes no size, so this walk is the only place where size is enforced
  // for it.
  EFI_STATUS err = device_path_check(dp, size);
  if (err != EFI_SUCCESS) return err;

  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *dp_to_text;
  if (BS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, (void **)&dp_to_text) !=
      EFI_SUCCESS)
    return device_path_to_str_builtin(dp, ret, size);

  CHAR16 *text = dp_to_text->ConvertDevicePathToText(dp, /* DisplayOnly= */ FALSE,
                                                     /* AllowShortcuts= */ FALSE);
  // The built-in form stands in for a missing protocol only, not for a conversion that failed.
  if (!text) return EFI_OUT_OF_RESOURCES;
  *ret = text;
  return EFI_SUCCESS;
}

// The first GPT hard-drive node wins. The walk stops only at the end of the entire path, so nodes
// behind an end-of-instance node are looked at too.
CHAR16 *partition_uuid_from_handle(EFI_HANDLE handle) {
  if (!handle) return nullptr;

  EFI_DEVICE_PATH *dp;
  if (BS->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, (void **)&dp) != EFI_SUCCESS)
    return nullptr;

  // The protocol hands over no size, so only a Length below 4 can be caught here.
  size_t remaining = SIZE_MAX, length;
  for (const EFI_DEVICE_PATH *node = dp;; node = next_node(node, length, &remaining)) {
    if (device_path_check_node(node, remaining, &length) != EFI_SUCCESS) return nullptr;
    if (device_path_is_end(node)) return nullptr;
    // A node too short for the hard-drive layout is not read as one.
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_HARDDRIVE_DP ||
        length < sizeof(HARDDRIVE_DEVICE_PATH))
      continue;

    const HARDDRIVE_DEVICE_PATH *hd = (const HARDDRIVE_DEVICE_PATH *)node;
    // Hard-drive nodes also describe MBR partitions, whose signature is no GUID; the search goes
    // on past them.
    if (hd->SignatureType != SIGNATURE_TYPE_GUID) continue;

    const uint8_t *s = hd->Signature;
    // The first three GUID fields are stored little-endian, the last eight bytes in reading order:
    // 33 22 11 00 55 44 77 66 88 99 starts as "00112233-4455-6677-8899". The cast on s[3] keeps a
    // byte of 0x80 or more from being shifted into the sign bit of an int.
    return xasprintf16("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                       (unsigned)(s[0] | s[1] << 8 | s[2] << 16 | (uint32_t)s[3] << 24),
                       (unsigned)(s[4] | s[5] << 8), (unsigned)(s[6] | s[7] << 8), s[8], s[9],
                       s[10], s[11], s[12], s[13], s[14], s[15]);
  }
}

// Writing never overtakes reading, so one buffer is enough. "a//b/\c" becomes "a\b\c"; a single
// leading or trailing separator is kept.
void convert_efi_path(CHAR16 *path) {
  ASSERT(path);

  CHAR16 *dst = path;
  for (const CHAR16 *src = path; *src; src++) {
    CHAR16 c = *src == u'/' ? u'\\' : *src;
    // The comparison is with the last unit written, so mixed runs collapse too. The dst > path
    // test keeps dst[-1] from reading before the buffer.
    if (c == u'\\' && dst > path && dst[-1] == u'\\') continue;
    *dst++ = c;
  }
  *dst = 0;
}

// A decimal number of one or more digits that fits in 64 bits; the position
// after it, or NULL.
static const CHAR16 *skip_uint64(const CHAR16 *p) {
  // v serves only to detect overflow: 18446744073709551615 is accepted, one more gives NULL.
  uint64_t v = 0;
  const CHAR16 *start = p;
  for (; *p >= u'0' && *p <= u'9'; p++)
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, (uint64_t)(*p - u'0'), &v))
      return nullptr;
  return p == start ? nullptr : p;
}

// "linux+3-1.efi" becomes "linux.efi". "a+b+3.efi" stays whole, because only the first '+' is
// tried and no digit follows it.
void strip_boot_counter_suffix(CHAR16 *path) {
  ASSERT(path);

  CHAR16 *plus = path;
  while (*plus && *plus != u'+') plus++;
  if (!*plus) return;

  const CHAR16 *p = skip_uint64(plus + 1);
  if (!p) return;
  if (*p == u'-') {
    p = skip_uint64(p + 1);
    if (!p) return;
  }
  if (*p != u'.' && *p != 0) return;

  // p is at least two units ahead of dst, past the '+' and a digit, so the forward copy reads each
  // unit before overwriting it. The loop ends after copying the terminator.
  CHAR16 *dst = plus;
  while ((*dst++ = *p++)) {
  }
}

CHAR16 *image_extra_dir_path(const EFI_DEVICE_PATH *file_path, size_t size) {
  if (!file_path) return nullptr;

  size_t remaining = size, length;
  for (const EFI_DEVICE_PATH *node = file_path;; node = next_node(node, length, &remaining)) {
    if (device_path_check_node(node, remaining, &length) != EFI_SUCCESS) return nullptr;
    if (device_path_is_end(node)) break;
    // Any other node would put text such as "Path(1,2)" into what must be a plain file path.
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP) return nullptr;
  }

  CHAR16 *text;
  if (device_path_to_str(file_path, &text, size) != EFI_SUCCESS) return nullptr;

  // Joining nodes adds a '\' even where a name already starts or ends with one; this collapses the
  // doubles.
  convert_efi_path(text);
  strip_boot_counter_suffix(text);
  CHAR16 *extra = xasprintf16("%ls.extra.d", text);
  pool_free(text);
  return extra;
}

// node must point at a node boundary inside path. Whatever follows node in path is not carried
// over, and without a replacement the path is simply cut there.
EFI_DEVICE_PATH *device_path_replace_node(const EFI_DEVICE_PATH *path, const EFI_DEVICE_PATH *node,
                                          const EFI_DEVICE_PATH *replacement) {
  ASSERT(path);
  ASSERT(node);
  ASSERT(node >= path);

  size_t prefix = (size_t)((const uint8_t *)node - (const uint8_t *)path);
  size_t replacement_length = replacement ? device_path_node_length(replacement) : 0;
  size_t total = prefix;
  // total is complete only after this line, because the addition itself happens inside the ASSERT.
  ASSERT(INC_SAFE(&total, replacement_length + END_DEVICE_PATH_LENGTH));

  uint8_t *result = (uint8_t *)xmalloc(total);
  efi_memcpy(result, path, prefix);
  if (replacement) efi_memcpy(result + prefix, replacement, replacement_length);

  EFI_DEVICE_PATH *end = (EFI_DEVICE_PATH *)(result + prefix + replacement_length);
  *end = EFI_DEVICE_PATH{
      END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};
  return (EFI_DEVICE_PATH *)result;
}

EFI_DEVICE_PATH *make_file_device_path(const EFI_DEVICE_PATH *volume_path, const CHAR16 *path) {
  ASSERT(volume_path);
  ASSERT(path);

  // The volume's nodes up to its end node, each checked before it is
  // stepped over.
  size_t prefix = 0;
  const EFI_DEVICE_PATH *dp = volume_path;
  while (!device_path_is_end(dp)) {
    size_t len;
    if (device_path_check_node(dp, SIZE_MAX, &len) != EFI_SUCCESS) return nullptr;
    prefix += len;
    dp = (const EFI_DEVICE_PATH *)((const uint8_t *)volume_path + prefix);
  }

  size_t path_bytes = strsize16(path);
  // Length is a 16-bit field, so header and name together may not exceed 65535 bytes.
  if (path_bytes > UINT16_MAX - SIZE_OF_FILEPATH_DEVICE_PATH) return nullptr;
  size_t node_len = SIZE_OF_FILEPATH_DEVICE_PATH + path_bytes;

  uint8_t *buf = (uint8_t *)xmalloc(prefix + node_len + END_DEVICE_PATH_LENGTH);
  // prefix stops short of the volume's end node, so the file node takes its place.
  efi_memcpy(buf, volume_path, prefix);

  EFI_DEVICE_PATH *node = (EFI_DEVICE_PATH *)(buf + prefix);
  node->Type = MEDIA_DEVICE_PATH;
  node->SubType = MEDIA_FILEPATH_DP;
  // Low byte first: a node_len of 300 (0x012C) is stored as 0x2C, 0x01.
  node->Length[0] = (uint8_t)node_len;
  node->Length[1] = (uint8_t)(node_len >> 8);
  efi_memcpy(buf + prefix + SIZE_OF_FILEPATH_DEVICE_PATH, path, path_bytes);

  EFI_DEVICE_PATH *end = (EFI_DEVICE_PATH *)(buf + prefix + node_len);
  end->Type = END_DEVICE_PATH_TYPE;
  end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  end->Length[0] = END_DEVICE_PATH_LENGTH;
  end->Length[1] = 0;
  return (EFI_DEVICE_PATH *)buf;
}
