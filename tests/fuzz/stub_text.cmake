# Fuzz targets of the stub's text routines: the format engine over outside
# string arguments, the UTF-8 conversion and the command-line clean-up.
set(STUB_TEXT_SRC ${VELMORN_STUB_TEXT_SOURCES} ${VELMORN_TOP}/tests/fuzz/stub_text_firmware.cpp)
velmorn_fuzz_target(stub_format SOURCES ${VELMORN_TOP}/tests/fuzz/stub_format_fuzz.cpp ${STUB_TEXT_SRC})
velmorn_fuzz_target(stub_utf8 SOURCES ${VELMORN_TOP}/tests/fuzz/stub_utf8_fuzz.cpp ${STUB_TEXT_SRC})
velmorn_fuzz_target(stub_cmdline SOURCES ${VELMORN_TOP}/tests/fuzz/stub_cmdline_fuzz.cpp ${STUB_TEXT_SRC})
