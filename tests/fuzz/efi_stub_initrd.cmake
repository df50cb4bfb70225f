# Fuzz targets of the kernel image's initrd and event-log code: the TPM
# event-log walk (crypto-agile log and final-events table) and the
# "initrd=" option scanner over raw load options.
kovix_modules(EVENT_LOG_FUZZ_SOURCES efi-stub/event-log)
velmorn_fuzz_target(efi_stub_event_log
  SOURCES ${VELMORN_TOP}/tests/fuzz/efi_stub_event_log_fuzz.cpp ${EVENT_LOG_FUZZ_SOURCES})
kovix_modules(INITRD_OPTION_FUZZ_SOURCES efi-stub/initrd-options)
velmorn_fuzz_target(efi_stub_initrd_option
  SOURCES ${VELMORN_TOP}/tests/fuzz/efi_stub_initrd_option_fuzz.cpp ${INITRD_OPTION_FUZZ_SOURCES})
