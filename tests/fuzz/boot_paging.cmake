# The boot identity mapper over random ranges and depths (bounded page use, no
# existing entry changed, identity leaves inside the range only).
kovix_modules(BOOT_PAGING_FUZZ_SOURCES boot-protocol/ident-map)
velmorn_fuzz_target(boot_paging
  SOURCES ${VELMORN_TOP}/tests/fuzz/boot_paging_fuzz.cpp
          ${BOOT_PAGING_FUZZ_SOURCES} ${KOVIX_BOOT_CONSOLE_SOURCES})
