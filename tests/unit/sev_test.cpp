// The SEV guest support against a fake hypervisor: which state detection
// leaves for each machine, what the cc_blob and the SNP CPUID table must look
// like, the GHCB MSR protocol exchanges, the order of page-state changes and
// validations, and which failures end the guest with which reason.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "efi/velmorn-guids.h"
#include "kernel-image/boot-protocol/ident-map.h"
#include "kernel-image/interface/boot-protocol.h"
#include "tests/unit/sev_support.h"

namespace {

// Runs the SEV guest code on the host and checks the globals, logged events, hypervisor exits and
// termination reasons it leaves. snp_firmware lays out a blob, a CPUID page, a secrets page and
// setup_data records in one memory image, while sev_fake plays the CPU and the hypervisor.
// Table-driven tests often build a fresh sev_fake for each row, which hides the fixture's fake and
// clears the SEV globals. The last test is different: it reads the symbol table of the linked
// image.
constexpr uint64_t BLOB = 0x100000, CPUID_PAGE = 0x101000, SECRETS = 0x102000, AREA = 0x103000;
constexpr uint64_t SETUP = 0x104000;

// The argument order differs from the record: xcr0 comes last here but is the third field there.
snp_cpuid_entry entry(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx = 0,
                      uint32_t ecx = 0, uint32_t edx = 0, uint64_t xcr0 = 0) {
  return snp_cpuid_entry{leaf, subleaf, xcr0, 0, eax, ebx, ecx, edx, 0};
}

// A cc_blob at BLOB naming a CPUID page with `entries` (count = entries.size()
// unless `count` is given) and the secrets page at SECRETS.
struct snp_firmware {
  // The image covers 0x100000 to 0x10FFFF. at() does not check bounds, so a new page constant must
  // stay inside that span.
  sev_memory mem{0x10000, 0x100000};
  void blob(const std::vector<snp_cpuid_entry> &entries, int64_t count = -1,
            uint32_t magic = CC_BLOB_MAGIC, uint32_t page_length = 4096) {
    mem.put32(BLOB, magic);
    mem.put64(BLOB + CC_BLOB_SECRETS_ADDRESS, SECRETS);
    mem.put32(BLOB + CC_BLOB_SECRETS_LENGTH, 0x1000);
    mem.put64(BLOB + CC_BLOB_CPUID_ADDRESS, CPUID_PAGE);
    mem.put32(BLOB + CC_BLOB_CPUID_LENGTH, page_length);
    // The declared count can differ from what is stored, so a row can claim 65 entries while only
    // six are written.
    mem.put32(CPUID_PAGE, count < 0 ? (uint32_t)entries.size() : (uint32_t)count);
    // Entries are 48 bytes each and start 16 bytes into the page, so 64 of them end at offset
    // 3088, still inside the 4096-byte page.
    for (size_t i = 0; i < entries.size() && i < 64; i++)
      memcpy(mem.at(CPUID_PAGE + 16 + 48 * i), &entries[i], 48);
  }
  void svsm(uint64_t size, uint64_t area, uint8_t vmpl) {
    mem.put64(SECRETS + SECRETS_SVSM_SIZE, size);
    mem.put64(SECRETS + SECRETS_SVSM_CALLING_AREA, area);
    mem.at(SECRETS + SECRETS_SVSM_GUEST_VMPL)[0] = vmpl;
  }
  // One SETUP_CC_BLOB record at `at` carrying `address`, linked to `next`.
  void setup_record(uint64_t at, uint32_t type, uint32_t address, uint64_t next = 0) {
    // The record is an 8-byte link, a 4-byte type, a 4-byte payload length and the payload, here a
    // 32-bit address. A link of 0 ends the chain.
    mem.put64(at, next);
    mem.put32(at + 8, type);
    mem.put32(at + 12, 4);
    mem.put32(at + 16, address);
  }
};

// Leaves 0, 0x40000000 and 0x80000000 give the maximum of their ranges in EAX. Leaf 7 has a
// different EBX for each subleaf, and leaf 0x8000001F holds plain 51, unlike sev_cpu's 51 | 1 <<
// 6, so a test can tell which source answered. Leaf 1 is left out on purpose for the lookup of a
// covered but missing leaf.
const std::vector<snp_cpuid_entry> BASIC_TABLE = {
    entry(0, 0, 0x10),       entry(0x80000000, 0, 0x80000021), entry(0x8000001F, 0, 0x1000F, 51),
    entry(7, 0, 0x0, 0x111), entry(7, 1, 0x0, 0x222),          entry(0x40000000, 0, 0x40000001)};

class Sev : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts with cleared SEV globals. A
  // sev_fake declared inside a test takes over until its scope ends, and settings made on this one
  // are not consulted meanwhile.
  sev_fake fake;
  boot_params bp{};
};

// ---- detection --------------------------------------------------------------------

