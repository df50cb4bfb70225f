// Two small platform queries of the stub: SMBIOS structures and their
// strings, read in place from the firmware's table, and whether we run as a
// confidential-computing guest (SEV, TDX, or a Hyper-V isolated one).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

struct __attribute__((packed)) SmbiosHeader {
  uint8_t type;
  uint8_t length;  // the formatted area, this header included
  uint16_t handle;
};
static_assert(sizeof(SmbiosHeader) == 4);

inline constexpr uint8_t SMBIOS_TYPE_OEM_STRINGS = 11;
inline constexpr uint8_t SMBIOS_TYPE_END_OF_TABLE = 127;

// The first structure of type in the firmware's SMBIOS table (SMBIOS 3
// entry point first), or NULL; NULL too when that first one is shorter than
// min_length. *ret_left (may be NULL) gets the table's bytes from the
// structure to the table's end, 0 with NULL. Points into firmware memory.
const SmbiosHeader *smbios_get_table_by_type(uint8_t type, size_t min_length, size_t *ret_left);
// The same walk over a table at p of size bytes; never reads outside it.
const SmbiosHeader *smbios_find_in_table(const uint8_t *p, size_t size, uint8_t type,
                                         size_t min_length, size_t *ret_left);

// String number n (from 1) of the structure, which has left bytes of table
// from its first byte; NULL for 0, a missing string or one without its NUL.
// left below the formatted length is a fatal assertion.
const char *smbios_get_string(const SmbiosHeader *header, uint8_t n, size_t left);

// The two instructions the confidential-VM test needs, behind a table so
// host tests can feed their values.
struct CpuAccess {
  void (*cpuid)(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                uint32_t *edx);
  uint64_t (*rdmsr)(uint32_t msr);
};
// The processor itself unless a test swapped it.
extern const CpuAccess *cpu_access;

// True in an AMD SEV (-ES, -SNP) guest, an Intel TDX guest, or a Hyper-V
// guest isolated with SEV-SNP or TDX. Reads the processor on every call.
bool running_in_confidential_vm(void);
// True in a Hyper-V guest with isolation of type (2 SEV-SNP, 3 TDX).
bool hyperv_isolation_type_is(uint32_t type);
