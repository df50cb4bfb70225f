// The stub's entry point and main flow, and the records its steps pass
// around: byte ranges, the initrd slots, loaded add-on sections and the
// measurement flags that decide the PCR variables.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/pe.h"
#include "src/boot/util.h"

// A byte range {iov_base, iov_len}; the host C library has the same record
// under the same name, so host builds use that one.
#ifdef VELMORN_HOST
#include <sys/uio.h>
#else
struct iovec {
        void *iov_base;
        size_t iov_len;
};
#endif
static_assert(sizeof(iovec) == 16 && offsetof(iovec, iov_len) == 8);

// Base present and length non-zero (what the kernel record must be).
static inline bool iovec_is_set(const iovec *v) {
        return v && v->iov_base && v->iov_len > 0;
}
// Base present, or length 0: {NULL, 0} is a valid "nothing" (what the
// initrd record must be).
static inline bool iovec_is_valid(const iovec *v) {
        return v && (v->iov_base || v->iov_len == 0);
}

// Slots of the initrds array, in the order their contents reach the kernel.
// UCODE and BASE point into the loaded image; the others own pool buffers.
enum InitrdSlot : uint32_t {
        INITRD_SLOT_UCODE,
        INITRD_SLOT_BASE,
        INITRD_SLOT_CREDENTIALS,
        INITRD_SLOT_GLOBAL_CREDENTIALS,
        INITRD_SLOT_SYSEXT,
        INITRD_SLOT_CONFEXT,
        INITRD_SLOT_PCRSIG,
        INITRD_SLOT_PCRPKEY,
        INITRD_SLOT_OSREL,
        INITRD_SLOT_PROFILE,
        INITRD_SLOT_COUNT,
};
static_assert(INITRD_SLOT_PROFILE == 9 && INITRD_SLOT_COUNT == 10);

// Frees the pool buffers of the owned slots (CREDENTIALS..PROFILE) and
// empties them; UCODE and BASE are left alone. Harmless to call twice.
void initrds_free(iovec initrds[INITRD_SLOT_COUNT]);

// One section collected from an add-on: owned copies of the add-on's file
// name and of the section's bytes.
struct NamedAddon {
        CHAR16 *filename;
        void *data;
        size_t size;
};

// Frees every entry's name and data, then the array itself.
void named_addon_free_many(NamedAddon *addons, size_t n_addons);

// Measurement flags: -1 until a measurement is folded in; then 1 only while
// every folded measurement reached a register, 0 for good after one did not.
inline constexpr int MEASURED_NOTHING_YET = -1;
static inline void measured_flag_fold(int *flag, bool measured) {
        if (*flag != 0)
                *flag = measured ? 1 : 0;
}

// Locates the UKI sections of the stub's own image: the base range, then the
// chosen profile's range over the same records (PE_PROFILE_BASE skips the
// latter). Logs and returns the failure, EFI_NOT_FOUND without .kovix.
EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile,
                         PeSectionSpan sections[UKI_SECTION_COUNT]);

// The main flow; returns only when a step failed or the kernel came back.
EFI_STATUS run(EFI_HANDLE image);

// The PE entry point the firmware calls.
extern "C" EFI_STATUS EFIAPI stub_pe_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
