# The boot-protocol test loader (tests/efi-apps/test-loader.cpp): a fixture of
# tests/boot/test_kovix_loader.py. It defines its own memory routines.
TEST_APP_CXXFLAGS_test-loader := -fno-builtin
BOOT_TEST_DEPS += $(B)/tests/test-loader.efi
