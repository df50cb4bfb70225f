// A boot-protocol loader for the boot tests (a fixture, not shipped): it puts
// kovix's protected-mode part at an exact address, builds a boot_params the way
// a boot-protocol loader does, leaves boot services and enters the 64-bit entry.
//
// Options come from the load options (the shell passes its whole line):
//   kernel=\path      kernel image on this volume (default \kovix)
//   addr=N            load address of the protected-mode part (default 16 MiB)
//   initrd=\path      initrd file, placed below 4 GiB
//   sentinel[=N]      non-zero sentinel (default 0xFF)
//   junk              junk (0xA5) in the bytes outside the ranges the road keeps
//                     for a set sentinel, except those the road reads (RSDP
//                     address, upper address halves); a marker (0x5A) in kept
//                     ranges that nothing reads
//   junk=all          the same, with junk in every byte outside the kept ranges
//                     (the head cleans the block before it reads the command
//                     line: ext_cmd_line_ptr's junk must never be used)
//   noefi             no efi_info: the kernel sees an e820-only block
//   rsdp=copy         acpi_rsdp_addr = a copy of the firmware's RSDP (a loader
//                     that found it itself)
//   setup_data=N      N setup_data records of one page, record k asked for at
//                     sd_base + k * sd_step (defaults 64 MiB, 16 MiB), anywhere
//                     below 4 GiB when that page is taken
//   indirect=A,L      a SETUP_INDIRECT record (inner type SETUP_IMA) naming
//                     [A, A + L), which the loader takes at exactly that place
//   sd_link=A         the chain's last link (the head when there are no
//                     records) names A instead of ending: a damaged chain
//   cmdline_at=A      the command-line address (cmd_line_ptr and
//                     ext_cmd_line_ptr) names A; nothing is put there
//   memmap_at=A       efi_info's memory-map address names A (the size and
//                     descriptor size stay those of the real map)
//   systab_at=A       efi_info's system-table address names A
//   rsdp_at=A         acpi_rsdp_addr names A
//   nmi               enters the kernel with an NMI pending: a first self-NMI
//                     is taken by the loader's own handler, which raises a
//                     second (held back until the next IRET) and enters the
//                     kernel from there
//   cmdline=...       the rest of the line, verbatim, is the kernel command line
#include "include/efi/efi.h"
#include "kernel-image/interface/boot-protocol.h"

extern "C" {
// -fno-builtin for this file (mk/test-loader.mk): these loops stay loops.
void *memcpy(void *d, const void *s, size_t n) {
  auto *o = static_cast<uint8_t *>(d);
  auto *i = static_cast<const uint8_t *>(s);
  while (n--) *o++ = *i++;
  return d;
}
void *memset(void *d, int c, size_t n) {
  auto *o = static_cast<uint8_t *>(d);
  while (n--) *o++ = static_cast<uint8_t>(c);
  return d;
}
void *memmove(void *d, const void *s, size_t n) {
  auto *o = static_cast<uint8_t *>(d);
  auto *i = static_cast<const uint8_t *>(s);
  if (o < i) return memcpy(d, s, n);
  while (n--) o[n] = i[n];
  return d;
}
int memcmp(const void *a, const void *b, size_t n) {
  auto *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  for (; n--; x++, y++)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}
}

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t PAGE = 4096;
constexpr uint64_t BELOW_4G = 0xFFFFFFFFull;
constexpr uint64_t KERNEL_LINK_BASE = 16 * MiB;  // the head never decompresses lower
constexpr size_t MAX_SETUP_DATA = 64;

EFI_SYSTEM_TABLE *g_st;
EFI_BOOT_SERVICES *g_bs;

// ---- console ---------------------------------------------------------------

void print(const char *s) {
  char16_t buf[128];
  while (*s) {
    size_t n = 0;
    for (; *s && n < 120; s++) {
      if (*s == '\n') buf[n++] = u'\r';
      buf[n++] = static_cast<uint8_t>(*s);
    }
    buf[n] = 0;
    g_st->ConOut->OutputString(g_st->ConOut, buf);
  }
}

void print_hex(uint64_t v) {
  char buf[19] = "0x";
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v);
  int i = 2;
  while (n) buf[i++] = tmp[--n];
  buf[i] = 0;
  print(buf);
}

void note(const char *what, uint64_t v) {
  print("test-loader: ");
  print(what);
  print(" ");
  print_hex(v);
  print("\n");
}

// Errors end the app: the tests watch for "test-loader: error:".
EFI_STATUS fail(const char *what, EFI_STATUS st) {
  print("test-loader: error: ");
  print(what);
  print(" (status ");
  print_hex(st);
  print(")\n");
  return EFI_ERROR(st) ? st : EFI_LOAD_ERROR;
}

