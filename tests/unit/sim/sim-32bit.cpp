// Simulated firmware: the 32-bit table mode (see sim.h), the tables of 32-bit
// firmware in low memory and a dispatcher for the calls the code under test
// makes into them through its 32-bit call path.
#include "sim.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Provides 32-bit firmware tables inside one mapping below 4 GiB, so their addresses fit the
// 4-byte pointer fields. Function slots hold numbers instead of code addresses; call() receives
// such a number with its argument words, logs it and runs the handler registered through on().
// Memory is handed out upwards by take(), while the top STACK_BYTES are reserved for
// run_on_low_stack().
constexpr size_t STACK_BYTES = 1 << 20;
constexpr uint32_t SYSTEM_TABLE_BYTES = 0x48;
constexpr uint32_t BOOT_SERVICE_MEMBERS = 44;  // RaiseTPL .. CreateEventEx
constexpr uint32_t ST_FIRMWARE_VENDOR = 0x18, ST_BOOT_SERVICES = 0x3C;
constexpr uint32_t PCI_IO_MEMBERS = 18, PCI_IO_ROM_SIZE = 0x48, PCI_IO_ROM_IMAGE = 0x50,
                   PCI_IO_BYTES = 0x54;
constexpr uint32_t EFI_32_SUCCESS = 0, EFI_32_NOT_FOUND = 0x8000000E,
                   EFI_32_UNSUPPORTED = 0x80000003;

// Guards the rule of one instance at a time; the destructor clears it.
SimFirmware32 *live;

[[noreturn]] void misuse(const char *what) {
  fprintf(stderr, "simfw: SimFirmware32: %s\n", what);
  abort();
}

void put32(uint8_t *at, uint32_t v) { memcpy(at, &v, 4); }

void header(uint8_t *table, uint64_t signature, uint32_t size) {
  memcpy(table, &signature, 8);
  put32(table + 8, 0x00020046);  // revision 2.70
  put32(table + 12, size);
}

}  // namespace

// size must exceed STACK_BYTES, because take() subtracts the stack from it without a sign. The
// mapping has to exist before the first take(), and both tables before builtins() is of use.
SimFirmware32::SimFirmware32(size_t size) : size_(size) {
  if (live) misuse("only one may be alive at a time");
  live = this;
  void *p =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) misuse("no memory below 4 GiB");
  base_ = static_cast<uint8_t *>(p);
  system_table_ = take(SYSTEM_TABLE_BYTES);
  header(system_table_, EFI_SYSTEM_TABLE_SIGNATURE, SYSTEM_TABLE_BYTES);
  // A 24-byte header and 44 four-byte slots make 200 bytes.
  uint32_t bs_bytes = sizeof(EFI_TABLE_HEADER) + 4 * BOOT_SERVICE_MEMBERS;
  boot_services_ = take(bs_bytes);
  header(boot_services_, EFI_BOOT_SERVICES_SIGNATURE, bs_bytes);
  for (uint32_t i = 0; i < BOOT_SERVICE_MEMBERS; i++)
    put32(boot_services_ + sizeof(EFI_TABLE_HEADER) + 4 * i, SIM32_BOOT_SERVICES + i);
  put32(system_table_ + ST_BOOT_SERVICES, low32(boot_services_));
  builtins();
}

SimFirmware32::~SimFirmware32() {
  munmap(base_, size_);
  live = nullptr;
}

// Hands out zeroed memory in steps of 16, so 0x48 bytes advance by 0x50. Nothing is given back,
// and running into the stack area aborts.
uint8_t *SimFirmware32::take(size_t n) {
  size_t rounded = (n + 15) & ~size_t(15);
  if (used_ + rounded > size_ - STACK_BYTES) misuse("low memory used up");
  uint8_t *p = base_ + used_;
  used_ += rounded;
  memset(p, 0, n);
  return p;
}

void SimFirmware32::set_firmware_vendor(std::u16string_view vendor) {
  // The extra unit stays zero from take() and terminates the string.
  uint8_t *text = take((vendor.size() + 1) * 2);
  memcpy(text, vendor.data(), vendor.size() * 2);
  put32(system_table_ + ST_FIRMWARE_VENDOR, low32(text));
}

// Writes consecutive function numbers into the slots, so slot i reaches the handler for first + i.
// A size below the slots' own is raised to fit them.
uint8_t *SimFirmware32::add_protocol(uint32_t first, unsigned members, size_t size) {
  uint8_t *p = take(size > 4 * members ? size : 4 * members);
  for (unsigned i = 0; i < members; i++) put32(p + 4 * i, first + i);
  return p;
}

