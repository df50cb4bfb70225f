// Shared pieces of the stub-parameter suites: the fixture on the simulated
// firmware, a processor whose CPUID and MSR answers a test sets, SMBIOS
// tables built from structures, and UTF-16 byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "src/boot/smbios.h"
#include "tests/unit/stub_core_fixture.h"

// CPUID answers by leaf (subleaf ignored), the SEV status MSR, and the
// leaves asked for. Leaves without an answer read as zeros.
struct FakeCpu {
  struct Regs {
    uint32_t eax, ebx, ecx, edx;
  };
  std::map<uint32_t, Regs> leaves;
  uint64_t sev_status = 0;
  std::vector<uint32_t> asked;
  unsigned msr_reads = 0;

  // Vendor text into EBX, EDX, ECX of leaf 0, hypervisor bit in leaf 1.
  void vendor(const char id[13], uint32_t max_leaf, bool hypervisor = true);
  // Twelve bytes into three registers in the order given.
  static void spell(const char text[13], uint32_t *a, uint32_t *b, uint32_t *c);
  // A Hyper-V guest with isolation of type (0: none).
  void hyperv(uint32_t max_leaf, uint32_t isolation_type, uint32_t features_ebx = 1u << 22);
  bool asked_for(uint32_t leaf) const;
};

// Installs cpu as the processor for the lifetime of this object.
class FakeCpuScope {
 public:
  explicit FakeCpuScope(FakeCpu *cpu);
  ~FakeCpuScope();

 private:
  const CpuAccess *saved_;
};

// One SMBIOS structure: type, formatted bytes after the 4-byte header,
// strings; no strings gives the empty set (two NULs).
struct SmbiosStruct {
  uint8_t type;
  std::vector<uint8_t> formatted;
  std::vector<std::string> strings;
};
std::vector<uint8_t> smbios_table(const std::vector<SmbiosStruct> &structs, bool end_marker = true);

// The bytes of u16 text with its NUL, as the firmware stores it.
std::vector<uint8_t> u16_bytes(const std::u16string &s);

class ParamsTest : public StubCoreTest {
 protected:
  FakeCpu cpu;  // a bare-metal processor unless a test changes it
  FakeCpuScope cpu_scope{&cpu};

  // Publishes (or replaces) an SMBIOS 3 (or 2) entry point for table: the
  // block holds the entry point at its start, then the table; arm it to
  // count the reads of either.
  SimWatchedBytes &publish_smbios(const std::vector<uint8_t> &table, bool v3 = true,
                                  uint8_t ep_length = 0);
  void secure_boot(bool on);
  // A Loader/Stub variable as text without its NUL; "<unset>" when absent.
  std::string loader_var(const std::u16string &name) const;
};
