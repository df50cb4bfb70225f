# The stub's firmware sources, named once for every unit suite and fuzz target
# that links them. mem-builtins.cpp stays out: the host's C library has those
# routines already.
file(GLOB VELMORN_STUB_SOURCES CONFIGURE_DEPENDS ${VELMORN_TOP}/src/boot/*.cpp ${VELMORN_TOP}/src/fundamental/*.cpp)
list(FILTER VELMORN_STUB_SOURCES EXCLUDE REGEX "/mem-builtins\\.cpp$")

# The layer every other stub file calls: the firmware's tables, logging,
# strings and memory helpers. Suites and fuzz targets that test one piece
# name that piece and add these, and point ST, BS and RT at their own
# firmware; only the suites of the main flow link stub.cpp.
set(VELMORN_STUB_TEXT_SOURCES
    ${VELMORN_TOP}/src/boot/firmware-tables.cpp
    ${VELMORN_TOP}/src/boot/log.cpp
    ${VELMORN_TOP}/src/boot/efi-string.cpp
    ${VELMORN_TOP}/src/boot/util.cpp
    ${VELMORN_TOP}/src/fundamental/string-util-fundamental.cpp)

# The UKI section lookup with the .dtbauto choice: the PE parser, the choice
# on top of it, and the hardware-ID, SMBIOS and devicetree readers behind it.
set(VELMORN_STUB_DTBAUTO_SOURCES
    ${VELMORN_TOP}/src/boot/pe.cpp
    ${VELMORN_TOP}/src/boot/dtbauto.cpp
    ${VELMORN_TOP}/src/boot/chid.cpp
    ${VELMORN_TOP}/src/boot/smbios.cpp
    ${VELMORN_TOP}/src/boot/devicetree.cpp
    ${VELMORN_TOP}/src/fundamental/sha1-fundamental.cpp)
