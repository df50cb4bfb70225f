// Shared pieces of the hardware-ID and splash suites: the fixture, an SMBIOS
// machine, a .hwids builder, stand-in devicetree blobs and BMP files.
#pragma once

#include <gtest/gtest.h>

#include <string.h>
#include <memory>
#include <vector>

#include "src/boot/chid.h"
#include "tests/unit/stub_core_fixture.h"

// Copies bytes into a block of exactly that size, so ASan sees any overread.
struct Exact {
  std::unique_ptr<uint8_t[]> p;
  size_t n;
  explicit Exact(const std::vector<uint8_t> &b)
      : p(new uint8_t[b.empty() ? 1 : b.size()]), n(b.size()) {
    if (!b.empty()) memcpy(p.get(), b.data(), b.size());
  }
};

class ChidSplashTest : public StubCoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Publishes an SMBIOS 3 table of type 1 (manufacturer "  Velmorn Labs  ",
  // product "VM-1000", SKU "00SKU-7 ", family "Kovix Family") and, with
  // type2, type 2 ("Board Co", "BB-2 "), and forgets any cached fields.
  void publish_machine(bool type2);
  // Installs (non-NULL) or removes the firmware devicetree table.
  void set_firmware_dtb(const void *table);

  std::vector<std::vector<uint8_t>> smbios_keep;
};

// A .hwids section: entries, a zero terminator, then the strings they name.
struct HwidsBuilder {
  struct Entry {
    uint32_t descriptor;
    EFI_GUID chid;
    const char *compatible;
  };
  std::vector<Entry> entries;
  void entry(const EFI_GUID &chid, const char *compatible,
             uint32_t descriptor = HWIDS_DEVICE_DESCRIPTOR) {
    entries.push_back({descriptor, chid, compatible});
  }
  std::vector<uint8_t> bytes() const;
  std::vector<uint8_t> entries_only() const;  // no terminator, no strings (offsets 0)
};

// Stand-in devicetree blobs for the choice logic (the devicetree readers
// themselves are tested with the devicetree code): "FDT:" + compatible + NUL,
// or "FDT:" alone for a tree without a root compatible. Anything else is a
// bad blob.
std::vector<uint8_t> fake_dtb(const char *compatible);
