# Fuzz targets of the stub's device-path and PE code: the built-in
# device-path text, the extra-directory derivation and the PE section and
# profile lookup. Each copies its input into a buffer of exactly that size so
# that AddressSanitizer sees any read past the end.
set(STUB_CORE_FUZZ_SRC ${VELMORN_STUB_TEXT_SOURCES} ${VELMORN_TOP}/tests/fuzz/stub_text_firmware.cpp)
velmorn_fuzz_target(stub_device_path_text
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_device_path_text_fuzz.cpp
            ${VELMORN_TOP}/src/boot/device-path-util.cpp ${STUB_CORE_FUZZ_SRC})
velmorn_fuzz_target(stub_extra_dir
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_extra_dir_fuzz.cpp
            ${VELMORN_TOP}/src/boot/device-path-util.cpp ${STUB_CORE_FUZZ_SRC})
velmorn_fuzz_target(stub_pe_sections
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_pe_sections_fuzz.cpp
            ${VELMORN_STUB_DTBAUTO_SOURCES} ${STUB_CORE_FUZZ_SRC})
