// Shared set-up of the stub-core suites: a simulated firmware whose tables
// the stub's globals point at, and helpers to read what the stub logged.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "src/boot/log.h"
#include "src/boot/util.h"
#include "tests/unit/sim/sim.h"

class StubCoreTest : public ::testing::Test {
 protected:
  SimFirmware fw;

  void SetUp() override {
    ST = fw.system_table();
    BS = fw.boot_services();
    RT = fw.runtime_services();
    log_message_count = 0;
    assertion_active = false;
  }
  void TearDown() override {
    ST = nullptr;
    BS = nullptr;
    RT = nullptr;
  }

  std::string console() const { return fw.con_out.text_utf8(); }

  // Pool blocks are tracked by the simulated firmware: a test that ends
  // with more than it started with has leaked.
  size_t pool_at_start = 0;
  void mark_pool() { pool_at_start = fw.pool_in_use(); }
  void expect_no_leak() const { EXPECT_EQ(fw.pool_in_use(), pool_at_start); }
};

// Runs expr, which must end in a halt, and checks that the halt was the
// failed assertion named `assertion`.
#define EXPECT_ASSERTION(expr, assertion)                                            \
  do {                                                                               \
    EXPECT_THROW((void)(expr), SimHalt);                                             \
    EXPECT_NE(console().find(std::string("Assertion '") + (assertion) + "' failed"), \
              std::string::npos)                                                     \
        << console();                                                                \
  } while (0)
