// The probe kernel's report: everything the loader handed over, printed on
// COM1 as `key=value` lines (one fact a line, `name[i]=` for list items) and
// ended by `END`, so boot tests check what the kernel proper really received.
#include <stddef.h>
#include <stdint.h>

#include "kernel-image/interface/boot-protocol.h"

extern "C" {
extern uint64_t probe_entry_bp, probe_entry_phys_addr, probe_load_phys, probe_virt_base;
extern uint64_t probe_entry_rflags, probe_entry_cr0, probe_entry_cr3, probe_entry_cr4,
    probe_entry_efer, probe_entry_tsc;
// Linker symbols declared as arrays so that the bare name gives the address; report_entry()
// subtracts two of them to get image_size. What they contain matters only for the bss check in
// report_relocations().
extern char _text[], _end[], __bss_start[], __bss_end[];
// Fills rows of five values and returns how many rows it filled. report_relocations() passes room
// for eight rows, so the result must not exceed 8.
int probe_reloc_check(uint64_t (*out)[5]);
uint32_t init_text_marker();
[[noreturn]] void probe_main(uint64_t bp_phys);
[[noreturn]] void probe_exception(const uint64_t *frame);
}

namespace {

constexpr uint64_t VIRT_MAP = 0xffffffff80000000ull;
// Upper bound, exclusive, that phys() enforces: 64 << 30 is 0x1000000000. It has to match what the
// page tables really map, because a larger value here would let a report touch unmapped memory and
// end in probe_exception().
constexpr uint64_t IDENTITY_LIMIT = 64ull << 30;  // the head maps this much 1:1
constexpr uint16_t COM1 = 0x3f8;
constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
// isa-debug-exit turns a written value v into the exit status (v << 1) | 1, so 0x10 gives 33 and
// 0x11 gives 35. The status is therefore odd and cannot be mistaken for a plain QEMU exit with 0.
constexpr uint8_t EXIT_REPORTED = 0x10;  // QEMU exits with status 33
constexpr uint8_t EXIT_FATAL = 0x11;     // status 35

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void serial_init() {
  outb(COM1 + 1, 0x00);  // no interrupts
  // While this bit is set, ports +0 and +1 hold the baud divisor instead of data and interrupt
  // enable. The two divisor bytes must be written before the 0x03 below clears it again; a later
  // write to +0 would otherwise change the speed rather than send a character.
  outb(COM1 + 3, 0x80);  // divisor latch
  outb(COM1 + 0, 0x01);  // 115200 baud
  outb(COM1 + 1, 0x00);
  outb(COM1 + 3, 0x03);  // 8N1
  outb(COM1 + 2, 0xc7);  // FIFO on, cleared
  // Raises DTR and RTS.
  outb(COM1 + 4, 0x03);
}

void put_char(char c) {
  // A UART that never drains must not hang the report: bounded wait.
  for (int i = 0; i < 100000 && !(inb(COM1 + 5) & 0x20); i++) {
  }
  // Reached both when the transmitter reports empty (status bit 0x20) and when the wait runs out;
  // in the second case the character may be lost but the report goes on.
  outb(COM1, static_cast<uint8_t>(c));
}

void put_str(const char *s) {
  while (*s) put_char(*s++);
}

// Writes the shortest form, without leading zeros. Digits come out lowest first, so they are
// collected in buf and printed backwards: 0x1a0 is stored as 0, a, 1. The do-while makes 0 print
// as 0x0, and 16 digits are enough for 64 bits.
void put_hex(uint64_t v) {
  put_str("0x");
  char buf[16];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v);
  while (n) put_char(buf[--n]);
}

void put_dec(uint64_t v) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) put_char(buf[--n]);
}

// Bytes in memory order, two digits each, with no prefix or separator, so a little-endian 32-bit 1
// shows as 01000000. An n of 0 prints nothing.
void put_bytes_hex(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    put_char("0123456789abcdef"[p[i] >> 4]);
    put_char("0123456789abcdef"[p[i] & 0xf]);
  }
}

// Text whose bytes a harness can recover exactly: printable ASCII as it is,
// backslash and everything else as \xHH.
void put_escaped(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    uint8_t c = p[i];
    // The backslash is escaped too (it becomes \x5c), since a literal one could not be told from
    // the start of an escape.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      put_char(static_cast<char>(c));
    } else {
      put_str("\\x");
      put_bytes_hex(&c, 1);
    }
  }
}

void key(const char *k) {
  put_str(k);
  put_char('=');
}
void key_i(const char *k, uint64_t i) {
  put_str(k);
  put_char('[');
  put_dec(i);
  put_str("]=");
}
void nl() { put_char('\n'); }
void kv_hex(const char *k, uint64_t v) {
  key(k);
  put_hex(v);
  nl();
}
void kv_dec(const char *k, uint64_t v) {
  key(k);
  put_dec(v);
  nl();
}
void kv_str(const char *k, const char *v) {
  key(k);
  put_str(v);
  nl();
}

[[noreturn]] void exit_qemu(uint8_t code) {
  outb(DEBUG_EXIT_PORT, code);
  // Keeps the promise not to return when no debug-exit device answers the port: the CPU stays
  // halted, and the loop halts it again if something wakes it.
  for (;;) asm volatile("cli; hlt");
}

// Physical memory is reachable only inside the head's identity window.
template <typename T = uint8_t>
const T *phys(uint64_t addr, uint64_t len = sizeof(T)) {
  // The length is compared with the room left above addr, since addr + len could wrap. With addr
  // 0xFFFFFF000 the room is 0x1000: a len of 0x1000 passes and 0x1001 gives null. Address 0 is
  // refused as well, so a pointer field left at zero is treated as absent by the callers.
  if (addr == 0 || addr >= IDENTITY_LIMIT || len > IDENTITY_LIMIT - addr) return nullptr;
  return reinterpret_cast<const T *>(static_cast<uintptr_t>(addr));
}

template <typename T>
T load(uint64_t addr) {
  T v;
  // Copying instead of dereferencing allows any alignment, which the 20-byte e820 records and the
  // TPM log header need. There is no range check here, so the address has to be known to be
  // mapped, usually through an earlier phys() call.
  __builtin_memcpy(&v, reinterpret_cast<const void *>(static_cast<uintptr_t>(addr)), sizeof v);
  return v;
}

const boot_params *g_bp;
// Set by report_efi() from the loader signature and read by the later walks of the system table to
// choose 32-bit or 64-bit offsets. Until report_efi() has run it is false, so those reports must
// come after it.
bool g_efi32;

// ---- entry state and relocations -------------------------------------------

