# The kernel image's modules, read from the sources.list of each kernel-image
# folder, the lists mk/kovix.mk builds the image from: one module a line,
# "name: files", "image:" before a file only the image builds. A module is
# named folder/name (common/boot-string, efi-stub/main; header at the top).
# kovix_modules(VAR module...) sets VAR to the modules' files without the
# image-only ones, so a suite links whole modules. The test fakes that stand
# in for a module's neighbours are named by the suites and in the groups
# below, never in the lists.
file(GLOB KOVIX_SOURCE_LISTS ${VELMORN_TOP}/kernel-image/sources.list
     ${VELMORN_TOP}/kernel-image/*/sources.list)
set(KOVIX_MODULES)
foreach(list_file ${KOVIX_SOURCE_LISTS})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  get_filename_component(folder_dir ${list_file} DIRECTORY)
  file(RELATIVE_PATH folder ${VELMORN_TOP}/kernel-image ${folder_dir})
  file(STRINGS ${list_file} module_lines REGEX "^[a-z0-9-]+:")
  foreach(line ${module_lines})
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(REGEX MATCH "^([a-z0-9-]+):(.*)$" matched "${line}")
    if(folder STREQUAL "")
      set(module ${CMAKE_MATCH_1})
    else()
      set(module ${folder}/${CMAKE_MATCH_1})
    endif()
    separate_arguments(module_files UNIX_COMMAND "${CMAKE_MATCH_2}")
    set(host_files)
    foreach(f ${module_files})
      if(NOT f MATCHES "^image:")
        list(APPEND host_files ${folder_dir}/${f})
      endif()
    endforeach()
    list(APPEND KOVIX_MODULES ${module})
    set(KOVIX_MODULE_${module} ${host_files})
  endforeach()
endforeach()

function(kovix_modules out)
  set(files)
  foreach(m ${ARGN})
    if(NOT m IN_LIST KOVIX_MODULES)
      message(FATAL_ERROR "kovix_modules: no module ${m} in kernel-image/*/sources.list")
    endif()
    list(APPEND files ${KOVIX_MODULE_${m}})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Groups of modules that several suites and fuzz targets link, with the test
# fakes the group's piece shares between them; the halt and boot parameter
# pointer differ (tests/unit/decompressor_support.cpp records,
# tests/fuzz/decompressor_fuzz_support.cpp jumps back), so each side adds
# its own.

# The boot console with its formatter, and the string and memory routines
# under it (the command line is bounded by phys-mem's limit).
kovix_modules(KOVIX_BOOT_CONSOLE_SOURCES
  common/boot-console common/boot-string common/phys-mem common/boot-libc common/format)

# The unpacker (zstd comes from ${VELMORN_BUILD}/zstd/libzstd-decompress.a,
# which asks the processor-feature record whether to use BMI2).
kovix_modules(KOVIX_DECOMPRESSOR_SOURCES common/unpack common/cpu-features)
list(APPEND KOVIX_DECOMPRESSOR_SOURCES ${KOVIX_BOOT_CONSOLE_SOURCES})

# The boot-protocol extraction driver, the EFI-table readers, the ACPI lookup
# and the serial set-up over a synthetic physical memory image, with their
# neighbours faked.
kovix_modules(KOVIX_BOOT_DRIVER_SOURCES
  boot-protocol/extract boot-protocol/sanitise common/boot-efi boot-protocol/acpi boot-protocol/serial
  common/phys-mem)
list(APPEND KOVIX_BOOT_DRIVER_SOURCES ${KOVIX_BOOT_CONSOLE_SOURCES}
  ${VELMORN_TOP}/tests/unit/boot_driver_fakes.cpp)

# The #VC handler with the instruction decoder and feature record it reads.
kovix_modules(KOVIX_VC_HANDLER_SOURCES cc-guest/vc-handler cc-guest/insn-decoder common/cpu-features)
list(APPEND KOVIX_VC_HANDLER_SOURCES ${KOVIX_BOOT_CONSOLE_SOURCES})

# The SEV guest support against a fake hypervisor.
kovix_modules(KOVIX_SEV_SOURCES
  cc-guest/sev cc-guest/vc-handler cc-guest/insn-decoder common/cpu-features common/phys-mem)
list(APPEND KOVIX_SEV_SOURCES ${VELMORN_TOP}/tests/unit/sev_support.cpp)

# Randomised placement, the boot entropy mixer and the processor-feature record.
kovix_modules(KOVIX_PLACEMENT_SOURCES
  boot-protocol/kaslr common/boot-entropy common/cpu-features common/boot-string)

# The EFI stub's firmware layer: memory, the typed services, the call layer and
# the stub console, with the image around them faked.
kovix_modules(KOVIX_EFI_STUB_BASE_SOURCES
  efi-stub/memory efi-stub/stub-services efi-stub/efi-call efi-stub/stub-console
  common/format common/boot-string common/phys-mem common/boot-libc)
list(APPEND KOVIX_EFI_STUB_BASE_SOURCES ${VELMORN_TOP}/tests/unit/efi_stub_flow_support.cpp)

# The firmware steps on that layer: graphics, and PCI with Apple and SMBIOS.
kovix_modules(KOVIX_EFI_STUB_GRAPHICS_SOURCES efi-stub/graphics)
list(APPEND KOVIX_EFI_STUB_GRAPHICS_SOURCES ${KOVIX_EFI_STUB_BASE_SOURCES})
kovix_modules(KOVIX_EFI_STUB_PCI_SOURCES efi-stub/pci)
list(APPEND KOVIX_EFI_STUB_PCI_SOURCES ${KOVIX_EFI_STUB_BASE_SOURCES})
kovix_modules(KOVIX_EFI_STUB_SERVICES_SOURCES efi-stub/graphics efi-stub/pci)
list(APPEND KOVIX_EFI_STUB_SERVICES_SOURCES ${KOVIX_EFI_STUB_BASE_SOURCES})

# The EFI stub's whole flow. SEV and the platform's memory acceptance need the
# rest of the guest support and the boot-protocol road's identity tables, so
# the flow sees a machine without SEV (no encryption bit) whose acceptance
# does nothing (the *_neutral_support.cpp fakes).
kovix_modules(KOVIX_EFI_STUB_FLOW_SOURCES
  efi-stub/main efi-stub/flow-state efi-stub/options efi-stub/exit efi-stub/random
  efi-stub/unaccepted-memory cc-guest/accept-memory efi-stub/memory-protection
  common/paging-switch efi-stub/initrd efi-stub/initrd-options efi-stub/measure
  efi-stub/event-log efi-stub/protocol-calls)
list(APPEND KOVIX_EFI_STUB_FLOW_SOURCES
  ${VELMORN_TOP}/tests/unit/unaccepted_neutral_support.cpp
  ${VELMORN_TOP}/tests/unit/sev_neutral_support.cpp
  ${KOVIX_EFI_STUB_SERVICES_SOURCES})
