# Test EFI applications: each tests/efi-apps/<name>.cpp becomes build/tests/<name>.efi,
# linked like the stub (static PIE, src/boot/stub.ld) and converted by tools/elf2pe.py.
# Per application, optional:
#   TEST_APP_EXTRA_<name> := more sources (.cpp/.S, paths from the top) linked in
#   TEST_APP_ENTRY_<name> := entry symbol (default efi_main, extern "C", EFIAPI)
#   TEST_APP_PEFLAGS_<name> := extra tools/elf2pe.py options (image version is 1.0 unless
#                              --image-version says otherwise: 0 sends a kernel to the handover road)
#   TEST_APP_CXXFLAGS_<name> := extra compiler flags for <name>.cpp

TEST_APP_SRCS := $(sort $(wildcard $(TOP)/tests/efi-apps/*.cpp))
TEST_APPS     := $(patsubst $(TOP)/tests/efi-apps/%.cpp,$(B)/tests/%.efi,$(TEST_APP_SRCS))
TEST_APP_CXXFLAGS := $(FW_CXXFLAGS) -fPIE -fvisibility=hidden -fmacro-prefix-map=$(TOP)/= -fno-stack-protector -MMD -MP
TEST_APP_LDFLAGS  := -pie --no-dynamic-linker -z norelro --no-undefined -T $(TOP)/src/boot/stub.ld
# Files that define the C memory routines must not have their loops turned into calls to them.
FW_NOBUILTIN := mem-builtins.cpp

$(B)/tests/obj/%.o: $(TOP)/tests/efi-apps/%.cpp $(TOP)/mk/test-apps.mk
	@mkdir -p $(@D)
	$(call quiet,CC,$<)$(CXX) $(TEST_APP_CXXFLAGS) $(TEST_APP_CXXFLAGS_$*) -c $< -o $@

$(B)/tests/obj/extra/%.o: $(TOP)/%.cpp
	@mkdir -p $(@D)
	$(call quiet,CC,$<)$(CXX) $(TEST_APP_CXXFLAGS) $(if $(filter $(FW_NOBUILTIN),$(notdir $<)),-fno-builtin) -c $< -o $@

$(B)/tests/obj/extra/%.o: $(TOP)/%.S
	@mkdir -p $(@D)
	$(call quiet,AS,$<)$(CC) $(FW_CFLAGS) -fPIE -c $< -o $@

test_app_extra_objs = $(patsubst %,$(B)/tests/obj/extra/%.o,$(basename $(TEST_APP_EXTRA_$(1))))

.SECONDEXPANSION:
$(B)/tests/%.elf: $(B)/tests/obj/%.o $$(call test_app_extra_objs,$$*) $(TOP)/src/boot/stub.ld
	$(call quiet,LD,$@)$(LD) $(TEST_APP_LDFLAGS) -e $(or $(TEST_APP_ENTRY_$*),efi_main) -o $@ $(filter %.o,$^)

$(B)/tests/%.efi: $(B)/tests/%.elf $(TOP)/tools/elf2pe.py $(TOP)/tools/elf64.py $(TOP)/mk/test-apps.mk
	$(call quiet,GEN,$@)$(PY) $(TOP)/tools/elf2pe.py --image-version 1.0 $(TEST_APP_PEFLAGS_$*) $< $@

-include $(patsubst $(TOP)/tests/efi-apps/%.cpp,$(B)/tests/obj/%.d,$(TEST_APP_SRCS))

.SECONDARY: $(TEST_APPS:.efi=.elf) $(patsubst $(TOP)/tests/efi-apps/%.cpp,$(B)/tests/obj/%.o,$(TEST_APP_SRCS))

test-apps: $(TEST_APPS)
.PHONY: test-apps
FW_TARGETS += $(TEST_APPS)