TEST_F(Sev, DetectionMatrix) {
  // Status bits 0, 1 and 2 stand for SEV, SEV-ES and SEV-SNP, so 3 is SEV-ES and 7 is SNP. The
  // first row sets the SEV bit in a leaf above the reported maximum, which must not count.
  struct row {
    const char *name;
    uint32_t max_extended, leaf_eax;
    uint64_t status;
    uint64_t mask;
    uint16_t version;
    bool msr_protocol_used;
  } rows[] = {
      {"no leaf 0x8000001F", 0x80000008, 0x1000F, 7, 0, 0, false},
      {"leaf without SEV bit", 0x80000021, 0x1, 7, 0, 0, false},
      {"CPUID SEV, status MSR clear", 0x80000021, 0x1000F, 0, 0, 0, false},
      {"SEV", 0x80000021, 0x1000F, 1, 1ull << 47, 0, false},
      {"SEV-ES", 0x80000021, 0x1000F, 3, 1ull << 47, 2, true},
      {"SEV-SNP", 0x80000021, 0x1000F, 7, 1ull << 47, 2, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    sev_fake f;
    f.cpuid[{0x80000000, 0}] = {r.max_extended, 0, 0, 0};
    f.cpuid[{0x8000001F, 0}] = {r.leaf_eax, 47, 0, 0};
    f.msr[MSR_SEV_STATUS] = r.status;
    boot_params b{};
    // Starts as garbage so that the 0 expected below proves that detection writes the field even
    // when it finds no blob.
    b.cc_blob_address = 0xA5A5A5A5;
    detect_and_enable_sev(&b);
    EXPECT_EQ(encryption_mask, r.mask);
    EXPECT_EQ(ghcb_protocol_version, r.version);
    EXPECT_EQ(b.cc_blob_address, 0u);
    EXPECT_EQ(!f.exits.empty(), r.msr_protocol_used);
    // Only the first row meets both conditions; the other rows with an empty mask leave sev_status
    // unchecked.
    if (r.mask == 0 && r.max_extended < 0x8000001F) EXPECT_EQ(sev_status, 0u);
  }
}

TEST_F(Sev, EncryptionBitAndTouchFlagComeFromCpuid) {
  // 63 is the highest position six bits can name, and its mask is the top bit of a 64-bit word.
  // Detection also has to work without boot_params here.
  for (unsigned cbit : {43u, 51u, 63u}) {
    sev_fake f;
    f.sev_cpu(cbit);
    f.msr[MSR_SEV_STATUS] = 1;
    detect_and_enable_sev(nullptr);
    EXPECT_EQ(encryption_mask, 1ull << cbit);
    EXPECT_EQ(validate_touch_needed, 1);
  }
  sev_fake f;
  // With the coherency flag in EBX the touch flag is 0, where the loop above saw 1 without it.
  f.sev_cpu(51, CPUID_COHERENCY_ENFORCED);
  f.msr[MSR_SEV_STATUS] = 1;
  EXPECT_EQ(read_sev_status(), 1u);
  EXPECT_EQ(validate_touch_needed, 0);
}

TEST_F(Sev, ReadSevStatusNeedsCpuidFirst) {
  fake.msr[MSR_SEV_STATUS] = 7;
  EXPECT_EQ(read_sev_status(), 0u);  // CPUID reports no SEV: the MSR is not read
  // The earlier 0 is not kept: the next call asks CPUID again and then reads the MSR.
  fake.sev_cpu();
  EXPECT_EQ(read_sev_status(), 7u);
}

TEST_F(Sev, ProtocolFailuresEndTheGuest) {
  fake.sev_cpu();
  // SEV-ES with a hypervisor that does not speak the protocol.
  fake.msr[MSR_SEV_STATUS] = 3;
  // An answer of 0 lacks the response code of the version request, so the exchange fails with
  // reason code 1, not the 2 used for missing features.
  fake.respond = [](uint64_t) -> uint64_t { return 0; };
  EXPECT_EQ(termination_of([&] { detect_and_enable_sev(&bp); }), termination(0, 1));

  // SNP with only version 1.
  sev_fake f1;
  f1.sev_cpu();
  f1.msr[MSR_SEV_STATUS] = 7;
  // Highest and lowest version are both 1, in the bits from 48 and from 32. The exchange itself
  // succeeds, so the reason moves from code 1 to code 2.
  f1.respond = [](uint64_t r) -> uint64_t {
    return (r & 0xFFF) == GHCB_MSR_SEV_INFO_REQ ? (1ull << 48 | 1ull << 32 | 1) : 0;
  };
  EXPECT_EQ(termination_of([&] { detect_and_enable_sev(&bp); }), termination(0, 2));

  // SNP without the SNP feature bit.
  sev_fake f2;
  f2.sev_cpu();
  f2.msr[MSR_SEV_STATUS] = 7;
  // Bit 0 is the SNP feature, which the fake offers by default; 0x2 leaves it clear.
  f2.hv_features = 0x2;
  EXPECT_EQ(termination_of([&] { detect_and_enable_sev(&bp); }), termination(0, 2));
  EXPECT_EQ(f2.exits.back() & 0xFFF, GHCB_MSR_TERMINATE_REQ);
  // The exit just before the termination is the feature request, which shows that this check ended
  // the guest and not an earlier one.
  EXPECT_EQ(f2.exits[f2.exits.size() - 2], GHCB_MSR_HV_FEATURES_REQ);
}

// ---- the cc_blob -------------------------------------------------------------------

TEST_F(Sev, BlobFromConfigTablesIsPreferredOverSetupData) {
  snp_firmware fw;
  fw.blob(BASIC_TABLE);
  // The two sources name different addresses, so the result tells which one was used.
  fw.setup_record(SETUP, SETUP_CC_BLOB, 0x4000);
  bp.hdr.setup_data = SETUP;
  fake.efi_tables = true;
  fake.config_tables = {{RANDOM_SEED_TABLE_GUID, 0x9000}, {CC_BLOB_TABLE_GUID, BLOB}};
  EXPECT_EQ(find_cc_blob(&bp), BLOB);
  // Removes the blob's table and keeps the random-seed one, so the search has to fall back to
  // setup_data.
  fake.config_tables.pop_back();
  EXPECT_EQ(find_cc_blob(&bp), 0x4000u);
}

TEST_F(Sev, OnlyTheFirstSetupDataBlobRecordCounts) {
  snp_firmware fw;
  // other record -> type 7 with address 0 -> type 7 with an address
  fw.setup_record(SETUP, 1, 0x7777, SETUP + 0x100);
  fw.setup_record(SETUP + 0x100, SETUP_CC_BLOB, 0, SETUP + 0x200);
  fw.setup_record(SETUP + 0x200, SETUP_CC_BLOB, BLOB);
  bp.hdr.setup_data = SETUP;
  // The second record is the first of the blob type, and its address of 0 ends the search although
  // the third record has a usable one.
  EXPECT_EQ(find_cc_blob(&bp), 0u);
  // With the middle record changed to type 2, the third record becomes the first blob record.
  fw.setup_record(SETUP + 0x100, 2, 0, SETUP + 0x200);
  EXPECT_EQ(find_cc_blob(&bp), BLOB);
  // A chain leaving memory, or a looping one, ends without a blob.
  fw.mem.put64(SETUP + 0x100, 0xdead0000);
  EXPECT_EQ(find_cc_blob(&bp), 0u);
  // The two records now link to each other and neither has the blob type, so only a limit on the
  // walk can end it.
  fw.mem.put64(SETUP + 0x100, SETUP);
  EXPECT_EQ(find_cc_blob(&bp), 0u);
}

TEST_F(Sev, SnpGuestWithBlobAtVmpl0) {
  snp_firmware fw;
  fw.blob(BASIC_TABLE);
  fw.setup_record(SETUP, SETUP_CC_BLOB, BLOB);
  bp.hdr.setup_data = SETUP;
  fake.sev_cpu();
  fake.msr[MSR_SEV_STATUS] = 7;
  detect_and_enable_sev(&bp);
  EXPECT_EQ(bp.cc_blob_address, BLOB);
  EXPECT_EQ(snp_cpuid_table.count, BASIC_TABLE.size());
  EXPECT_EQ(snp_cpuid_max_standard, 0x10u);
  EXPECT_EQ(snp_cpuid_max_hypervisor, 0x40000001u);
  EXPECT_EQ(snp_cpuid_max_extended, 0x80000021u);
  EXPECT_EQ(running_vmpl, 0);
  EXPECT_EQ(encryption_mask, 1ull << 51);
  EXPECT_EQ(fake.events.front(), "rmpadjust 1");  // target VMPL 1, no permissions
  // SNP records are mapped, then the C-bit is checked across the switch.
  encryption_mask = 1ull << 51;
  // The table can stay uninitialised because boot_write_cr3 only records the value and loads
  // nothing.
  uint64_t top[512];
  prepare_sev_identity_maps(top);
  ASSERT_EQ(fake.mapped.size(), 2u);
  EXPECT_EQ(fake.mapped[0], std::make_pair(BLOB, BLOB + 40));
  EXPECT_EQ(fake.mapped[1], std::make_pair(CPUID_PAGE, CPUID_PAGE + 4096));
  ASSERT_EQ(fake.cr3_writes.size(), 2u);
  // The first write switches to the new table for the check; the second returns to 0x1000, the CR3
  // the fake started with.
  EXPECT_EQ(fake.cr3_writes[0], reinterpret_cast<uint64_t>(top));
  EXPECT_EQ(fake.cr3_writes[1], 0x1000u);
}

TEST_F(Sev, BadBlobsEndTheGuest) {
  // A reason of 0 means detection returned. Counts 64 and 65 sit on either side of the table's
  // capacity, and length 4095 is one byte short of a page; with count 64 the entries not written
  // are zeros.
  struct row {
    const char *name;
    uint32_t magic;
    int64_t count;
    uint32_t length;
    uint64_t reason;
  } rows[] = {
      {"bad magic", 0x45444D40, 3, 4096, termination(0, 2)},
      {"count 0", CC_BLOB_MAGIC, 0, 4096, termination(1, 4)},
      {"count 65", CC_BLOB_MAGIC, 65, 4096, termination(1, 4)},
      {"count 64", CC_BLOB_MAGIC, 64, 4096, 0},
      {"short page", CC_BLOB_MAGIC, 3, 4095, termination(1, 4)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    sev_fake f;
    f.sev_cpu();
    f.msr[MSR_SEV_STATUS] = 7;
    snp_firmware fw;
    fw.blob(BASIC_TABLE, r.count, r.magic, r.length);
    fw.setup_record(SETUP, SETUP_CC_BLOB, BLOB);
    boot_params b{};
    b.hdr.setup_data = SETUP;
    EXPECT_EQ(termination_of([&] { detect_and_enable_sev(&b); }), r.reason);
  }
  // A CPUID page address of 0.
  snp_firmware fw;
  fw.blob(BASIC_TABLE);
  fw.mem.put64(BLOB + CC_BLOB_CPUID_ADDRESS, 0);
  // Calls the loader directly, so only the CPUID page address is under test and no blob search
  // takes place.
  EXPECT_EQ(termination_of([&] { load_snp_cpuid_table(BLOB); }), termination(1, 4));
}

// RMPADJUST is an invalid opcode outside an SNP guest (and the first-stage
// IDT has no #UD gate): a stray blob there is ignored and the boot goes on.
TEST_F(Sev, BlobOutsideAnSnpGuestIsIgnored) {
  struct row {
    const char *name;
    uint64_t status;
    uint16_t version;
  } rows[] = {{"SEV", 1, 0}, {"SEV-ES", 3, 2}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    sev_fake f;
    f.sev_cpu();
    f.msr[MSR_SEV_STATUS] = r.status;
    snp_firmware fw;
    fw.blob(BASIC_TABLE);
    fw.setup_record(SETUP, SETUP_CC_BLOB, BLOB);
    boot_params b{};
    b.hdr.setup_data = SETUP;
    // A fatal error is turned into a test failure here, so the second row still runs.
    try {
      detect_and_enable_sev(&b);
    } catch (const fatal_stop &s) {
      ADD_FAILURE() << s.message;
    }
    EXPECT_EQ(f.events, std::vector<std::string>{}) << "no RMPADJUST";
    EXPECT_EQ(b.cc_blob_address, 0u);
    EXPECT_EQ(snp_cpuid_table.count, 0u);
    EXPECT_EQ(sev_cc_blob_address, 0u);
    EXPECT_EQ(encryption_mask, 1ull << 51);
    EXPECT_EQ(ghcb_protocol_version, r.version);
  }
}

TEST_F(Sev, SvsmSecretsPageChecks) {
  // Each failing row spoils one field of the good one, so its reason code belongs to that check
  // alone.
  struct row {
    const char *name;
    uint64_t size, area;
    uint8_t vmpl;
    uint32_t secrets_length;
    uint64_t reason;
  } rows[] = {
      {"secrets length", 1, AREA, 2, 0x2000, termination(1, 6)},
      {"area size 0", 0, AREA, 2, 0x1000, termination(1, 7)},
      {"vmpl 0", 1, AREA, 0, 0x1000, termination(1, 8)},
      {"unaligned area", 1, AREA + 8, 2, 0x1000, termination(1, 9)},
      {"good", 1, AREA, 2, 0x1000, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    sev_fake f;
    f.sev_cpu();
    f.msr[MSR_SEV_STATUS] = 7;
    f.rmpadjust_result = 1;  // not at VMPL 0
    // Bits 0 and 5: the SNP feature and the one needed to run under an SVSM.
    f.hv_features = 0x21;
    snp_firmware fw;
    fw.blob(BASIC_TABLE);
    fw.mem.put32(BLOB + CC_BLOB_SECRETS_LENGTH, r.secrets_length);
    fw.svsm(r.size, r.area, r.vmpl);
    fw.setup_record(SETUP, SETUP_CC_BLOB, BLOB);
    boot_params b{};
    b.hdr.setup_data = SETUP;
    EXPECT_EQ(termination_of([&] { detect_and_enable_sev(&b); }), r.reason);
    // Only the good row goes on, since a terminated detection need not have set the level or the
    // calling area.
    if (r.reason) continue;
    EXPECT_EQ(running_vmpl, 2);
    EXPECT_EQ(svsm_calling_area, AREA);
    // Once an SVSM is in use, a lookup of this leaf in the CPUID table must report it.
    cpuid_leaf_record rec{0x8000001F, 0, 0, 0, 0, 0};
    ASSERT_EQ(cpuid_from_table(cpuid_via_msr_callback, nullptr, &rec), 0);
    EXPECT_TRUE(rec.eax & CPUID_SVSM_PRESENT);
  }
  // Under an SVSM the hypervisor must offer feature bit 5.
  sev_fake f;
  f.sev_cpu();
  f.msr[MSR_SEV_STATUS] = 7;
  f.rmpadjust_result = 1;
  // The SNP bit alone passes the general feature check, so the guest ends with set 1 code 3
  // instead of set 0 code 2.
  f.hv_features = 0x1;
  snp_firmware fw;
  fw.blob(BASIC_TABLE);
  fw.svsm(1, AREA, 2);
  fw.setup_record(SETUP, SETUP_CC_BLOB, BLOB);
  bp.hdr.setup_data = SETUP;
  EXPECT_EQ(termination_of([&] { detect_and_enable_sev(&bp); }), termination(1, 3));
}

// ---- the GHCB MSR protocol and CPUID -------------------------------------------------

TEST_F(Sev, TerminationRequestEncoding) {
  // The set goes to bit 12 and the code to bit 16 above 0x100: 1 and 9 give 0x1000 + 0x90000 +
  // 0x100. The next line shows the widths, as 0x1F keeps only 0xF and 0x1FF only 0xFF.
  EXPECT_EQ(termination_of([] { request_guest_termination(1, 9); }), 0x91100u);
  EXPECT_EQ(termination_of([] { request_guest_termination(0x1F, 0x1FF); }), 0xFFF100u);  // masked
}

TEST_F(Sev, CpuidThroughMsrProtocol) {
  fake.cpuid[{0x8000001F, 0}] = {0x11, 0x22, 0x33, 0x44};
  cpuid_leaf_record r{0x8000001F, 0, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_via_msr_protocol(&r), 0);
  EXPECT_EQ(r.eax, 0x11u);
  EXPECT_EQ(r.edx, 0x44u);
  ASSERT_EQ(fake.exits.size(), 4u);
  // One exit per register, EAX to EDX, with the leaf in the upper half; the last request is
  // 0x8000001FC0000004.
  for (uint64_t reg = 0; reg < 4; reg++)
    EXPECT_EQ(fake.exits[reg], 0x8000001Full << 32 | reg << 30 | 4);

  // The request has no room for a subleaf, so leaf 7 subleaf 1 is refused instead of being
  // answered with subleaf 0.
  cpuid_leaf_record sub{7, 1, 0, 0, 0, 0};
  EXPECT_EQ(cpuid_via_msr_protocol(&sub), -22);
  cpuid_leaf_record basic{1, 5, 0, 0, 0, 0};  // leaves 0-3 ignore the subleaf
  EXPECT_EQ(cpuid_via_msr_protocol(&basic), 0);

  // A reply with another response code gives -5, and the callback form turns that failure into a
  // termination.
  fake.respond = [](uint64_t) -> uint64_t { return 0x006; };
  EXPECT_EQ(cpuid_via_msr_protocol(&r), -5);
  EXPECT_EQ(termination_of([&] { cpuid_via_msr_callback(nullptr, &r); }), termination(1, 5));
}

// Plays the live CPUID source that cpuid_from_table may consult: calls shows whether it was asked,
// and live is what it answers.
struct fetch_log {
  std::vector<cpuid_leaf_record> calls;
  cpuid_leaf_record live{};
};
void record_fetch(void *context, cpuid_leaf_record *r) {
  auto *log = static_cast<fetch_log *>(context);
  log->calls.push_back(*r);
  r->eax = log->live.eax;
  r->ebx = log->live.ebx;
  r->ecx = log->live.ecx;
  r->edx = log->live.edx;
}

// The firmware image is gone when this returns, so lookups afterwards work from the copy in
// snp_cpuid_table. Do not call it while another snp_firmware is alive, because it would leave
// boot_phys_image empty.
void install_table(const std::vector<snp_cpuid_entry> &entries) {
  snp_firmware fw;
  fw.blob(entries);
  load_snp_cpuid_table(BLOB);
}

TEST_F(Sev, CpuidTableLookup) {
  fetch_log log;
  cpuid_leaf_record r{7, 0, 0, 0, 0, 0};
  // -95 means there is no table to answer from, which lets a caller turn to the hypervisor
  // instead.
  EXPECT_EQ(cpuid_from_table(record_fetch, &log, &r), -95);  // empty table

  install_table(BASIC_TABLE);
  r = {7, 1, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_from_table(record_fetch, &log, &r), 0);
  EXPECT_EQ(r.ebx, 0x222u);  // by subleaf

  // Above every maximum: zeros, no hypervisor call.
  for (uint32_t leaf : {0x11u, 0x40000002u, 0x80000022u}) {
    r = {leaf, 0, 1, 2, 3, 4};
    ASSERT_EQ(cpuid_from_table(record_fetch, &log, &r), 0);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx, 0u);
  }
  EXPECT_TRUE(log.calls.empty());

  // Covered but missing: zeros plus the fix-ups (leaf 1: live APIC ID, OSXSAVE).
  fake.cr4 = 1u << 18;
  log.live = {0, 0, 0, 0x0A000000u | 0x1234, 0, 1u << 9};
  r = {1, 0, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_from_table(record_fetch, &log, &r), 0);
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.ebx, 0x0A000000u);
  EXPECT_EQ(r.ecx, 1u << 27);
  EXPECT_EQ(r.edx, 1u << 9);
  EXPECT_EQ(log.calls.size(), 1u);
}

TEST_F(Sev, CpuidTableCountIsBounded) {
  install_table(BASIC_TABLE);
  snp_cpuid_table.count = 1000;  // a corrupted count never walks past the 64 entries
  cpuid_leaf_record r{0x8000001F, 0, 0, 0, 0, 0};
  // The null context also proves that no live fetch happens, since record_fetch would write
  // through it.
  EXPECT_EQ(cpuid_from_table(record_fetch, nullptr, &r), 0);
  EXPECT_EQ(r.ebx, 51u);
}

TEST_F(Sev, XsaveLeafMatchesOnlyXcr0OneOrThree) {
  for (uint64_t xcr0 : {0ull, 7ull, 1ull, 3ull}) {
    SCOPED_TRACE(xcr0);
    // Clears the table of the previous round, as all rounds share the fixture's fake.
    reset_sev_state();
    install_table({entry(0, 0, 0xD), entry(0xD, 0, 0x7, 0x999, 0x340, 0, xcr0)});
    cpuid_leaf_record r{0xD, 0, 0, 0, 0, 0};
    ASSERT_EQ(cpuid_from_table(record_fetch, nullptr, &r), 0);
    EXPECT_EQ(r.eax, xcr0 == 1 || xcr0 == 3 ? 0x7u : 0u);
    // The table's 0x999 never shows: EBX is computed from the enabled features whether or not the
    // entry matched.
    EXPECT_EQ(r.ebx, 576u);  // only x87/SSE enabled (no OSXSAVE): the legacy area
  }
}

TEST_F(Sev, XsaveSizeForEnabledFeatures) {
  // Subleaf 2 describes AVX state, with its size of 256 in EAX and its offset of 576 in EBX. AVX
  // directly follows the legacy area and header, so the standard and compacted sizes below agree.
  std::vector<snp_cpuid_entry> t = {entry(0, 0, 0xD), entry(0xD, 0, 0x7, 0, 0, 0, 1),
                                    entry(0xD, 1, 0x2, 0, 0, 0, 1), entry(0xD, 2, 256, 576)};
  install_table(t);
  fake.cr4 = 1u << 18;
  fake.xcr0 = 0x7;  // x87, SSE, AVX
  cpuid_leaf_record r{0xD, 0, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_from_table(record_fetch, nullptr, &r), 0);
  EXPECT_EQ(r.ebx, 832u);  // standard: max(576, 576 + 256)
  r = {0xD, 1, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_from_table(record_fetch, nullptr, &r), 0);
  EXPECT_EQ(r.ebx, 832u);  // compacted: 576 + 256
  // Bits 3 and 4 are now enabled, but the table has no subleaf for them, so no size can be
  // computed and the lookup fails.
  fake.xcr0 = 0x1F;        // MPX bits enabled but absent from the table
  r = {0xD, 0, 0, 0, 0, 0};
  EXPECT_EQ(cpuid_from_table(record_fetch, nullptr, &r), -22);
}

TEST_F(Sev, VcWithoutGhcb) {
  // The handler checks the instruction at rip, so the frame points into this array; a handled exit
  // moves rip on by two bytes.
  uint8_t code[4] = {0x0F, 0xA2, 0x90, 0x90};
  boot_register_frame frame{};
  frame.rip = reinterpret_cast<uint64_t>(code);
  frame.rax = 0x8000001F;
  fake.sev_cpu(51);
  // Empty table: the MSR protocol answers.
  handle_vc_without_ghcb(&frame, 0x72);
  EXPECT_EQ(frame.rbx, 51u | 1u << 6);
  EXPECT_EQ(frame.rip, reinterpret_cast<uint64_t>(code) + 2);
  // Table answer wins over the hypervisor.
  install_table(BASIC_TABLE);
  // Forgets the requests made above, so the empty log below proves that the table alone answered.
  fake.exits.clear();
  frame.rip = reinterpret_cast<uint64_t>(code);
  frame.rax = 7;
  frame.rcx = 1;
  handle_vc_without_ghcb(&frame, 0x72);
  EXPECT_EQ(frame.rbx, 0x222u);
  EXPECT_TRUE(fake.exits.empty());
  // Wrong exit code, wrong instruction, a hypervisor hiding SEV.
  frame.rip = reinterpret_cast<uint64_t>(code);
  EXPECT_EQ(termination_of([&] { handle_vc_without_ghcb(&frame, 0x7B); }), termination(0, 0));
  // The exit code is right this time, but the bytes at this address are not the instruction it
  // belongs to.
  frame.rip = reinterpret_cast<uint64_t>(code + 2);
  EXPECT_EQ(termination_of([&] { handle_vc_without_ghcb(&frame, 0x72); }), termination(0, 0));
  // Emptying the table sends the question back to the hypervisor, whose leaf now has a C-bit
  // position but no SEV bit.
  reset_sev_state();
  fake.cpuid[{0x8000001F, 0}] = {0, 51, 0, 0};
  frame.rip = reinterpret_cast<uint64_t>(code);
  frame.rax = 0x8000001F;
  EXPECT_EQ(termination_of([&] { handle_vc_without_ghcb(&frame, 0x72); }), termination(0, 0));
}

// ---- pages ------------------------------------------------------------------------------

TEST_F(Sev, PageStateAndValidationOrder) {
  fake.msr[MSR_GHCB] = 0xFEED000;  // the GHCB MSR is put back afterwards
  make_page_private(0x5000);
  EXPECT_TRUE(fake.events.empty());  // not a SNP guest
  sev_status = 7;
  make_page_private(0x5000);
  make_page_shared(0x6000);
  // The order is the point: a page is assigned to the guest before it is validated, and its
  // validation is withdrawn before it is handed to the host. Operation 1 is private and 2 is
  // shared.
  EXPECT_EQ(fake.events, (std::vector<std::string>{"psc 5000 1", "pvalidate 5000 1",
                                                   "pvalidate 6000 0", "psc 6000 2"}));
  EXPECT_EQ(fake.msr[MSR_GHCB], 0xFEED000u);
}

TEST_F(Sev, RangeOf2MiBGoesPageByPage) {
  // sev_status is 0 here, so unlike make_page_private this function does no SNP check of its own.
  // 512 pages with two events each make 1024, and no event is a 2M one.
  make_range_private(0x200000, 0x400000);
  ASSERT_EQ(fake.events.size(), 1024u);
  for (size_t i = 0; i < 512; i++) {
    char psc[64], pv[64];
    snprintf(psc, sizeof psc, "psc %zx 1", 0x200000 + i * 4096);
    snprintf(pv, sizeof pv, "pvalidate %zx 1", 0x200000 + i * 4096);
    ASSERT_EQ(fake.events[2 * i], psc);
    ASSERT_EQ(fake.events[2 * i + 1], pv);
  }
  fake.events.clear();
  // Start equal to end is an empty range, so nothing may be touched.
  make_range_private(0x1000, 0x1000);
  EXPECT_TRUE(fake.events.empty());
}

TEST_F(Sev, PageFailuresEndTheGuest) {
  sev_status = 7;
  fake.respond = [](uint64_t r) -> uint64_t {
    // A value in the upper half of the reply means the hypervisor refused the change.
    return (r & 0xFFF) == GHCB_MSR_PSC_REQ ? 1ull << 32 | 0x015 : 0;
  };
  EXPECT_EQ(termination_of([] { make_page_private(0x5000); }), termination(1, 1));
  sev_fake f;
  // Constructing the new fake cleared sev_status, and without the SNP bit the call would return
  // early.
  sev_status = 7;
  // PVALIDATE succeeds here but reports that the page already had that state, which counts as a
  // failure too.
  f.pvalidate_no_change = true;
  EXPECT_EQ(termination_of([] { make_page_private(0x5000); }), termination(1, 2));
  f.pvalidate_no_change = false;
  f.pvalidate_result = 6;
  EXPECT_EQ(termination_of([] { make_page_shared(0x5000); }), termination(1, 2));
}

TEST_F(Sev, ValidationThroughSvsm) {
  // The fake clears the pending byte through this address, so it has to be real host memory,
  // aligned to a page like a real calling area.
  alignas(4096) static uint8_t area[4096];
  memset(area, 0, sizeof area);
  uint64_t a = reinterpret_cast<uint64_t>(area);
  // A level other than 0 sends the validation through the SVSM in place of PVALIDATE.
  running_vmpl = 2;
  fake.msr[MSR_GHCB] = 0xABC000;
  // Busy and incomplete are both retried, so three answers make three calls.
  fake.svsm_rax_out = {SVSM_ERR_BUSY, SVSM_ERR_INCOMPLETE, 0};
  validate_page(0x7000, 0x7123, true, a, a);
  ASSERT_EQ(fake.events.size(), 3u);  // retried while busy
  char want[96];
  snprintf(want, sizeof want, "svsm 1 %llx msr 16", (unsigned long long)(a + 8));
  EXPECT_EQ(fake.events[0], want);
  uint32_t count;
  uint64_t page_entry;
  memcpy(&count, area + 8, 4);
  memcpy(&page_entry, area + 16, 8);
  EXPECT_EQ(count, 1u);
  // The page address without the 0x123 offset, plus 4 in the low bits to ask for validation.
  EXPECT_EQ(page_entry, 0x7004u);
  EXPECT_EQ(area[0], 0);
  EXPECT_EQ(fake.msr[MSR_GHCB], 0xABC000u);

  // An error other than the two retried ones ends the guest.
  fake.svsm_rax_out = {0x80001000};
  EXPECT_EQ(termination_of([&] { validate_page(0x7000, 0x7000, false, a, a); }), termination(1, 2));
  fake.svsm_rax_out = {0};
  fake.svsm_leaves_pending = true;  // an SVSM that never took the call
  svsm_call_record rec{a, 1, a + 8, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(svsm_call_via_msr(&rec), -22);
  fake.svsm_leaves_pending = false;
  // The response code is right, but the non-zero upper half reports that the switch to the SVSM
  // failed.
  fake.respond = [](uint64_t) -> uint64_t { return 1ull << 32 | GHCB_MSR_VMPL_RESP; };
  EXPECT_EQ(svsm_call_via_msr(&rec), -22);
}

TEST_F(Sev, IsSnpGuestTakesSvsmAreaFromMsr) {
  fake.sev_cpu();
  // A negative answer is not kept: the same call turns true once the MSR reports SNP.
  EXPECT_FALSE(is_snp_guest());
  fake.msr[MSR_SEV_STATUS] = 7;
  fake.cpuid[{0x8000001F, 0}].eax |= CPUID_SVSM_PRESENT;
  fake.msr[MSR_SVSM_CALLING_AREA] = 0x9000;
  EXPECT_TRUE(is_snp_guest());
  // No secrets page has been read, so the level is not the real number but a value that differs
  // from 0.
  EXPECT_EQ(running_vmpl, 0xFF);
  EXPECT_EQ(svsm_calling_area, 0x9000u);
  fake.msr[MSR_SEV_STATUS] = 0;
  EXPECT_TRUE(is_snp_guest());  // cached
}

// ---- features and the boot GHCB -------------------------------------------------------------

TEST_F(Sev, UnsupportedFeatureMask) {
  // The second column holds just the status bits that block the boot: 0xF gives 0x8, while 0x8
  // alone gives 0 because the SNP bit is clear.
  struct row {
    uint64_t status, unsupported;
  } rows[] = {
      {0x3, 0},  // not SNP: nothing counts
      {0x7 | 0x80 | 0x100 | 0x200 | 0x800 | 0x4000 | 0x20000 | 0x800000, 0},
      {0x7 | 0x8, 0x8},  // bit 3
      {0x7 | 1ull << 40, 1ull << 40},
      {0x8, 0},
  };
  for (const row &r : rows)
    EXPECT_EQ(unsupported_snp_features(r.status), r.unsupported) << std::hex << r.status;
}

TEST_F(Sev, UnsupportedFeaturesAreReportedThroughTheGhcb) {
  check_snp_features();  // no SNP: returns
  sev_status = 7 | 0x80;
  check_snp_features();  // supported bits only
  sev_status = 0xF;
  // At version 1 the report cannot name the features, so a plain MSR termination is expected.
  ghcb_protocol_version = 1;
  EXPECT_EQ(termination_of([] { check_snp_features(); }), termination(0, 2));

  ghcb_protocol_version = 2;
  fake.exits.clear();
  // The last exit carries the page address and no termination request, hence the all-ones result.
  EXPECT_EQ(termination_of([] { check_snp_features(); }), ~0ull);  // stops after the GHCB exit
  ASSERT_EQ(boot_ghcb_pointer, boot_ghcb_page);
  EXPECT_EQ(
      fake.page_calls.front(), "decrypt " + [] {
        char b[32];
        snprintf(b, sizeof b, "%llx",
                 (unsigned long long)reinterpret_cast<uint64_t>(boot_ghcb_page));
        return std::string(b);
      }());
  EXPECT_EQ(fake.exits.front(),
            reinterpret_cast<uint64_t>(boot_ghcb_page) | 0x012);  // registered under SNP
  EXPECT_EQ(fake.exits.back(), reinterpret_cast<uint64_t>(boot_ghcb_page));
  const uint8_t *g = boot_ghcb_page;
  EXPECT_EQ(ghcb_read(g, GHCB_EXIT_CODE), 0x8000FFFEu);
  EXPECT_EQ(ghcb_read(g, GHCB_EXIT_INFO_1), 0x20u);
  // The second information word names the offending bits: a status of 0xF leaves 0x8.
  EXPECT_EQ(ghcb_read(g, GHCB_EXIT_INFO_2), 0x8u);
  int valid = 0;
  // Only the exit code and its two information words may be marked valid, so a fourth field would
  // break the count.
  for (uint32_t off = 0; off < 0xFF0; off += 8) valid += ghcb_is_valid(g, off);
  EXPECT_EQ(valid, 3);
}

// A CPU whose highest leaf is 1 and whose only feature is RDRAND, ECX bit 30.
cpuid_regs rdrand_cpu(uint32_t leaf, uint32_t) {
  return leaf == 1   ? cpuid_regs{0, 0, 1u << 30, 0}
         : leaf == 0 ? cpuid_regs{1, 0, 0, 0}
                     : cpuid_regs{};
}

TEST_F(Sev, BootGhcbLifecycle) {
  uint64_t page = reinterpret_cast<uint64_t>(boot_ghcb_page);
  // When the page cannot be shared, setup must fail and leave the pointer null, so that a later
  // call can try again.
  fake.decrypt_result = -12;
  EXPECT_FALSE(setup_boot_ghcb());
  EXPECT_EQ(boot_ghcb_pointer, nullptr);
  fake.decrypt_result = 0;
  // A dirty byte shows that setup clears the page before use.
  boot_ghcb_page[100] = 0xFF;
  ASSERT_TRUE(setup_boot_ghcb());
  EXPECT_EQ(boot_ghcb_page[100], 0);
  EXPECT_TRUE(fake.exits.empty());  // registration only under SNP
  EXPECT_TRUE(is_ghcb_page(page + 0xFFF));
  EXPECT_FALSE(is_ghcb_page(page + 0x1000));

  boot_cpu_ops.cpuid = rdrand_cpu;
  boot_cpu_ops.fpu_present = [] { return true; };
  // Drops the cached features so they are read again through rdrand_cpu.
  cpu_features.loaded = false;
  fake.page_calls.clear();
  shutdown_boot_ghcb();
  EXPECT_EQ(boot_ghcb_pointer, nullptr);
  ASSERT_EQ(fake.page_calls.size(), 2u);
  // Encrypting must come before unmapping, and both act on the one page setup had shared.
  EXPECT_EQ(fake.page_calls[0].substr(0, 7), "encrypt");
  EXPECT_EQ(fake.page_calls[1].substr(0, 5), "unmap");
  shutdown_boot_ghcb();  // none left: nothing happens
  EXPECT_EQ(fake.page_calls.size(), 2u);

  // Round 0 makes the encryption fail and round 1 the unmapping; each sets the page up again,
  // since shutdown does nothing without a GHCB.
  for (int which = 0; which < 2; which++) {
    ASSERT_TRUE(setup_boot_ghcb());
    fake.encrypt_result = which == 0 ? -22 : 0;
    fake.unmap_result = which == 1 ? -22 : 0;
    try {
      shutdown_boot_ghcb();
      ADD_FAILURE();
    } catch (const fatal_stop &s) {
      EXPECT_EQ(s.message, which == 0 ? "Can't map GHCB page encrypted" : "Can't unmap GHCB page");
    }
  }
  // Both live outside sev_fake, so its destructor would not undo them for later tests.
  boot_cpu_ops = {};
  cpu_features.loaded = false;
}

}  // namespace

// ---- the image -----------------------------------------------------------------------------

// On the boot-protocol road detection runs before the zero-filled data is
// cleared (a loader leaves garbage there): everything it reads or writes must
// be initialised data in the linked image.
TEST(SevImage, EarlyStateLivesInInitialisedData) {
  std::string elf = std::string(VELMORN_BUILD_DIR) + "/kovix/kovix.elf";
  FILE *probe = fopen(elf.c_str(), "rb");
  // Without a built image there is nothing to inspect, so the test is skipped, not failed.
  if (!probe) GTEST_SKIP() << "no " << elf;
  fclose(probe);
  std::string cmd = "llvm-readelf-19 -SsW " + elf;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<std::string, std::string> section_of;  // symbol -> section index
  std::string data_index;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char idx[16], name[128];
    // Section lines look like "[ 3] .data". The name must match exactly, so sections such as
    // .data.rel.ro are passed over.
    if (sscanf(line, " [ %15[0-9]] %127s", idx, name) == 2 && std::string(name) == ".data")
      data_index = idx;
    unsigned long long value, size;
    char type[32], bind[32], vis[32], ndx[16], sym[256];
    // The skipped entry number is not counted, so a full symbol line gives seven fields. The index
    // stays text because it can also be a word such as UND or ABS.
    if (sscanf(line, " %*[0-9]: %llx %llu %31s %31s %31s %15s %255s", &value, &size, type, bind,
               vis, ndx, sym) == 7)
      section_of[sym] = ndx;
  }
  pclose(p);
  ASSERT_FALSE(data_index.empty());
  for (const char *name :
       {"sev_status", "encryption_mask", "ghcb_protocol_version", "boot_ghcb_pointer",
        "running_vmpl", "svsm_calling_area", "validate_touch_needed", "snp_cpuid_table",
        "snp_cpuid_max_standard", "snp_cpuid_max_extended", "sev_machine_ops",
        "sev_cc_blob_address", "encryption_check_word"}) {
    // Checked first because operator[] would add an empty index for a missing symbol and report
    // the wrong problem.
    ASSERT_TRUE(section_of.count(name)) << name;
    EXPECT_EQ(section_of[name], data_index) << name;
  }
}
