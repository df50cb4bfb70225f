# The random-seed refresh, its SHA-256 and the GPT discovery that finds the
# ESP, on the simulated firmware.
velmorn_unit_test(random_seed_test
  SOURCES ${VELMORN_TOP}/tests/unit/sha256_test.cpp
          ${VELMORN_TOP}/tests/unit/part_discovery_test.cpp
          ${VELMORN_TOP}/tests/unit/random_seed_test.cpp
          ${VELMORN_TOP}/src/boot/random-seed.cpp
          ${VELMORN_TOP}/src/boot/part-discovery.cpp
          ${VELMORN_TOP}/src/fundamental/sha256-fundamental.cpp
          ${VELMORN_TOP}/src/boot/device-path-util.cpp
          ${VELMORN_TOP}/src/boot/file-util.cpp
          ${VELMORN_TOP}/src/boot/efivars.cpp
          ${VELMORN_STUB_TEXT_SOURCES}
  LIBS simfw)