void report_entry() {
  kv_hex("entry", probe_entry_phys_addr);
  kv_hex("load_addr", probe_load_phys);
  kv_hex("virt_base", probe_virt_base);
  // The distance from the fixed start of the kernel mapping: a virt_base of 0xffffffff81000000
  // gives 0x1000000.
  kv_hex("virt_offset", probe_virt_base - VIRT_MAP);
  kv_hex("image_size", reinterpret_cast<uint64_t>(_end) - reinterpret_cast<uint64_t>(_text));
  kv_hex("entry_rflags", probe_entry_rflags);
  kv_hex("cr0", probe_entry_cr0);
  kv_hex("cr3", probe_entry_cr3);
  kv_hex("cr4", probe_entry_cr4);
  kv_hex("efer", probe_entry_efer);
  // CR4 bit 12 is LA57, which selects five-level paging.
  kv_dec("paging_levels", (probe_entry_cr4 >> 12) & 1 ? 5 : 4);
  kv_hex("bp_addr", probe_entry_bp);
  kv_hex("entry_tsc", probe_entry_tsc);
}

void report_relocations() {
  static const char *const names[] = {"_text", "probe_main", "rodata", "init_text",
                                      "data",  "bss",        "_end"};
  // In a row, column 0 is the reference value and columns 1 to 4 must equal it. A row that differs
  // counts once in reloc_bad however many columns are wrong, and its four compared values are
  // printed for diagnosis.
  uint64_t rec[8][5];
  int n = probe_reloc_check(rec);
  int bad = 0;
  for (int i = 0; i < n; i++) {
    key_i("reloc", i);
    put_str(i < 7 ? names[i] : "?");
    bool ok = true;
    for (int k = 1; k < 5; k++) ok = ok && rec[i][k] == rec[i][0];
    put_char(' ');
    put_hex(rec[i][0]);
    if (ok) {
      put_str(" ok");
    } else {
      bad++;
      put_str(" bad");
      for (int k = 1; k < 5; k++) {
        put_char(' ');
        put_hex(rec[i][k]);
      }
    }
    nl();
  }
  // Counts comparisons, not rows: seven rows give 28, while reloc_bad counts rows.
  kv_dec("reloc_checks", static_cast<uint64_t>(n) * 4);
  kv_dec("reloc_bad", bad);
  uint32_t marker = init_text_marker();
  kv_str("init_text", marker == 0x1717beef ? "ok" : "bad");
  // The head cleared the zero-filled data; a word of it must read back 0.
  bool clear = true;
  // Looks at the last 64 bytes before __bss_end, the part that would be left dirty if the clearing
  // stopped short.
  for (const char *p = __bss_end - 64; p < __bss_end; p++) clear = clear && *p == 0;
  kv_str("bss_clear", clear ? "ok" : "bad");
}

// ---- boot_params ---------------------------------------------------------------

void report_header(const setup_header &h) {
  kv_hex("hdr.setup_sects", h.setup_sects);
  kv_hex("hdr.root_flags", h.root_flags);
  kv_hex("hdr.syssize", h.syssize);
  kv_hex("hdr.vid_mode", h.vid_mode);
  kv_hex("hdr.boot_flag", h.boot_flag);
  kv_hex("hdr.header", h.header);
  kv_hex("hdr.version", h.version);
  kv_hex("hdr.kernel_version", h.kernel_version);
  kv_hex("hdr.type_of_loader", h.type_of_loader);
  kv_hex("hdr.loadflags", h.loadflags);
  kv_hex("hdr.code32_start", h.code32_start);
  kv_hex("hdr.ramdisk_image", h.ramdisk_image);
  kv_hex("hdr.ramdisk_size", h.ramdisk_size);
  kv_hex("hdr.cmd_line_ptr", h.cmd_line_ptr);
  kv_hex("hdr.initrd_addr_max", h.initrd_addr_max);
  kv_hex("hdr.kernel_alignment", h.kernel_alignment);
  kv_hex("hdr.relocatable_kernel", h.relocatable_kernel);
  kv_hex("hdr.min_alignment", h.min_alignment);
  kv_hex("hdr.xloadflags", h.xloadflags);
  kv_hex("hdr.cmdline_size", h.cmdline_size);
  kv_hex("hdr.payload_offset", h.payload_offset);
  kv_hex("hdr.payload_length", h.payload_length);
  kv_hex("hdr.setup_data", h.setup_data);
  kv_hex("hdr.pref_address", h.pref_address);
  kv_hex("hdr.init_size", h.init_size);
  kv_hex("hdr.handover_offset", h.handover_offset);
  kv_hex("hdr.kernel_info_offset", h.kernel_info_offset);
  key("hdr_hex");
  // The raw bytes follow the decoded fields, so header fields without a line of their own can
  // still be checked.
  put_bytes_hex(reinterpret_cast<const uint8_t *>(&h), sizeof h);
  nl();
}

void report_block(const boot_params *bp) {
  kv_hex("bp.acpi_rsdp_addr", bp->acpi_rsdp_addr);
  kv_hex("bp.ext_ramdisk_image", bp->ext_ramdisk_image);
  kv_hex("bp.ext_ramdisk_size", bp->ext_ramdisk_size);
  kv_hex("bp.ext_cmd_line_ptr", bp->ext_cmd_line_ptr);
  kv_hex("bp.cc_blob_address", bp->cc_blob_address);
  kv_hex("bp.alt_mem_k", bp->alt_mem_k);
  kv_dec("bp.e820_entries", bp->e820_entries);
  kv_hex("bp.secure_boot", bp->secure_boot);
  kv_hex("bp.sentinel", bp->sentinel);
  report_header(bp->hdr);
}

// ---- SHA-256 of the initrd ------------------------------------------------------

constexpr uint32_t SHA_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined.
inline uint32_t rotr(uint32_t v, int n) { return v >> n | v << (32 - n); }

