// Fixture of the stub text suites (see the header).
#include "tests/unit/stub_text_support.h"

#include "src/boot/log.h"
#include "src/boot/util.h"

// Stands in for the linker script's first byte of the image.
extern "C" const uint8_t __ImageBase[16] VELMORN_HOST_RENAME(__ImageBase) = {'M', 'Z'};

void StubText::SetUp() {
  ST = fw.system_table();
  BS = fw.boot_services();
  RT = fw.runtime_services();
  log_message_count = 0;
  assertion_active = false;
}

void StubText::TearDown() {
  ST = nullptr;
  BS = nullptr;
  RT = nullptr;
  assertion_active = false;
}

std::string StubText::halt_text(const std::function<void()> &f) {
  fw.halt_after_us = fw.now_us() + 300ull * 1000 * 1000;
  try {
    f();
  } catch (const SimHalt &) {
    return fw.con_out.text_utf8();
  }
  ADD_FAILURE() << "no halt; console: " << fw.con_out.text_utf8();
  return {};
}

std::string assertion_text(const std::string &expr) {
  return "velmorn-boot: Assertion '" + expr + "' failed at ";
}
