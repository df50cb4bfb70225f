// Shared fixture of the stub text suites: a simulated firmware wired into the
// stub's globals, and a helper that runs code expected to halt and returns
// what the console showed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/unit/sim/sim.h"

class StubText : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs f, which must end in a halt (SimHalt); returns the console text as
  // UTF-8. A return without halting fails the test.
  std::string halt_text(const std::function<void()> &f);

  SimFirmware fw;
};

// The fixed part of an assertion message, for a failed expression text.
std::string assertion_text(const std::string &expr);
