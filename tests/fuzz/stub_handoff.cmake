# Fuzz targets of the stub's kernel hand-off and initrd writer: the road
# choice over arbitrary kernel bytes, and the cpio writer read back by a
# small independent reader.
set(STUB_HANDOFF_FUZZ_SRC ${VELMORN_STUB_TEXT_SOURCES} ${VELMORN_TOP}/tests/fuzz/stub_text_firmware.cpp)
velmorn_fuzz_target(stub_kovix_road
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_kovix_road_fuzz.cpp
            ${VELMORN_TOP}/src/boot/kovix.cpp ${VELMORN_TOP}/src/boot/kovix_x86.cpp
            ${VELMORN_TOP}/src/boot/secure-boot.cpp ${VELMORN_TOP}/src/boot/efivars.cpp
            ${VELMORN_TOP}/src/boot/device-path-util.cpp ${VELMORN_TOP}/src/boot/file-util.cpp
            ${VELMORN_TOP}/src/boot/pe.cpp ${STUB_HANDOFF_FUZZ_SRC})
velmorn_fuzz_target(stub_cpio_roundtrip
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_cpio_roundtrip_fuzz.cpp
            ${VELMORN_TOP}/src/boot/cpio.cpp ${STUB_HANDOFF_FUZZ_SRC})
