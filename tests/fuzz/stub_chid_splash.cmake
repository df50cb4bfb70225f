# Fuzz targets of the stub's hardware-ID and splash parsers: the .hwids
# entry walk and matching, and the BMP checks with the decoder behind them.
set(STUB_CHID_SPLASH_FUZZ_SRC ${VELMORN_STUB_TEXT_SOURCES} ${VELMORN_TOP}/tests/fuzz/stub_text_firmware.cpp)
velmorn_fuzz_target(stub_hwids
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_hwids_fuzz.cpp ${VELMORN_STUB_DTBAUTO_SOURCES} ${STUB_CHID_SPLASH_FUZZ_SRC})
velmorn_fuzz_target(stub_splash_bmp
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_splash_bmp_fuzz.cpp ${VELMORN_TOP}/src/boot/splash.cpp
            ${STUB_CHID_SPLASH_FUZZ_SRC})