// ---- options ---------------------------------------------------------------

struct Options {
  char16_t kernel[256] = u"\\kovix";
  char16_t initrd[256] = {};
  uint64_t addr = KERNEL_LINK_BASE;
  uint8_t sentinel = 0;
  bool junk = false;
  bool junk_all = false;
  bool noefi = false;
  bool rsdp_copy = false;
  bool nmi = false;
  uint64_t setup_data = 0;
  uint64_t sd_base = 64 * MiB;
  uint64_t sd_step = 16 * MiB;
  uint64_t indirect_addr = 0, indirect_len = 0;
  bool sd_link_set = false;
  uint64_t sd_link = 0;
  // An address the loader puts in a field of the block in place of its own.
  struct Forced {
    bool set = false;
    uint64_t at = 0;
  } cmdline_at, memmap_at, systab_at, rsdp_at;
  const char16_t *cmdline = nullptr;  // into the load options, up to their end
  size_t cmdline_len = 0;
};

bool starts_with(const char16_t *p, const char16_t *end, const char *word) {
  for (; *word; p++, word++)
    if (p >= end || *p != static_cast<char16_t>(*word)) return false;
  return true;
}

bool parse_number(const char16_t *p, const char16_t *end, uint64_t *out) {
  uint64_t base = 10, v = 0;
  if (end - p > 2 && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) base = 16, p += 2;
  if (p >= end) return false;
  for (; p < end; p++) {
    uint64_t d;
    if (*p >= u'0' && *p <= u'9')
      d = *p - u'0';
    else if (base == 16 && *p >= u'a' && *p <= u'f')
      d = *p - u'a' + 10;
    else if (base == 16 && *p >= u'A' && *p <= u'F')
      d = *p - u'A' + 10;
    else
      return false;
    if (v > (~0ull - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}

bool copy_path(const char16_t *p, const char16_t *end, char16_t (&out)[256]) {
  size_t n = 0;
  for (; p < end; p++) {
    if (n + 1 >= 256) return false;
    out[n++] = *p;
  }
  out[n] = 0;
  return n > 0;
}

// Words separated by blanks; the first word is the app itself when it names
// an .efi file (the shell passes its whole command line).
EFI_STATUS parse_options(const char16_t *s, size_t len, Options *o) {
  const char16_t *end = s + len;
  while (end > s && end[-1] == 0) end--;
  bool first = true;
  for (const char16_t *p = s; p < end;) {
    while (p < end && (*p == u' ' || *p == u'\t')) p++;
    if (p >= end) break;
    if (starts_with(p, end, "cmdline=")) {
      o->cmdline = p + 8;
      o->cmdline_len = static_cast<size_t>(end - o->cmdline);
      break;
    }
    const char16_t *w = p;
    while (p < end && *p != u' ' && *p != u'\t') p++;
    const char16_t *eq = w;
    while (eq < p && *eq != u'=') eq++;
    const char16_t *val = eq < p ? eq + 1 : p;
    uint64_t n = 0;
    bool ok = true;
    auto is = [&](const char *name) {
      const char16_t *q = w;
      for (; *name; q++, name++)
        if (q >= eq || *q != static_cast<char16_t>(*name)) return false;
      return q == eq;
    };
    if (is("kernel"))
      ok = copy_path(val, p, o->kernel);
    else if (is("initrd"))
      ok = copy_path(val, p, o->initrd);
    else if (is("addr"))
      ok = parse_number(val, p, &o->addr) && o->addr % PAGE == 0;
    else if (is("sentinel")) {
      if (eq == p)
        n = 0xFF;
      else
        ok = parse_number(val, p, &n) && n > 0 && n < 256;
      o->sentinel = static_cast<uint8_t>(n);
    } else if (is("junk")) {
      o->junk = true;
      o->junk_all = eq < p;
      if (o->junk_all) ok = p - val == 3 && starts_with(val, p, "all");
    } else if (is("noefi") && eq == p)
      o->noefi = true;
    else if (is("nmi") && eq == p)
      o->nmi = true;
    else if (is("rsdp"))
      ok = o->rsdp_copy = p - val == 4 && starts_with(val, p, "copy");
    else if (is("setup_data"))
      ok = parse_number(val, p, &o->setup_data) && o->setup_data <= MAX_SETUP_DATA;
    else if (is("indirect")) {
      const char16_t *comma = val;
      while (comma < p && *comma != u',') comma++;
      ok = comma < p && parse_number(val, comma, &o->indirect_addr) &&
           parse_number(comma + 1, p, &o->indirect_len) && o->indirect_len > 0;
    } else if (is("sd_link")) {
      ok = o->sd_link_set = parse_number(val, p, &o->sd_link);
    } else if (is("cmdline_at")) {
      ok = o->cmdline_at.set = parse_number(val, p, &o->cmdline_at.at);
    } else if (is("memmap_at")) {
      ok = o->memmap_at.set = parse_number(val, p, &o->memmap_at.at);
    } else if (is("systab_at")) {
      ok = o->systab_at.set = parse_number(val, p, &o->systab_at.at);
    } else if (is("rsdp_at")) {
      ok = o->rsdp_at.set = parse_number(val, p, &o->rsdp_at.at);
    } else if (is("sd_base"))
      ok = parse_number(val, p, &o->sd_base) && o->sd_base % PAGE == 0;
    else if (is("sd_step"))
      ok = parse_number(val, p, &o->sd_step) && o->sd_step % PAGE == 0;
    else if (!(first && p - w > 4 &&
               (starts_with(p - 4, p, ".efi") || starts_with(p - 4, p, ".EFI"))))
      ok = false;
    if (!ok) {
      print("test-loader: error: bad option: ");
      char buf[80];
      size_t k = 0;
      for (const char16_t *q = w; q < p && k < 79; q++) buf[k++] = static_cast<char>(*q);
      buf[k] = 0;
      print(buf);
      print("\n");
      return EFI_INVALID_PARAMETER;
    }
    first = false;
  }
  return EFI_SUCCESS;
}

// ---- memory and files ----------------------------------------------------------

EFI_STATUS pages_at(uint64_t addr, uint64_t size) {
  EFI_PHYSICAL_ADDRESS a = addr;
  return g_bs->AllocatePages(AllocateAddress, EfiLoaderData, (size + PAGE - 1) / PAGE, &a);
}

EFI_STATUS pages_below_4g(uint64_t size, void **out) {
  EFI_PHYSICAL_ADDRESS a = BELOW_4G;
  EFI_STATUS st =
      g_bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, (size + PAGE - 1) / PAGE, &a);
  if (!EFI_ERROR(st)) {
    *out = reinterpret_cast<void *>(static_cast<uintptr_t>(a));
    memset(*out, 0, (size + PAGE - 1) / PAGE * PAGE);
  }
  return st;
}

// Takes [addr, addr + size) when every page of it is conventional memory or
// memory the firmware gives up at ExitBootServices: the conventional parts are
// allocated now, so that nothing else is put there before the late copy.
bool claim_for_after_exit(uint64_t addr, uint64_t size) {
  UINTN map_size = 0, key, desc_size, buf_size;
  UINT32 ver;
  if (g_bs->GetMemoryMap(&map_size, nullptr, &key, &desc_size, &ver) != EFI_BUFFER_TOO_SMALL)
    return false;
  buf_size = map_size + 8 * desc_size;
  void *buf;
  if (EFI_ERROR(g_bs->AllocatePool(EfiLoaderData, buf_size, &buf))) return false;
  map_size = buf_size;
  bool ok = !EFI_ERROR(g_bs->GetMemoryMap(&map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buf),
                                          &key, &desc_size, &ver));
  // Walk up from addr; each step must find a descriptor holding `at`.
  for (uint64_t at = addr; ok && at < addr + size;) {
    ok = false;
    for (UINTN off = 0; off + desc_size <= map_size; off += desc_size) {
      auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(static_cast<uint8_t *>(buf) + off);
      uint64_t end = d->PhysicalStart + d->NumberOfPages * PAGE;
      if (d->PhysicalStart > at || at >= end) continue;
      if (d->Type == EfiConventionalMemory) {
        uint64_t stop = end < addr + size ? end : addr + size;
        ok = !EFI_ERROR(pages_at(at, stop - at));
      } else {
        ok = d->Type == EfiBootServicesCode || d->Type == EfiBootServicesData;
      }
      at = end;
      break;
    }
  }
  g_bs->FreePool(buf);
  return ok;
}

// The whole file into pages below 4 GiB (an initrd must lie there for a loader
// that does not set the ext_ halves; the image is simply read the same way).
EFI_STATUS read_file(EFI_FILE_PROTOCOL *root, const char16_t *path, uint8_t **data,
                     uint64_t *size) {
  EFI_FILE_PROTOCOL *f;
  EFI_STATUS st = root->Open(root, &f, path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(st)) return st;
  alignas(8) uint8_t info_buf[SIZE_OF_EFI_FILE_INFO + 512];
  UINTN isz = sizeof info_buf;
  st = f->GetInfo(f, &EFI_FILE_INFO_ID, &isz, info_buf);
  if (!EFI_ERROR(st)) {
    uint64_t n = reinterpret_cast<EFI_FILE_INFO *>(info_buf)->FileSize;
    void *buf;
    st = pages_below_4g(n ? n : 1, &buf);
    for (uint64_t got = 0; !EFI_ERROR(st) && got < n;) {
      UINTN chunk = n - got;
      st = f->Read(f, &chunk, static_cast<uint8_t *>(buf) + got);
      if (!EFI_ERROR(st) && chunk == 0) st = EFI_LOAD_ERROR;  // file shorter than its info
      got += chunk;
    }
    *data = static_cast<uint8_t *>(buf);
    *size = n;
  }
  f->Close(f);
  return st;
}

// ---- boot_params ----------------------------------------------------------------

struct Range {
  uint32_t off, len;
};
// The ranges the boot-protocol road keeps when sentinel is set.
constexpr Range KEEP[] = {{0x000, 0x40}, {0x040, 0x14},  {0x058, 0x08},  {0x060, 0x10},
                          {0x080, 0x10}, {0x090, 0x10},  {0x0A0, 0x10},  {0x0B0, 0x10},
                          {0x1C0, 0x20}, {0x1E0, 0x04},  {0x1E4, 0x04},  {0x1E8, 0x01},
                          {0x1E9, 0x01}, {0x1EA, 0x01},  {0x290, 0x40},  {0x1EC, 0x01},
                          {0x1F1, 0x7B}, {0x2D0, 0xA00}, {0xD00, 0x1EC}, {0x13C, 0x04}};
// Kept ranges that no code of the road reads: they carry a marker.
constexpr Range KEPT_UNUSED[] = {{0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10},
                                 {0x080, 0x10}, {0x090, 0x10}, {0x0A0, 0x10},
                                 {0x0B0, 0x10}, {0x290, 0x40}, {0xD00, 0x1EC}};
// Outside the kept ranges but read by the road when present: junk only
// when asked for all (with a sentinel that must clear it).
constexpr Range READ_UNLESS_CLEANED[] = {{0x070, 0x08}, {0x0C0, 0x0C}, {0x1EF, 0x01}};
constexpr uint8_t JUNK = 0xA5, KEPT_MARK = 0x5A;

bool in(const Range *r, size_t n, uint32_t off) {
  for (size_t i = 0; i < n; i++)
    if (off >= r[i].off && off < r[i].off + r[i].len) return true;
  return false;
}

void fill_patterns(boot_params *bp, bool all_outside) {
  auto *b = reinterpret_cast<uint8_t *>(bp);
  for (uint32_t i = 0; i < sizeof *bp; i++) {
    if (in(KEEP, sizeof KEEP / sizeof *KEEP, i)) {
      if (in(KEPT_UNUSED, sizeof KEPT_UNUSED / sizeof *KEPT_UNUSED, i)) b[i] = KEPT_MARK;
    } else if (all_outside || !in(READ_UNLESS_CLEANED,
                                  sizeof READ_UNLESS_CLEANED / sizeof *READ_UNLESS_CLEANED, i)) {
      b[i] = JUNK;
    }
  }
}

uint32_t e820_type(uint32_t efi_type) {
  switch (efi_type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      return AddressRangeMemory;
    case EfiACPIReclaimMemory:
      return AddressRangeACPI;
    case EfiACPIMemoryNVS:
      return AddressRangeNVS;
    case EfiUnusableMemory:
      return AddressRangeUnusable;
    case EfiPersistentMemory:
      return AddressRangePersistentMemory;
    default:
      return AddressRangeReserved;
  }
}

// The firmware map as the e820 table, neighbours of one type merged; a map
// that needs more than the block's 128 entries is cut (a fixture's limit).
void fill_e820(boot_params *bp, const uint8_t *map, UINTN map_size, UINTN desc_size) {
  size_t n = 0;
  for (UINTN off = 0; off + desc_size <= map_size; off += desc_size) {
    auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(map + off);
    uint32_t t = e820_type(d->Type);
    uint64_t start = d->PhysicalStart, size = d->NumberOfPages * PAGE;
    if (n && bp->e820_table[n - 1].type == t &&
        bp->e820_table[n - 1].addr + bp->e820_table[n - 1].size == start) {
      bp->e820_table[n - 1].size += size;
      continue;
    }
    if (n == E820_MAX_ENTRIES_ZEROPAGE) break;
    bp->e820_table[n++] = {start, size, t};
  }
  bp->e820_entries = static_cast<uint8_t>(n);
}

struct __attribute__((packed)) Gdtr {
  uint16_t limit;
  uint64_t base;
};
// The 64-bit boot protocol wants flat __BOOT_CS (0x10) and __BOOT_DS (0x18).
alignas(16) uint64_t g_gdt[4] = {0, 0x00CF9A000000FFFFull, 0x00AF9A000000FFFFull,
                                 0x00CF92000000FFFFull};

void load_boot_segments() {
  Gdtr gdtr = {sizeof g_gdt - 1, reinterpret_cast<uint64_t>(g_gdt)};
  asm volatile(
      "lgdt %[gdtr]\n\t"
      "pushq $0x10\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      "pushq %%rax\n\t"
      "lretq\n"
      "1:\n\t"
      "movl $0x18, %%eax\n\t"
      "movl %%eax, %%ds\n\t"
      "movl %%eax, %%es\n\t"
      "movl %%eax, %%ss\n\t"
      "movl %%eax, %%fs\n\t"
      "movl %%eax, %%gs"
      :
      : [gdtr] "m"(gdtr)
      : "rax", "memory");
}

[[noreturn]] void jump_to(uint64_t entry, boot_params *bp) {
  asm volatile("movq %[bp], %%rsi\n\tjmpq *%[entry]"
               :
               : [bp] "r"(bp), [entry] "r"(entry)
               : "rsi", "memory");
  __builtin_unreachable();
}

inline uint64_t rdmsr(uint32_t msr) {
  uint32_t lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return uint64_t{hi} << 32 | lo;
}

inline void wrmsr(uint32_t msr, uint64_t v) {
  asm volatile("wrmsr"
               :
               : "c"(msr), "a"(static_cast<uint32_t>(v)), "d"(static_cast<uint32_t>(v >> 32)));
}

}  // namespace

