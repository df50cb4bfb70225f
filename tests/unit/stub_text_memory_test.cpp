// Memory routines, byte ranges, fatal allocation, and the string library of
// the stub: NULL ordering, signed 8-bit comparison, case folding, suffixes,
// the command-line clean-up, copies, UTF-8 decoding, arrays and the stable
// sort.
#include <string.h>

#include <string>
#include <vector>

#include "src/boot/efi-string.h"
#include "src/boot/log.h"
#include "src/boot/util.h"
#include "tests/unit/stub_text_support.h"

namespace {

using StubMemoryTest = StubText;
using StubStringTest = StubText;

// Runs every check twice, once with boot services present and once with BS NULL, so both routes
// must give the same results and return the destination they were given.
TEST_F(StubMemoryTest, CopyAndFillWithAndWithoutBootServices) {
  for (bool with_bs : {true, false}) {
    SCOPED_TRACE(with_bs ? "CopyMem/SetMem" : "byte loops");
    // SetUp points BS at the simulated firmware, so the second pass has to clear it explicitly.
    // TearDown sets it to NULL again in any case.
    BS = with_bs ? fw.boot_services() : nullptr;
    char d[8] = "-------";
    EXPECT_EQ(efi_memcpy(d, "abc", 3), d);
    EXPECT_STREQ(d, "abc----");
    EXPECT_EQ(efi_memset(d + 1, 'x' | 0x100, 2), d + 1);  // low 8 bits only
    EXPECT_STREQ(d, "axx----");

    // Count 0 or a NULL pointer: nothing happens, the destination comes back.
    EXPECT_EQ(efi_memcpy(d, "zzz", 0), d);
    EXPECT_EQ(efi_memcpy(d, nullptr, 3), d);
    EXPECT_EQ(efi_memcpy(nullptr, "zzz", 3), nullptr);
    EXPECT_EQ(efi_memset(d, 'q', 0), d);
    EXPECT_EQ(efi_memset(nullptr, 'q', 3), nullptr);
    EXPECT_STREQ(d, "axx----");

    // Overlap in both directions.
    char m[] = "123456";
    // The source overlaps the destination from below. A plain ascending byte loop would read units
    // it had already overwritten and give "121212" instead of "121234".
    efi_memmove(m + 2, m, 4);
    EXPECT_STREQ(m, "121234");
    // The opposite overlap: here a descending loop would go wrong and give "343434", so the copy
    // direction has to depend on which pointer is lower.
    efi_memmove(m, m + 2, 4);
    EXPECT_STREQ(m, "123434");
  }
}

// Boot services whose CopyMem and SetMem count their calls.
unsigned copy_calls, set_calls;
// Uses memmove, not memcpy, because the test below also sends an overlapping move through CopyMem.
VOID EFIAPI counting_copy(VOID *d, const VOID *s, UINTN n) {
  copy_calls++;
  memmove(d, s, n);
}
// SetMem takes the size before the value, the reverse of memset, so the two arguments are swapped
// here.
VOID EFIAPI counting_set(VOID *d, UINTN n, UINT8 v) {
  set_calls++;
  memset(d, v, n);
}

TEST_F(StubMemoryTest, BulkWorkGoesToTheFirmware) {
  // A local copy of the service table lets two entries be replaced without altering the
  // simulator's own. BS points into this stack frame from here on, so nothing may use BS after the
  // test body until it is set again.
  EFI_BOOT_SERVICES counting = *fw.boot_services();
  counting.CopyMem = counting_copy;
  counting.SetMem = counting_set;
  BS = &counting;
  copy_calls = set_calls = 0;
  char d[64], s[64] = "text";
  efi_memcpy(d, s, sizeof(d));
  efi_memmove(d + 1, d, 8);
  efi_memset(d, 0, sizeof(d));
  // One call comes from efi_memcpy and one from efi_memmove, which share CopyMem. A byte loop used
  // while BS is set would leave the count short.
  EXPECT_EQ(copy_calls, 2u);
  EXPECT_EQ(set_calls, 1u);
  efi_memcpy(d, s, 0);  // nothing to do: no call
  EXPECT_EQ(copy_calls, 2u);
}

TEST_F(StubMemoryTest, CompareAndSearch) {
  const char *a = "abc", *b = "abd";
  const uint8_t hi[] = {0x80}, lo[] = {0x01};
  // NULL sorts below any pointer, and that is decided before the count is looked at: NULL against
  // "abc" is -1 even for 0 bytes. Results are compared exactly, so they must be -1, 0 or 1 and not
  // a byte difference.
  struct {
    const void *x, *y;
    size_t n;
    int want;
  } cmp[] = {
      {nullptr, a, 0, -1}, {a, nullptr, 0, 1}, {nullptr, nullptr, 5, 0},
      {a, b, 3, -1},       {b, a, 3, 1},       {a, b, 2, 0},
      {a, b, 0, 0},        {hi, lo, 1, 1},  // bytes compare unsigned
  };
  for (auto &c : cmp) EXPECT_EQ(efi_memcmp(c.x, c.y, c.n), c.want) << c.n;

  EXPECT_EQ(efi_memchr(a, 'c', 3), a + 2);
  // The value searched for is cut to its low 8 bits: 0x163 finds 'c' (0x63).
  EXPECT_EQ(efi_memchr(a, 'c' | 0x100, 3), a + 2);
  // 'c' is at index 2, just outside a range of 2 bytes.
  EXPECT_EQ(efi_memchr(a, 'c', 2), nullptr);
  EXPECT_EQ(efi_memchr(a, 'a', 0), nullptr);
  EXPECT_EQ(efi_memchr(nullptr, 'a', 3), nullptr);
}

TEST(Iovec, SetAndValid) {
  // Only supplies a non-NULL address; its value plays no part.
  static uint8_t byte;
  struct Case {
    iovec v;
    bool set, valid;
  } cases[] = {
      {{nullptr, 0}, false, true},
      {{nullptr, 5}, false, false},
      {{&byte, 0}, false, true},
      {{&byte, 1}, true, true},
  };
  // A length of 0 is valid with or without a base, but counts as set only with both a base and a
  // nonzero length. The one invalid form is a length without a base.
  for (const Case &c : cases) {
    EXPECT_EQ(iovec_is_set(&c.v), c.set);
    EXPECT_EQ(iovec_is_valid(&c.v), c.valid);
  }
}

TEST_F(StubMemoryTest, PoolAndPages) {
  void *p = xmalloc(24);
  EXPECT_TRUE(fw.is_pool(p));
  EXPECT_EQ(fw.pool_type(p), EfiLoaderData);
  BS->FreePool(p);

  // With AllocateMaxAddress the last argument is a ceiling that the last byte of the block must
  // respect, hence the "- 1" in the check two lines down.
  PageAllocation pa = xmalloc_pages(AllocateMaxAddress, EfiLoaderCode, 3, UINT32_MAX);
  EXPECT_EQ(pa.n_pages, 3u);
  EXPECT_LE(pa.addr + 3 * 4096 - 1, UINT32_MAX);
  EXPECT_TRUE(fw.is_pages(pa.addr, 3));
  EXPECT_EQ(fw.pages_type(pa.addr), EfiLoaderCode);
  page_allocation_free(&pa);
  // Freeing also resets the caller's record, so n_pages drops to 0 in pa itself.
  EXPECT_EQ(pa.n_pages, 0u);
  EXPECT_EQ(fw.pages_in_use(), 0u);
  EXPECT_EQ(fw.bad_frees(), 0u);
}

TEST_F(StubMemoryTest, AllocationFailuresAreFatal) {
  // Each case pairs the expression text expected in the assertion message with a call that must
  // halt. The multiplications are chosen to wrap: with a 64-bit size_t, (SIZE_MAX / 2 + 1) * 2 is
  // 2^64, which would be 0 if unchecked.
  struct {
    const char *expr;
    std::function<void(SimFirmware &)> run;
  } cases[] = {
      {"BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS",
       [](SimFirmware &fw) {
         // Call numbers count from the firmware's start, so "current count + 1" makes exactly the
         // next pool request fail.
         fw.faults.fail_pool_at = fw.pool_calls() + 1;
         xmalloc(16);
       }},
      {"MUL_ASSIGN_SAFE(&size, n)", [](SimFirmware &) { xmalloc_multiply(SIZE_MAX / 2 + 1, 2); }},
      {"MUL_ASSIGN_SAFE(&size, n)",
       [](SimFirmware &) { xmalloc_multiply((size_t)1 << 63, sizeof(CHAR16)); }},
      // SIZE_MAX + 1 units must not wrap to an empty block.
      {"MUL_ASSIGN_SAFE(&size, n)", [](SimFirmware &) { xstrn8_to_str16("abc", SIZE_MAX); }},
      {"BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS",
       [](SimFirmware &fw) {
         fw.faults.fail_pages_at = fw.pages_calls() + 1;
         xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0);
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.expr);
    // The previous case ended in a halt, so the stub's globals, assertion_active among them, are
    // reset by hand. The firmware object itself is not replaced.
    SetUp();
    // halt_text returns the whole console record. Without clearing it, the message of an earlier
    // case could satisfy a later one, as three cases in a row expect the same text.
    fw.con_out.clear_record();
    std::string text = halt_text([&] { c.run(fw); });
    EXPECT_NE(text.find(assertion_text(c.expr)), std::string::npos) << text;
  }
}

TEST_F(StubStringTest, Strncmp8) {
  struct {
    const char *a, *b;
    // SIZE_MAX means no limit, so the terminating NUL ends the comparison.
    size_t n;
    int want;
  } cases[] = {
      {"abc", "abd", SIZE_MAX, -1},
      {"abd", "abc", SIZE_MAX, 1},
      {"abc", "abc\x80", SIZE_MAX, 1},  // NUL (0) is above 0x80 read as -128
      {"\x80", "a", SIZE_MAX, -1},
      {nullptr, "", SIZE_MAX, -1},
      {"", nullptr, SIZE_MAX, 1},
      {nullptr, nullptr, SIZE_MAX, 0},
      {"abc", "abd", 2, 0},
      {"abc", "xyz", 0, 0},
      {"abc", "abc", SIZE_MAX, 0},
      {"ab", "abc", SIZE_MAX, -1},
  };
  for (auto &c : cases)
    EXPECT_EQ(strncmp8(c.a, c.b, c.n), c.want)
        << (c.a ? c.a : "NULL") << " / " << (c.b ? c.b : "NULL");
}

TEST_F(StubStringTest, Strcasecmp16AndSuffix) {
  EXPECT_EQ(strcasecmp16(u"Apple", u"APPLE"), 0);
  // Unfolded, 'B' (0x42) sorts before 'a' (0x61); the order expected here and in the next line
  // only comes out after folding.
  EXPECT_EQ(strcasecmp16(u"a", u"B"), -1);
  EXPECT_EQ(strcasecmp16(u"B", u"a"), 1);
  EXPECT_NE(strcasecmp16(u"\u00c4", u"\u00e4"), 0);  // only A-Z fold
  EXPECT_EQ(strcasecmp16(u"[", u"{"), -1);           // '[' is not 'Z'+1 folded
  EXPECT_EQ(strcasecmp16(nullptr, u""), -1);
  EXPECT_EQ(strcasecmp16(nullptr, nullptr), 0);
  EXPECT_EQ(strcasecmp16(u"ab", u"abc"), -1);

  const CHAR16 *s = u"x.ADDON.EFI";
  EXPECT_EQ(endswith_no_case(s, u".addon.efi"), s + 1);
  EXPECT_EQ(endswith_no_case(u"x", u".addon.efi"), nullptr);
  // The empty suffix matches at the terminator: "x.ADDON.EFI" has 11 units, so the result is s +
  // 11 and not s.
  EXPECT_EQ(endswith_no_case(s, u""), s + 11);
  EXPECT_EQ(endswith_no_case(s, u".addon.efx"), nullptr);
  // Kept in a variable because the result is compared by address, and two equal literals need not
  // share one.
  const CHAR16 *e = u"";
  EXPECT_EQ(endswith_no_case(e, u""), e);
  EXPECT_EQ(endswith_no_case(u"EFI", u".efi"), nullptr);

  std::string text = halt_text([&] { endswith_no_case(s, nullptr); });
  EXPECT_NE(text.find(assertion_text("suffix")), std::string::npos) << text;
}

TEST_F(StubStringTest, SanitizeCmdline) {
  struct {
    std::u16string in, want;
  } cases[] = {
      {u"   quiet\tro\n", u"quiet ro"},
      {u"a\t\tb", u"a  b"},  // runs are not merged
      {u" \t\r\n\x7f\x01", u""},
      {u"", u""},
      {u"a\u00a0b", u"a\u00a0b"},  // 0x80 and above are ordinary
      {u"\x7f"
       u"x\x1f"
       u"y\x7f",
       u"x y"},
      {u"x", u"x"},
  };
  for (auto &c : cases) {
    // The clean-up works in place, so each case gets its own writable copy.
    std::u16string buf = c.in;
    sanitize_cmdline(buf.data());
    // buf keeps its old size after the text shrinks; going through c_str() compares only up to the
    // new NUL. It also requires the kept text to start at the front of the buffer.
    EXPECT_EQ(std::u16string(buf.c_str()), c.want) << sim_utf8(c.in);
  }
}

TEST_F(StubStringTest, Copies) {
  char *s = xstrndup8("abcdef", 3);
  EXPECT_STREQ(s, "abc");
  EXPECT_EQ(fw.pool_type(s), EfiLoaderData);
  BS->FreePool(s);
  s = xstrndup8("ab", SIZE_MAX);
  EXPECT_STREQ(s, "ab");
  BS->FreePool(s);
  EXPECT_EQ(xstrndup8(nullptr, 3), nullptr);

  // A load-options buffer that is not NUL-terminated: exactly n units copied.
  const CHAR16 unterminated[3] = {u'a', u'b', u'c'};
  CHAR16 *w = xstrndup16(unterminated, 3);
  EXPECT_EQ(std::u16string(w), u"abc");
  BS->FreePool(w);
  // The u16string stops at the first NUL, so only the text before it is checked, not what the copy
  // holds behind it.
  w = xstrndup16(u"ab\0cd", 5);
  EXPECT_EQ(std::u16string(w), u"ab");
  BS->FreePool(w);
  EXPECT_EQ(xstrndup16(nullptr, SIZE_MAX), nullptr);
  EXPECT_EQ(fw.pool_in_use(), 0u);
}

TEST_F(StubStringTest, Utf8ToStr16) {
  // A lead byte fixes how many bytes are consumed, whether or not the rest are valid. For e2 82 ac
  // the payload bits are 2, 2 and 0x2c, giving 2 << 12 | 2 << 6 | 0x2c = 0x20ac. Likewise c1 81
  // gives 1 << 6 | 1 = 0x41, the letter A.
  struct {
    std::string in;
    size_t n;  // SIZE_MAX: the whole input
    std::u16string want;
  } cases[] = {
      {"\xc3\xa9", SIZE_MAX, u"\u00e9"},
      {"\xe2\x82\xac", SIZE_MAX, u"\u20ac"},
      {"\xef\xbf\xbf", SIZE_MAX, u"\uffff"},
      {"\xf0\x9f\x98\x80", SIZE_MAX, u""},   // above U+FFFF
      {"\xed\xa0\x80", SIZE_MAX, u""},       // a surrogate
      {"\xc3\x41", SIZE_MAX, u""},           // invalid: the letter goes too
      {"\xe2\x41\x42\x43", SIZE_MAX, u"C"},  // all three bytes of the sequence go
      {"ab", 1, u"a"},
      {"\xe2\x82", 2, u""},  // cut by the end
      {"a\xe2\x82\xac", 3, u"a"},
      {std::string("\xc3\0A", 3), 3, u"A"},  // a NUL inside a sequence does not end it
      {std::string("a\0b", 3), 3, u"a"},
      {"\x80\xbf"
       "a\xfe\xff"
       "b",
       SIZE_MAX, u"ab"},                             // stray and starting-nothing bytes
      {"\xc1\x81", SIZE_MAX, u"A"},                  // overlong forms are taken
      {"\xf8\x88\x80\x80\x80", SIZE_MAX, u""},       // 5-byte form, above U+FFFF
      {"\xfc\x80\x80\x80\x80\xa0", SIZE_MAX, u" "},  // an overlong 6-byte space
  };
  for (auto &c : cases) {
    size_t n = c.n == SIZE_MAX ? c.in.size() : c.n;
    SCOPED_TRACE(testing::PrintToString(c.in));
    // An exactly sized copy: ASan reports any read past the n bytes.
    std::vector<char> bytes(c.in.begin(), c.in.begin() + (ptrdiff_t)n);
    CHAR16 *s = xstrn8_to_str16(bytes.data(), n);
    // Input that decodes to nothing still yields an allocated empty string; only a count of 0 or a
    // NULL source, checked below, yields NULL.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::u16string(s), c.want);
    BS->FreePool(s);
  }

  // A two-byte form of 0 writes a NUL unit and decoding goes on behind it.
  CHAR16 *s = xstrn8_to_str16(
      "\xc0\x80"
      "A",
      3);
  // Checked unit by unit, since building a string from s would stop at this first NUL and hide the
  // A behind it.
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[1], u'A');
  EXPECT_EQ(s[2], 0);
  BS->FreePool(s);