// Folds one 64-byte block into the running state h, which is updated in place. Blocks must
// therefore be passed in message order, starting from the initial values set in sha256().
void sha256_block(uint32_t h[8], const uint8_t *p) {
  uint32_t w[64];
  // SHA-256 reads its words big-endian, so they are put together byte by byte; a plain load on x86
  // would reverse them.
  for (int i = 0; i < 16; i++)
    w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 |
           p[4 * i + 3];
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 =
        k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + SHA_K[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The order of these assignments matters: each variable is read before it is overwritten.
    // Moving d = c ahead of e = d + t1 would feed the wrong value into e.
    k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

// Hashes the whole 64-byte blocks straight from the input, then one or two padded blocks built in
// tail. An n of 0 works too: the loop over full blocks is skipped and the padding alone is hashed.
void sha256(const uint8_t *p, uint64_t n, uint8_t out[32]) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint64_t full = n / 64 * 64;
  for (uint64_t i = 0; i < full; i += 64) sha256_block(h, p + i);
  uint8_t tail[128] = {};
  uint64_t rest = n - full;
  for (uint64_t i = 0; i < rest; i++) tail[i] = p[full + i];
  tail[rest] = 0x80;
  // Padding needs one 0x80 byte and eight length bytes after the data. With rest = 55 that is
  // exactly 64 bytes; with rest = 56 it no longer fits and a second block is needed.
  uint64_t tl = rest < 56 ? 64 : 128;
  // The message length in bits, big-endian, in the last eight bytes used. For n = 3 the final byte
  // is 24 and the other seven are 0.
  for (int i = 0; i < 8; i++) tail[tl - 1 - i] = static_cast<uint8_t>((n * 8) >> (8 * i));
  for (uint64_t i = 0; i < tl; i += 64) sha256_block(h, tail + i);
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
}

void report_initrd(const boot_params *bp) {
  uint64_t addr = boot_params_join(bp->hdr.ramdisk_image, bp->ext_ramdisk_image);
  uint64_t len = boot_params_join(bp->hdr.ramdisk_size, bp->ext_ramdisk_size);
  kv_hex("ramdisk_addr", addr);
  kv_hex("ramdisk_len", len);
  // An empty initrd, or one not wholly inside the identity window, gets its address and length
  // printed but no ramdisk_sha256 line, so a missing digest is itself a result.
  const uint8_t *p = len ? phys(addr, len) : nullptr;
  if (!p) return;
  uint8_t digest[32];
  sha256(p, len, digest);
  key("ramdisk_sha256");
  put_bytes_hex(digest, 32);
  nl();
}

// The command line as found by report_cmdline(), shared with cmdline_efi_item() and
// cmdline_has_word(). Until that runs, or when there is no command line, the length is 0 and both
// lookups return false without touching the pointer.
const uint8_t *g_cmdline;
size_t g_cmdline_len;

void report_cmdline(const boot_params *bp) {
  uint64_t addr = boot_params_join(bp->hdr.cmd_line_ptr, bp->ext_cmd_line_ptr);
  kv_hex("cmdline_addr", addr);
  const uint8_t *p = phys(addr, 1);
  if (!p) {
    kv_str("cmdline", "none");
    return;
  }
  // The kernel reads at most 64 KiB; a missing NUL shows as cmdline_nul=0.
  size_t n = 0, max = 65536;
  while (n < max && phys(addr + n, 1) && p[n]) n++;
  // Published for the later reports, whose options (probe.initrd_hex, probe.bp_hex, probe.hold,
  // efi=) take effect only once this is set.
  g_cmdline = p;
  g_cmdline_len = n;
  kv_dec("cmdline_len", n);
  kv_dec("cmdline_nul", n < max && p[n] == 0);
  key("cmdline_hex");
  put_bytes_hex(p, n);
  nl();
  key("cmdline_text");
  put_escaped(p, n);
  nl();
}

// True when an "efi=" word of the command line lists `item` among its values.
bool cmdline_efi_item(const char *item) {
  const uint8_t *p = g_cmdline;
  size_t n = g_cmdline_len, i = 0;
  size_t il = 0;
  while (item[il]) il++;
  while (i < n) {
    while (i < n && p[i] == ' ') i++;
    size_t start = i;
    while (i < n && p[i] != ' ') i++;
    // More than four characters means at least one follows the equals sign, which also keeps the
    // four reads within the word.
    if (i - start > 4 && p[start] == 'e' && p[start + 1] == 'f' && p[start + 2] == 'i' &&
        p[start + 3] == '=') {
      // Splits the values at commas. For "efi=debug,nosoftreserve" j runs over "debug", skips the
      // comma, then finds "nosoftreserve". The length must match as well as the bytes, so
      // "nosoftreserve2" does not count.
      size_t j = start + 4;
      while (j < i) {
        size_t s = j;
        while (j < i && p[j] != ',') j++;
        if (j - s == il && __builtin_memcmp(p + s, item, il) == 0) return true;
        j++;
      }
    }
  }
  return false;
}

void put_e820(const char *k, uint64_t i, uint64_t addr, uint64_t size, uint32_t type) {
  key_i(k, i);
  put_hex(addr);
  put_char(' ');
  put_hex(size);
  put_char(' ');
  put_hex(type);
  nl();
}

void report_setup_data_and_e820(const boot_params *bp) {
  uint64_t n =
      bp->e820_entries > E820_MAX_ENTRIES_ZEROPAGE ? E820_MAX_ENTRIES_ZEROPAGE : bp->e820_entries;
  uint64_t idx = 0;
  // Entries keep their position as index, and idx is not reset afterwards: entries from
  // SETUP_E820_EXT records carry on the numbering, so the e820 lines form one list.
  for (; idx < n; idx++) {
    const e820_entry &e = bp->e820_table[idx];
    put_e820("e820", idx, e.addr, e.size, e.type);
  }
  uint64_t ext = 0;
  uint64_t at = bp->hdr.setup_data;
  uint64_t rec = 0;
  // A bounded walk: a looping chain shows as setup_data_truncated=1.
  for (; at != 0 && rec < 256; rec++) {
    // A record starts with 16 bytes: the next address (8), type (4) and data length (4). The data
    // follows directly, at offset 16.
    const uint8_t *p = phys(at, 16);
    if (!p) {
      kv_hex("setup_data_unmapped", at);
      break;
    }
    uint64_t next = load<uint64_t>(at);
    uint32_t type = load<uint32_t>(at + 8), len = load<uint32_t>(at + 12);
    key_i("setup_data", rec);
    put_hex(at);
    put_char(' ');
    put_hex(type);
    put_char(' ');
    put_hex(len);
    put_char(' ');
    // The full length must be mapped even though at most 32 bytes are shown, because the e820 loop
    // below reads all of it. A length of 0 is tested as 1 byte.
    const uint8_t *data = phys(at + 16, len ? len : 1);
    if (data) put_bytes_hex(data, len < 32 ? len : 32);
    nl();
    if (type == SETUP_E820_EXT && data) {
      // Entries are packed, 20 bytes each: address, size, 32-bit type. With len = 40, k takes 0
      // and 20; with len = 50 the last 10 bytes are ignored, as 40 + 20 exceeds 50.
      for (uint64_t k = 0; k + 20 <= len; k += 20, ext++) {
        put_e820("e820", idx++, load<uint64_t>(at + 16 + k), load<uint64_t>(at + 24 + k),
                 load<uint32_t>(at + 32 + k));
      }
    }
    at = next;
  }
  kv_dec("setup_data_count", rec);
  // Also 1 when the walk stopped at an unmapped record, since at then still holds that address;
  // the setup_data_unmapped line tells this from a chain of 256 records or more. The unmapped
  // record is not included in setup_data_count.
  kv_dec("setup_data_truncated", at != 0);
  kv_dec("e820_ext_entries", ext);
  kv_dec("e820_total", idx);
}

// ---- EFI ---------------------------------------------------------------------

void put_guid(const uint8_t *g) {
  uint32_t d1 = load<uint32_t>(reinterpret_cast<uint64_t>(g));
  uint16_t d2 = load<uint16_t>(reinterpret_cast<uint64_t>(g) + 4);
  uint16_t d3 = load<uint16_t>(reinterpret_cast<uint64_t>(g) + 6);
  // The first three GUID fields are little-endian in memory but written most significant byte
  // first: bytes 82 b0 67 4a print as 4a67b082. The last eight bytes are printed in memory order.
  uint8_t be[8] = {static_cast<uint8_t>(d1 >> 24), static_cast<uint8_t>(d1 >> 16),
                   static_cast<uint8_t>(d1 >> 8),  static_cast<uint8_t>(d1),
                   static_cast<uint8_t>(d2 >> 8),  static_cast<uint8_t>(d2),
                   static_cast<uint8_t>(d3 >> 8),  static_cast<uint8_t>(d3)};
  put_bytes_hex(be, 4);
  put_char('-');
  put_bytes_hex(be + 4, 2);
  put_char('-');
  put_bytes_hex(be + 6, 2);
  put_char('-');
  put_bytes_hex(g + 8, 2);
  put_char('-');
  put_bytes_hex(g + 10, 6);
}

// Compares against a GUID given the way it is written, with the first three fields as numbers. The
// array reference for d4 lets the compiler reject a constant that does not have eight bytes.
bool guid_is(const uint8_t *g, uint32_t d1, uint16_t d2, uint16_t d3, const uint8_t (&d4)[8]) {
  uint64_t a = reinterpret_cast<uint64_t>(g);
  return load<uint32_t>(a) == d1 && load<uint16_t>(a + 4) == d2 && load<uint16_t>(a + 6) == d3 &&
         __builtin_memcmp(g + 8, d4, 8) == 0;
}

// The *_D4 constants hold the last eight bytes of a table's GUID; the first three fields stand as
// literals at the guid_is() calls, and both parts must be changed together.
constexpr uint8_t MEMMAP_TABLE_D4[8] = {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};
constexpr uint8_t RANDOM_SEED_D4[8] = {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
// The bench's boot option (tests/efi-apps/bench-start.cpp) stamps the time
// stamp counter here just before it starts its target.
constexpr uint8_t BENCH_START_TSC_D4[8] = {0xa8, 0x3e, 0x1b, 0x57, 0xc2, 0x9d, 0x04, 0x6f};

void report_memmap_table(uint64_t t) {
  kv_hex("memmap_table.addr", t);
  // The fixed part is 0x28 bytes long. desc_version is a 32-bit word at 0x10, and the next field
  // starts at 0x18. The descriptors line is a computed address, just past this part; nothing is
  // read from there.
  if (!phys(t, 0x28)) return;
  kv_hex("memmap_table.map_size", load<uint64_t>(t));
  kv_hex("memmap_table.desc_size", load<uint64_t>(t + 8));
  kv_hex("memmap_table.desc_version", load<uint32_t>(t + 0x10));
  kv_hex("memmap_table.map_key", load<uint64_t>(t + 0x18));
  kv_hex("memmap_table.buffer_size", load<uint64_t>(t + 0x20));
  kv_hex("memmap_table.descriptors", t + 0x28);
}

void put_hex_lines(const char *name, const uint8_t *p, uint64_t n);

// The devicetree a loader installed, byte for byte (up to 64 KiB), so a test
// can tell which blob was chosen.
constexpr uint8_t DTB_TABLE_D4[8] = {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0};

void report_devicetree_table(uint64_t t) {
  kv_hex("dtb.addr", t);
  const uint8_t *h = phys(t, 8);
  if (!h) return;
  // The devicetree header stores its total size big-endian at offset 4: bytes 00 01 20 00 mean
  // 0x12000, or 73728. The limit below cuts that to 65536, and dtb.size prints the cut value, so
  // it matches the number of bytes dumped.
  uint32_t size = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
  if (size > (64u << 10)) size = 64u << 10;
  kv_dec("dtb.size", size);
  const uint8_t *blob = phys(t, size);
  if (blob) put_hex_lines("dtb_hex", blob, size);
}

void report_random_seed_table(uint64_t t) {
  kv_hex("random_seed_table.addr", t);
  if (!phys(t, 4)) return;
  uint32_t size = load<uint32_t>(t);
  kv_dec("random_seed_table.size", size);
  // Only the size and whether the bytes are all zero: seed bytes stay secret.
  const uint8_t *p = phys(t + 4, size ? size : 1);
  // Stays true for a size of 0 or for bytes outside the identity window, so all_zero has to be
  // read together with random_seed_table.size.
  bool zero = true;
  for (uint32_t i = 0; p && i < size; i++) zero = zero && p[i] == 0;
  kv_dec("random_seed_table.all_zero", zero);
}

void report_system_table(uint64_t st) {
  kv_hex("efi_systab.addr", st);
  if (!phys(st, 0x78)) {
    kv_str("efi_systab", "unmapped");
    return;
  }
  kv_hex("efi_systab.signature", load<uint64_t>(st));
  kv_hex("efi_systab.revision", load<uint32_t>(st + 8));
  // Pointers and counts in the system table have the firmware's width. The table header takes 24
  // bytes in both layouts, so the vendor pointer sits at 24 in each, and offsets differ from there
  // on.
  uint64_t vendor = g_efi32 ? load<uint32_t>(st + 24) : load<uint64_t>(st + 24);
  kv_hex("efi_systab.fw_revision", load<uint32_t>(st + (g_efi32 ? 28 : 32)));
  key("efi_systab.fw_vendor");
  // The vendor name is a string of 16-bit characters. The walk stops at the terminator, after 128
  // characters or at the edge of the identity window, so a bad pointer costs an empty value and
  // not a fault.
  for (uint64_t i = 0; i < 128 && phys(vendor + 2 * i, 2); i++) {
    uint16_t c = load<uint16_t>(vendor + 2 * i);
    if (!c) break;
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      put_char(static_cast<char>(c));
    } else {
      put_str("\\u");
      uint8_t b[2] = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
      put_bytes_hex(b, 2);
    }
  }
  nl();
  uint64_t count = g_efi32 ? load<uint32_t>(st + 0x40) : load<uint64_t>(st + 0x68);
  uint64_t tables = g_efi32 ? load<uint32_t>(st + 0x44) : load<uint64_t>(st + 0x70);
  // An entry is a 16-byte GUID followed by a pointer of 4 or 8 bytes. The entry count comes from
  // memory, so the loop below also stops after 256 entries or at the first unmapped one.
  uint64_t esz = g_efi32 ? 20 : 24;
  kv_dec("efi_tables", count);
  kv_hex("efi_tables.addr", tables);
  for (uint64_t i = 0; i < count && i < 256; i++) {
    uint64_t e = tables + i * esz;
    if (!phys(e, esz)) break;
    const uint8_t *g = phys(e, 16);
    uint64_t t = g_efi32 ? load<uint32_t>(e + 16) : load<uint64_t>(e + 16);
    key_i("efi_table", i);
    put_guid(g);
    put_char(' ');
    put_hex(t);
    nl();
    if (guid_is(g, 0x800f683f, 0xd08b, 0x423a, MEMMAP_TABLE_D4)) report_memmap_table(t);
    if (guid_is(g, 0x1ce1e5bc, 0x7ceb, 0x42f2, RANDOM_SEED_D4)) report_random_seed_table(t);
    if (guid_is(g, 0xb1b621d5, 0xf19c, 0x41a5, DTB_TABLE_D4)) report_devicetree_table(t);
    if (guid_is(g, 0x6d1c3e4a, 0x92b7, 0x4f05, BENCH_START_TSC_D4) && phys(t, 8))
      kv_hex("bench_start_tsc", load<uint64_t>(t));
  }
}

// Maps a UEFI memory type to the e820 type expected for it. A result of 0 means no entry, which
// report_efi() uses to skip the descriptor.
uint32_t e820_type_of(uint32_t type, uint64_t attr, bool honour_sp) {
  switch (type) {
    case 0:
    case 5:
    case 6:
    case 11:
    case 12:
    case 13:
      return AddressRangeReserved;
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
      // Loader, boot-services and conventional memory is usable once the kernel owns the machine.
      // Attribute bit 18 marks specific-purpose memory, which becomes soft-reserved unless the
      // command line has efi=nosoftreserve.
      return honour_sp && (attr & (1ull << 18)) ? e820_soft_reserved : AddressRangeMemory;
    case 8:
      return AddressRangeUnusable;
    case 9:
      return AddressRangeACPI;
    case 10:
      return AddressRangeNVS;
    case 14:
      return AddressRangePersistentMemory;
    case 15:
      return AddressRangeMemory;
    default:
      return 0;
  }
}

// Prints the EFI handover and recomputes the e820 table from the firmware's memory map, so a test
// can compare e820_calc with the e820 lines. Needs report_cmdline() to have run, for
// nosoftreserve, and sets g_efi32 for the reports after it.
void report_efi(const boot_params *bp) {
  const efi_info &ei = bp->efi_info;
  key("efi_info.signature");
  put_escaped(reinterpret_cast<const uint8_t *>(&ei.efi_loader_signature), 4);
  nl();
  g_efi32 = ei.efi_loader_signature == EFI32_LOADER_SIGNATURE;
  uint64_t systab = boot_params_join(ei.efi_systab, ei.efi_systab_hi);
  uint64_t memmap = boot_params_join(ei.efi_memmap, ei.efi_memmap_hi);
  kv_hex("efi_info.systab", systab);
  kv_hex("efi_info.memdesc_size", ei.efi_memdesc_size);
  kv_hex("efi_info.memdesc_version", ei.efi_memdesc_version);
  kv_hex("efi_info.memmap", memmap);
  kv_hex("efi_info.memmap_size", ei.efi_memmap_size);

  uint64_t dsz = ei.efi_memdesc_size;
  // The last field read, the attributes, ends at 0x20 + 8 = 40, so a smaller descriptor cannot be
  // decoded; the test also prevents a division by zero. Firmware may use larger descriptors, so
  // the loops step by dsz and not by 40.
  uint64_t count = dsz >= 40 ? ei.efi_memmap_size / dsz : 0;
  if (count && !phys(memmap, count * dsz)) count = 0;
  kv_dec("efi_mm_count", count);
  bool honour_sp = !cmdline_efi_item("nosoftreserve");
  uint64_t out = 0, last_addr = 0, last_size = 0;
  uint32_t last_type = 0;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t d = memmap + i * dsz;
    uint32_t type = load<uint32_t>(d);
    uint64_t start = load<uint64_t>(d + 8), pages = load<uint64_t>(d + 0x18),
             attr = load<uint64_t>(d + 0x20);
    key_i("efi_mm", i);
    put_hex(type);
    put_char(' ');
    put_hex(start);
    put_char(' ');
    put_hex(pages);
    put_char(' ');
    put_hex(attr);
    nl();
  }
  // The e820 table as it follows from this map: firmware order, merging only
  // with the last entry written, types above 15 dropped.
  for (uint64_t i = 0; i < count; i++) {
    uint64_t d = memmap + i * dsz;
    uint32_t t = e820_type_of(load<uint32_t>(d), load<uint64_t>(d + 0x20), honour_sp);
    if (!t) continue;
    uint64_t start = load<uint64_t>(d + 8), size = load<uint64_t>(d + 0x18) * 4096;
    // The entry being built is held in last_* and printed once a descriptor cannot join it. With
    // 0x1000 + 0x2000 pending, a descriptor of the same type at 0x3000 extends it; one at 0x4000
    // starts a new entry.
    if (out && last_type == t && last_addr + last_size == start) {
      last_size += size;
      continue;
    }
    if (out) put_e820("e820_calc", out - 1, last_addr, last_size, last_type);
    last_addr = start;
    last_size = size;
    last_type = t;
    // out counts the pending entry as well, which is why it is printed with index out - 1.
    out++;
  }
  // The last entry has no successor to push it out, so it is written here; with no usable
  // descriptors there is nothing to write.
  if (out) put_e820("e820_calc", out - 1, last_addr, last_size, last_type);
  kv_dec("e820_calc_count", out);
  if (ei.efi_loader_signature == EFI64_LOADER_SIGNATURE || g_efi32) report_system_table(systab);
}