// An NMI to this processor through its local APIC (x2APIC or memory-mapped).
extern "C" void loader_send_nmi() {
  constexpr uint32_t ICR_NMI = 0x4400;  // delivery mode NMI, level assert
  uint64_t apic_base = rdmsr(0x1B);
  if (apic_base & (1u << 10)) {
    wrmsr(0x830, rdmsr(0x802) << 32 | ICR_NMI);
    return;
  }
  auto *apic = reinterpret_cast<volatile uint32_t *>(apic_base & 0xFFFFFFFFFF000ull);
  apic[0x310 / 4] = apic[0x20 / 4] & 0xFF000000u;
  apic[0x300 / 4] = ICR_NMI;
  for (int i = 0; i < 1000000 && (apic[0x300 / 4] & (1u << 12)); i++) asm volatile("pause");
}

extern "C" {
uint64_t loader_nmi_entry_target, loader_nmi_bp;
void loader_nmi_handler();
}

// Taken with NMIs blocked (no IRET follows): raise the second NMI, which stays
// pending, and enter the kernel from here.
asm(R"(
	.text
	.globl	loader_nmi_handler
	.hidden	loader_nmi_handler
loader_nmi_handler:
	andq	$-16, %rsp
	call	loader_send_nmi
	movq	loader_nmi_bp(%rip), %rsi
	jmpq	*loader_nmi_entry_target(%rip)
)");

