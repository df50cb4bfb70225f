// Devicetree blobs for the kernel: the header check every blob from outside
// passes, the root "compatible" lookup of the .dtbauto choice, and the
// install as configuration table with the firmware's fix-ups applied.
#include "src/boot/devicetree.h"

#include "src/boot/firmware-tables.h"
#include "src/boot/util.h"
#include "src/fundamental/string-util-fundamental.h"

static constexpr uint32_t FDT_BEGIN_NODE = 1;
static constexpr uint32_t FDT_PROP = 3;
static constexpr uint32_t FDT_NOP = 4;

// Header fields, by byte offset.
static constexpr size_t FDT_TOTALSIZE = 4, FDT_OFF_DT_STRUCT = 8, FDT_OFF_DT_STRINGS = 12,
                        FDT_SIZE_DT_STRINGS = 32, FDT_SIZE_DT_STRUCT = 36;

// Byte by byte, so that an unaligned blob can be looked at too.
static uint32_t be32(const void *p) {
  const uint8_t *b = (const uint8_t *)p;
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

static uint32_t header_field(const void *blob, size_t offset) {
  return be32((const uint8_t *)blob + offset);
}

EFI_STATUS devicetree_allocate(DevicetreeState *state, size_t size) {
  ASSERT(state);

  uint64_t pages = EFI_SIZE_TO_PAGES(size);
  EFI_PHYSICAL_ADDRESS addr = 0;
  EFI_STATUS err = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, pages, &addr);
  if (err != EFI_SUCCESS) return err;
  state->address = addr;
  state->page_count = pages;
  return EFI_SUCCESS;
}

bool devicetree_header_valid(const void *blob, size_t size) {
  if (!blob || size < FDT_HEADER_SIZE || header_field(blob, 0) != FDT_MAGIC) return false;

  uint64_t total = header_field(blob, FDT_TOTALSIZE);
  if (total < FDT_HEADER_SIZE || total > size) return false;
  // 32-bit fields summed in 64 bits cannot wrap.
  uint64_t struct_end =
      (uint64_t)header_field(blob, FDT_OFF_DT_STRUCT) + header_field(blob, FDT_SIZE_DT_STRUCT);
  uint64_t strings_end =
      (uint64_t)header_field(blob, FDT_OFF_DT_STRINGS) + header_field(blob, FDT_SIZE_DT_STRINGS);
  return struct_end <= total && strings_end <= total;
}

const char *devicetree_get_compatible(const void *dtb) {
  ASSERT(dtb);
  if ((uintptr_t)dtb % 4 != 0) return nullptr;

  const uint8_t *base = (const uint8_t *)dtb;
  if (header_field(dtb, 0) != FDT_MAGIC) return nullptr;
  uint32_t total = header_field(dtb, FDT_TOTALSIZE);
  if ((uint64_t)(uintptr_t)dtb + total < (uint64_t)(uintptr_t)dtb) return nullptr;

  uint64_t off_struct = header_field(dtb, FDT_OFF_DT_STRUCT),
           size_struct = header_field(dtb, FDT_SIZE_DT_STRUCT);
  uint64_t off_strings = header_field(dtb, FDT_OFF_DT_STRINGS),
           size_strings = header_field(dtb, FDT_SIZE_DT_STRINGS);
  if (off_strings + size_strings > UINT32_MAX || off_strings + size_strings > total) return nullptr;
  if (off_struct % 4 != 0 || size_struct % 4 != 0) return nullptr;
  uint64_t struct_end = off_struct + size_struct;
  if (struct_end > UINT32_MAX || struct_end > off_strings || struct_end == 0) return nullptr;

  const uint8_t *block = base + off_struct;
  const char *strings = (const char *)base + off_strings;
  uint64_t n_words = size_struct / 4;
  auto word = [&](uint64_t i) { return be32(block + i * 4); };

  for (uint64_t i = 0; i < n_words;) {
    switch (word(i)) {
      case FDT_NOP:
        i++;
        break;
      case FDT_BEGIN_NODE:
        // Only the root has an empty name; anything else means
        // the root's own properties are over.
        if (i + 1 >= n_words || word(i + 1) != 0) return nullptr;
        i += 2;
        break;
      case FDT_PROP: {
        if (i + 3 >= n_words) return nullptr;
        uint64_t len = word(i + 1), name_off = word(i + 2);
        if (name_off + 10 < size_strings && efi_memcmp(strings + name_off, "compatible", 11) == 0) {
          uint64_t value = (i + 3) * 4;
          if (len == 0 || value + len > size_struct || block[value + len - 1] != 0) return nullptr;
          return (const char *)block + value;
        }
        i += 3 + (len + 3) / 4;
        break;
      }
      default:
        return nullptr;
    }
  }
  return nullptr;
}

EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compat) {
  ASSERT(dtb);
  if ((uintptr_t)dtb % 4 != 0) return EFI_INVALID_PARAMETER;
  if (dtb_size < FDT_HEADER_SIZE || dtb_size < header_field(dtb, FDT_TOTALSIZE))
    return EFI_INVALID_PARAMETER;

  const char *root = devicetree_get_compatible(dtb);
  if (!root) return EFI_INVALID_PARAMETER;
  return streq8(root, compat) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS devicetree_install_from_memory(DevicetreeState *state, const void *dtb_buffer,
                                          size_t dtb_length) {
  ASSERT(state);
  ASSERT(dtb_buffer && dtb_length > 0);

  // The blob comes from a file or a section anyone could have built: a
  // header that claims more than the buffer holds would have the kernel
  // read past it.
  if (!devicetree_header_valid(dtb_buffer, dtb_length)) return EFI_INVALID_PARAMETER;

  // What this install replaces is recorded only once it has pages of its
  // own: when the allocation fails, the state still describes the copy
  // that stays installed, and the clean-up must put back what was there
  // before that copy, not free the installed table under the firmware.
  void *previous = find_configuration_table(&EFI_DTB_TABLE_GUID);

  EFI_STATUS err = devicetree_allocate(state, dtb_length);
  if (err != EFI_SUCCESS) return err;
  state->previous_table = previous;
  efi_memcpy((void *)(uintptr_t)state->address, dtb_buffer, dtb_length);

  EFI_DT_FIXUP_PROTOCOL *fixup = nullptr;
  err = BS->LocateProtocol(&EFI_DT_FIXUP_PROTOCOL_GUID, nullptr, (void **)&fixup);
  if (err == EFI_SUCCESS && fixup) {
    const UINT32 flags = EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY;
    UINTN size = state->page_count * EFI_PAGE_SIZE;
    err = fixup->Fixup(fixup, (void *)(uintptr_t)state->address, &size, flags);
    if (err == EFI_BUFFER_TOO_SMALL) {
      EFI_PHYSICAL_ADDRESS old_address = state->address;
      uint64_t old_pages = state->page_count;

      err = devicetree_allocate(state, size);
      if (err != EFI_SUCCESS) return err;
      efi_memcpy((void *)(uintptr_t)state->address, (const void *)(uintptr_t)old_address,
                 dtb_length);
      err = BS->FreePages(old_address, old_pages);
      if (err != EFI_SUCCESS) return err;

      size = state->page_count * EFI_PAGE_SIZE;
      err = fixup->Fixup(fixup, (void *)(uintptr_t)state->address, &size, flags);
    }
    if (err != EFI_SUCCESS) return err;
  }

  return BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, (void *)(uintptr_t)state->address);
}
