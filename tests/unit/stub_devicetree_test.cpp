// The devicetree install on the simulated firmware: the root "compatible"
// lookup, the header check that refuses damaged blobs, the page copy, the
// fix-up protocol's size negotiation and the configuration-table swap.
#include <gtest/gtest.h>

#include <string.h>

#include "src/boot/devicetree.h"
#include "tests/unit/stub_addons_support.h"
#include "tests/unit/stub_core_fixture.h"

namespace {

// Feeds small trees from build_fdt, whole or with damaged header fields, to the lookup, match and
// install functions. Install calls fill a DevicetreeState, which the tests compare with the
// simulated firmware's own view: its configuration table, page counts and page types. A firmware
// table or fix-up protocol that a test needs is registered before the install it should affect.
// The fdt_put32 edits use byte offsets into the blob's header: 4 is the total size, 12 the offset
// of the strings block and 36 the size of the structure block.
const std::string kBoardList("acme,board\0acme,soc\0", 20);

// The explicit lengths keep the NULs that belong to the values: kBoardList is 11 + 9 = 20 bytes
// and holds two strings, which a plain C string conversion would cut after the first.
std::vector<uint8_t> board_fdt() {
  return build_fdt({{"model", std::string("Acme\0", 5)}, {"compatible", kBoardList}});
}

// The same tree with an FDT_NOP between the root's name and its first property.
std::vector<uint8_t> with_nop(std::vector<uint8_t> f) {
  auto get = [&](size_t off) {
    // Header fields are big-endian. The top byte is widened first because shifting a promoted int
    // by 24 would overflow for bytes of 0x80 and above.
    return (uint32_t)f[off] << 24 | f[off + 1] << 16 | f[off + 2] << 8 | f[off + 3];
  };
  uint32_t off_struct = get(8);
  const uint8_t nop[4] = {0, 0, 0, 4};
  // The 8 bytes skipped are the root's begin token and its empty name, padded to 4 bytes.
  // Inserting a whole 4-byte token keeps what follows aligned.
  f.insert(f.begin() + off_struct + 8, nop, nop + 4);
  // The total size, the strings offset and the structure size each grow by the 4 inserted bytes;
  // otherwise the header would no longer describe the blob.
  fdt_put32(f, 4, get(4) + 4);
  fdt_put32(f, 12, get(12) + 4);
  fdt_put32(f, 36, get(36) + 4);
  return f;
}

class DevicetreeTest : public StubCoreTest {
 protected:
  DevicetreeState state{};
  void *installed() const { return fw.find_config_table(EFI_DTB_TABLE_GUID); }
  // Where the state says the current copy lies. Comparing it with installed() shows whether the
  // state and the firmware's table agree.
  const uint8_t *copy() const { return (const uint8_t *)(uintptr_t)state.address; }
};

TEST_F(DevicetreeTest, RootCompatibleIsFoundOnlyInTheRootsOwnProperties) {
  struct Case {
    const char *what;
    std::vector<uint8_t> fdt;
    const char *want;  // nullptr: no compatible
  };
  std::vector<uint8_t> truncated = board_fdt();
  fdt_put32(truncated, 36, 8 * 4);  // the block ends inside the "model" property
  std::vector<uint8_t> unterminated = build_fdt({{"compatible", "acme"}});
  std::vector<uint8_t> bad_magic = board_fdt();
  bad_magic[0] ^= 1;
  std::vector<uint8_t> struct_past_strings = board_fdt();
  fdt_put32(struct_past_strings, 36, 4096);
  const Case cases[] = {
      {"after a model property", board_fdt(), "acme,board"},
      {"behind a NOP token", with_nop(build_fdt({{"compatible", std::string("x\0", 2)}})), "x"},
      {"only in a child node", build_fdt({{"model", std::string("m\0", 2)}}, true), nullptr},
      {"block ends mid-property", truncated, nullptr},
      {"value without NUL", unterminated, nullptr},
      {"empty value", build_fdt({{"compatible", ""}}), nullptr},
      {"bad magic", bad_magic, nullptr},
      {"structure block over the strings", struct_past_strings, nullptr},
  };
  for (const Case &c : cases) {
    // The lookup takes no length, so the blob's own header is all that bounds it. The result
    // points into c.fdt, which has to outlive it.
    const char *got = devicetree_get_compatible(c.fdt.data());
    if (c.want) {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_STREQ(got, c.want) << c.what;
      // In place, inside the blob.
      EXPECT_GE((const uint8_t *)got, c.fdt.data()) << c.what;
      EXPECT_LT((const uint8_t *)got, c.fdt.data() + c.fdt.size()) << c.what;
    } else {
      EXPECT_EQ(got, nullptr) << c.what;
    }
  }

  // Unaligned: refused without a look.
  std::vector<uint8_t> shifted(1, 0);
  std::vector<uint8_t> f = board_fdt();
  shifted.insert(shifted.end(), f.begin(), f.end());
  // The vector's storage is aligned, so one byte further is not. The tree there is otherwise
  // intact, which leaves the address as the only reason to refuse it.
  EXPECT_EQ(devicetree_get_compatible(shifted.data() + 1), nullptr);
  EXPECT_EQ(devicetree_match_by_compatible(shifted.data() + 1, f.size(), "acme,board"),
            EFI_INVALID_PARAMETER);
}

TEST_F(DevicetreeTest, MatchUsesTheFirstCompatibleAndTheBufferSize) {
  std::vector<uint8_t> f = board_fdt();
  EXPECT_EQ(devicetree_match_by_compatible(f.data(), f.size(), "acme,board"), EFI_SUCCESS);
  // "acme,soc" is the second string of the list and does not count; "acme,boar" below is a mere
  // prefix of the first, so the comparison has to cover the whole string.
  EXPECT_EQ(devicetree_match_by_compatible(f.data(), f.size(), "acme,soc"), EFI_NOT_FOUND);
  EXPECT_EQ(devicetree_match_by_compatible(f.data(), f.size(), "acme,boar"), EFI_NOT_FOUND);
  // A header takes 40 bytes, so 39 cannot hold one. The next check passes a whole header but a
  // buffer one byte shorter than the tree.
  EXPECT_EQ(devicetree_match_by_compatible(f.data(), 39, "acme,board"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(devicetree_match_by_compatible(f.data(), f.size() - 1, "acme,board"),
            EFI_INVALID_PARAMETER);
  std::vector<uint8_t> none = build_fdt({{"model", std::string("m\0", 2)}});
  // A tree without "compatible" is an invalid argument, not a mismatch, even though the wanted
  // text equals its model.
  EXPECT_EQ(devicetree_match_by_compatible(none.data(), none.size(), "m"), EFI_INVALID_PARAMETER);
}

TEST_F(DevicetreeTest, InstallWithoutFixupCopiesIntoReclaimPagesAndRecordsThePreviousTable) {
  int firmware_table = 0;
  BS->InstallConfigurationTable((EFI_GUID *)&EFI_DTB_TABLE_GUID, &firmware_table);

  // 4097 bytes take two pages.
  std::vector<uint8_t> f = board_fdt();
  // The 0xEE filler lets the later memcmp notice if the single byte on the second page was not
  // copied.
  f.resize(4097, 0xEE);
  fdt_put32(f, 4, 4097);
  ASSERT_EQ(devicetree_install_from_memory(&state, f.data(), f.size()), EFI_SUCCESS);
  EXPECT_EQ(state.page_count, 2u);
  EXPECT_EQ(state.previous_table, &firmware_table);
  EXPECT_TRUE(fw.is_pages(state.address, 2));
  EXPECT_EQ(fw.pages_type(state.address), EfiACPIReclaimMemory);
  EXPECT_EQ(memcmp(copy(), f.data(), f.size()), 0);
  EXPECT_EQ(installed(), (void *)copy());

  // A second install records the first copy as what it replaced.
  EFI_PHYSICAL_ADDRESS first = state.address;
  std::vector<uint8_t> g = board_fdt();
  ASSERT_EQ(devicetree_install_from_memory(&state, g.data(), g.size()), EFI_SUCCESS);
  EXPECT_EQ(state.previous_table, (void *)(uintptr_t)first);
  EXPECT_EQ(state.page_count, 1u);
  EXPECT_EQ(installed(), (void *)copy());
  EXPECT_TRUE(fw.is_pages(first, 2));  // earlier copies are not tracked, not freed
}

TEST_F(DevicetreeTest, FailedSecondAllocationKeepsWhatTheInstalledCopyReplaced) {
  int firmware_table = 0;
  BS->InstallConfigurationTable((EFI_GUID *)&EFI_DTB_TABLE_GUID, &firmware_table);
  std::vector<uint8_t> f = board_fdt();
  ASSERT_EQ(devicetree_install_from_memory(&state, f.data(), f.size()), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS first = state.address;

  // pages_calls() counts the allocations made so far, so adding one makes the very next one fail.
  // Had the install recorded the previous table before allocating, previous_table would now be the
  // first copy itself.
  fw.faults.fail_pages_at = fw.pages_calls() + 1;
  EXPECT_EQ(devicetree_install_from_memory(&state, f.data(), f.size()), EFI_OUT_OF_RESOURCES);
  // The state still describes the installed first copy, and the table to
  // restore is the firmware's: restoring it and freeing the pages leaves
  // no table pointing at freed memory.
  EXPECT_EQ(state.address, first);
  EXPECT_EQ(installed(), (void *)copy());
  EXPECT_EQ(state.previous_table, &firmware_table);
}

TEST_F(DevicetreeTest, FixupThatWantsMoreRoomGetsOneLargerCopy) {
  SimDtFixup &fix = fw.install_dt_fixup();
  // 12278 bytes is not a whole number of pages, so the second buffer must be rounded up to 12288,
  // three pages.
  fix.need_size = 3 * 4096 - 10;
  std::vector<uint8_t> patched_seen;
  fix.on_fixup = [&](void *fdt, UINTN) {
    patched_seen.assign((uint8_t *)fdt, (uint8_t *)fdt + 40);
  };

  std::vector<uint8_t> f = board_fdt();
  ASSERT_EQ(devicetree_install_from_memory(&state, f.data(), f.size()), EFI_SUCCESS);
  // This has to be an ASSERT: the lines below index both calls and would read past the vector if
  // there were fewer.
  ASSERT_EQ(fix.calls.size(), 2u);
  EXPECT_EQ(fix.calls[0].buffer_size, 4096u);
  EXPECT_EQ(fix.calls[1].buffer_size, 3u * 4096);
  EXPECT_EQ(fix.calls[0].flags, 3u);
  EXPECT_EQ(fix.calls[1].flags, 3u);
  EXPECT_EQ(state.page_count, 3u);
  EXPECT_EQ(patched_seen, std::vector<uint8_t>(f.begin(), f.begin() + 40));
  EXPECT_EQ(installed(), (void *)copy());
  EXPECT_EQ(fw.pages_in_use(), 3u);  // the first, one-page copy is gone
}

// Asks for one more page every time, so the second answer is too small again.
EFI_STATUS EFIAPI greedy_fixup(EFI_DT_FIXUP_PROTOCOL *, VOID *, UINTN *size, UINT32) {
  *size += 4096;
  return EFI_BUFFER_TOO_SMALL;
}
EFI_STATUS EFIAPI failing_fixup(EFI_DT_FIXUP_PROTOCOL *, VOID *, UINTN *, UINT32) {
  return EFI_DEVICE_ERROR;
}

TEST_F(DevicetreeTest, FixupFailuresAreReturnedAndNothingIsInstalled) {
  struct Case {
    const char *what;
    decltype(&greedy_fixup) fixup;
    EFI_STATUS want;
    uint64_t pages;
  };
  const Case cases[] = {
      {"asks twice", greedy_fixup, EFI_BUFFER_TOO_SMALL, 2},
      {"fails", failing_fixup, EFI_DEVICE_ERROR, 1},
  };
  EFI_DT_FIXUP_PROTOCOL proto{EFI_DT_FIXUP_PROTOCOL_REVISION, nullptr};
  fw.install_protocol(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &proto);
  for (const Case &c : cases) {
    // The protocol is registered once, by address, so changing its function pointer is enough to
    // switch behaviour between cases.
    proto.Fixup = c.fixup;
    DevicetreeState s{};
    // Copies from earlier cases are not freed here, so only the difference counts: the first case
    // leaves 2 pages, and the second ends at 3, giving 3 - 2 = 1.
    size_t pages_before = fw.pages_in_use();
    std::vector<uint8_t> f = board_fdt();
    EXPECT_EQ(devicetree_install_from_memory(&s, f.data(), f.size()), c.want) << c.what;
    // The state describes the copy the caller's clean-up frees.
    EXPECT_EQ(s.page_count, c.pages) << c.what;
    EXPECT_TRUE(fw.is_pages(s.address, s.page_count)) << c.what;
    EXPECT_EQ(fw.pages_in_use() - pages_before, c.pages) << c.what;
    EXPECT_EQ(installed(), nullptr) << c.what;
  }
}

TEST_F(DevicetreeTest, DamagedBlobIsRefusedBeforeAnythingIsAllocated) {
  std::vector<uint8_t> good = board_fdt();
  struct Case {
    const char *what;
    size_t off;  // header field to change, or SIZE_MAX
    uint32_t value;
    size_t length;  // bytes handed over (0: all)
  };
  // Each row breaks one thing. The strings offset 0xFFFFFFF0 lies so close to 2^32 that adding a
  // size of 16 or more wraps in 32 bits, so a bounds check done in that width could pass it.
  const Case cases[] = {
      {"bad magic", 0, 0xD00DFEEE, 0},
      {"totalsize past the buffer", 4, (uint32_t)good.size() + 1, 0},
      {"totalsize below the header", 4, 39, 0},
      {"structure block past totalsize", 36, 0x10000, 0},
      {"strings block past totalsize", 12, 0xFFFFFFF0, 0},
      {"shorter than a header", SIZE_MAX, 0, 39},
  };
  int firmware_table = 0;
  BS->InstallConfigurationTable((EFI_GUID *)&EFI_DTB_TABLE_GUID, &firmware_table);
  for (const Case &c : cases) {
    // Damage goes into a fresh copy each time, so a refusal cannot stem from the row before.
    std::vector<uint8_t> f = good;
    if (c.off != SIZE_MAX) fdt_put32(f, c.off, c.value);
    EXPECT_EQ(devicetree_install_from_memory(&state, f.data(), c.length ? c.length : f.size()),
              EFI_INVALID_PARAMETER)
        << c.what;
    EXPECT_EQ(fw.pages_in_use(), 0u) << c.what;
    EXPECT_EQ(state.page_count, 0u) << c.what;
    // The firmware's table was installed before the loop, so this shows that a refused blob
    // neither replaces nor removes it.
    EXPECT_EQ(installed(), &firmware_table) << c.what;
  }
  // The undamaged tree passes the same header check, which ties the refusals above to the damage.
  EXPECT_TRUE(devicetree_header_valid(good.data(), good.size()));
}

TEST_F(DevicetreeTest, ArgumentsAreAsserted) {
  std::vector<uint8_t> f = board_fdt();
  EXPECT_ASSERTION(devicetree_install_from_memory(nullptr, f.data(), f.size()), "state");
  // Put back to the value SetUp gives it, so that the second assertion starts from the same state
  // as the first. The console is not cleared, but the two checks search for different texts.
  assertion_active = false;
  EXPECT_ASSERTION(devicetree_install_from_memory(&state, f.data(), 0),
                   "dtb_buffer && dtb_length > 0");
}

}  // namespace
