# Fuzz target of the devicetree readers that add-on and embedded blobs pass:
# the header check and the root "compatible" lookup.
velmorn_fuzz_target(stub_addons_devicetree
    SOURCES ${VELMORN_TOP}/tests/fuzz/stub_addons_devicetree_fuzz.cpp
            ${VELMORN_TOP}/src/boot/devicetree.cpp
            ${VELMORN_STUB_TEXT_SOURCES} ${VELMORN_TOP}/tests/fuzz/stub_text_firmware.cpp)
