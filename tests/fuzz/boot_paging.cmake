# The boot identity mapper over random ranges and depths (bounded page use, no
# existing entry changed, identity leaves inside the range only).
velmorn_fuzz_target(boot_paging
  SOURCES ${VELMORN_TOP}/tests/fuzz/boot_paging_fuzz.cpp
          ${VELMORN_TOP}/kernel-image/boot-protocol/ident-map.cpp
          ${KOVIX_BOOT_CONSOLE_SOURCES})
