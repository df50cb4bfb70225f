# The kernel image's EFI stub: initrd loading (LoadFile2 and "initrd=" files),
# PCR 9 measurement, Secure Boot state, memory-overwrite request and the
# event-log table, on the simulated firmware; the event-log walk on buffers.
velmorn_unit_test(efi_stub_initrd_test
  SOURCES ${VELMORN_TOP}/tests/unit/efi_stub_initrd_test.cpp
          ${VELMORN_TOP}/tests/unit/efi_stub_event_log_test.cpp
          ${KOVIX_EFI_STUB_FLOW_SOURCES}
  LIBS simfw
  # The call layer calls firmware functions through a generic word-argument
  # type on purpose (same registers under the Microsoft convention).
  FLAGS -fno-sanitize=function)
