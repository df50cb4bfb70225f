# The zstd decoder linked into kovix: Debian's libzstd source package, fetched
# with apt-get source through a private apt configuration (the machine's apt
# set-up is never touched), pinned to the installed libzstd-dev, and compiled
# freestanding with the image's flags. Exports ZSTD_OBJS for the image link and
# $(B)/zstd/libzstd-decompress.a (the same objects) for host tests and the bench.
#
# zstd picks its BMI2 loops at run time (DYNAMIC_BMI2=1, with the x86-64
# Huffman loops of huf_decompress_amd64.S; both use general registers only,
# which a unit test checks in every kovix object). The question it asks the
# processor goes to the decompressor's feature record instead of a CPUID of
# zstd's own: zstd-shim/zstd-cpu.h is forced in ahead of every zstd source
# (-include) and takes the include guard of zstd's lib/common/cpu.h, so that
# file, included by relative path and so out of reach of the include path, is
# never compiled; Debian's sources stay as fetched. A zstd whose cpu.h changes
# its guard or names fails to compile (two definitions) or to link, loudly.

ZSTD_PACKAGE_VERSION := $(shell dpkg-query -W -f='$${Version}' libzstd-dev 2>/dev/null)
# Upstream part of the Debian version (1.5.4+dfsg2-5+deb12u1 -> 1.5.4+dfsg2)
# and the release zstd.h must announce (-> 1.5.4).
ZSTD_UPSTREAM := $(firstword $(subst -, ,$(ZSTD_PACKAGE_VERSION)))
ZSTD_RELEASE := $(firstword $(subst +, ,$(ZSTD_UPSTREAM)))

ZSTD_CACHE := $(B)/zstd-src
ZSTD_TREE := $(ZSTD_CACHE)/tree
# Named after the installed version: an upgrade of libzstd-dev fetches anew.
ZSTD_STAMP := $(ZSTD_CACHE)/verified-$(ZSTD_PACKAGE_VERSION)
ZSTD_OUT := $(B)/zstd

ZSTD_SOURCES := common/entropy_common common/error_private common/fse_decompress \
                common/xxhash common/zstd_common decompress/huf_decompress \
                decompress/zstd_ddict decompress/zstd_decompress \
                decompress/zstd_decompress_block
ZSTD_ASM_SOURCES := decompress/huf_decompress_amd64
ZSTD_OBJS := $(foreach s,$(ZSTD_SOURCES) $(ZSTD_ASM_SOURCES),$(ZSTD_OUT)/obj/$(notdir $(s)).o)
ZSTD_HOST_LIB := $(ZSTD_OUT)/libzstd-decompress.a
# The earlier build (no BMI2 dispatch, no assembly), made only for make bench,
# which measures the decoder against it.
ZSTD_PORTABLE_OBJS := $(foreach s,$(ZSTD_SOURCES),$(ZSTD_OUT)/portable/$(notdir $(s)).o)
ZSTD_PORTABLE_LIB := $(ZSTD_OUT)/portable/libzstd-decompress.a

# The decompressor runs with SSE off and shares its stack with exception
# handlers, and kovix runs at any address: the image's flags. Our own tiny
# libc headers stand in for the system's.
ZSTD_SHIM := $(TOP)/kernel-image/common/zstd-shim
ZSTD_BASE_FLAGS := $(FW_CFLAGS) -mgeneral-regs-only -fpie -fvisibility=hidden \
                   -fdirect-access-external-data \
                   -fno-stack-protector -nostdlibinc -isystem $(ZSTD_SHIM) \
                   -DZSTD_NO_TRACE -DZSTD_LEGACY_SUPPORT=0 -DZSTDLIB_VISIBLE= -w
ZSTD_ASFLAGS := $(ZSTD_BASE_FLAGS) -DDYNAMIC_BMI2=1
ZSTD_CFLAGS := $(ZSTD_ASFLAGS) -include $(ZSTD_SHIM)/zstd-cpu.h
ZSTD_PORTABLE_CFLAGS := $(ZSTD_BASE_FLAGS) -DZSTD_DISABLE_ASM -DDYNAMIC_BMI2=0

ZSTD_APT := $(ZSTD_CACHE)/apt
ZSTD_APT_OPTS := -o Dir::Etc::sourcelist=$(ZSTD_APT)/sources.list \
                 -o Dir::Etc::sourceparts=$(ZSTD_APT)/sources.list.d \
                 -o Dir::State::Lists=$(ZSTD_APT)/lists \
                 -o Dir::Cache=$(ZSTD_APT)/cache \
                 -o APT::Sandbox::User=root -q

