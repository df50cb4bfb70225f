// Code-range protection and the paging-depth switch of the EFI road. The
// protection goes through the memory-attribute protocol when the firmware has
// it, else lifts RO/XP through the DXE services' memory-space attributes.
// The switch copies `toggle_paging_depth` below 4 GiB while boot services
// exist and calls the copy after they are gone, just before the jump.

#include "kernel-image/efi-stub/memory-protection.h"

#include "kernel-image/cc-guest/sev.h"
#include "kernel-image/common/paging-switch.h"
#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/flow-state.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/options.h"
#include "kernel-image/efi-stub/stub-console.h"

void *paging_trampoline;
paging_cpu_operations stub_paging_cpu;

const uint64_t paging_switch_gdt[3] = {
    0,
    0x00CF9B000000FFFFull,  // 0x08: 32-bit flat code
    0x00AF9B000000FFFFull,  // 0x10: 64-bit code
};

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint16_t PAGING_SWITCH_GDT_LIMIT = sizeof(paging_switch_gdt) - 1;
static_assert(PAGING_SWITCH_GDT_LIMIT == 0x17);

void cpu_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  if (stub_paging_cpu.cpuid) return stub_paging_cpu.cpuid(leaf, subleaf, regs);
#if defined(VELMORN_HOST)
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#else
  asm volatile("cpuid"
               : "=a"(regs[0]), "=b"(regs[1]), "=c"(regs[2]), "=d"(regs[3])
               : "a"(leaf), "c"(subleaf));
#endif
}

uint64_t cpu_read_cr3() {
  if (stub_paging_cpu.read_cr3) return stub_paging_cpu.read_cr3();
  uint64_t v = 0;
#if !defined(VELMORN_HOST)
  asm volatile("mov %%cr3, %0" : "=r"(v));
#endif
  return v;
}

uint64_t cpu_read_cr4() {
  if (stub_paging_cpu.read_cr4) return stub_paging_cpu.read_cr4();
  uint64_t v = 0;
#if !defined(VELMORN_HOST)
  asm volatile("mov %%cr4, %0" : "=r"(v));
#endif
  return v;
}

void cpu_enter_trampoline(uint64_t trampoline, uint64_t top_table) {
  if (stub_paging_cpu.enter_trampoline)
    return stub_paging_cpu.enter_trampoline(trampoline, top_table, paging_switch_gdt,
                                            PAGING_SWITCH_GDT_LIMIT);
#if !defined(VELMORN_HOST)
  // Filled at run time: an initialiser would become a pointer in .data.
  struct __attribute__((packed)) {
    uint16_t limit;
    uint64_t base;
  } gdtr;
  uint64_t base;
  asm("leaq %1, %0" : "=r"(base) : "m"(paging_switch_gdt));
  gdtr.limit = PAGING_SWITCH_GDT_LIMIT;
  gdtr.base = base;
  // Paging is off inside the trampoline: no interrupt may arrive, whatever
  // ExitBootServices left in IF. Interrupts stay off afterwards too: the
  // firmware's interrupt gates name code selectors that this three-entry
  // table does not hold, so an interrupt taken from here on would end in a
  // triple fault. The jump into the kernel proper follows with them off.
  asm volatile("cli" ::: "memory");
  asm volatile("lgdt %0" ::"m"(gdtr) : "memory");
  asm volatile("call *%[t]"
               : "+D"(top_table)
               : [t] "r"(trampoline)
               : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
#endif
}

bool processor_offers_la57() {
  uint32_t r0[4], r7[4] = {0, 0, 0, 0};
  cpu_cpuid(0, 0, r0);
  if (r0[0] >= 7) cpu_cpuid(7, 0, r7);
  return la57_offered(r0[0], r7[2]);
}

uint64_t table_address(uint64_t entry) {
  return entry & PAGE_ENTRY_ADDRESS_BITS & ~encryption_mask & ~(PAGE - 1);
}

EFI_STATUS attribute_call(efi_slot member, uint64_t base, uint64_t length, uint64_t attributes) {
  return efi_protocol_call(memory_attribute_protocol, member, efi_u64(base), efi_u64(length),
                           efi_u64(attributes));
}

// Lifts RO/XP from the system memory in [start, start + size) through the
// GCD; failures are logged and end the walk, never the boot.
void unprotect_through_dxe(uint64_t start, uint64_t size, uint64_t range_start,
                           uint64_t range_end) {
  uint64_t end = start + size;
  for (uint64_t cursor = start; cursor < end;) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    EFI_STATUS status = efi_call(dxe_services_table, EFI_DXE_GetMemorySpaceDescriptor,
                                 efi_u64(cursor), efi_ptr(&d));
    if (status != EFI_SUCCESS) return;
    uint64_t next = d.BaseAddress + d.Length;
    // A descriptor that does not reach past the cursor would repeat forever.
    if (next <= cursor) return;
    bool system = d.GcdMemoryType == EfiGcdMemoryTypeSystemMemory ||
                  d.GcdMemoryType == EfiGcdMemoryTypeMoreReliable;
    if (system && (d.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
      uint64_t s = d.BaseAddress > range_start ? d.BaseAddress : range_start;
      uint64_t e = next < range_end ? next : range_end;
      status = efi_call(dxe_services_table, EFI_DXE_SetMemorySpaceAttributes, efi_u64(s),
                        efi_u64(e - s), efi_u64(EFI_MEMORY_WB));
      if (status != EFI_SUCCESS) {
        stub_log(STUB_LOG_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                 s, e, status);
        return;
      }
    }
    cursor = next;
  }
}

}  // namespace