namespace {

alignas(16) uint64_t g_idt[6];

[[noreturn]] void enter_64bit(uint64_t entry, boot_params *bp, bool nmi) {
  asm volatile("cli\n\tcld" ::: "memory");
  load_boot_segments();
  if (nmi) {
    loader_nmi_entry_target = entry;
    loader_nmi_bp = reinterpret_cast<uint64_t>(bp);
    uint64_t h = reinterpret_cast<uint64_t>(&loader_nmi_handler);
    // Vector 2: a present 64-bit interrupt gate on the boot code selector.
    g_idt[4] = (h & 0xFFFF) | 0x10ull << 16 | 0x8Eull << 40 | (h >> 16 & 0xFFFF) << 48;
    g_idt[5] = h >> 32;
    Gdtr idtr = {sizeof g_idt - 1, reinterpret_cast<uint64_t>(g_idt)};
    asm volatile("lidt %0" : : "m"(idtr) : "memory");
    loader_send_nmi();
    // Not delivered: enter without it (the test then misses its NMI).
    for (int i = 0; i < 10000000; i++) asm volatile("pause");
  }
  jump_to(entry, bp);
}

}  // namespace

namespace {

// The app's own volume, found through its loaded image, whose load options
// give the options.
EFI_STATUS open_own_volume(EFI_HANDLE image, Options *o, EFI_FILE_PROTOCOL **root) {
  EFI_LOADED_IMAGE_PROTOCOL *li;
  EFI_STATUS s =
      g_bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&li));
  if (EFI_ERROR(s)) return fail("no loaded image", s);
  s = parse_options(static_cast<const char16_t *>(li->LoadOptions), li->LoadOptionsSize / 2, o);
  if (EFI_ERROR(s)) return s;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs;
  s = g_bs->HandleProtocol(li->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                           reinterpret_cast<void **>(&fs));
  if (EFI_ERROR(s)) return fail("no file system on the app's device", s);
  s = fs->OpenVolume(fs, root);
  if (EFI_ERROR(s)) return fail("cannot open the volume", s);
  return EFI_SUCCESS;
}

