// The EFI stub's flow (main.cpp): the entry from whichever EFI entry point,
// the exit and halt a failed boot ends in, and the flow's small decisions.
// What the flow learns for its steps is in flow-state.h.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "kernel-image/interface/boot-protocol.h"

// Never returns: ends in the kernel proper or in stub_exit().
extern "C" [[noreturn]] void efi_stub_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *system_table,
                                            boot_params *bp);
// Exit(handle, status) through the firmware; halts should Exit come back.
[[noreturn]] void stub_exit(EFI_HANDLE handle, EFI_STATUS status);
// Halts the processor for good with interrupts off.
[[noreturn]] void stub_halt();
// The unpacker's message callback: one warning line, then back to the unpacker.
void report_decompress_failure(const char *message);

// The first memory option ("mem=", "memmap=", "hugepages=", in that order)
// whose first occurrence starts the line or follows a blank; null when none.
const char *find_memory_option(const char *cmdline);
// True when the UTF-16 vendor string equals L"American Megatrends". Stops at
// the first difference or terminator, so a short string is never overread.
bool firmware_vendor_is_ami(const char16_t *vendor);
// The randomised virtual offset for a 64-bit seed: a 2 MiB-aligned address in
// [link_base, link_base + span - memory_size).
uint64_t virtual_offset_from_seed(uint64_t seed, uint64_t link_base, uint64_t span,
                                  uint64_t memory_size);

#if defined(VELMORN_HOST)
// Host tests stand in for the final jump and for HLT; neither may return.
[[noreturn]] void stub_host_jump(uint64_t entry, boot_params *bp);
[[noreturn]] void stub_host_halt();
#endif
