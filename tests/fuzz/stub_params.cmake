# Fuzz targets of the stub's parameters: the passed arguments with their
# profile selector (load options and shell arguments), and the SMBIOS
# structure walk, string reading and OEM-string lookup over arbitrary tables.
set(STUB_PARAMS_FUZZ_SRC
    ${VELMORN_TOP}/src/boot/cmdline.cpp
    ${VELMORN_TOP}/src/boot/smbios.cpp
    ${VELMORN_TOP}/src/boot/measure.cpp
    ${VELMORN_TOP}/src/boot/efivars.cpp
    ${VELMORN_STUB_TEXT_SOURCES}
    ${VELMORN_TOP}/tests/fuzz/stub_text_firmware.cpp)
velmorn_fuzz_target(stub_params_arguments
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_params_arguments_fuzz.cpp ${STUB_PARAMS_FUZZ_SRC})
velmorn_fuzz_target(stub_params_smbios
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_params_smbios_fuzz.cpp ${STUB_PARAMS_FUZZ_SRC})