// The kernel image as read, and the range its protected-mode part takes.
struct KernelImage {
  uint8_t *bytes;
  uint64_t size;
  setup_header hdr;
  uint64_t pm_off, pm_size;
  uint64_t span;         // bytes reserved from the load address
  bool copy_after_exit;  // the firmware holds the range until it exits
};

void copy_protected_mode_part(const Options &o, const KernelImage &k) {
  memset(reinterpret_cast<void *>(o.addr), 0, k.span);
  memcpy(reinterpret_cast<void *>(o.addr), k.bytes + k.pm_off, k.pm_size);
}

// Reads and checks the kernel image and takes its load range. The copy is
// made now, or after the exit from boot services where the firmware itself
// holds the range until then.
EFI_STATUS load_kernel(EFI_FILE_PROTOCOL *root, const Options &o, KernelImage *k) {
  EFI_STATUS s = read_file(root, o.kernel, &k->bytes, &k->size);
  if (EFI_ERROR(s)) return fail("cannot read the kernel image", s);
  if (k->size < 0x1000) return fail("kernel image too small", EFI_LOAD_ERROR);
  const setup_header &hdr = k->hdr;
  memcpy(&k->hdr, k->bytes + SETUP_HEADER_OFFSET, sizeof hdr);
  if (hdr.boot_flag != BOOT_FLAG_MAGIC || hdr.header != SETUP_HEADER_MAGIC ||
      hdr.version < 0x020C || !(hdr.xloadflags & XLF_KERNEL_64))
    return fail("not a 64-bit boot-protocol image", EFI_UNSUPPORTED);
  k->pm_off = (uint64_t{hdr.setup_sects ? hdr.setup_sects : 4u} + 1) * 512;
  if (k->pm_off >= k->size) return fail("no protected-mode part", EFI_LOAD_ERROR);
  k->pm_size = k->size - k->pm_off;

  // Reserve what the image needs from the load address: the head decompresses
  // at the aligned base and copies itself to end at base + init_size.
  uint64_t align = hdr.kernel_alignment ? hdr.kernel_alignment : 2 * MiB;
  uint64_t base = (o.addr + align - 1) / align * align;
  if (base < KERNEL_LINK_BASE) base = KERNEL_LINK_BASE;
  k->span = base + hdr.init_size - o.addr;
  if (k->span < k->pm_size) k->span = k->pm_size;
  // Memory the firmware itself holds until it exits (OVMF keeps its DXE
  // volume at 9-21 MiB) is taken like a boot-protocol loader does: the copy
  // waits until boot services are gone.
  k->copy_after_exit = false;
  s = pages_at(o.addr, k->span);
  if (s == EFI_NOT_FOUND && claim_for_after_exit(o.addr, k->span)) {
    k->copy_after_exit = true;
  } else if (EFI_ERROR(s)) {
    return fail("cannot allocate the load address range", s);
  } else {
    copy_protected_mode_part(o, *k);
  }
  uint64_t staged = reinterpret_cast<uint64_t>(k->bytes);
  if (k->copy_after_exit && o.addr < staged + k->size && staged < o.addr + k->span)
    return fail("the staged image overlaps the load address range", EFI_OUT_OF_RESOURCES);
  note("loaded at", o.addr);
  if (k->copy_after_exit) print("test-loader: the copy waits for the exit from boot services\n");
  return EFI_SUCCESS;
}