void report_screen_info(const boot_params *bp) {
  const screen_info &si = bp->screen_info;
  key("screen_info_hex");
  put_bytes_hex(reinterpret_cast<const uint8_t *>(&si), sizeof si);
  nl();
  kv_hex("screen_info.orig_video_isVGA", si.orig_video_isVGA);
  kv_hex("screen_info.lfb_width", si.lfb_width);
  kv_hex("screen_info.lfb_height", si.lfb_height);
  kv_hex("screen_info.lfb_depth", si.lfb_depth);
  kv_hex("screen_info.lfb_base", boot_params_join(si.lfb_base, si.ext_lfb_base));
  kv_hex("screen_info.lfb_size", si.lfb_size);
  kv_hex("screen_info.lfb_linelength", si.lfb_linelength);
  kv_hex("screen_info.capabilities", si.capabilities);
}

// ---- initrd bytes, initrd and TPM event-log tables, runtime variables ---------

// True when the command line holds `word` as a whole blank-separated word.
bool cmdline_has_word(const char *word) {
  size_t wl = 0;
  while (word[wl]) wl++;
  const uint8_t *p = g_cmdline;
  size_t n = g_cmdline_len, i = 0;
  while (i < n) {
    while (i < n && p[i] == ' ') i++;
    size_t start = i;
    while (i < n && p[i] != ' ') i++;
    // Equal length first, then equal bytes: "probe.holdx" does not match "probe.hold", and the
    // comparison stays within the word.
    if (i - start == wl && __builtin_memcmp(p + start, word, wl) == 0) return true;
  }
  return false;
}

