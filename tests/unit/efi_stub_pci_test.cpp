// The EFI stub's PCI steps on the simulated firmware: SETUP_PCI records of
// the option ROMs, the early bus-master shutdown of bridges, and the ROM
// records on 32-bit firmware.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel-image/efi-stub/pci.h"
#include "tests/unit/efi_stub_services_support.h"

namespace {

using services_support::chain;
using services_support::rom_bytes;

// Each test fills a simulated firmware with PCI I/O instances, runs one stub step on it, and then
// checks what the step left behind: the setup_data chain, config space, pool blocks and exact
// console text. The fixture attaches the call layer before each test body, so a test only has to
// add its devices and faults before calling the step. The last test builds its own 32-bit firmware
// and does not use the fixture.
class Pci : public ServicesTest {};

// ---- SETUP_PCI records -------------------------------------------------------------------

void give_rom(SimPciIo &p, std::vector<uint8_t> rom) {
  // RomImage points into p.rom's own storage, so it is set after the move, and p.rom must not be
  // resized afterwards. An empty vector gives size 0 and a null image.
  p.rom = std::move(rom);
  p.iface.proto.RomSize = p.rom.size();
  p.iface.proto.RomImage = p.rom.empty() ? nullptr : p.rom.data();
}

TEST_F(Pci, RomRecordsFollowTheLoadersRecordInHandleOrder) {
  SimPciIo &a = fw.add_pci_io(0, 2, 0, 0x0200);
  SimPciIo &none = fw.add_pci_io(0, 3, 0, 0x0100);  // no ROM
  SimPciIo &b = fw.add_pci_io(1, 0, 0, 0x0300);
  SimPciIo &c = fw.add_pci_io(2, 5, 3, 0x0200);
  // Config space is little-endian: these bytes make a's device ID 0x1234, and the next line gives
  // b vendor 0x1234 and device 0x1111. Differing IDs expose a record that swaps the two fields or
  // takes them from another device.
  a.config[2] = 0x34, a.config[3] = 0x12;
  b.config[0] = 0x34, b.config[1] = 0x12, b.config[2] = 0x11, b.config[3] = 0x11;
  c.segment = 1;
  give_rom(a, rom_bytes(0x9000, 1));
  give_rom(b, rom_bytes(0x200, 2));
  give_rom(c, rom_bytes(3, 3));
  (void)none;

  boot_params bp{};
  // Zero-initialised, so next is 0 and this record ends the chain; the ROM records have to be
  // appended behind it.
  setup_data loader{};  // a record a loader left
  loader.type = SETUP_E820_EXT;
  bp.hdr.setup_data = uint64_t(uintptr_t(&loader));
  size_t pool_before = fw.pool_in_use();
  setup_pci_option_roms(&bp);

  std::vector<const setup_data *> recs = chain(bp);
  // The loader's record plus one for each of the three devices with a ROM. This is fatal on a
  // mismatch because recs[i + 1] is indexed below.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0], &loader);
  SimPciIo *devices[] = {&a, &b, &c};
  for (int i = 0; i < 3; i++) {
    auto *r = reinterpret_cast<const pci_rom_record *>(recs[i + 1]);
    const SimPciIo &p = *devices[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r->type, uint32_t(SETUP_PCI));
    // len leaves out the 16-byte setup_data header, while the pool block includes it. For b, a ROM
    // of 0x200 bytes gives len 0x230 and a block of 0x240.
    EXPECT_EQ(r->len, p.rom.size() + 0x30);
    EXPECT_EQ(r->vendor, p.config16(0));
    EXPECT_EQ(r->devid, p.config16(2));
    EXPECT_EQ(r->reserved, 0u);
    EXPECT_EQ(r->rom_size, p.rom.size());
    EXPECT_EQ(r->segment, p.segment);
    EXPECT_EQ(r->bus, p.bus);
    EXPECT_EQ(r->device, p.device);
    EXPECT_EQ(r->function, p.function);
    EXPECT_EQ(memcmp(r->rom, p.rom.data(), p.rom.size()), 0);
    EXPECT_TRUE(fw.is_pool(r));
    EXPECT_EQ(fw.pool_type(r), EfiLoaderData);
    EXPECT_EQ(fw.pool_size(r), p.rom.size() + 0x40);
  }
  EXPECT_EQ(recs[3]->next, 0u);
  EXPECT_EQ(fw.pool_in_use(), pool_before + 3);  // the records only: the handle buffer went back
  EXPECT_EQ(console(), "");
}

TEST_F(Pci, RomSizeLimitAndPerDeviceFailures) {
  SimPciIo &at_limit = fw.add_pci_io(0, 1, 0, 0x0200);
  SimPciIo &over = fw.add_pci_io(0, 2, 0, 0x0200);
  SimPciIo &no_pool = fw.add_pci_io(0, 3, 0, 0x0200);
  SimPciIo &bad_config = fw.add_pci_io(0, 4, 0, 0x0200);
  SimPciIo &fine = fw.add_pci_io(0, 5, 0, 0x0200);
  give_rom(at_limit, std::vector<uint8_t>(PCI_ROM_SIZE_MAX, 0x55));
  // The limit is inclusive: one byte more and the device is skipped with no message and no pool
  // call, which the count for fail_pool_at below relies on.
  give_rom(over, std::vector<uint8_t>(PCI_ROM_SIZE_MAX + 1, 0x55));
  give_rom(no_pool, rom_bytes(64, 4));
  give_rom(bad_config, rom_bytes(64, 5));
  give_rom(fine, rom_bytes(64, 6));
  // The config read comes after the record is allocated, so this failure exercises the path that
  // must free it again.
  bad_config.config_status = EFI_DEVICE_ERROR;
  // Pool calls: the handle buffer, the 16 MiB record, then no_pool's record.
  fw.faults.fail_pool_at = fw.pool_calls() + 3;

  boot_params bp{};
  size_t pool_before = fw.pool_in_use();
  setup_pci_option_roms(&bp);
  std::vector<const setup_data *> recs = chain(bp);
  // Only at_limit and fine yield records; a failure on one device does not stop the loop from
  // reaching the next.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(reinterpret_cast<const pci_rom_record *>(recs[0])->rom_size, PCI_ROM_SIZE_MAX);
  EXPECT_EQ(reinterpret_cast<const pci_rom_record *>(recs[1])->device, 5u);
  EXPECT_EQ(console(),
            "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"
            "EFI stub: ERROR: Failed to read rom->vendor\r\n");
  EXPECT_EQ(fw.pool_in_use(), pool_before + 2);  // the half-made record was freed
}

TEST_F(Pci, LoopedOrUnreachableLoaderChainTakesNoRomRecords) {
  // The device has a ROM, so there is a record to add and only the state of the chain keeps it
  // out.
  give_rom(fw.add_pci_io(0, 2, 0, 0x0200), rom_bytes(64, 1));
  setup_data loader{};
  struct {
    uint64_t next;
    const char *said;
  } cases[] = {
      {uint64_t(uintptr_t(&loader)),  // a record that names itself
       "EFI stub: ERROR: setup_data chain does not end, PCI option ROMs left out\r\n"},
      {1ull << 47,  // not canonical under the firmware's 4-level paging: never read
       "EFI stub: ERROR: setup_data record at 0x800000000000 lies beyond 0x800000000000, PCI "
       "option ROMs left out\r\n"},
  };
  for (auto &c : cases)
    services_support::expect_chain_left_alone(fw, loader, c.next, c.said, setup_pci_option_roms);
}

TEST_F(Pci, OnThirtyTwoBitFirmwareAChainAbove4GiBIsOutOfReach) {
  // The mixed-mode tables map the low 4 GiB only: a loader's record above
  // them is never read.
  boot_params bp{};
  // Exactly 4 GiB, the first address out of reach, so the bound itself is rejected too.
  bp.hdr.setup_data = 0x100000000;
  // This flag is global, so it is cleared just for the step and restored before the result is
  // checked.
  firmware_is_64bit = 0;
  setup_pci_option_roms(&bp);
  firmware_is_64bit = 1;
  EXPECT_EQ(console(),
            "EFI stub: ERROR: setup_data record at 0x100000000 lies beyond 0x100000000, PCI option "
            "ROMs left out\r\n");
}

// ---- bridges --------------------------------------------------------------------------------

struct Disconnects {
  // The firmware table takes plain function pointers, which cannot capture state, so the calls are
  // recorded in a static. It outlives a test and has to be cleared before use.
  static inline std::vector<EFI_HANDLE> handles;
  static EFI_STATUS EFIAPI Disconnect(EFI_HANDLE h, EFI_HANDLE driver, EFI_HANDLE child) {
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(child, nullptr);
    handles.push_back(h);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FailWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32,
                                     UINTN, VOID *) {
    return EFI_DEVICE_ERROR;
  }
};

TEST_F(Pci, EarlyDmaShutdownClearsBusMasteringOnBridgesOnly) {
  // Command register bits 0 to 2: I/O space, memory space and bus master. Clearing bit 2 turns
  // 0x0007 into the 0x0003 expected of the bridges.
  constexpr uint16_t IO_MEM_MASTER = 0x0007;
  SimPciIo &root_port = fw.add_pci_io(0, 1, 0, 0x0604);
  SimPciIo &nic0 = fw.add_pci_io(0, 2, 0, 0x0200);
  SimPciIo &bridge1 = fw.add_pci_io(1, 0, 0, 0x0604);
  SimPciIo &nic1 = fw.add_pci_io(1, 3, 0, 0x0200);
  SimPciIo &vga2 = fw.add_pci_io(2, 0, 0, 0x0300);
  SimPciIo &quiet_bridge = fw.add_pci_io(0, 4, 0, 0x0604);  // bus mastering already off
  SimPciIo &stuck_bridge = fw.add_pci_io(0, 5, 0, 0x0604);
  for (SimPciIo *p : {&root_port, &nic0, &bridge1, &nic1, &vga2, &stuck_bridge})
    p->config[4] = IO_MEM_MASTER;
  quiet_bridge.config[4] = 0x0003;
  // Replaces the write on this one instance; its reads still work, so the step sees bus mastering
  // on and fails only when clearing it.
  stuck_bridge.iface.proto.Pci.Write = Disconnects::FailWrite;
  Disconnects::handles.clear();
  fw.boot_services()->DisconnectController = Disconnects::Disconnect;

  disable_bridge_bus_mastering();

  EXPECT_EQ(root_port.config16(4), 0x0003);
  EXPECT_EQ(bridge1.config16(4), 0x0003);
  EXPECT_EQ(nic0.config16(4), IO_MEM_MASTER);
  EXPECT_EQ(nic1.config16(4), IO_MEM_MASTER);
  EXPECT_EQ(vga2.config16(4), IO_MEM_MASTER);
  // A bridge whose bit is already clear is not written at all, not even with the same value.
  EXPECT_TRUE(quiet_bridge.config_writes.empty());
  EXPECT_TRUE(nic0.config_writes.empty() && nic1.config_writes.empty() &&
              vga2.config_writes.empty());
  ASSERT_EQ(root_port.config_writes.size(), 1u);
  EXPECT_EQ(root_port.config_writes[0].offset, 4u);
  // The width matters: a 32-bit write at offset 4 would also reach the status register at offset
  // 6, where writing a 1 clears error bits.
  EXPECT_EQ(root_port.config_writes[0].width, EfiPciIoWidthUint16);
  // Drivers stop off bus 0 only, and never the display's.
  EXPECT_EQ(Disconnects::handles, (std::vector<EFI_HANDLE>{bridge1.handle, nic1.handle}));
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
}

TEST_F(Pci, EarlyDmaShutdownWithoutPciDevicesSaysSo) {
  disable_bridge_bus_mastering();
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

// ---- 32-bit firmware -------------------------------------------------------------------------

TEST(ThirtyTwoBitFirmware, RomRecordsUseThe32BitLayoutAndWords) {
  SimFirmware32 fw32;
  // Two PCI I/O instances in the 32-bit layout, members numbered from 0x2000;
  // only the first has a ROM.
  std::vector<uint8_t> rom = rom_bytes(0x600, 7);
  // Both instances number their members from 0x2000, so one handler per member serves both; the
  // pointer in the first argument word tells them apart.
  uint8_t *pci[2] = {fw32.add_pci_io(0x2000, rom), fw32.add_pci_io(0x2000, {})};
  fw32.install_handle(0xA1, pci[0]);
  fw32.install_handle(0xA2, pci[1]);
  fw32.on(0x2000 + 6,
          [](const uint32_t *w) -> uint32_t {  // Pci.Read(this, width, offset, count, buffer)
            *SimFirmware32::at<uint16_t>(w[4]) = w[2] == 0 ? 0x1AF4 : 0x1000;
            return 0;
          });
  // UINTN is 4 bytes here, so each store fills only the low half of a 64-bit location field. The
  // values are segment 0, bus 3, device 4 and function 5.
  fw32.on(0x2000 + 14, [](const uint32_t *w) -> uint32_t {  // GetLocation: 4 bytes each
    *SimFirmware32::at<uint32_t>(w[1]) = 0, *SimFirmware32::at<uint32_t>(w[2]) = 3;
    *SimFirmware32::at<uint32_t>(w[3]) = 4, *SimFirmware32::at<uint32_t>(w[4]) = 5;
    return 0;
  });
  boot_params *bp = services_support::run_as_32bit_firmware(fw32, setup_pci_option_roms);

  // The first handle takes an allocation, two config reads (vendor, then device ID) and
  // GetLocation, 0x2000 + 14 = 0x200E. The second has no ROM and stops after HandleProtocol, and
  // FreePool then returns the handle buffer. The fixed order is what makes the indices into calls
  // below valid.
  EXPECT_EQ(fw32.functions_called(),
            (std::vector<uint32_t>{SIM32_BS(LocateHandleBuffer), SIM32_BS(HandleProtocol),
                                   SIM32_BS(AllocatePool), 0x2006, 0x2006, 0x200E,
                                   SIM32_BS(HandleProtocol), SIM32_BS(FreePool)}));
  const std::vector<SimFirmware32::Call> &calls = fw32.calls;
  EXPECT_EQ(calls[2].words[0], uint32_t(EfiLoaderData));
  // 0x600 + 0x40 = 0x640 bytes, the same record overhead as on 64-bit firmware.
  EXPECT_EQ(calls[2].words[1], rom.size() + 0x40);
  // Pci.Read: this, EfiPciIoWidthUint16, offset, count 1, buffer.
  EXPECT_EQ(calls[4].words[0], SimFirmware32::low32(pci[0]));
  EXPECT_EQ(calls[4].words[1], uint32_t(EfiPciIoWidthUint16));
  // calls[4] is the second read, the device ID at offset 2.
  EXPECT_EQ(calls[4].words[2], 2u);
  EXPECT_EQ(calls[4].words[3], 1u);

  // The record is the one block still allocated. The boot_params block started zeroed, so the
  // record is also the head of the chain.
  ASSERT_EQ(fw32.pool_blocks.size(), 1u);
  ASSERT_EQ(bp->hdr.setup_data, uint64_t(uintptr_t(fw32.pool_blocks[0])));
  auto *r = reinterpret_cast<const pci_rom_record *>(fw32.pool_blocks[0]);
  EXPECT_EQ(r->next, 0u);
  EXPECT_EQ(r->type, uint32_t(SETUP_PCI));
  EXPECT_EQ(r->vendor, 0x1AF4);
  EXPECT_EQ(r->devid, 0x1000);
  EXPECT_EQ(r->rom_size, rom.size());
  EXPECT_EQ(r->bus, 3u);  // the high halves stay 0
  EXPECT_EQ(r->device, 4u);
  EXPECT_EQ(r->function, 5u);
  EXPECT_EQ(memcmp(r->rom, rom.data(), rom.size()), 0);
}

}  // namespace