// The block as a boot-protocol loader starts it: the image's setup header,
// the sentinel and the loader's own fields.
EFI_STATUS build_boot_params(const Options &o, const KernelImage &k, boot_params **out) {
  boot_params *bp;
  EFI_STATUS s = pages_below_4g(sizeof *bp, reinterpret_cast<void **>(&bp));
  if (EFI_ERROR(s)) return fail("no memory for boot_params", s);
  if (o.junk) fill_patterns(bp, o.junk_all);
  // The header as the image carries it: up to the jump's displacement byte.
  size_t hdr_len = setup_header_copy_length(k.bytes[0x201]);
  if (hdr_len > sizeof(setup_header)) hdr_len = sizeof(setup_header);
  memcpy(&bp->hdr, k.bytes + SETUP_HEADER_OFFSET, hdr_len);
  bp->sentinel = o.sentinel;
  bp->alt_mem_k = 0x8000;
  bp->hdr.type_of_loader = 0xFF;
  bp->hdr.code32_start = static_cast<uint32_t>(o.addr);
  *out = bp;
  return EFI_SUCCESS;
}

EFI_STATUS add_command_line(const Options &o, const KernelImage &k, boot_params *bp) {
  if (!o.cmdline) return EFI_SUCCESS;
  size_t n = o.cmdline_len;
  if (n > k.hdr.cmdline_size) n = k.hdr.cmdline_size;
  char *cl;
  EFI_STATUS s = pages_below_4g(n + 1, reinterpret_cast<void **>(&cl));
  if (EFI_ERROR(s)) return fail("no memory for the command line", s);
  for (size_t i = 0; i < n; i++)
    cl[i] = o.cmdline[i] < 0x80 ? static_cast<char>(o.cmdline[i]) : '?';
  cl[n] = 0;
  bp->hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uint64_t>(cl));
  note("cmdline at", reinterpret_cast<uint64_t>(cl));
  return EFI_SUCCESS;
}

