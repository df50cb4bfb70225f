# The stub's firmware sources, named once for every unit suite and fuzz target
# that links them. mem-builtins.cpp stays out: the host's C library has those
# routines already.
file(GLOB VELMORN_STUB_SOURCES CONFIGURE_DEPENDS ${VELMORN_TOP}/src/boot/*.cpp ${VELMORN_TOP}/src/fundamental/*.cpp)
list(FILTER VELMORN_STUB_SOURCES EXCLUDE REGEX "/mem-builtins\\.cpp$")

# The text layer every other stub file calls (logging, strings, memory
# helpers). Suites and fuzz targets that test one piece bring their own
# firmware tables (ST, BS, RT), so they cannot link stub.cpp and with it the
# main flow: they name their piece and add these.
set(VELMORN_STUB_TEXT_SOURCES
    ${VELMORN_TOP}/src/boot/log.cpp
    ${VELMORN_TOP}/src/boot/efi-string.cpp
    ${VELMORN_TOP}/src/boot/util.cpp
    ${VELMORN_TOP}/src/fundamental/string-util-fundamental.cpp)

# The PE section lookup with the hardware-ID choice of .dtbauto it calls, and
# the SMBIOS and devicetree readers behind that choice.
set(VELMORN_STUB_PE_SOURCES
    ${VELMORN_TOP}/src/boot/pe.cpp
    ${VELMORN_TOP}/src/boot/chid.cpp
    ${VELMORN_TOP}/src/boot/smbios.cpp
    ${VELMORN_TOP}/src/boot/devicetree.cpp
    ${VELMORN_TOP}/src/fundamental/sha1-fundamental.cpp)
