// The boot-protocol extraction driver and what it reads: the keep-list
// sanitiser, the EFI-table readers over both firmware layouts, the ACPI
// RSDP/SRAT walk over synthetic memory, the serial option forms and UART
// programming, and the driver's own order of steps and destination checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kernel-image/boot-protocol/acpi.h"
#include "kernel-image/boot-protocol/extract.h"
#include "kernel-image/boot-protocol/kaslr.h"
#include "kernel-image/boot-protocol/paging-switch-head.h"
#include "kernel-image/boot-protocol/sanitise.h"
#include "kernel-image/boot-protocol/serial.h"
#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/phys-mem.h"
#include "kernel-image/common/unpack.h"
#include "tests/unit/boot_driver_fakes.h"
#include "tests/unit/decompressor_support.h"

bool operator==(const mem_vector &a, const mem_vector &b) {
  return a.start == b.start && a.size == b.size;
}

namespace {

constexpr EFI_GUID ACPI_20_GUID = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr EFI_GUID ACPI_10_GUID = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID OTHER_GUID = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// A boot parameter block on the heap with the halt hook and console reset.
struct block_fixture : ::testing::Test {
  std::unique_ptr<boot_params> bp = std::make_unique<boot_params>();
  console_recorder console{false};  // halts throw boot_halted
  uart_fake uart;
  void SetUp() override {
    std::memset(bp.get(), 0, sizeof *bp);
    boot_params_pointer = bp.get();
    uart.install();
    fakes.reset();
    sev_status = 0;
    spurious_nmi_count = 0;
  }
  void TearDown() override {
    boot_params_pointer = nullptr;
    uart_fake::current = nullptr;
    physical_address_limit = SETUP_DATA_CANONICAL_LIMIT;
  }
  void signature(const char *four) { std::memcpy(&bp->efi_info.efi_loader_signature, four, 4); }
  void system_table(uint64_t at) {
    bp->efi_info.efi_systab = static_cast<uint32_t>(at);
    bp->efi_info.efi_systab_hi = static_cast<uint32_t>(at >> 32);
  }
};

// ---- sanitiser --------------------------------------------------------------

using Sanitise = block_fixture;

TEST_F(Sanitise, KeepsExactlyTheListedFields) {
  std::memset(bp.get(), 0xA5, sizeof *bp);
  sanitise_boot_params(bp.get());
  const auto *b = reinterpret_cast<const uint8_t *>(bp.get());
  size_t kept = 0;
  for (size_t i = 0; i < sizeof *bp; i++) kept += b[i] != 0;
  // Sum of the twenty field sizes: nothing else survives, nothing is lost.
  EXPECT_EQ(kept,
            0x40u + 0x14 + 8 + 5 * 0x10 + 0x20 + 4 + 4 + 3 + 0x40 + 1 + 0x7B + 0xA00 + 0x1EC + 4);
  EXPECT_EQ(bp->acpi_rsdp_addr, 0u);
  EXPECT_EQ(bp->ext_ramdisk_image | bp->ext_ramdisk_size | bp->ext_cmd_line_ptr, 0u);
  EXPECT_EQ(bp->sentinel, 0);
  EXPECT_EQ(bp->kbd_status, 0);
  for (uint8_t c : bp->edid_info) ASSERT_EQ(c, 0);
  EXPECT_EQ(bp->screen_info.orig_video_mode, 0xA5);
  EXPECT_EQ(bp->efi_info.efi_memmap_hi, 0xA5A5A5A5u);
  EXPECT_EQ(bp->hdr.setup_sects, 0xA5);
  EXPECT_EQ(bp->hdr.kernel_info_offset, 0xA5A5A5A5u);
  EXPECT_EQ(bp->e820_table[127].type, 0xA5A5A5A5u);
  EXPECT_EQ(bp->cc_blob_address, 0xA5A5A5A5u);
  EXPECT_EQ(bp->eddbuf[6 * 82 - 1], 0xA5);
}

TEST_F(Sanitise, EverySingleByteFieldIsReadBackAtItsOwnOffset) {
  // Distinct values, and the bytes between them set too: a keep-list entry
  // shifted by one byte keeps a neighbour instead and loses the field.
  auto *b = reinterpret_cast<uint8_t *>(bp.get());
  for (size_t i = 0x1E8; i < 0x1F0; i++) b[i] = uint8_t(0x10 + i);
  const uint8_t e820 = b[0x1E8], edd = b[0x1E9], mbr = b[0x1EA], secure = b[0x1EC];
  sanitise_boot_params(bp.get());
  EXPECT_EQ(bp->e820_entries, e820);
  EXPECT_EQ(bp->eddbuf_entries, edd);
  EXPECT_EQ(bp->edd_mbr_sig_buf_entries, mbr);
  EXPECT_EQ(bp->secure_boot, secure);
  for (size_t i : {0x1EBu, 0x1EDu, 0x1EEu, 0x1EFu}) EXPECT_EQ(b[i], 0) << std::hex << i;
}

// ---- EFI readers --------------------------------------------------------------

struct efi_layout {
  const char *signature;
  uint64_t count_at, tables_at, entry_size, address_size;
};
constexpr efi_layout EL64 = {"EL64", 0x68, 0x70, 24, 8};
constexpr efi_layout EL32 = {"EL32", 0x40, 0x44, 20, 4};

struct EfiReaders : block_fixture, ::testing::WithParamInterface<efi_layout> {
  memory_image mem{0x10000, 0x7000000};
  static constexpr uint64_t ST = 0x7001000, TABLES = 0x7002000;
  // Three entries: OTHER, ACPI 1.0, ACPI 2.0 at addresses 0x1111, 0x2222, 0x3333.
  void build(const efi_layout &l) {
    signature(l.signature);
    system_table(ST);
    mem.put_u32(ST + l.count_at, 3);
    mem.put(ST + l.tables_at, &TABLES, l.address_size);
    const EFI_GUID guids[] = {OTHER_GUID, ACPI_10_GUID, ACPI_20_GUID};
    for (int i = 0; i < 3; i++) {
      uint64_t at = TABLES + i * l.entry_size, value = 0x1111u * (i + 1);
      mem.put(at, &guids[i], 16);
      mem.put(at + 16, &value, l.address_size);
    }
  }
};

TEST_P(EfiReaders, FindTablesByGuidInTheFirmwaresLayout) {
  const efi_layout &l = GetParam();
  build(l);
  EXPECT_EQ(boot_efi_kind(bp.get()), l.entry_size == 24 ? BOOT_EFI_64 : BOOT_EFI_32);
  uint64_t tables = 0;
  uint32_t count = 0;
  ASSERT_EQ(boot_efi_config_tables(bp.get(), &tables, &count), 0);
  EXPECT_EQ(tables, TABLES);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(boot_efi_find_config_table(bp.get(), tables, count, ACPI_20_GUID), 0x3333u);
  EXPECT_EQ(boot_efi_find_config_table(bp.get(), tables, count, ACPI_10_GUID), 0x2222u);
  EXPECT_EQ(boot_efi_find_config_table(bp.get(), tables, 2, ACPI_20_GUID), 0u);  // past the count
  EXPECT_EQ(boot_efi_find_config_table(bp.get(), tables, 0, OTHER_GUID), 0u);
}

TEST_P(EfiReaders, RefuseWhatIsMissing) {
  build(GetParam());
  uint64_t tables;
  uint32_t count;
  EXPECT_EQ(boot_efi_config_tables(bp.get(), nullptr, &count), -22);
  EXPECT_EQ(boot_efi_config_tables(bp.get(), &tables, nullptr), -22);
  system_table(0x7F00000);  // outside memory: unreadable
  EXPECT_EQ(boot_efi_config_tables(bp.get(), &tables, &count), -22);
  system_table(0);
  EXPECT_EQ(boot_efi_config_tables(bp.get(), &tables, &count), -22);
  system_table(ST);
  signature("EL6");  // three letters and a NUL: no EFI firmware
  EXPECT_EQ(boot_efi_kind(bp.get()), BOOT_EFI_NONE);
  EXPECT_EQ(boot_efi_config_tables(bp.get(), &tables, &count), -22);
  EXPECT_EQ(boot_efi_find_config_table(bp.get(), TABLES, 3, ACPI_20_GUID), 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EfiReaders, ::testing::Values(EL64, EL32),
                         [](const auto &info) { return std::string(info.param.signature); });

// SETUP_EFI records on 64-bit firmware: a non-zero table address overrides
// the system table's; zero, a short record or a chain that loops does not.
TEST_F(EfiReaders, SetupEfiRecordOverridesOnlyWithATableAddress) {
  build(EL64);
  constexpr uint64_t A = 0x7004000, B = 0x7005000;
  auto record = [&](uint64_t at, uint64_t next, uint32_t type, uint32_t len, uint64_t tables) {
    mem.put_u64(at, next);
    mem.put_u32(at + 8, type);
    mem.put_u32(at + 12, len);
    mem.put_u64(at + 16 + 0x10, tables);
  };
  uint64_t tables;
  uint32_t count;
  bp->hdr.setup_data = A;
  record(A, B, SETUP_PCI, 0x40, 0);
  record(B, 0, SETUP_EFI, 0x38, 0x7003000);
  ASSERT_EQ(boot_efi_config_tables(bp.get(), &tables, &count), 0);
  EXPECT_EQ(tables, 0x7003000u);
  EXPECT_EQ(count, 3u);  // the count still comes from the system table

  record(B, 0, SETUP_EFI, 0x38, 0);
  ASSERT_EQ(boot_efi_config_tables(bp.get(), &tables, &count), 0);
  EXPECT_EQ(tables, TABLES);

  record(B, 0, SETUP_EFI, 0x10, 0x7003000);  // too short to hold the address
  ASSERT_EQ(boot_efi_config_tables(bp.get(), &tables, &count), 0);
  EXPECT_EQ(tables, TABLES);

  record(B, A, SETUP_PCI, 0x40, 0);  // A -> B -> A -> ...
  ASSERT_EQ(boot_efi_config_tables(bp.get(), &tables, &count), 0);
  EXPECT_EQ(tables, TABLES);

  // The processor reaches no further than the limit: a record whose header
  // lies past it is not visited, an address past it in the data not read.
  record(A, B, SETUP_PCI, 0x40, 0);
  record(B, 0, SETUP_EFI, 0x38, 0x7003000);
  for (uint64_t limit : {B + 8, B + 16 + 0x10 + 4}) {
    physical_address_limit = limit;
    ASSERT_EQ(boot_efi_config_tables(bp.get(), &tables, &count), 0);
    EXPECT_EQ(tables, TABLES) << std::hex << limit;
  }
  physical_address_limit = B + 16 + 0x18;  // the address ends right at it
  ASSERT_EQ(boot_efi_config_tables(bp.get(), &tables, &count), 0);
  EXPECT_EQ(tables, 0x7003000u);
}

// ---- ACPI -------------------------------------------------------------------

uint8_t checksum_byte(const uint8_t *p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = static_cast<uint8_t>(s + p[i]);
  return static_cast<uint8_t>(-s);
}

struct Acpi : block_fixture {
  memory_image mem{0x400000};  // the first 4 MiB
  std::string cmdline;

  void command_line(const std::string &text) {
    cmdline = text;
    set_command_line(bp.get(), cmdline.c_str());
  }
  // An RSDP of the revision with both checksums right (bytes 20-35 only
  // for revision 2).
  void rsdp(uint64_t at, uint8_t revision, uint32_t rsdt, uint64_t xsdt) {
    uint8_t *p = mem.at(at);
    std::memcpy(p, "RSD PTR ", 8);
    p[15] = revision;
    std::memcpy(p + 16, &rsdt, 4);
    std::memcpy(p + 24, &xsdt, 8);
    p[8] = 0;
    p[8] = checksum_byte(p, 20);
    if (revision > 1) {
      uint32_t length = 36;
      std::memcpy(p + 20, &length, 4);
      p[32] = 0;
      p[32] = checksum_byte(p, 36);
    }
  }
  void header(uint64_t at, const char *sig, uint32_t length) {
    mem.put(at, sig, 4);
    mem.put_u32(at + 4, length);
  }
  void root(uint64_t at, const char *sig, size_t entry_size, std::vector<uint64_t> entries) {
    header(at, sig, static_cast<uint32_t>(36 + entry_size * entries.size()));
    for (size_t i = 0; i < entries.size(); i++)
      mem.put(at + 36 + i * entry_size, &entries[i], entry_size);
  }
  struct affinity {
    uint64_t base, length;
    uint32_t flags;
    uint8_t size = 40;
    uint8_t type = 1;
  };
  void srat(uint64_t at, const std::vector<affinity> &entries, uint32_t extra_length = 0) {
    uint64_t p = at + 48;
    for (const affinity &e : entries) {
      mem.at(p)[0] = e.type;
      mem.at(p)[1] = e.size;
      if (e.size >= 32) {
        mem.put_u64(p + 8, e.base);
        mem.put_u64(p + 16, e.length);
        mem.put_u32(p + 28, e.flags);
      }
      p += e.size;
    }
    header(at, "SRAT", static_cast<uint32_t>(p - at) + extra_length);
  }
};

TEST_F(Acpi, LoaderGivenRsdpIsReturnedUnread) {
  boot_phys_image = {};  // nothing may be read
  signature("EL64");     // and no firmware table consulted
  bp->acpi_rsdp_addr = 0x12345670;
  EXPECT_EQ(locate_rsdp(), 0x12345670u);
}

TEST_F(Acpi, BiosScanFindsEbdaFirstThenTheBiosArea) {
  mem.put_u16(0x40E, 0x9FC0);
  rsdp(0xF0010, 0, 0x1000, 0);
  EXPECT_EQ(locate_rsdp(), 0xF0010u);
  rsdp(0x9FC00 + 0x3F0 - 0x10, 0, 0x1000, 0);  // inside the EBDA's first KiB
  EXPECT_EQ(locate_rsdp(), 0x9FFE0u);
  mem.put_u16(0x40E, 0x40);  // a segment of 0x40 or below is no EBDA
  EXPECT_EQ(locate_rsdp(), 0xF0010u);
}

TEST_F(Acpi, RsdpCandidatesNeedTheirChecksums) {
  rsdp(0xE0000, 0, 0x1000, 0);
  mem.at(0xE0000)[19] ^= 1;  // first checksum broken
  rsdp(0xE0010, 2, 0x1000, 0x2000);
  mem.at(0xE0010)[35] ^= 1;  // extended checksum broken
  rsdp(0xE0020, 0, 0x1000, 0);
  std::memset(mem.at(0xE0020 + 20), 0xEE, 16);  // revision 0: bytes 20-35 are not its own
  EXPECT_EQ(locate_rsdp(), 0xE0020u);
}

// A candidate that does not fit in what is left of the scanned area is not
// one, however valid its bytes would be beyond the end.
TEST_F(Acpi, NoCandidateIsReadPastTheScannedArea) {
  rsdp(0xFFFF0, 0, 0x1000, 0);  // 16 of its 20 bytes inside
  EXPECT_EQ(locate_rsdp(), 0u);
  rsdp(0xFFFE0, 2, 0x1000, 0x2000);  // 32 of its 36 bytes inside
  EXPECT_EQ(locate_rsdp(), 0u);
  mem.put_u16(0x40E, 0x9000);
  rsdp(0x90000 + 0x3F0, 0, 0x1000, 0);  // straddles the end of the EBDA's KiB
  EXPECT_EQ(locate_rsdp(), 0u);
  EXPECT_TRUE(acpi_rsdp_valid(0x903F0, 0x90400 + 4));
}

TEST_F(Acpi, EfiTablesComeBeforeTheBiosScan) {
  constexpr uint64_t ST = 0x200000, TABLES = 0x201000;
  rsdp(0xE0000, 0, 0x1000, 0);
  signature("EL64");
  system_table(ST);
  mem.put_u32(ST + 0x68, 2);
  mem.put_u64(ST + 0x70, TABLES);
  mem.put(TABLES, &ACPI_10_GUID, 16);
  mem.put_u64(TABLES + 16, 0x1010);
  mem.put(TABLES + 24, &ACPI_20_GUID, 16);
  mem.put_u64(TABLES + 40, 0x2020);
  EXPECT_EQ(locate_rsdp(), 0x2020u);  // ACPI 2.0 wins even when listed second
  mem.put(TABLES + 24, &OTHER_GUID, 16);
  EXPECT_EQ(locate_rsdp(), 0x1010u);
  mem.put(TABLES, &OTHER_GUID, 16);
  EXPECT_EQ(locate_rsdp(), 0xE0000u);  // neither listed: the BIOS areas
}

TEST_F(Acpi, EfiWithoutItsTablesHalts) {
  signature("EL32");
  EXPECT_TRUE(halts([] { locate_rsdp(); }));
  system_table(0x200000);  // config table address reads as 0
  EXPECT_TRUE(halts([] { locate_rsdp(); }));
  console_recorder serial(true);
  signature("EL64");
  system_table(0);
  EXPECT_TRUE(halts([] { locate_rsdp(); }));
  EXPECT_NE(serial.serial().find("EFI support advertised, but unable to locate system table."),
            std::string::npos);
  system_table(0x200000);
  serial.writes.clear();
  EXPECT_TRUE(halts([] { locate_rsdp(); }));
  EXPECT_NE(serial.serial().find("EFI config table not found."), std::string::npos);
}

// The SRAT fixture: RSDP at 0xE0000 (revision 2) -> XSDT 0x100000 and RSDT
// 0x101000, each listing a non-SRAT table and an SRAT (XSDT's at 0x110000,
// RSDT's at 0x120000).
struct Srat : Acpi {
  void SetUp() override {
    Acpi::SetUp();
    bp->acpi_rsdp_addr = 0xE0000;
    rsdp(0xE0000, 2, 0x101000, 0x100000);
    header(0x102000, "APIC", 44);
    root(0x100000, "XSDT", 8, {0, 0x102000, 0x110000});
    root(0x101000, "RSDT", 4, {0x102000, 0x120000});
    srat(0x120000, {{0x40000000, 0x1000, 0}});
    command_line("quiet");
  }
  std::vector<mem_vector> ranges(int n) {
    return {fixed_memory_ranges, fixed_memory_ranges + (n > 0 ? n : 0)};
  }
};

TEST_F(Srat, RecordsOnlyWholeFixedMemoryEntries) {
  srat(0x110000, {
                     {0x0, 0xA0000, 1},                // enabled, fixed
                     {0x100000, 0x7FF00000, 0},        // the enabled flag is not looked at
                     {0x80000000, 0x80000000, 3},      // hot-pluggable
                     {0x200000000, 0, 1},              // zero length
                     {0x300000000, 0x1000, 1, 32},     // too short to be an affinity entry
                     {0x400000000, 0x1000, 1, 40, 0},  // another sub-table type
                     {0x500000000, 0x1000, 1, 16, 1},  // short again
                 });
  int n = count_fixed_memory_ranges();
  EXPECT_EQ(ranges(n), (std::vector<mem_vector>{{0x0, 0xA0000}, {0x100000, 0x7FF00000}}));
}

TEST_F(Srat, AnEntryOverrunningTheTableIsNotRecorded) {
  srat(0x110000, {{0x1000000, 0x1000, 1}, {0x2000000, 0x1000, 1}});
  // Cut the table 8 bytes into its second entry; the bytes after it still
  // hold the whole entry, which must not be taken.
  mem.put_u32(0x110000 + 4, 48 + 40 + 8);
  EXPECT_EQ(ranges(count_fixed_memory_ranges()), (std::vector<mem_vector>{{0x1000000, 0x1000}}));
}

TEST_F(Srat, RootTableChoice) {
  srat(0x110000, {{0x10000000, 0x1000, 1}});
  EXPECT_EQ(ranges(count_fixed_memory_ranges()), (std::vector<mem_vector>{{0x10000000, 0x1000}}));
  command_line("acpi=rsdt");
  EXPECT_EQ(ranges(count_fixed_memory_ranges()), (std::vector<mem_vector>{{0x40000000, 0x1000}}));
  // Revision 0: bytes 24-31 are not an XsdtAddress even when they look like one.
  command_line("quiet");
  rsdp(0xE0000, 0, 0x101000, 0x100000);
  EXPECT_EQ(ranges(count_fixed_memory_ranges()), (std::vector<mem_vector>{{0x40000000, 0x1000}}));
  rsdp(0xE0000, 0, 0, 0x100000);
  EXPECT_EQ(count_fixed_memory_ranges(), 0);
}

TEST_F(Srat, OptionsAndInconsistenciesGiveNoRestriction) {
  srat(0x110000, {{0x10000000, 0x1000, 1}});
  struct {
    const char *cmdline;
    int expected;
  } cases[] = {
      {"acpi=off", 0},
      {"acpi=offline", 1},                     // only exactly "off"
      {"acpi_rsdp=0x101000", 0},               // not an RSDP: no root table behind it
      {"acpi_rsdp=0", 1},                      // ignored silently: the block's RSDP
      {"acpi_rsdp=0x1234567890123456789", 1},  // 19 characters: ignored
      {"acpi_rsdp=0xE0000", 1},
  };
  for (auto &c : cases) {
    command_line(c.cmdline);
    EXPECT_EQ(count_fixed_memory_ranges(), c.expected) << c.cmdline;
  }
  command_line("quiet");
  bp->acpi_rsdp_addr = 0;
  EXPECT_EQ(count_fixed_memory_ranges(), 0);
  bp->acpi_rsdp_addr = 0xE0000;
  srat(0x110000, {{0x10000000, 0x1000, 1}, {0, 0, 0, 0}}, 8);  // a zero-length sub-table
  EXPECT_EQ(count_fixed_memory_ranges(), 0);
  header(0x100000, "XSDT", 43);  // shorter than one entry
  EXPECT_EQ(count_fixed_memory_ranges(), 0);
}

TEST_F(Srat, WarnsOfAnOverlongRsdpOption) {
  console_recorder serial(true);
  command_line("acpi_rsdp=0x1234567890123456789");
  count_fixed_memory_ranges();
  EXPECT_NE(serial.serial().find("acpi_rsdp= value too long; ignoring"), std::string::npos);
}

TEST_F(Srat, TooManyRangesDropTheRestriction) {
  std::vector<affinity> many(ACPI_FIXED_RANGE_LIMIT, {0x100000000, 0x1000, 1});
  srat(0x110000, many);
  EXPECT_EQ(count_fixed_memory_ranges(), ACPI_FIXED_RANGE_LIMIT);
  many.push_back({0x100000000, 0x1000, 1});
  srat(0x110000, many);
  EXPECT_EQ(count_fixed_memory_ranges(), 0);
}

// ---- serial console -------------------------------------------------------------

struct option_case {
  const char *value;
  int port, baud;
};

// Each value is copied into a buffer of exactly its size, so reading past
// its NUL is caught.
serial_choice parse_exact(serial_choice (*parse)(const char *), const char *value) {
  size_t n = std::strlen(value) + 1;
  std::unique_ptr<char[]> copy(new char[n]);
  std::memcpy(copy.get(), value, n);
  return parse(copy.get());
}

TEST(SerialOptions, EarlyprintkForms) {
  const option_case cases[] = {
      {"serial", 0x3F8, 9600},
      {"serial,ttyS0,115200", 0x3F8, 115200},
      {"serial,ttyS1,115200", 0x2F8, 115200},
      {"serial,ttyS2,38400", 0x3F8, 38400},  // only "1" picks the second port
      {"serial,0x2e8,57600", 0x2E8, 57600},
      {"serial,0x,19200", 0x3F8, 9600},  // no digits: port kept, "0x" is no speed
      {"serial,0x10000", 0, 0},          // beyond the I/O space: no console
      {"serial,0xfff9", 0, 0},           // its registers would wrap to port 0
      {"serial,0xfff8", 0xFFF8, 9600},
      {"ttyS1", 0x2F8, 9600},
      {",ttyS1,38400", 0x2F8, 38400},
      {"ttyS", 0x3F8, 9600},
      {"serial,ttyS", 0x3F8, 9600},
      {"serial,ttyS0,0", 0x3F8, 9600},
      {"serial,ttyS0,4294967296", 0x3F8, 9600},  // would narrow to 0
      {"serial,ttyS0,4294967295", 0x3F8, 9600},  // would narrow to -1
      {"serial,ttyS0,230400", 0x3F8, 230400},
      {"serial,ttyS0,0x2580", 0x3F8, 9600},
      {"vga", 0, 0},
      {"", 0, 0},
  };
  for (const option_case &c : cases) {
    serial_choice got = parse_exact(parse_earlyprintk_value, c.value);
    EXPECT_EQ(got.port, c.port) << c.value;
    EXPECT_EQ(got.baud, c.baud) << c.value;
  }
}

TEST(SerialOptions, ConsoleForms) {
  const option_case cases[] = {
      {"uart8250,io,0x3f8,115200", 0x3F8, 115200},
      {"uart,io,1016,38400", 0x3F8, 38400},
      {"uart,io,0x2f8", 0x2F8, 0},  // speed read from the UART
      {"uart,io,0x3f8,0", 0x3F8, 9600},
      {"uart,io,0x3f8,9600n8", 0x3F8, 9600},
      {"uart8250,io,0", 0, 0},
      {"uart8250,io,0x12345", 0, 0},
      {"ttyS1,9600n8", 0, 0},
      {"uart8250,mmio,0xfe000000", 0, 0},
  };
  for (const option_case &c : cases) {
    serial_choice got = parse_exact(parse_console_value, c.value);
    EXPECT_EQ(got.port, c.port) << c.value;
    EXPECT_EQ(got.baud, c.baud) << c.value;
  }
}

struct SerialSetup : block_fixture {
  std::string cmdline;
  void run(const std::string &text) {
    cmdline = text;
    set_command_line(bp.get(), cmdline.c_str());
    serial_base_port = 0;
    uart.accesses.clear();
    setup_boot_console();
  }
  int divisor() const { return uart.latch_high << 8 | uart.latch_low; }
};

TEST_F(SerialSetup, ProgramsTheUartInOrder) {
  uart.lcr = 0x1B;  // whatever the firmware left
  run("earlyprintk=serial,ttyS1,115200");
  EXPECT_EQ(serial_base_port, 0x2F8);
  const port_access expected[] = {
      {'w', 0x2FB, 0x03}, {'w', 0x2F9, 0}, {'w', 0x2FA, 0}, {'w', 0x2FC, 0x03}, {'r', 0x2FB, 0x03},
      {'w', 0x2FB, 0x83}, {'w', 0x2F8, 1}, {'w', 0x2F9, 0}, {'w', 0x2FB, 0x03},
  };
  ASSERT_EQ(uart.accesses.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    EXPECT_EQ(uart.accesses[i].op, expected[i].op) << i;
    EXPECT_EQ(uart.accesses[i].port, expected[i].port) << i;
    EXPECT_EQ(uart.accesses[i].value, expected[i].value) << i;
  }
}

TEST_F(SerialSetup, SpeedsBecomeDivisors) {
  struct {
    const char *cmdline;
    int port, divisor;
  } cases[] = {
      {"earlyprintk=serial", 0x3F8, 12},
      {"earlyprintk=serial,ttyS0,1000000", 0x3F8, 1},  // faster than the clock: divisor 1
      {"earlyprintk=serial,ttyS0,4294967296", 0x3F8, 12},
      {"earlyprintk=vga console=uart8250,io,0x2f8,38400", 0x2F8, 3},
      {"earlyprintk=ttyS0,50", 0x3F8, 2304},
  };
  for (auto &c : cases) {
    run(c.cmdline);
    EXPECT_EQ(serial_base_port, c.port) << c.cmdline;
    EXPECT_EQ(divisor(), c.divisor) << c.cmdline;
  }
}

TEST_F(SerialSetup, ConsoleWithoutSpeedKeepsTheUartsDivisor) {
  for (int latch : {1, 12, 0}) {
    uart.latch_low = static_cast<uint8_t>(latch);
    uart.latch_high = 0;
    run("console=uart,io,0x3f8");
    EXPECT_EQ(serial_base_port, 0x3F8);
    EXPECT_EQ(divisor(), latch ? latch : 12) << latch;  // latch 0: the default speed
  }
}

TEST_F(SerialSetup, NoPortTouchesNothing) {
  for (const char *text :
       {"console=uart,io,0", "console=ttyS0,115200", "earlyprintk=vga", "quiet"}) {
    run(text);
    EXPECT_EQ(serial_base_port, 0) << text;
    EXPECT_TRUE(uart.accesses.empty()) << text;
  }
  // A console already set up is not replaced by the "console" option.
  cmdline = "console=uart,io,0x2f8,9600";
  set_command_line(bp.get(), cmdline.c_str());
  serial_base_port = 0x3F8;
  setup_boot_console();
  EXPECT_EQ(serial_base_port, 0x3F8);
  EXPECT_TRUE(uart.accesses.empty());
}

// ---- the driver -------------------------------------------------------------------

struct Driver : block_fixture {
  std::string cmdline;
  void command_line(const std::string &text) {
    cmdline = text;
    set_command_line(bp.get(), cmdline.c_str());
  }
  uint64_t extract() { return legacy_boot_extract(bp.get(), 0x1000000); }
  void TearDown() override {
    serial_base_port = 0;
    screen_cols = screen_rows = 0;
    video_memory = nullptr;
    video_port = 0;
    block_fixture::TearDown();
  }
};

TEST_F(Driver, UnpacksAtThePlacementAndReturnsTheEntry) {
  command_line("earlyprintk=serial");
  bp->hdr.loadflags = KASLR_FLAG | LOADED_HIGH;
  fakes.random_output = 0x8000000;
  fakes.random_offset = 0x3000000;
  EXPECT_EQ(extract(), 0x8000000u + 0x1234);
  EXPECT_EQ(fakes.loadflags_at_randomise, LOADED_HIGH);  // KASLR_FLAG is the placement's to set
  // No stub options on this road: soft-reserved memory stays out of the placement.
  EXPECT_TRUE(fakes.soft_reserve_honoured_at_randomise);
  EXPECT_EQ(fakes.unpacked_output, 0x8000000u);
  EXPECT_EQ(fakes.unpacked_offset, 0x3000000u);
  EXPECT_EQ(heap_start, reinterpret_cast<uint64_t>(boot_heap));
  EXPECT_EQ(heap_end - heap_start, BOOT_HEAP_SIZE);
  EXPECT_EQ(serial_base_port, 0x3F8);  // the console came up from the command line
  EXPECT_TRUE(fakes.accepted.empty());
  fakes.unaccepted_table = true;
  extract();
  ASSERT_EQ(fakes.accepted.size(), 1u);
  EXPECT_EQ(fakes.accepted[0], std::make_pair(uint64_t{0x8000000}, uint64_t{0x4400000}));
}

TEST_F(Driver, MemoryEncryptionFollowsTheLaterWord) {
  struct {
    const char *cmdline;
    bool set;
  } cases[] = {
      {"mem_encrypt=off mem_encrypt=on", true},
      {"mem_encrypt=on mem_encrypt=off", false},
      {"mem_encrypt=on", true},
      {"mem_encrypt=onx", false},
      {nullptr, false},
  };
  for (auto &c : cases) {
    bp->hdr.xloadflags = 0;
    if (c.cmdline)
      command_line(c.cmdline);
    else
      set_command_line(bp.get(), nullptr);
    extract();
    EXPECT_EQ((bp->hdr.xloadflags & XLF_MEM_ENCRYPTION) != 0, c.set)
        << (c.cmdline ? c.cmdline : "none");
  }
}

TEST_F(Driver, SentinelSanitisesAndTheRsdpIsFilledIn) {
  memory_image mem(0x100000);
  mem.put(0xF0000, "RSD PTR ", 8);
  mem.at(0xF0000)[8] = checksum_byte(mem.at(0xF0000), 20);
  command_line("mem_encrypt=on");
  bp->acpi_rsdp_addr = 0xDEAD000;  // stale: the loader did not clear the block
  bp->edid_info[5] = 7;
  bp->screen_info.orig_video_points = 16;
  bp->sentinel = 0xFF;
  extract();
  EXPECT_EQ(bp->acpi_rsdp_addr, 0xF0000u);
  EXPECT_EQ(bp->edid_info[5], 0);
  EXPECT_EQ(bp->ext_cmd_line_ptr, 0u);
  EXPECT_EQ(bp->sentinel, 0);
  EXPECT_EQ(bp->screen_info.orig_video_points, 16);
  EXPECT_TRUE(bp->hdr.xloadflags & XLF_MEM_ENCRYPTION);  // set before the sanitising, kept by it

  bp->acpi_rsdp_addr = 0;
  bp->edid_info[5] = 7;
  extract();  // no sentinel: left as the loader wrote it
  EXPECT_EQ(bp->edid_info[5], 7);
}

TEST_F(Driver, NmiCountIsPrintedWhileTheHandlersStillRun) {
  command_line("earlyprintk=serial,ttyS0,115200");
  spurious_nmi_count = 12;
  extract();
  const std::string line = "Spurious early NMIs ignored: 12\r\n";
  ASSERT_GE(uart.output.size(), line.size());
  EXPECT_EQ(uart.output.substr(uart.output.size() - line.size()), line);
  EXPECT_EQ(fakes.output_when_retired, uart.output.size());
  spurious_nmi_count = 0;
  uart.output.clear();
  extract();
  EXPECT_EQ(uart.output, "");
}

TEST_F(Driver, ACutChainIsSaidOnceWhenTheConsoleIsUp) {
  memory_image mem(0x1000, 0x7000000);
  constexpr uint64_t R = 0x7000000;
  const std::string beyond =
      " lies beyond the usable physical addresses (below 0x0000800000000000)"
      ": the chain ends before it\r\n";
  struct {
    uint64_t head, next;
    std::string said;
  } cases[] = {
      {1ull << 47, 0, "setup_data record at 0x0000800000000000" + beyond},  // not canonical
      {R, ~0ull, "setup_data record at 0xffffffffffffffff" + beyond},
      {R, (1ull << 47) - 8, "setup_data record at 0x00007ffffffffff8" + beyond},
      {R, R, "setup_data chain does not end within 4096 records: the rest is ignored\r\n"},
      {R, 0, ""},
  };
  command_line("earlyprintk=serial,ttyS0,115200");
  for (auto &c : cases) {
    bp->hdr.setup_data = c.head;
    mem.put_u64(R, c.next);
    uart.output.clear();
    extract();
    EXPECT_EQ(uart.output, c.said) << std::hex << c.head << " " << c.next;
  }
}

TEST_F(Driver, ACommandLineNotReadIsSaid) {
  // Without its command line the road has no serial console of its own: the
  // line is what the screen shows; here the port is set up by hand.
  serial_base_port = 0x3F8;
  const uint64_t low = 0x7000000;
  struct {
    uint64_t at, unmapped;
    std::string said;
  } cases[] = {
      {1ull << 47, 0,
       "command line at 0x0000800000000000 lies beyond the usable physical addresses (below "
       "0x0000800000000000): booting without one\r\n"},
      {(1ull << 47) - 16, 0,
       "command line at 0x00007ffffffffff0 lies beyond the usable physical addresses (below "
       "0x0000800000000000): booting without one\r\n"},
      {low, low,
       "command line at 0x0000000007000000 is not mapped by the loader's page tables: the "
       "paging depth was chosen without it\r\n"},
      {low, 0, ""},
      {0, 0, ""},
  };
  for (auto &c : cases) {
    bp->hdr.cmd_line_ptr = static_cast<uint32_t>(c.at);
    bp->ext_cmd_line_ptr = static_cast<uint32_t>(c.at >> 32);
    unmapped_command_line = c.unmapped;
    uart.output.clear();
    report_unusable_command_line();
    EXPECT_EQ(uart.output, c.said) << std::hex << c.at;
  }
  // The driver says it once its console is up.
  serial_base_port = 0;
  command_line("earlyprintk=serial,ttyS0,115200");
  unmapped_command_line = loader_command_line_address();
  uart.output.clear();
  extract();
  EXPECT_EQ(uart.output.find("command line at 0x"), 0u) << uart.output;
  unmapped_command_line = 0;
}

TEST_F(Driver, DestinationChecks) {
  struct {
    uint64_t output, offset, heap;
    const char *message;  // null: accepted
  } cases[] = {
      {0x1000000, 0x3BC00000, 0x100000, nullptr},  // ends exactly at 1 GiB
      {0x1000000, 0x3BE00000, 0x100000,
       "Destination virtual address is beyond the kernel mapping area"},
      {0x1000000, 0xFFFFFFFFFFE00000, 0x100000,
       "Destination virtual address is beyond the kernel mapping area"},
      {0x1001000, 0x1000000, 0x100000, "Destination physical address inappropriately aligned"},
      {0x1000000, 0x1010000, 0x100000, "Destination virtual address inappropriately aligned"},
      {0x1000000, 0x1000000, 1ull << 46, "Destination address too large"},
      {0x1000000, 0x1000000, (1ull << 46) - 1, nullptr},
  };
  console_recorder serial(true);
  for (auto &c : cases) {
    fakes.facts.heap_address = c.heap;
    serial.writes.clear();
    bool halted = halts([&] { check_destination(c.output, c.offset, fakes.facts); });
    EXPECT_EQ(halted, c.message != nullptr) << std::hex << c.output << " " << c.offset;
    if (c.message) EXPECT_NE(serial.serial().find(c.message), std::string::npos) << c.message;
  }
}

TEST_F(Driver, ScreenFollowsTheVideoModeAndSevEsTurnsItOff) {
  bp->screen_info.orig_video_mode = 7;
  bp->screen_info.orig_video_lines = 25;
  bp->screen_info.orig_video_cols = 80;
  setup_boot_screen(bp.get());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(video_memory), 0xB0000u);
  EXPECT_EQ(video_port, 0x3B4);
  EXPECT_EQ(screen_rows, 25);
  EXPECT_EQ(screen_cols, 80);
  bp->screen_info.orig_video_mode = 3;
  setup_boot_screen(bp.get());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(video_memory), 0xB8000u);
  EXPECT_EQ(video_port, 0x3D4);
  // Through the driver, an SEV-ES guest keeps no screen (the fake unpacker
  // prints nothing, so the screen is never written here).
  sev_status = 3;
  extract();
  EXPECT_EQ(screen_rows, 0);
  EXPECT_EQ(screen_cols, 0);
}

}  // namespace