// Lines of at most 64 bytes: name[i]=hex.
void put_hex_lines(const char *name, const uint8_t *p, uint64_t n) {
  // Splits a dump into numbered lines: 150 bytes give lines of 64, 64 and 22 bytes. An n of 0
  // gives no line at all.
  for (uint64_t at = 0, i = 0; at < n; at += 64, i++) {
    key_i(name, i);
    put_bytes_hex(p + at, n - at < 64 ? n - at : 64);
    nl();
  }
}

// "probe.initrd_hex" on the command line: the initrd's bytes (up to 1 MiB).
void report_initrd_bytes(const boot_params *bp) {
  if (!cmdline_has_word("probe.initrd_hex")) return;
  uint64_t addr = boot_params_join(bp->hdr.ramdisk_image, bp->ext_ramdisk_image);
  uint64_t len = boot_params_join(bp->hdr.ramdisk_size, bp->ext_ramdisk_size);
  // Cut before the range check, so the check covers just the bytes that will be printed.
  if (len > (1u << 20)) len = 1u << 20;
  const uint8_t *p = len ? phys(addr, len) : nullptr;
  if (p) put_hex_lines("ramdisk_hex", p, len);
}

constexpr uint8_t INITRD_TABLE_D4[8] = {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
constexpr uint8_t TPM_LOG_TABLE_D4[8] = {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};

void report_initrd_table(uint64_t t) {
  kv_hex("initrd_table.addr", t);
  if (!phys(t, 16)) return;
  kv_hex("initrd_table.base", load<uint64_t>(t));
  kv_hex("initrd_table.size", load<uint64_t>(t + 8));
}

// The copied log as hex lines (up to 1 MiB) for tpm2_eventlog on the host.
void report_tpm_event_log(uint64_t t) {
  kv_hex("tpm_log.addr", t);
  // The header is 9 bytes: two 32-bit sizes and a version byte, with the log starting right after
  // at offset 9. tpm_log.size keeps the full size even when the dump is cut to 1 MiB.
  if (!phys(t, 9)) return;
  uint32_t size = load<uint32_t>(t);
  kv_dec("tpm_log.size", size);
  kv_dec("tpm_log.final_events_size", load<uint32_t>(t + 4));
  kv_dec("tpm_log.version", load<uint8_t>(t + 8));
  uint64_t shown = size > (1u << 20) ? (1u << 20) : size;
  const uint8_t *p = shown ? phys(t + 9, shown) : nullptr;
  if (p) put_hex_lines("tpm_log_hex", p, shown);
}

// A second walk of the configuration tables, for the initrd and TPM log entries. It relies on
// g_efi32 and uses the same offsets and limits as report_system_table(), so a change to one walk
// belongs in the other too.
void report_trust_tables(const boot_params *bp) {
  const efi_info &ei = bp->efi_info;
  if (ei.efi_loader_signature != EFI64_LOADER_SIGNATURE && !g_efi32) return;
  uint64_t st = boot_params_join(ei.efi_systab, ei.efi_systab_hi);
  if (!phys(st, 0x78)) return;
  uint64_t count = g_efi32 ? load<uint32_t>(st + 0x40) : load<uint64_t>(st + 0x68);
  uint64_t tables = g_efi32 ? load<uint32_t>(st + 0x44) : load<uint64_t>(st + 0x70);
  uint64_t esz = g_efi32 ? 20 : 24;
  for (uint64_t i = 0; i < count && i < 256; i++) {
    uint64_t e = tables + i * esz;
    const uint8_t *g = phys(e, esz);
    if (!g) break;
    uint64_t t = g_efi32 ? load<uint32_t>(e + 16) : load<uint64_t>(e + 16);
    if (guid_is(g, 0x5568e427, 0x68fc, 0x4f3d, INITRD_TABLE_D4)) report_initrd_table(t);
    if (guid_is(g, 0xb7799cb0, 0xeca2, 0x4943, TPM_LOG_TABLE_D4)) report_tpm_event_log(t);
  }
}

// GetVariable through the firmware's runtime services, in physical mode (no
// virtual map was set): efivar.<name>=status attributes data-hex. 64-bit
// firmware only; the probe cannot call 32-bit code.
using get_variable_fn = uint64_t(__attribute__((ms_abi)) *)(const char16_t *name,
                                                            const uint8_t *guid,
                                                            uint32_t *attributes, uint64_t *size,
                                                            void *data);

const uint8_t MOR_GUID[16] = {0xbe, 0x39, 0x09, 0xe2, 0xd4, 0x32, 0xbe, 0x41,
                              0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29};
const uint8_t GLOBAL_VARIABLE_GUID[16] = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
                                          0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};

