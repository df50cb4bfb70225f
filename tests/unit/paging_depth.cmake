# The paging-depth switch and the code-range protection of the EFI road on
# the simulated firmware, the trampoline block, and the boot-protocol road's
# choice of low memory for the switch.
velmorn_unit_test(paging_depth_test
  SOURCES ${VELMORN_TOP}/tests/unit/paging_depth_test.cpp
          ${KOVIX_EFI_STUB_FLOW_SOURCES}
  LIBS simfw
  FLAGS -fno-sanitize=function)

# The boot-protocol road's switch over stand-ins for CR3/CR4, CPUID, the BIOS
# data area and the trampoline call, with the low area mapped at its real
# (below 640 KiB) address.
kovix_modules(PAGING_SWITCH_HEAD_SOURCES
  boot-protocol/paging-switch-head common/paging-switch common/boot-string common/boot-libc)
velmorn_unit_test(paging_switch_head_test
  SOURCES ${VELMORN_TOP}/tests/unit/paging_switch_head_test.cpp ${PAGING_SWITCH_HEAD_SOURCES})
