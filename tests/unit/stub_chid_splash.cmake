# The stub's hardware IDs (SHA-1, CHIDs, .hwids), the .dtbauto choice on top
# of the PE parser, and its boot splash (BMP checks, decoding, drawing), on
# the simulated firmware. The support file's stand-in devicetree readers
# replace devicetree.cpp's, so that file is left out.
set(STUB_CHID_SPLASH_SRC ${VELMORN_STUB_DTBAUTO_SOURCES})
list(REMOVE_ITEM STUB_CHID_SPLASH_SRC ${VELMORN_TOP}/src/boot/devicetree.cpp)
velmorn_unit_test(stub_chid_splash_test
  SOURCES ${VELMORN_TOP}/tests/unit/stub_chid_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_splash_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_chid_splash_support.cpp
          ${VELMORN_TOP}/src/boot/splash.cpp
          ${STUB_CHID_SPLASH_SRC}
          ${VELMORN_STUB_TEXT_SOURCES}
  LIBS simfw)