  EXPECT_EQ(xstrn8_to_str16("abc", 0), nullptr);
  EXPECT_EQ(xstrn8_to_str16(nullptr, 3), nullptr);
  EXPECT_EQ(fw.pool_in_use(), 0u);
}

// The forms for text whose length outside input decides: a conversion or
// a join that finds no pool, or whose size does not fit, is a status and
// leaves *ret NULL; nothing halts.
TEST_F(StubStringTest, StatusFormsReportWhatDoesNotFit) {
  CHAR16 *s = nullptr;
  ASSERT_EQ(strn8_to_str16("h\xc3\xa9!", 3, &s), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(s), u"h\u00e9");  // decoded as xstrn8_to_str16 does, n bytes only
  // The block is sized from the input, not the result: 3 bytes plus a NUL make 4 units, although
  // only 2 units of text come out.
  EXPECT_EQ(fw.pool_size(s), 4 * sizeof(CHAR16));
  BS->FreePool(s);

  const CHAR16 *parts[] = {u"ab", nullptr, u" ", u"", u"c"};
  ASSERT_EQ(str16_join(parts, ELEMENTSOF(parts), &s), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(s), u"ab c");
  EXPECT_EQ(fw.pool_size(s), 5 * sizeof(CHAR16));  // exactly the text and its NUL
  BS->FreePool(s);

  // A non-NULL start value shows that the function itself writes NULL. It points at a literal, so
  // it must not be freed.
  s = (CHAR16 *)u"stale";
  EXPECT_EQ(strn8_to_str16("abc", 0, &s), EFI_SUCCESS);
  EXPECT_EQ(s, nullptr);

  struct {
    const char *what;
    std::function<EFI_STATUS(SimFirmware &, CHAR16 **)> run;
  } cases[] = {
      {"conversion without pool",
       [](SimFirmware &f, CHAR16 **r) {
         f.faults.fail_pool_at = f.pool_calls() + 1;
         return strn8_to_str16("abc", 3, r);
       }},
      {"conversion of SIZE_MAX bytes",
       [](SimFirmware &, CHAR16 **r) { return strn8_to_str16("abc", SIZE_MAX, r); }},
      {"conversion above the pool's largest block",
       [](SimFirmware &f, CHAR16 **r) {
         f.faults.max_allocation = 7;  // "abc" takes 8 bytes
         return strn8_to_str16("abc", 3, r);
       }},
      {"join without pool",
       [](SimFirmware &f, CHAR16 **r) {
         f.faults.fail_pool_at = f.pool_calls() + 1;
         const CHAR16 *p[] = {u"a", u"b"};
         return str16_join(p, 2, r);
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the faults of the previous case, which could otherwise cause the failure in place of
    // the one under test.
    fw.faults = SimFaults{};
    s = (CHAR16 *)u"stale";
    EXPECT_EQ(c.run(fw, &s), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(fw.pool_in_use(), 0u);
    EXPECT_EQ(fw.con_out.text_utf8(), "");
  }
}

struct Keyed {
  int key;
  char tag;
};

int compare_keyed(const void *a, const void *b) {
  // The comparison gets the array's elements, not pointers to its slots as qsort would pass them.
  int x = ((const Keyed *)a)->key, y = ((const Keyed *)b)->key;
  return x < y ? -1 : x > y;
}

TEST_F(StubStringTest, SortIsStable) {
  Keyed e[] = {{2, 'a'}, {1, 'b'}, {2, 'c'}, {0, 'd'}, {1, 'e'}, {2, 'f'}};
  void *array[6];
  for (size_t i = 0; i < 6; i++) array[i] = &e[i];
  sort_pointer_array(array, 6, compare_keyed);
  std::string order;
  for (void *p : array) order += ((Keyed *)p)->tag;
  // Equal keys keep their input order: d has key 0, then b and e with 1, then a, c and f with 2.
  EXPECT_EQ(order, "dbeacf");

  void *one[1] = {&e[0]};
  sort_pointer_array(one, 1, compare_keyed);
  EXPECT_EQ(one[0], &e[0]);
  sort_pointer_array(nullptr, 0, compare_keyed);

  std::string text = halt_text([] { sort_pointer_array(nullptr, 2, compare_keyed); });
  EXPECT_NE(text.find(assertion_text("array || n_members == 0")), std::string::npos) << text;
  // Only the stub's globals are reset. The console still holds the first message, which does no
  // harm as the next search is for a different expression.
  SetUp();
  // A missing comparison function halts even for a single element, where nothing would need
  // comparing.
  text = halt_text([&] { sort_pointer_array(one, 1, nullptr); });
  EXPECT_NE(text.find(assertion_text("compare")), std::string::npos) << text;
}

TEST_F(StubStringTest, FreeStr16Array) {
  free_str16_array(nullptr);

  // An array holding just its terminator: the block of the array itself must still be freed.
  CHAR16 **empty = (CHAR16 **)xmalloc(sizeof(CHAR16 *));
  empty[0] = nullptr;
  free_str16_array(empty);
  EXPECT_EQ(fw.pool_in_use(), 0u);

  CHAR16 **a = (CHAR16 **)xmalloc_multiply(3, sizeof(CHAR16 *));
  // The strings are freed along with the array, so each has to be a pool block of its own and not
  // a literal.
  a[0] = xstrdup16(u"one");
  a[1] = xasprintf16("%s", "two");
  a[2] = nullptr;
  free_str16_array(a);
  EXPECT_EQ(fw.pool_in_use(), 0u);
  EXPECT_EQ(fw.bad_frees(), 0u);
}

}  // namespace
