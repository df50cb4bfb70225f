// Computer hardware IDs over the SMBIOS type 1 and 2 strings, and their
// lookup in a .hwids section.
#include "src/boot/chid.h"

#include "src/boot/efi-string.h"
#include "src/boot/smbios.h"
#include "src/boot/util.h"
#include "src/fundamental/sha1-fundamental.h"

ChidSmbiosCache chid_smbios_cache = {};

// CHID types 0-14 by the ChidField bits they hash; 0 = not computed.
static constexpr uint32_t chid_field_masks[CHID_TYPES_MAX] = {
    0, 0, 0, 0x3F, 0x0F, 0x07, 0x39, 0x09, 0x35, 0x05, 0x33, 0x03, 0, 0x31, 0,
};

// Most specific first; type 13 is computed but never matched.
static constexpr unsigned chid_match_order[] = {3, 6, 8, 10, 4, 5, 7, 9, 11};

// 70ffd812-4c7f-4c7d-0000-000000000000 in network byte order.
static constexpr uint8_t chid_namespace[16] = {
    0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Type 1 needs 0x1B bytes to reach the family's string number at 0x1A.
static constexpr size_t SMBIOS_TYPE1_MIN_LENGTH = 0x1B;
// The highest offset read from type 2 is 0x05, so 8 bytes cover it.
static constexpr size_t SMBIOS_TYPE2_MIN_LENGTH = 8;

static void load_smbios_fields(ChidSmbiosCache *cache) {
  for (auto &f : cache->fields) f = nullptr;

  size_t left = 0;
  const SmbiosHeader *t1 = smbios_get_table_by_type(1, SMBIOS_TYPE1_MIN_LENGTH, &left);
  if (t1) {
    const uint8_t *b = (const uint8_t *)t1;
    cache->fields[CHID_SMBIOS_MANUFACTURER] = smbios_get_string(t1, b[0x04], left);
    cache->fields[CHID_SMBIOS_PRODUCT_NAME] = smbios_get_string(t1, b[0x05], left);
    cache->fields[CHID_SMBIOS_PRODUCT_SKU] = smbios_get_string(t1, b[0x19], left);
    cache->fields[CHID_SMBIOS_FAMILY] = smbios_get_string(t1, b[0x1A], left);
  }

  const SmbiosHeader *t2 = smbios_get_table_by_type(2, SMBIOS_TYPE2_MIN_LENGTH, &left);
  if (t2) {
    const uint8_t *b = (const uint8_t *)t2;
    cache->fields[CHID_SMBIOS_BASEBOARD_MANUFACTURER] = smbios_get_string(t2, b[0x04], left);
    cache->fields[CHID_SMBIOS_BASEBOARD_PRODUCT] = smbios_get_string(t2, b[0x05], left);
  }

  // Set even when neither structure was found, so a machine without them is not searched again by
  // later calls.
  cache->loaded = true;
}

// The trimming steps run once each, in this order: "  00 12 " loses its blanks, then "00", then
// the last blank, and becomes " 12" with the inner blank kept.
CHAR16 *chid_normalize_field(const char *field) {
  if (!field) {
    CHAR16 *empty = xnew<CHAR16>(1);
    empty[0] = u'\0';
    return empty;
  }

  size_t start = 0, end = strlen8(field);
  while (start < end && field[start] == ' ') start++;
  while (start < end && field[start] == '0') start++;
  while (end > start && field[end - 1] == ' ') end--;
  // A field of only blanks and zeros, such as "000", ends here; hash_str16 treats the NULL like an
  // empty string.
  if (start == end) return nullptr;
  return xstrn8_to_str16(field + start, end - start);
}

// Neither the terminator nor a length is hashed; NULL and empty text add no bytes.
static void hash_str16(Sha1Context *ctx, const CHAR16 *s) {
  // UTF-16LE byte by byte, so the result does not depend on host order.
  for (; s && *s; s++) {
    uint8_t b[2] = {(uint8_t)(*s & 0xFF), (uint8_t)(*s >> 8)};
    sha1_process_bytes(b, sizeof(b), ctx);
  }
}

// Uses the first 16 digest bytes. The integer fields are assembled from big-endian bytes, while
// the version and variant bits are forced in: d[6], d[7] = 0xAB, 0xCD give Data3 = 0x5BCD, and
// d[8] = 0xFF gives 0xBF.
static EFI_GUID chid_from_digest(const uint8_t d[SHA1_DIGEST_SIZE]) {
  EFI_GUID g;
  g.Data1 = (uint32_t)d[0] << 24 | (uint32_t)d[1] << 16 | (uint32_t)d[2] << 8 | d[3];
  g.Data2 = (uint16_t)(d[4] << 8 | d[5]);
  g.Data3 = (uint16_t)(((d[6] << 8 | d[7]) & 0x0FFF) | 0x5000);
  g.Data4[0] = (uint8_t)((d[8] & 0x3F) | 0x80);
  for (unsigned i = 1; i < 8; i++) g.Data4[i] = d[8 + i];
  return g;
}

void chid_calculate(const CHAR16 *const fields[CHID_SMBIOS_FIELDS_MAX],
                    EFI_GUID ret_chids[CHID_TYPES_MAX]) {
  ASSERT(fields);
  ASSERT(ret_chids);

  for (size_t type = 0; type < CHID_TYPES_MAX; type++) {
    uint32_t mask = chid_field_masks[type];
    if (mask == 0) {
      ret_chids[type] = EFI_GUID{};
      continue;
    }

    Sha1Context ctx;
    sha1_init_ctx(&ctx);
    sha1_process_bytes(chid_namespace, sizeof(chid_namespace), &ctx);
    for (unsigned bit = 0; bit < CHID_SMBIOS_FIELDS_MAX; bit++) {
      if (!(mask & (1u << bit))) continue;
      // Every non-zero mask includes bit 0, so this puts a separator between fields and never in
      // front. Mask 0x09 hashes "manufacturer&SKU"; an absent SKU still leaves the "&".
      if (bit > 0) hash_str16(&ctx, u"&");
      hash_str16(&ctx, fields[bit]);
    }
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_finish_ctx(&ctx, digest);  // wipes the context
    ret_chids[type] = chid_from_digest(digest);
  }
}

// At 28 bytes per entry, a 56-byte section counts at most one entry, because 56 < 56 fails, and a
// 57-byte one at most two.
EFI_STATUS chid_count_entries(const void *hwids, size_t size, size_t *ret_n) {
  ASSERT(hwids);
  ASSERT(ret_n);

  const uint8_t *base = (const uint8_t *)hwids;
  size_t n = 0;
  // An entry counts only while the section reaches past its end, so a
  // list always leaves room for its terminator.
  while ((n + 1) * sizeof(HwidsDeviceEntry) < size) {
    uint32_t descriptor;
    efi_memcpy(&descriptor, base + n * sizeof(HwidsDeviceEntry), sizeof(descriptor));
    if (descriptor == 0) break;
    // One unknown descriptor rejects the whole list, and *ret_n is then left unwritten.
    if (descriptor != HWIDS_DEVICE_DESCRIPTOR) return EFI_UNSUPPORTED;
    n++;
  }
  *ret_n = n;
  return EFI_SUCCESS;
}

const char *chid_entry_compatible(const void *hwids, size_t size, const HwidsDeviceEntry *device) {
  if (!hwids || !device) return nullptr;
  uint32_t offset = device->compatible_offset;
  if (offset == 0 || offset >= size) return nullptr;
  const char *s = (const char *)hwids + offset;
  // The offset check above keeps size - offset positive, so the search stays inside the section.
  if (!efi_memchr(s, 0, size - offset)) return nullptr;
  return s;
}

EFI_STATUS chid_match(const void *hwids_buffer, size_t hwids_length,
                      const HwidsDeviceEntry **ret_device) {
  ASSERT(hwids_buffer);
  ASSERT(ret_device);

  if (!chid_smbios_cache.loaded) load_smbios_fields(&chid_smbios_cache);

  size_t n_entries;
  EFI_STATUS err = chid_count_entries(hwids_buffer, hwids_length, &n_entries);
  // Returning before the strings are normalised means there is nothing to free on these paths.
  if (err != EFI_SUCCESS) return err;
  if (n_entries == 0) return EFI_NOT_FOUND;

  CHAR16 *normalized[CHID_SMBIOS_FIELDS_MAX];
  for (size_t i = 0; i < CHID_SMBIOS_FIELDS_MAX; i++)
    normalized[i] = chid_normalize_field(chid_smbios_cache.fields[i]);

  EFI_GUID chids[CHID_TYPES_MAX];
  chid_calculate(normalized, chids);
  for (auto *f : normalized) pool_free(f);

  const HwidsDeviceEntry *entries = (const HwidsDeviceEntry *)hwids_buffer;
  // Types form the outer loop, so a late entry matching type 3 beats an early one matching type 9;
  // table order decides only within one type.
  for (unsigned type : chid_match_order)
    for (size_t i = 0; i < n_entries; i++)
      if (efi_memcmp(&entries[i].chid, &chids[type], sizeof(EFI_GUID)) == 0) {
        *ret_device = &entries[i];
        return EFI_SUCCESS;
      }
  return EFI_NOT_FOUND;
}
