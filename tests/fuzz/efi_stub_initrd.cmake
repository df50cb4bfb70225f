# Fuzz targets of the kernel image's initrd and event-log code: the TPM
# event-log walk (crypto-agile log and final-events table) and the
# "initrd=" option scanner over raw load options.
velmorn_fuzz_target(efi_stub_event_log
  SOURCES ${VELMORN_TOP}/tests/fuzz/efi_stub_event_log_fuzz.cpp
          ${VELMORN_TOP}/kernel-image/efi-stub/event-log.cpp)
velmorn_fuzz_target(efi_stub_initrd_option
  SOURCES ${VELMORN_TOP}/tests/fuzz/efi_stub_initrd_option_fuzz.cpp
          ${VELMORN_TOP}/kernel-image/efi-stub/initrd-options.cpp)
