# Fuzz targets of the stub's text routines: the format engine over outside
# string arguments, the UTF-8 conversion and the command-line clean-up.
set(STUB_TEXT_SRC ${VELMORN_STUB_TEXT_SOURCES} ${VELMORN_TOP}/tests/fuzz/stub_text_firmware.cpp)
velmorn_fuzz_target(stub-format SOURCES ${VELMORN_TOP}/tests/fuzz/stub_text_format_fuzz.cpp ${STUB_TEXT_SRC})
velmorn_fuzz_target(stub-utf8 SOURCES ${VELMORN_TOP}/tests/fuzz/stub_text_utf8_fuzz.cpp ${STUB_TEXT_SRC})
velmorn_fuzz_target(stub-cmdline SOURCES ${VELMORN_TOP}/tests/fuzz/stub_text_cmdline_fuzz.cpp ${STUB_TEXT_SRC})
