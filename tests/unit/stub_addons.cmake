# The add-on loader and the devicetree install on the simulated firmware,
# with a whole boot through the main flow, which pulls in every stub source.
velmorn_unit_test(stub_addons_test
  SOURCES ${VELMORN_TOP}/tests/unit/stub_addons_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_devicetree_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_addons_support.cpp
          ${VELMORN_STUB_SOURCES}
  LIBS simfw)
