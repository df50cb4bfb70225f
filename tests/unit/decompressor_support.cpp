// Test stand-ins for what the rest of the image provides to the decompressor.
#include "tests/unit/decompressor_support.h"

console_recorder *console_recorder::current;

namespace {

constexpr uint16_t COM1 = 0x3F8;

// The hooks take no context argument, so they find the recorder through current, which must be set
// before any call.
uint8_t fake_in(uint16_t port) {
  auto *r = console_recorder::current;
  if (port == COM1 + 5) r->status_reads++;
  return r->line_status;
}

void fake_out(uint8_t value, uint16_t port) {
  console_recorder::current->writes.push_back({value, port});
}

// The word is cut to its low byte and logged as one write: 0x1234 is recorded as 0x34.
void fake_out_word(uint16_t value, uint16_t port) { fake_out(static_cast<uint8_t>(value), port); }

void throw_halt() { throw boot_halted{}; }

}  // namespace

console_recorder::console_recorder(bool serial) {
  current = this;
  port_io_table = {fake_in, fake_out, fake_out_word};
  serial_base_port = serial ? COM1 : 0;
  boot_halt_hook = throw_halt;
}

console_recorder::~console_recorder() {
  port_io_table = {};
  serial_base_port = 0;
  // The constructor never sets these; clearing them keeps values a test stored from reaching the
  // next test.
  screen_cols = screen_rows = 0;
  video_memory = nullptr;
  video_port = 0;
  current = nullptr;
}

std::string console_recorder::serial() const {
  std::string s;
  for (auto &w : writes)
    if (w.port == COM1) s += static_cast<char>(w.value);
  return s;
}