// 4a67b082-0a4c-41cf-b6c7-440b29bb8c4f: the boot stub's Loader*/Stub* variables.
const uint8_t LOADER_VENDOR_GUID[16] = {0x82, 0xb0, 0x67, 0x4a, 0x4c, 0x0a, 0xcf, 0x41,
                                        0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f};

void report_variable(get_variable_fn get, const char *label, const char16_t *name,
                     const uint8_t *guid) {
  uint8_t data[512];
  // Capacity on the way in, actual length on the way out. A value over 512 bytes makes the call
  // fail, so the line then shows the error status, attributes 0 and "-" for the data.
  uint64_t size = sizeof data;
  uint32_t attributes = 0;
  uint64_t status = get(name, guid, &attributes, &size, data);
  put_str("efivar.");
  key(label);
  put_hex(status);
  put_char(' ');
  put_hex(status == 0 ? attributes : 0);
  put_char(' ');
  // A successful call with no data also prints "-", so the line keeps its three fields.
  if (status == 0 && size <= sizeof data && size)
    put_bytes_hex(data, size);
  else
    put_char('-');
  nl();
}

void report_runtime_variables(const boot_params *bp) {
  const efi_info &ei = bp->efi_info;
  if (ei.efi_loader_signature != EFI64_LOADER_SIGNATURE) return;
  uint64_t st = boot_params_join(ei.efi_systab, ei.efi_systab_hi);
  if (!phys(st, 0x78)) return;
  // The system table holds the runtime services pointer at 0x58 in the 64-bit layout, and
  // GetVariable is at 0x48 in that table. Each pointer is checked against the identity window
  // before it is followed, and the function's address before it is called.
  uint64_t rt = load<uint64_t>(st + 0x58);
  if (!phys(rt, 0x50)) return;
  auto get = reinterpret_cast<get_variable_fn>(static_cast<uintptr_t>(load<uint64_t>(rt + 0x48)));
  if (!phys(reinterpret_cast<uint64_t>(get), 1)) return;
  report_variable(get, "MemoryOverwriteRequestControl", u"MemoryOverwriteRequestControl", MOR_GUID);
  report_variable(get, "SecureBoot", u"SecureBoot", GLOBAL_VARIABLE_GUID);
  // What the boot stub publishes for the operating system (one call each:
  // a table of pointers would need relocating data).
  report_variable(get, "LoaderDevicePartUUID", u"LoaderDevicePartUUID", LOADER_VENDOR_GUID);
  report_variable(get, "LoaderImageIdentifier", u"LoaderImageIdentifier", LOADER_VENDOR_GUID);
  report_variable(get, "LoaderFirmwareInfo", u"LoaderFirmwareInfo", LOADER_VENDOR_GUID);
  report_variable(get, "LoaderFirmwareType", u"LoaderFirmwareType", LOADER_VENDOR_GUID);
  report_variable(get, "StubInfo", u"StubInfo", LOADER_VENDOR_GUID);
  report_variable(get, "StubFeatures", u"StubFeatures", LOADER_VENDOR_GUID);
  report_variable(get, "StubProfile", u"StubProfile", LOADER_VENDOR_GUID);
  report_variable(get, "StubDevicePartUUID", u"StubDevicePartUUID", LOADER_VENDOR_GUID);
  report_variable(get, "StubImageIdentifier", u"StubImageIdentifier", LOADER_VENDOR_GUID);
  report_variable(get, "StubPcrKernelImage", u"StubPcrKernelImage", LOADER_VENDOR_GUID);
  report_variable(get, "StubPcrKernelParameters", u"StubPcrKernelParameters", LOADER_VENDOR_GUID);
  report_variable(get, "StubPcrInitRDSysExts", u"StubPcrInitRDSysExts", LOADER_VENDOR_GUID);
  report_variable(get, "StubPcrInitRDConfExts", u"StubPcrInitRDConfExts", LOADER_VENDOR_GUID);
}