uint8_t *SimFirmware32::add_pci_io(uint32_t first, const std::vector<uint8_t> &rom) {
  uint8_t *p = add_protocol(first, PCI_IO_MEMBERS, PCI_IO_BYTES);
  // Without a ROM both its size and its address stay 0. The size is an 8-byte field, even in the
  // 32-bit layout.
  if (!rom.empty()) {
    uint8_t *copy = take(rom.size());
    memcpy(copy, rom.data(), rom.size());
    uint64_t rom_size = rom.size();
    memcpy(p + PCI_IO_ROM_SIZE, &rom_size, 8);
    put32(p + PCI_IO_ROM_IMAGE, low32(copy));
  }
  return p;
}

uint8_t *SimFirmware32::add_apple_properties(uint32_t first, uint32_t version) {
  uint8_t *p = take(20);
  put32(p, version);
  for (uint32_t i = 0; i < 4; i++) put32(p + 4 + 4 * i, first + i);
  return p;
}

void SimFirmware32::install_handle(uint32_t handle, const void *interface) {
  handles_.push_back({handle, interface});
}

void SimFirmware32::on(uint32_t function, Handler handler) {
  handlers_[function] = std::move(handler);
}

// words must have eight readable entries whatever the function takes, since eight are logged. The
// log entry comes before the handler runs, so unhandled functions are recorded too.
uint32_t SimFirmware32::call(uint32_t function, const uint32_t *words) {
  calls.push_back({function, std::vector<uint32_t>(words, words + 8)});
  auto h = handlers_.find(function);
  return h == handlers_.end() ? EFI_32_UNSUPPORTED : h->second(words);
}

std::vector<uint32_t> SimFirmware32::functions_called() const {
  std::vector<uint32_t> out;
  for (const Call &c : calls) out.push_back(c.function);
  return out;
}

// Registers the default services. A later on() with the same number replaces one.
void SimFirmware32::builtins() {
  on(SIM32_BS(AllocatePool), [this](const uint32_t *w) {  // (type, size, &buffer)
    uint8_t *block = take(w[1]);
    // Remembered so that tests can look at the blocks; FreePool releases nothing, so their
    // contents stay readable.
    pool_blocks.push_back(block);
    *at<uint32_t>(w[2]) = low32(block);
    return EFI_32_SUCCESS;
  });
  on(SIM32_BS(FreePool), [](const uint32_t *) { return EFI_32_SUCCESS; });
  // The type and GUID are ignored: the result lists the installed handles in order.
  on(SIM32_BS(LocateHandleBuffer),
     [this](const uint32_t *w) {  // (type, guid, key, &count, &buffer)
       if (handles_.empty()) return EFI_32_NOT_FOUND;
       uint32_t *buffer = reinterpret_cast<uint32_t *>(take(4 * handles_.size()));
       for (size_t i = 0; i < handles_.size(); i++) buffer[i] = handles_[i].first;
       *at<uint32_t>(w[3]) = uint32_t(handles_.size());
       *at<uint32_t>(w[4]) = low32(buffer);
       return EFI_32_SUCCESS;
     });
  on(SIM32_BS(HandleProtocol), [this](const uint32_t *w) {  // (handle, guid, &interface)
    // The first entry with this handle wins, whatever GUID is asked for.
    for (const auto &h : handles_)
      if (h.first == w[0]) {
        *at<uint32_t>(w[2]) = low32(h.second);
        return EFI_32_SUCCESS;
      }
    return EFI_32_UNSUPPORTED;
  });
  on(SIM32_BS(LocateProtocol), [this](const uint32_t *w) {  // (guid, registration, &interface)
    if (!located) return EFI_32_NOT_FOUND;
    *at<uint32_t>(w[2]) = low32(located);
    return EFI_32_SUCCESS;
  });
}

// Runs fn on a thread whose stack is the reserved top of the mapping, so addresses of its locals
// fit in 32 bits too.
void SimFirmware32::run_on_low_stack(const std::function<void()> &fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, base_ + size_ - STACK_BYTES, STACK_BYTES);
  pthread_t thread;
  auto body = [](void *f) -> void * {
    (*static_cast<const std::function<void()> *>(f))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, const_cast<std::function<void()> *>(&fn)) != 0)
    misuse("no thread for the low stack");
  // fn is passed by address, so the caller must wait here until the thread has finished with it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}