EFI_STATUS add_initrd(EFI_FILE_PROTOCOL *root, const Options &o, boot_params *bp) {
  if (!o.initrd[0]) return EFI_SUCCESS;
  uint8_t *rd;
  uint64_t rd_size;
  EFI_STATUS s = read_file(root, o.initrd, &rd, &rd_size);
  if (EFI_ERROR(s)) return fail("cannot read the initrd", s);
  bp->hdr.ramdisk_image = static_cast<uint32_t>(reinterpret_cast<uint64_t>(rd));
  bp->hdr.ramdisk_size = static_cast<uint32_t>(rd_size);
  note("initrd at", reinterpret_cast<uint64_t>(rd));
  return EFI_SUCCESS;
}

// Records at spread addresses, so that a placement that ignores the chain is
// likely to land on one, then the indirect record; appended in order, the
// first becomes the head. The last link is made last (sd_link).
EFI_STATUS add_records(const Options &o, boot_params *bp, setup_data *&last) {
  EFI_STATUS s;
  for (uint64_t k = 0; k < o.setup_data; k++) {
    void *page;
    uint64_t want = o.sd_base + k * o.sd_step;
    if (!EFI_ERROR(pages_at(want, PAGE))) {
      page = reinterpret_cast<void *>(want);
    } else if (EFI_ERROR(s = pages_below_4g(PAGE, &page))) {
      return fail("no memory for setup_data", s);
    }
    auto *rec = static_cast<setup_data *>(page);
    rec->type = SETUP_IMA;  // a type the decompressor only steps over
    rec->len = PAGE - sizeof(setup_data);
    memset(rec->data, static_cast<int>(0x30 + k), rec->len);
    last = setup_data_link_after(bp, last, rec);
    note("setup_data at", reinterpret_cast<uint64_t>(rec));
  }
  if (!o.indirect_len) return EFI_SUCCESS;
  s = pages_at(o.indirect_addr, o.indirect_len);
  if (EFI_ERROR(s)) return fail("cannot allocate the indirect data range", s);
  memset(reinterpret_cast<void *>(o.indirect_addr), 0x69, o.indirect_len);
  void *page;
  s = pages_below_4g(PAGE, &page);
  if (EFI_ERROR(s)) return fail("no memory for setup_data", s);
  auto *rec = static_cast<setup_data *>(page);
  rec->type = SETUP_INDIRECT;
  rec->len = sizeof(setup_indirect);
  setup_indirect ind = {SETUP_IMA, 0, o.indirect_len, o.indirect_addr};
  memcpy(rec->data, &ind, sizeof ind);
  last = setup_data_link_after(bp, last, rec);
  note("setup_data at", reinterpret_cast<uint64_t>(rec));
  return EFI_SUCCESS;
}

EFI_STATUS add_setup_data(const Options &o, boot_params *bp) {
  setup_data *last = nullptr;
  EFI_STATUS s = add_records(o, bp, last);
  if (EFI_ERROR(s) || !o.sd_link_set) return s;
  (last ? last->next : bp->hdr.setup_data) = o.sd_link;
  note("setup_data link to", o.sd_link);
  return EFI_SUCCESS;
}

// acpi_rsdp_addr names a copy of the firmware's RSDP, as a loader that found
// it itself would set it.
EFI_STATUS add_rsdp_copy(const Options &o, boot_params *bp) {
  if (!o.rsdp_copy) return EFI_SUCCESS;
  const void *rsdp = nullptr;
  for (UINTN i = 0; i < g_st->NumberOfTableEntries; i++)
    if (g_st->ConfigurationTable[i].VendorGuid == EFI_ACPI_20_TABLE_GUID)
      rsdp = g_st->ConfigurationTable[i].VendorTable;
  void *copy;
  if (!rsdp) return fail("no ACPI 2.0 table to copy", EFI_NOT_FOUND);
  EFI_STATUS s = pages_below_4g(PAGE, &copy);
  if (EFI_ERROR(s)) return fail("no memory for the RSDP copy", s);
  memcpy(copy, rsdp, 36);
  bp->acpi_rsdp_addr = reinterpret_cast<uint64_t>(copy);
  note("rsdp copy at", bp->acpi_rsdp_addr);
  return EFI_SUCCESS;
}