// ---- the boot-protocol road's own facts ------------------------------------

// A checksummed RSDP at addr: 20 bytes summing to 0, and 36 from revision 2 on.
bool rsdp_valid(uint64_t addr) {
  const uint8_t *p = phys(addr, 36);
  if (!p || __builtin_memcmp(p, "RSD PTR ", 8) != 0) return false;
  uint8_t sum = 0;
  for (int i = 0; i < 20; i++) sum = static_cast<uint8_t>(sum + p[i]);
  if (sum) return false;
  // The first 20 bytes are the whole structure before revision 2.
  if (p[15] < 2) return true;
  // sum is 0 at this point, so carrying on from byte 20 gives the checksum over all 36 bytes.
  for (int i = 20; i < 36; i++) sum = static_cast<uint8_t>(sum + p[i]);
  return sum == 0;
}

uint64_t rsdp_scan(uint64_t start, uint64_t len) {
  // The RSDP lies on a 16-byte boundary, hence the step. The loop condition keeps a full 36-byte
  // candidate inside the range. Returns 0 when nothing valid is found.
  for (uint64_t a = start; a + 36 <= start + len; a += 16)
    if (rsdp_valid(a)) return a;
  return 0;
}

constexpr uint8_t ACPI20_D4[8] = {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
constexpr uint8_t ACPI10_D4[8] = {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};

// The RSDP as the probe finds it itself, for comparison with acpi_rsdp_addr:
// rsdp.efi from the configuration tables (ACPI 2.0 entry, else 1.0), rsdp.bios
// from the EBDA's first KiB and 0xE0000-0xFFFFF. "probe.bp_hex" on the command
// line adds the whole block as bp_hex, for checks of what was cleaned.
void report_boot_protocol_facts(const boot_params *bp) {
  const efi_info &ei = bp->efi_info;
  uint64_t acpi20 = 0, acpi10 = 0;
  uint64_t st = boot_params_join(ei.efi_systab, ei.efi_systab_hi);
  if ((ei.efi_loader_signature == EFI64_LOADER_SIGNATURE || g_efi32) && phys(st, 0x78)) {
    uint64_t count = g_efi32 ? load<uint32_t>(st + 0x40) : load<uint64_t>(st + 0x68);
    uint64_t tables = g_efi32 ? load<uint32_t>(st + 0x44) : load<uint64_t>(st + 0x70);
    uint64_t esz = g_efi32 ? 20 : 24;
    for (uint64_t i = 0; i < count && i < 256; i++) {
      uint64_t e = tables + i * esz;
      const uint8_t *g = phys(e, esz);
      if (!g) break;
      uint64_t t = g_efi32 ? load<uint32_t>(e + 16) : load<uint64_t>(e + 16);
      // The first entry of each kind wins. Both are collected before choosing, because the 1.0
      // entry may come ahead of the 2.0 one in the table.
      if (!acpi20 && guid_is(g, 0x8868e871, 0xe4f1, 0x11d3, ACPI20_D4)) acpi20 = t;
      if (!acpi10 && guid_is(g, 0xeb9d2d30, 0x2d88, 0x11d3, ACPI10_D4)) acpi10 = t;
    }
  }
  kv_hex("rsdp.efi", acpi20 ? acpi20 : acpi10);
  uint64_t bios = 0;
  // The BIOS data area keeps the EBDA's real-mode segment at 0x40E. Shifting it by 4 gives the
  // address: 0x9FC0 becomes 0x9FC00. Zero and other values up to 0x40 are not taken as an EBDA.
  uint16_t ebda_seg = load<uint16_t>(0x40E);
  if (ebda_seg > 0x40) bios = rsdp_scan(uint64_t{ebda_seg} << 4, 1024);
  if (!bios) bios = rsdp_scan(0xE0000, 0x20000);
  kv_hex("rsdp.bios", bios);
  if (cmdline_has_word("probe.bp_hex")) {
    key("bp_hex");
    put_bytes_hex(reinterpret_cast<const uint8_t *>(bp), sizeof *bp);
    nl();
  }
}

// ---- PCI ------------------------------------------------------------------------

// Configuration mechanism 1 (ports 0xCF8/0xCFC): what the devices hold after
// the EFI road, read back from the hardware rather than from any record.
uint32_t pci_config_read32(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t offset) {
  // Bit 31 enables the access, and the offset is rounded down to a 32-bit register. Bus 0, device
  // 3, function 0, offset 0x10 gives 0x80001810. The address must be written before the data port
  // is read, since it selects what that read returns.
  uint32_t address = 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (offset & 0xFC);
  asm volatile("outl %0, %1" : : "a"(address), "Nd"(uint16_t(0xCF8)));
  uint32_t v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(uint16_t(0xCFC)));
  return v;
}

