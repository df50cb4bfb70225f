// SMBIOS entry points, the structure walk and string reading over synthetic
// (and truncated) tables, and the confidential-VM test on a fake processor.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>

#include "src/boot/smbios.h"
#include "tests/unit/stub_params_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A table with the cases the walk must step over: strings, an empty set,
// an empty first string, then the type-11 structure we look for.
Bytes walk_table() {
  Bytes t =
      smbios_table({{0, Bytes(0x14, 0xAA), {"vendor", "1.0"}}, {3, Bytes(0x10, 0xBB), {}}}, false);
  // Type 4: formatted length 6, then "", "cpu", "" (an empty first string).
  Bytes odd = {4, 6, 9, 0, 0xCC, 0xCC, 0, 'c', 'p', 'u', 0, 0};
  t.insert(t.end(), odd.begin(), odd.end());
  Bytes rest = smbios_table({{11, {2}, {"a=b", "c=d"}}});
  t.insert(t.end(), rest.begin(), rest.end());
  return t;
}

// Copies bytes into a block of exactly that size, so ASan sees any overread.
struct Exact {
  std::unique_ptr<uint8_t[]> p;
  size_t n;
  explicit Exact(const Bytes &b) : p(new uint8_t[b.size() ? b.size() : 1]), n(b.size()) {
    if (!b.empty()) memcpy(p.get(), b.data(), b.size());
  }
};

TEST(SmbiosWalk, StepsOverStringSets) {
  Bytes t = walk_table();
  Exact e(t);
  size_t left = 1;
  const SmbiosHeader *h = smbios_find_in_table(e.p.get(), e.n, 11, 5, &left);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->length, 5);
  EXPECT_EQ(left, e.n - (size_t)((const uint8_t *)h - e.p.get()));
  EXPECT_STREQ(smbios_get_string(h, 1, left), "a=b");
  EXPECT_STREQ(smbios_get_string(h, 2, left), "c=d");
  EXPECT_EQ(smbios_get_string(h, 3, left), nullptr);
  EXPECT_EQ(smbios_get_string(h, 0, left), nullptr);

  // The structure with the empty first string is found, its string is not.
  h = smbios_find_in_table(e.p.get(), e.n, 4, 0, &left);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(smbios_get_string(h, 1, left), nullptr);

  EXPECT_EQ(smbios_find_in_table(e.p.get(), e.n, 127, 0, &left), nullptr);  // never the end marker
  EXPECT_EQ(smbios_find_in_table(e.p.get(), e.n, 2, 0, &left), nullptr);
  EXPECT_EQ(left, 0u);
}

TEST(SmbiosWalk, OnlyTheFirstStructureOfATypeCounts) {
  // An old type 1 (length 0x19) before one that would qualify for 0x1B.
  Bytes t = smbios_table({{1, Bytes(0x15), {"a"}}, {1, Bytes(0x17), {"b"}}});
  Exact e(t);
  EXPECT_EQ(smbios_find_in_table(e.p.get(), e.n, 1, 0x1B, nullptr), nullptr);
  EXPECT_NE(smbios_find_in_table(e.p.get(), e.n, 1, 0x19, nullptr), nullptr);
}

TEST(SmbiosWalk, StopsAtTheEndMarkerAndBadLengths) {
  Bytes t = smbios_table({{2, Bytes(4), {}}});
  Bytes more = smbios_table({{11, {1}, {"x"}}});
  t.insert(t.end(), more.begin(), more.end());  // a structure behind the end marker
  Exact e(t);
  EXPECT_EQ(smbios_find_in_table(e.p.get(), e.n, 11, 5, nullptr), nullptr);

  Bytes bad = {2, 0x40, 0, 0, 0, 0};  // formatted area longer than the table
  Exact b(bad);
  EXPECT_EQ(smbios_find_in_table(b.p.get(), b.n, 2, 0, nullptr), nullptr);
  EXPECT_EQ(smbios_find_in_table(nullptr, 100, 2, 0, nullptr), nullptr);
}

// Every cut of a valid table: nothing outside the bytes is read (ASan), and
// whatever is found lies inside them with strings that end inside them.
TEST(SmbiosWalk, TruncatedTables) {
  Bytes t = walk_table();
  for (size_t n = 0; n <= t.size(); n++) {
    Exact e(Bytes(t.begin(), t.begin() + n));
    for (uint8_t type : {0, 3, 4, 11}) {
      size_t left = 0;
      const SmbiosHeader *h = smbios_find_in_table(e.p.get(), n, type, 0, &left);
      if (!h) {
        EXPECT_EQ(left, 0u);
        continue;
      }
      const uint8_t *hp = (const uint8_t *)h;
      ASSERT_GE(hp, e.p.get());
      ASSERT_EQ(hp + left, e.p.get() + n);
      ASSERT_GE(left, h->length);
      for (uint8_t i = 1; i < 4; i++) {
        const char *s = smbios_get_string(h, i, left);
        if (s) ASSERT_LT((const uint8_t *)s + strlen(s), e.p.get() + n);
      }
    }
  }
}

class SmbiosTable : public ParamsTest {};

TEST_F(SmbiosTable, StringLengthBelowFormattedIsFatal) {
  Bytes t = smbios_table({{11, {1}, {"x"}}});
  EXPECT_ASSERTION(smbios_get_string((const SmbiosHeader *)t.data(), 1, 4),
                   "left >= header->length");
}

