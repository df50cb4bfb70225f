// A fake AMD hypervisor and machine for the SEV guest support: CPUID and MSR
// values, a GHCB MSR protocol responder, PVALIDATE/RMPADJUST/SVSM recorders,
// and the pieces of the image sev.cpp calls (page attributes, identity maps,
// EFI configuration tables, fatal_error). Shared by the unit suite and the
// fuzz target (no GoogleTest here).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "efi/efi-base.h"
#include "kernel-image/cc-guest/sev.h"

// The guest stopped: after a termination request (`ghcb_msr` holds it) or a
// failed check.
struct guest_stopped {
  uint64_t ghcb_msr;
};
struct fatal_stop {
  std::string message;
};

struct sev_fake {
  std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> cpuid;  // (leaf, subleaf); missing: zeros
  std::map<uint32_t, uint64_t> msr;                           // rdmsr values
  // Answers a GHCB MSR protocol request; the default speaks version 1..2,
  // answers CPUID from `cpuid`, accepts every page-state change and GHCB
  // registration, and reports `hv_features`.
  std::function<uint64_t(uint64_t request)> respond;
  uint64_t hv_features = 1;
  std::vector<uint64_t> exits;  // GHCB MSR value at each VMGEXIT
  std::vector<std::string>
      events;  // "psc <pa> <op>", "pvalidate <va> <0|1>", "svsm <rax> <rcx>", "touch <va>"
  int rmpadjust_result = 0;  // 0: running at VMPL 0
  int pvalidate_result = 0;
  bool pvalidate_no_change = false;
  std::vector<uint64_t> svsm_rax_out;  // successive SVSM answers (last repeats); empty: 0
  bool svsm_leaves_pending = false;
  uint64_t cr4 = 0, xcr0 = 1, cr3 = 0x1000;
  std::vector<uint64_t> cr3_writes;
  int decrypt_result = 0, encrypt_result = 0, unmap_result = 0;
  std::vector<std::string> page_calls;                // "decrypt <pa>" ...
  std::vector<std::pair<uint64_t, uint64_t>> mapped;  // add_identity_range
  // EFI configuration tables the readers report: (GUID string, address).
  bool efi_tables = false;
  std::vector<std::pair<EFI_GUID, uint64_t>> config_tables;

  sev_fake();   // installs itself (over an enclosing fake) and resets the SEV globals
  ~sev_fake();  // puts the enclosing fake back
  sev_fake *previous;
  sev_machine_operations previous_ops;
  // CPUID 0x80000000/0x8000001F of a SEV machine with C-bit `cbit`.
  void sev_cpu(unsigned cbit = 51, uint32_t ebx_extra = 0);
  static sev_fake *current;
};

// Resets every SEV global to its load-time value.
void reset_sev_state();

// Runs f; the GHCB MSR value of the termination request it ended in, or 0
// when it returned. A fatal_error propagates.
template <typename F>
uint64_t termination_of(F &&f) {
  try {
    f();
  } catch (const guest_stopped &s) {
    return s.ghcb_msr ? s.ghcb_msr : ~0ull;
  }
  return 0;
}
constexpr uint64_t termination(unsigned set, unsigned code) {
  return 0x100 | (uint64_t)set << 12 | (uint64_t)code << 16;
}

// A physical memory image for phys_map: [base, base + size).
struct sev_memory {
  explicit sev_memory(uint64_t size, uint64_t base = 0x100000);
  ~sev_memory();
  uint8_t *at(uint64_t pa) { return bytes.data() + (pa - base); }
  void put32(uint64_t pa, uint32_t v);
  void put64(uint64_t pa, uint64_t v);
  uint64_t base;
  std::vector<uint8_t> bytes;
};
