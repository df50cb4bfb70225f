// Host stand-ins for the pieces around the extraction driver; see the header.
#include "tests/unit/boot_driver_fakes.h"

#include <sys/mman.h>

#include <cstring>

#include "kernel-image/boot-protocol/kaslr.h"
#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/unpack.h"

// ---- UART -------------------------------------------------------------------

uart_fake *uart_fake::current;

namespace {

// Only the low three bits of the port pick a register, so any base that is a multiple of 8 works:
// 0x3FB and 0x2FB both reach the line control. Offsets 0 and 1 show the divisor latch only while
// DLAB (0x80) is set in lcr.
uint8_t uart_read(uint16_t port) {
  uart_fake *u = uart_fake::current;
  uint8_t v = 0;
  switch (port & 7) {
    case 0:
      v = (u->lcr & 0x80) ? u->latch_low : 0;
      break;
    case 1:
      v = (u->lcr & 0x80) ? u->latch_high : 0;
      break;
    case 3:
      v = u->lcr;
      break;
    case 5:
      v = 0x20;
      break;  // transmit holding register empty
  }
  u->accesses.push_back({'r', port, v});
  return v;
}

void uart_write(uint8_t value, uint16_t port) {
  uart_fake *u = uart_fake::current;
  u->accesses.push_back({'w', port, value});
  switch (port & 7) {
    case 0:
      // Writing 0x83 to offset 3 and then 1 to offset 0 sets the low latch to 1 and adds no text.
      // After 0x03 goes to offset 3, the same port collects characters again.
      if (u->lcr & 0x80)
        u->latch_low = value;
      else
        u->output += static_cast<char>(value);
      break;
    case 1:
      if (u->lcr & 0x80) u->latch_high = value;
      break;
    case 3:
      u->lcr = value;
      break;
  }
}

// Only the low byte is kept, logged as one access: 0x1234 becomes a single write of 0x34.
void uart_write_word(uint16_t value, uint16_t port) {
  uart_write(static_cast<uint8_t>(value), port);
}

}  // namespace

// The port functions take no context argument and find their state through current, so this object
// must outlive any port access made after it.
void uart_fake::install() {
  current = this;
  port_io_table = {uart_read, uart_write, uart_write_word};
}

// ---- memory image -----------------------------------------------------------

memory_image::memory_image(uint64_t size, uint64_t base_) : base(base_), bytes(size) {
  // This keeps a raw pointer into bytes, so the vector must not be resized while the image is
  // installed.
  boot_phys_image = {base, size, bytes.data()};
}

memory_image::~memory_image() { boot_phys_image = {}; }

void memory_image::put(uint64_t physical, const void *data, size_t n) {
  std::memcpy(at(physical), data, n);
}

void set_command_line(boot_params *bp, const char *text) {
  // Below 4 GiB, as a loader puts it: sanitising clears ext_cmd_line_ptr.
  static char *page = static_cast<char *>(
      mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  uint64_t address = 0;
  if (text) {
    // At most 8191 bytes are copied, so the mapping's last byte stays zero and longer text is cut
    // but still terminated. A later call overwrites the text an earlier block points to.
    std::strncpy(page, text, 8191);
    address = reinterpret_cast<uint64_t>(page);
  }
  bp->hdr.cmd_line_ptr = static_cast<uint32_t>(address);
  bp->ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
}

// ---- the rest of the image ----------------------------------------------------

driver_fakes fakes;

// Assigning a fresh object restores the non-zero defaults too, such as output_when_retired, whose
// ~0 means the handlers were not retired.
void driver_fakes::reset() { *this = driver_fakes{}; }

extern "C" {
uint8_t boot_heap[BOOT_HEAP_SIZE];
uint64_t heap_start;
uint64_t heap_end;
uint64_t sev_status;
uint32_t spurious_nmi_count;
uint64_t unmapped_command_line;  // the paging switch's finding
mem_vector fixed_memory_ranges[MAX_FIXED_MEMORY_RANGES];

// The port operations the driver installs are real IN/OUT instructions; in
// a test the "TDX guest" detection swaps in the fake UART, as TDX would.
void detect_tdx_guest() {
  if (uart_fake::current) uart_fake::current->install();
}
bool find_unaccepted_table() { return fakes.unaccepted_table; }
void accept_pending_range(uint64_t start, uint64_t size) {
  fakes.accepted.push_back({start, size});
}
void retire_boot_exception_handling() {
  // A test compares this length with the final one to show that nothing was printed after
  // retirement.
  fakes.output_when_retired = uart_fake::current ? uart_fake::current->output.size() : 0;
}

uint64_t unpack_kernel_image(uint64_t output, uint64_t virtual_offset, unpack_message_fn) {
  fakes.unpacked_output = output;
  fakes.unpacked_offset = virtual_offset;
  // An offset, not an address: with output at 0x8000000 and the default 0x1234, the driver returns
  // 0x8001234.
  return fakes.entry_offset;
}
}

extract_image_facts extract_image_facts_now() { return fakes.facts; }

void randomise_load_location(uint64_t, uint64_t, uint64_t *output, uint64_t,
                             uint64_t *virtual_offset, bool honour_soft_reserve) {
  fakes.randomise_calls++;
  fakes.soft_reserve_honoured_at_randomise = honour_soft_reserve;
  // Copied at the time of the call, so later changes to the block do not hide what placement saw.
  fakes.loadflags_at_randomise = boot_params_pointer->hdr.loadflags;
  if (fakes.random_output) *output = fakes.random_output;
  if (fakes.random_offset) *virtual_offset = fakes.random_offset;
}