TEST_F(SmbiosTable, EntryPoints) {
  Bytes v3 = smbios_table({{11, {1}, {"three"}}});
  Bytes v2 = smbios_table({{11, {1}, {"two"}}});
  size_t left = 1;
  EXPECT_EQ(smbios_get_table_by_type(11, 5, &left), nullptr);  // no table at all
  EXPECT_EQ(left, 0u);

  publish_smbios(v2, false);
  const SmbiosHeader *h = smbios_get_table_by_type(11, 5, &left);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(smbios_get_string(h, 1, left), "two");

  publish_smbios(v3, true);
  h = smbios_get_table_by_type(11, 5, &left);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(smbios_get_string(h, 1, left), "three");  // SMBIOS 3 wins

  publish_smbios(v3, true, 0x19);  // a longer SMBIOS 3 entry point is not understood
  h = smbios_get_table_by_type(11, 5, &left);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(smbios_get_string(h, 1, left), "two");

  publish_smbios(v2, false, 0x20);
  EXPECT_EQ(smbios_get_table_by_type(11, 5, &left), nullptr);
}

TEST_F(SmbiosTable, BadAnchorIsIgnored) {
  Bytes v3 = smbios_table({{11, {1}, {"three"}}});
  memcpy(publish_smbios(v3, true).data, "_SM4_", 5);
  EXPECT_EQ(smbios_get_table_by_type(11, 5, nullptr), nullptr);
}

// --- Confidential-VM test ------------------------------------------------------------

class ConfidentialVm : public ParamsTest {};

TEST_F(ConfidentialVm, Matrix) {
  struct Case {
    const char *what;
    std::function<void(FakeCpu &)> setup;
    bool want;
  } cases[] = {
      {"no basic leaves", [](FakeCpu &c) { c.vendor("AuthenticAMD", 0); }, false},
      {"bare metal", [](FakeCpu &c) { c.vendor("AuthenticAMD", 0x10, false); }, false},
      {"AMD without leaf 0x8000001F",
       [](FakeCpu &c) {
         c.vendor("AuthenticAMD", 0x10);
         c.leaves[0x80000000].eax = 0x8000001E;
         c.leaves[0x8000001F].eax = 2;
         c.sev_status = 1;
       },
       false},
      {"AMD SEV active",
       [](FakeCpu &c) {
         c.vendor("AuthenticAMD", 0x10);
         c.leaves[0x80000000].eax = 0x80000021;
         c.leaves[0x8000001F].eax = 2;
         c.sev_status = 4;  // SNP alone
       },
       true},
      {"AMD SEV capable, status clear",
       [](FakeCpu &c) {
         c.vendor("AuthenticAMD", 0x10);
         c.leaves[0x80000000].eax = 0x8000001F;
         c.leaves[0x8000001F].eax = 2;
         c.sev_status = 8;
         c.hyperv(0x4000000C, 2);  // must not be asked
       },
       false},
      {"AMD Hyper-V SNP isolation",
       [](FakeCpu &c) {
         c.vendor("AuthenticAMD", 0x10);
         c.leaves[0x80000000].eax = 0x8000001F;
         c.hyperv(0x4000000C, 2);
       },
       true},
      {"AMD Hyper-V with TDX isolation type",
       [](FakeCpu &c) {
         c.vendor("AuthenticAMD", 0x10);
         c.leaves[0x80000000].eax = 0x8000001F;
         c.hyperv(0x4000000C, 3);
       },
       false},
      {"Intel below leaf 0x21",
       [](FakeCpu &c) {
         c.vendor("GenuineIntel", 0x20);
         FakeCpu::spell("IntelTDX    ", &c.leaves[0x21].ebx, &c.leaves[0x21].edx,
                        &c.leaves[0x21].ecx);
       },
       false},
      {"Intel TDX",
       [](FakeCpu &c) {
         c.vendor("GenuineIntel", 0x21);
         FakeCpu::spell("IntelTDX    ", &c.leaves[0x21].ebx, &c.leaves[0x21].edx,
                        &c.leaves[0x21].ecx);
       },
       true},
      {"Intel Hyper-V TDX isolation",
       [](FakeCpu &c) {
         c.vendor("GenuineIntel", 0x21);
         c.hyperv(0x40000005, 3);
       },
       true},
      {"Hyper-V leaves too few",
       [](FakeCpu &c) {
         c.vendor("GenuineIntel", 0x21);
         c.hyperv(0x40000004, 3);
       },
       false},
      {"Hyper-V without isolation bit",
       [](FakeCpu &c) {
         c.vendor("GenuineIntel", 0x21);
         c.hyperv(0x4000000C, 3, 0);
       },
       false},
      {"Hyper-V with CPU management",
       [](FakeCpu &c) {
         c.vendor("GenuineIntel", 0x21);
         c.hyperv(0x4000000C, 3, (1u << 22) | (1u << 12));
       },
       false},
      {"other vendor",
       [](FakeCpu &c) {
         c.vendor("HygonGenuine", 0x21);
         c.hyperv(0x4000000C, 2);
       },
       false},
  };
  for (const Case &c : cases) {
    cpu = FakeCpu{};
    c.setup(cpu);
    EXPECT_EQ(running_in_confidential_vm(), c.want) << c.what;
    if (std::string(c.what) == "AMD SEV capable, status clear") {
      EXPECT_EQ(cpu.msr_reads, 1u);
      EXPECT_FALSE(cpu.asked_for(0x40000000));
    }
  }
}

}  // namespace
