# The boot-protocol road's identity page tables (builder, set-up, attribute
# change) and boot exception handling (gates, page-fault decisions, NMI count)
# on host memory, with the console recording what the stops print.
kovix_modules(BOOT_PAGING_SOURCES boot-protocol/ident-map boot-protocol/boot-exceptions)
velmorn_unit_test(boot_paging_test
  SOURCES ${VELMORN_TOP}/tests/unit/boot_paging_test.cpp
          ${BOOT_PAGING_SOURCES}
          ${KOVIX_BOOT_CONSOLE_SOURCES}
          ${VELMORN_TOP}/tests/unit/decompressor_support.cpp)