// The memory map that ExitBootServices accepted.
struct FinalMap {
  void *descriptors;
  UINTN size, desc_size;
  UINT32 desc_version;
};

// Its buffer is taken first (with room for the descriptors this allocation
// adds) since nothing may be allocated between the last GetMemoryMap and
// ExitBootServices.
EFI_STATUS exit_boot_services(EFI_HANDLE image, FinalMap *m) {
  UINTN key = 0;
  m->size = m->desc_size = 0;
  m->desc_version = 0;
  EFI_STATUS s = g_bs->GetMemoryMap(&m->size, nullptr, &key, &m->desc_size, &m->desc_version);
  if (s != EFI_BUFFER_TOO_SMALL) return fail("GetMemoryMap size query", s);
  UINTN buf_size = m->size + 16 * m->desc_size;
  s = pages_below_4g(buf_size, &m->descriptors);
  if (EFI_ERROR(s)) return fail("no memory for the memory map", s);
  print("test-loader: exiting boot services\n");
  for (int attempt = 0;; attempt++) {
    m->size = buf_size;
    s = g_bs->GetMemoryMap(&m->size, static_cast<EFI_MEMORY_DESCRIPTOR *>(m->descriptors), &key,
                           &m->desc_size, &m->desc_version);
    if (EFI_ERROR(s)) return attempt ? s : fail("GetMemoryMap", s);
    s = g_bs->ExitBootServices(image, key);
    if (!EFI_ERROR(s)) return EFI_SUCCESS;
    // A stale key: the map changed under us; take it again (no console now
    // that a failed exit may have stopped some services).
    if (s != EFI_INVALID_PARAMETER || attempt == 4) return s;
  }
}

// The forced addresses, over what the loader put in the block.
void force_addresses(const Options &o, boot_params *bp) {
  if (o.cmdline_at.set) {
    bp->hdr.cmd_line_ptr = static_cast<uint32_t>(o.cmdline_at.at);
    bp->ext_cmd_line_ptr = static_cast<uint32_t>(o.cmdline_at.at >> 32);
  }
  if (o.memmap_at.set) {
    bp->efi_info.efi_memmap = static_cast<uint32_t>(o.memmap_at.at);
    bp->efi_info.efi_memmap_hi = static_cast<uint32_t>(o.memmap_at.at >> 32);
  }
  if (o.systab_at.set) {
    bp->efi_info.efi_systab = static_cast<uint32_t>(o.systab_at.at);
    bp->efi_info.efi_systab_hi = static_cast<uint32_t>(o.systab_at.at >> 32);
  }
  if (o.rsdp_at.set) bp->acpi_rsdp_addr = o.rsdp_at.at;
}

void fill_efi_info(boot_params *bp, const FinalMap &m) {
  efi_info &ei = bp->efi_info;
  uint64_t st = reinterpret_cast<uint64_t>(g_st), map = reinterpret_cast<uint64_t>(m.descriptors);
  ei.efi_loader_signature = EFI64_LOADER_SIGNATURE;
  ei.efi_systab = static_cast<uint32_t>(st);
  ei.efi_systab_hi = static_cast<uint32_t>(st >> 32);
  ei.efi_memdesc_size = static_cast<uint32_t>(m.desc_size);
  ei.efi_memdesc_version = m.desc_version;
  ei.efi_memmap = static_cast<uint32_t>(map);
  ei.efi_memmap_hi = static_cast<uint32_t>(map >> 32);
  ei.efi_memmap_size = static_cast<uint32_t>(m.size);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  g_st = st;
  g_bs = st->BootServices;
  static Options o;
  EFI_FILE_PROTOCOL *root;
  EFI_STATUS s = open_own_volume(image, &o, &root);
  if (EFI_ERROR(s)) return s;
  KernelImage k;
  if (EFI_ERROR(s = load_kernel(root, o, &k))) return s;
  boot_params *bp;
  if (EFI_ERROR(s = build_boot_params(o, k, &bp))) return s;
  if (EFI_ERROR(s = add_command_line(o, k, bp))) return s;
  if (EFI_ERROR(s = add_initrd(root, o, bp))) return s;
  if (EFI_ERROR(s = add_setup_data(o, bp))) return s;
  if (EFI_ERROR(s = add_rsdp_copy(o, bp))) return s;
  note("boot_params at", reinterpret_cast<uint64_t>(bp));

  FinalMap map;
  if (EFI_ERROR(s = exit_boot_services(image, &map))) return s;
  if (k.copy_after_exit) copy_protected_mode_part(o, k);
  fill_e820(bp, static_cast<const uint8_t *>(map.descriptors), map.size, map.desc_size);
  if (!o.noefi) fill_efi_info(bp, map);
  force_addresses(o, bp);
  enter_64bit(o.addr + 0x200, bp, o.nmi);
}