EFI_STATUS make_range_executable(uint64_t start, uint64_t size) {
  uint64_t range_start = start & ~(PAGE - 1);
  uint64_t range_end = (start + size + PAGE - 1) & ~(PAGE - 1);
  uint64_t length = range_end - range_start;

  if (memory_attribute_protocol) {
    EFI_STATUS status =
        attribute_call(EFI_MEMATTR_SetMemoryAttributes, range_start, length, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_LOG_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
      return status;
    }
    status = attribute_call(EFI_MEMATTR_ClearMemoryAttributes, range_start, length, EFI_MEMORY_XP);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_LOG_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
      return status;
    }
    return EFI_SUCCESS;
  }
  if (dxe_services_table) unprotect_through_dxe(start, size, range_start, range_end);
  return EFI_SUCCESS;
}

void remap_image_sections(uint64_t base, uint32_t size, uint64_t code_size) {
  if (!memory_attribute_protocol) return;
  uint64_t attributes = 0;
  EFI_STATUS status = efi_protocol_call(memory_attribute_protocol, EFI_MEMATTR_GetMemoryAttributes,
                                        efi_u64(base), efi_u64(size), efi_ptr(&attributes));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_WARNING
             "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
             status);
    return;
  }
  if (attribute_call(EFI_MEMATTR_SetMemoryAttributes, base, code_size, EFI_MEMORY_RO) !=
      EFI_SUCCESS)
    stub_log(STUB_LOG_WARNING "WARNING: Failed to remap code region read-only\n");
  if (attributes & EFI_MEMORY_XP) {
    if (attribute_call(EFI_MEMATTR_ClearMemoryAttributes, base, code_size, EFI_MEMORY_XP) !=
        EFI_SUCCESS)
      stub_log(STUB_LOG_WARNING "WARNING: Failed to remap code region executable\n");
  } else if (attribute_call(EFI_MEMATTR_SetMemoryAttributes, base + code_size, size - code_size,
                            EFI_MEMORY_XP) != EFI_SUCCESS) {
    stub_log(STUB_LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
  }
}

EFI_STATUS efi_setup_5level_paging() {
  // 32-bit firmware never changes the depth: its calls run on our own tables.
  if (!firmware_is_64bit) return EFI_SUCCESS;
  if (!processor_offers_la57()) return EFI_SUCCESS;

  uint64_t pages = 0;
  EFI_STATUS status = allocate_pages_below(2 * PAGE, &pages, 0xFFFFFFFFull);
  if (status != EFI_SUCCESS) return status;

  volatile uint8_t *copy = reinterpret_cast<volatile uint8_t *>((uintptr_t)pages);
  for (size_t i = 0; i < TRAMPOLINE_CODE_SIZE; i++) copy[i] = toggle_paging_depth[i];
  for (size_t i = TRAMPOLINE_CODE_SIZE; i < PAGE; i++) copy[i] = 0x90;
  relocate_trampoline_copy(const_cast<uint8_t *>(copy), pages);
  paging_trampoline = reinterpret_cast<void *>((uintptr_t)pages);

  make_range_executable(pages, PAGE);
  return EFI_SUCCESS;
}

void efi_switch_5level_paging() {
  bool five_now = (cpu_read_cr4() & CR4_LA57) != 0;
  bool five_wanted = !stub_flag_no5lvl;
  if (five_now == five_wanted || paging_trampoline == nullptr) return;

  uint64_t trampoline = (uint64_t)(uintptr_t)paging_trampoline;
  uint64_t *page = reinterpret_cast<uint64_t *>((uintptr_t)(trampoline + PAGE));
  uint64_t current = table_address(cpu_read_cr3());
  uint64_t top;
  if (five_wanted) {
    // The firmware's PML4 becomes the only PML4 of a new PML5.
    for (size_t i = 0; i < 512; i++) page[i] = 0;
    page[0] = current | TRANSITION_LINK_FLAGS;
    top = trampoline + PAGE;
  } else {
    // The PML4 behind entry 0 becomes the top table; CR3 takes 32 bits in
    // the trampoline, so one above 4 GiB is copied into the low page.
    top = table_address(reinterpret_cast<const uint64_t *>((uintptr_t)current)[0]);
    if (top > 0xFFFFFFFFull) {
      const uint64_t *pml4 = reinterpret_cast<const uint64_t *>((uintptr_t)top);
      for (size_t i = 0; i < 512; i++) page[i] = pml4[i];
      top = trampoline + PAGE;
    }
  }
  cpu_enter_trampoline(trampoline, top);
}
