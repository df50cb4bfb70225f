# The stub's core: files, device paths, variables, PE sections and profiles,
# and the entry point with the first steps of the main flow, on the
# simulated firmware.
velmorn_unit_test(stub_core_test
  SOURCES ${VELMORN_TOP}/tests/unit/stub_core_pe_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_core_files_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_core_device_path_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_core_efivars_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_core_stub_test.cpp
          ${VELMORN_TOP}/src/boot/stub.cpp
          ${VELMORN_TOP}/src/boot/cmdline.cpp
          ${VELMORN_TOP}/src/boot/cpio.cpp
          ${VELMORN_TOP}/src/boot/cpio-writer.cpp
          ${VELMORN_TOP}/src/boot/kovix.cpp
          ${VELMORN_TOP}/src/boot/kovix_x86.cpp
          ${VELMORN_TOP}/src/boot/secure-boot.cpp
          ${VELMORN_TOP}/src/boot/export-vars.cpp
          ${VELMORN_TOP}/src/boot/later-stand-ins.cpp
          ${VELMORN_TOP}/src/boot/measure.cpp
          ${VELMORN_TOP}/src/boot/smbios.cpp
          ${VELMORN_TOP}/src/boot/pe.cpp
          ${VELMORN_TOP}/src/boot/device-path-util.cpp
          ${VELMORN_TOP}/src/boot/file-util.cpp
          ${VELMORN_TOP}/src/boot/efivars.cpp
          ${VELMORN_TOP}/src/boot/log.cpp
          ${VELMORN_TOP}/src/boot/efi-string.cpp
          ${VELMORN_TOP}/src/boot/util.cpp
          ${VELMORN_TOP}/src/fundamental/string-util-fundamental.cpp
  LIBS simfw)
