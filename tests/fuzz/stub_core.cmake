# Fuzz targets of the stub's device-path and PE code: the built-in
# device-path text, the extra-directory derivation and the PE section and
# profile lookup. Each copies its input into a buffer of exactly that size so
# that AddressSanitizer sees any read past the end.
set(STUB_CORE_FUZZ_SRC ${VELMORN_STUB_TEXT_SOURCES} ${VELMORN_TOP}/tests/fuzz/stub_text_firmware.cpp)
velmorn_fuzz_target(stub-device-path-text
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_core_device_path_fuzz.cpp
            ${VELMORN_TOP}/src/boot/device-path-util.cpp ${STUB_CORE_FUZZ_SRC})
velmorn_fuzz_target(stub-extra-dir
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_core_extra_dir_fuzz.cpp
            ${VELMORN_TOP}/src/boot/device-path-util.cpp ${STUB_CORE_FUZZ_SRC})
velmorn_fuzz_target(stub-pe-sections
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_core_pe_fuzz.cpp
            ${VELMORN_STUB_DTBAUTO_SOURCES} ${STUB_CORE_FUZZ_SRC})
