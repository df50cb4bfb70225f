# The GPT reader behind the random-seed refresh, over arbitrary disk bytes.
velmorn_fuzz_target(gpt_discovery
    SOURCES ${VELMORN_TOP}/tests/fuzz/gpt_discovery_fuzz.cpp
            ${VELMORN_TOP}/src/boot/part-discovery.cpp
            ${VELMORN_TOP}/src/boot/device-path-util.cpp
            ${VELMORN_TOP}/src/boot/file-util.cpp
            ${VELMORN_STUB_TEXT_SOURCES} ${VELMORN_TOP}/tests/fuzz/stub_text_firmware.cpp)