# Fetch once. apt checks the downloaded files against the signed Sources
# index, dpkg-source -x checks them against the .dsc, and zstd.h must carry
# the installed release. When the mirror no longer serves the exact Debian
# revision, the newest source of the same upstream release is taken and said.
$(ZSTD_STAMP):
	@test -n "$(ZSTD_PACKAGE_VERSION)" || { echo "zstd: libzstd-dev is not installed" >&2; exit 1; }
	$(Q)set -euo pipefail; \
	 rm -rf $(ZSTD_APT) $(ZSTD_CACHE)/fetch; \
	 mkdir -p $(ZSTD_APT)/sources.list.d $(ZSTD_APT)/lists/partial \
	          $(ZSTD_APT)/cache/archives/partial $(ZSTD_CACHE)/fetch; \
	 codename=$$(. /etc/os-release && echo $$VERSION_CODENAME); \
	 key=/usr/share/keyrings/debian-archive-keyring.gpg; \
	 { echo "deb-src [signed-by=$$key] http://deb.debian.org/debian $$codename main"; \
	   echo "deb-src [signed-by=$$key] http://deb.debian.org/debian $$codename-updates main"; \
	   echo "deb-src [signed-by=$$key] http://deb.debian.org/debian-security $$codename-security main"; \
	 } > $(ZSTD_APT)/sources.list; \
	 echo "zstd: fetching Debian source libzstd $(ZSTD_PACKAGE_VERSION)"; \
	 apt-get $(ZSTD_APT_OPTS) update >$(ZSTD_CACHE)/apt-update.log 2>&1 \
	   || { cat $(ZSTD_CACHE)/apt-update.log >&2; exit 1; }; \
	 cd $(ZSTD_CACHE)/fetch; \
	 if ! apt-get $(ZSTD_APT_OPTS) source --download-only libzstd=$(ZSTD_PACKAGE_VERSION) \
	        >$(ZSTD_CACHE)/apt-source.log 2>&1; then \
	   alt=$$(apt-cache $(ZSTD_APT_OPTS) showsrc libzstd | sed -n 's/^Version: //p' \
	          | grep -F -- '$(ZSTD_UPSTREAM)-' | grep -vxF -- '$(ZSTD_PACKAGE_VERSION)' \
	          | sort -V | tail -n 1); \
	   test -n "$$alt" || { cat $(ZSTD_CACHE)/apt-source.log >&2; exit 1; }; \
	   echo "zstd: source $(ZSTD_PACKAGE_VERSION) not downloadable; using $$alt (same upstream $(ZSTD_UPSTREAM))"; \
	   rm -f ./*; \
	   apt-get $(ZSTD_APT_OPTS) source --download-only libzstd=$$alt >>$(ZSTD_CACHE)/apt-source.log 2>&1 \
	     || { cat $(ZSTD_CACHE)/apt-source.log >&2; exit 1; }; \
	 fi; \
	 dsc=$$(ls libzstd_*.dsc); \
	 dpkg-source --no-copy -x "$$dsc" tree >$(ZSTD_CACHE)/dpkg-source.log 2>&1 \
	   || { cat $(ZSTD_CACHE)/dpkg-source.log >&2; exit 1; }; \
	 h=tree/lib/zstd.h; \
	 v=$$(awk '/define ZSTD_VERSION_(MAJOR|MINOR|RELEASE) /{printf "%s%s", sep, $$3; sep="."}' $$h); \
	 test "$$v" = "$(ZSTD_RELEASE)" || { echo "zstd: $$h says $$v, expected $(ZSTD_RELEASE)" >&2; exit 1; }; \
	 for s in $(ZSTD_SOURCES); do test -f tree/lib/$$s.c; done; \
	 for s in $(ZSTD_ASM_SOURCES); do test -f tree/lib/$$s.S; done; \
	 rm -rf $(ZSTD_TREE); mv tree $(ZSTD_TREE); \
	 echo "$$dsc $$v" > $@

ZSTD_SHIM_HEADERS := $(wildcard $(ZSTD_SHIM)/*.h) mk/zstd.mk

$(ZSTD_OUT)/obj/%.o: $(ZSTD_STAMP) $(ZSTD_SHIM_HEADERS)
	@mkdir -p $(@D)
	$(call quiet,CC,$@)
	$(Q)$(CC) $(ZSTD_CFLAGS) -c $(ZSTD_TREE)/lib/$(filter %/$*,$(ZSTD_SOURCES)).c -o $@

$(ZSTD_OUT)/obj/huf_decompress_amd64.o: $(ZSTD_STAMP) mk/zstd.mk
	@mkdir -p $(@D)
	$(call quiet,AS,$@)
	$(Q)$(CC) $(ZSTD_ASFLAGS) -c $(ZSTD_TREE)/lib/decompress/huf_decompress_amd64.S -o $@

$(ZSTD_OUT)/portable/%.o: $(ZSTD_STAMP) $(ZSTD_SHIM_HEADERS)
	@mkdir -p $(@D)
	$(call quiet,CC,$@)
	$(Q)$(CC) $(ZSTD_PORTABLE_CFLAGS) -c $(ZSTD_TREE)/lib/$(filter %/$*,$(ZSTD_SOURCES)).c -o $@

$(ZSTD_HOST_LIB): $(ZSTD_OBJS)
$(ZSTD_PORTABLE_LIB): $(ZSTD_PORTABLE_OBJS)
$(ZSTD_HOST_LIB) $(ZSTD_PORTABLE_LIB):
	@rm -f $@
	$(call quiet,AR,$@)llvm-ar-19 rcs $@ $^

zstd: $(ZSTD_OBJS) $(ZSTD_HOST_LIB)
.PHONY: zstd

FW_TARGETS += $(ZSTD_OBJS)
HOST_DEPS += $(ZSTD_HOST_LIB)

# A unit test disassembles every object of the image and the linked image
# (no SIMD instruction; the C library routines do not call back into
# memcpy/memmove/memset), next to the zstd objects.
ifneq ($(KOVIX_ELF),)
HOST_DEPS += $(KOVIX_ELF)
endif