// pci[i]=bus dev fn vendor device class command bar0 (the memory BAR's base,
// 64-bit BARs joined), then pci_rom[i]=vendor devid rom_size segment bus dev
// fn first-16-ROM-bytes for each SETUP_PCI record in chain order.
void report_pci(const boot_params *bp) {
  uint64_t n = 0;
  for (uint32_t bus = 0; bus < 8; bus++)
    for (uint32_t dev = 0; dev < 32; dev++)
      for (uint32_t fn = 0; fn < 8; fn++) {
        uint32_t id = pci_config_read32(bus, dev, fn, 0);
        // A vendor ID of 0xFFFF means nothing answered. If function 0 is missing the device is
        // absent and the other functions are skipped; a gap at a higher function only moves on to
        // the next.
        if ((id & 0xFFFF) == 0xFFFF) {
          if (fn == 0) break;
          continue;
        }
        uint32_t command = pci_config_read32(bus, dev, fn, 4) & 0xFFFF;
        // The upper half of this register is class and subclass; the programming interface and
        // revision below it are dropped.
        uint32_t class_word = pci_config_read32(bus, dev, fn, 8) >> 16;
        uint32_t header = (pci_config_read32(bus, dev, fn, 0x0C) >> 16) & 0xFF;
        uint64_t bar0 = pci_config_read32(bus, dev, fn, 0x10);
        // Bit 0 clear means a memory BAR, and bits 2:1 equal to 2 mean it is 64 bits wide, with
        // the upper half in the next register. These type bits have to be tested before the mask
        // below removes them.
        if ((bar0 & 1) == 0 && (bar0 & 6) == 4)
          bar0 |= uint64_t(pci_config_read32(bus, dev, fn, 0x14)) << 32;
        // I/O BARs have two flag bits and memory BARs four: 0xC001 becomes 0xC000, and 0xFE00000C
        // becomes 0xFE000000 plus its upper half.
        bar0 &= (bar0 & 1) ? ~uint64_t(3) : ~uint64_t(0xF);
        key_i("pci", n++);
        const uint64_t fields[] = {bus, dev, fn, id & 0xFFFF, id >> 16, class_word, command};
        for (uint64_t v : fields) {
          put_hex(v);
          put_char(' ');
        }
        put_hex(bar0);
        nl();
        // Header type bit 7 marks a multi-function device. Without it functions 1 to 7 are not
        // probed, as some devices answer for them with copies of function 0.
        if (fn == 0 && !(header & 0x80)) break;
      }
  kv_dec("pci_count", n);

  uint64_t rom = 0;
  uint64_t at = bp->hdr.setup_data;
  for (uint64_t rec = 0; at != 0 && rec < 256; rec++) {
    if (!phys(at, 16)) break;
    uint64_t next = load<uint64_t>(at);
    uint32_t type = load<uint32_t>(at + 8), len = load<uint32_t>(at + 12);
    // Offsets here count from the record's start, 16 bytes before its data. The ROM begins at
    // 0x40, so the data must hold at least 0x30 bytes of fields; this also keeps len - 0x30 below
    // from wrapping.
    if (type == SETUP_PCI && len >= 0x30 && phys(at + 16, len)) {
      key_i("pci_rom", rom++);
      put_hex(load<uint16_t>(at + 0x10));
      put_char(' ');
      put_hex(load<uint16_t>(at + 0x12));
      uint64_t rom_size = load<uint64_t>(at + 0x18);
      // Five 64-bit fields in a row: ROM size, segment, bus, device and function.
      for (uint64_t off = 0x18; off <= 0x38; off += 8) {
        put_char(' ');
        put_hex(load<uint64_t>(at + off));
      }
      put_char(' ');
      uint64_t shown = rom_size < 16 ? rom_size : 16;
      // The ROM size field may claim more than the record holds. With len = 0x34 just 4 bytes are
      // shown, whatever rom_size says.
      if (shown > len - 0x30) shown = len - 0x30;
      put_bytes_hex(phys(at + 0x40, shown ? shown : 1), shown);
      nl();
    }
    at = next;
  }
  kv_dec("pci_rom_count", rom);
}

// Counts entries into probe_exception(), so a fault raised while reporting a fault is noticed.
int g_in_exception;

}  // namespace

extern "C" [[noreturn]] void probe_main(uint64_t bp_phys) {
  // Must come first, as everything after it prints. The empty line that follows separates the
  // report from whatever firmware or loader left on the console.
  serial_init();
  nl();
  kv_str("PROBE", "velmorn-probe 1");
  report_entry();
  report_relocations();
  // Checks that the whole structure lies in the identity window, so the reports can read its
  // fields without further checks; addresses stored in those fields are checked separately.
  const boot_params *bp = phys<boot_params>(bp_phys);
  if (!bp) {
    kv_str("fatal", "no boot_params");
  } else {
    g_bp = bp;
    report_block(bp);
    report_initrd(bp);
    // Comes before the reports that look up options in the command line. Likewise report_efi() has
    // to precede report_trust_tables() and report_boot_protocol_facts(), which use g_efi32.
    report_cmdline(bp);
    report_setup_data_and_e820(bp);
    report_efi(bp);
    report_screen_info(bp);
    report_pci(bp);
    report_initrd_bytes(bp);
    report_trust_tables(bp);
    report_runtime_variables(bp);
    report_boot_protocol_facts(bp);
  }
  put_str("END\n");
  // "probe.hold" keeps the machine up after the report, for tests that look at
  // it afterwards (a screen dump) and stop QEMU themselves.
  if (cmdline_has_word("probe.hold"))
    for (;;) asm volatile("cli; hlt");
  // Also reached after "no boot_params", so status 33 means the report ran to END, not that its
  // contents are good; a test has to look for the fatal line.
  exit_qemu(EXIT_REPORTED);
}

// Reports a CPU exception and ends the run with the fatal status. frame points at the vector, the
// error code and the interrupted RIP, in that order, so the entry code that builds it must keep
// this layout.
extern "C" [[noreturn]] void probe_exception(const uint64_t *frame) {
  // A second exception during the report exits at once without printing, since printing may be
  // what failed; otherwise the handler could fault forever.
  if (g_in_exception++) exit_qemu(EXIT_FATAL);
  uint64_t cr2;
  asm volatile("mov %%cr2, %0" : "=r"(cr2));
  // The fault may have struck in the middle of a line; the break keeps the fatal keys at the start
  // of their own lines.
  nl();
  kv_str("fatal", "exception");
  kv_hex("fatal.vector", frame[0]);
  kv_hex("fatal.error", frame[1]);
  kv_hex("fatal.rip", frame[2]);
  // CR2 holds the faulting address of a page fault (vector 14). For other vectors it is just
  // whatever value was left there.
  kv_hex("fatal.cr2", cr2);
  put_str("END\n");
  exit_qemu(EXIT_FATAL);
}
