// x86 instruction decoder: attribute tables for the opcode maps (built at
// compile time from the row rules of the published opcode maps, plain integers
// in read-only data) and the step-by-step decode the #VC handler relies on.
// The directories hold run-time addresses, so init_decoder_tables fills them.

#include "kernel-image/cc-guest/insn-decoder.h"

#include "kernel-image/common/boot-errno.h"
namespace {

struct table256 {
  uint32_t e[256];
};
struct table8 {
  uint32_t e[8];
};

constexpr uint32_t imm(uint32_t kind) { return kind << ATTR_IMM_SHIFT; }
constexpr uint32_t group(uint32_t n) { return (n << ATTR_GROUP_SHIFT) | ATTR_MODRM; }
constexpr uint32_t escape(uint32_t n) { return n << ATTR_ESCAPE_SHIFT; }

// Group numbers shared by the attribute words and the group directory.
enum : uint32_t {
  GRP_1 = 1,     // 80-83
  GRP_1A = 2,    // 8F (POP, or the XOP prefix)
  GRP_2 = 3,     // C0 C1 D0-D3
  GRP_11_B = 4,  // C6
  GRP_11_V = 5,  // C7
  GRP_3_B = 6,   // F6
  GRP_3_V = 7,   // F7
  GRP_4 = 8,     // FE
  GRP_5 = 9,     // FF
  GRP_6 = 10,    // 0F 00
  GRP_7 = 11,    // 0F 01
  GRP_16 = 12,   // 0F 18
  GRP_12 = 13,   // 0F 71
  GRP_13 = 14,   // 0F 72
  GRP_14 = 15,   // 0F 73
  GRP_15 = 16,   // 0F AE
  GRP_10 = 17,   // 0F B9
  GRP_8 = 18,    // 0F BA
  GRP_9 = 19,    // 0F C7
  GRP_P = 20,    // 0F 0D
  GROUP_COUNT = 32,
};

constexpr uint32_t kAluRow = ATTR_MODRM;  // rows 00-3F, columns 0-3

constexpr table256 make_one_byte() {
  table256 t{};
  for (int row = 0; row < 4; row++) {
    for (int half = 0; half < 2; half++) {
      int b = row * 16 + half * 8;
      for (int i = 0; i < 4; i++) t.e[b + i] = kAluRow;
      t.e[b + 4] = imm(IMM_BYTE);
      t.e[b + 5] = imm(IMM_OPERAND_MAX32);
    }
  }
  const int list1[] = {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F};
  for (int b : list1) t.e[b] = ATTR_INVALID_64;
  t.e[0x0F] = escape(1);
  t.e[0x26] = PFX_ES;
  t.e[0x2E] = PFX_CS;
  t.e[0x36] = PFX_SS;
  t.e[0x3E] = PFX_DS;
  for (int b = 0x40; b <= 0x4F; b++) t.e[b] = PFX_REX;
  for (int b = 0x50; b <= 0x5F; b++) t.e[b] = ATTR_FORCE64;
  t.e[0x60] = t.e[0x61] = ATTR_INVALID_64;
  t.e[0x62] = ATTR_MODRM | PFX_EVEX;
  t.e[0x63] = ATTR_MODRM;
  t.e[0x64] = PFX_FS;
  t.e[0x65] = PFX_GS;
  t.e[0x66] = PFX_OPERAND;
  t.e[0x67] = PFX_ADDRESS;
  t.e[0x68] = imm(IMM_OPERAND_MAX32);
  t.e[0x69] = ATTR_MODRM | imm(IMM_OPERAND_MAX32);
  t.e[0x6A] = imm(IMM_BYTE);
  t.e[0x6B] = ATTR_MODRM | imm(IMM_BYTE);
  for (int b = 0x70; b <= 0x7F; b++) t.e[b] = imm(IMM_BYTE) | ATTR_FORCE64 | ATTR_NO_REX2;
  t.e[0x80] = group(GRP_1) | imm(IMM_BYTE);
  t.e[0x81] = group(GRP_1) | imm(IMM_OPERAND_MAX32);
  t.e[0x82] = group(GRP_1) | imm(IMM_BYTE) | ATTR_INVALID_64;
  t.e[0x83] = group(GRP_1) | imm(IMM_BYTE);
  for (int b = 0x84; b <= 0x8E; b++) t.e[b] = ATTR_MODRM;
  t.e[0x8F] = group(GRP_1A) | ATTR_FORCE64 | PFX_XOP;
  t.e[0x9A] = imm(IMM_FAR_POINTER) | ATTR_INVALID_64;
  t.e[0x9C] = t.e[0x9D] = ATTR_FORCE64;
  for (int b = 0xA0; b <= 0xA3; b++) t.e[b] = ATTR_MOFFSET | ATTR_NO_REX2;
  t.e[0xA8] = imm(IMM_BYTE);
  t.e[0xA9] = imm(IMM_OPERAND_MAX32);
  for (int b = 0xB0; b <= 0xB7; b++) t.e[b] = imm(IMM_BYTE);
  for (int b = 0xB8; b <= 0xBF; b++) t.e[b] = imm(IMM_OPERAND);
  t.e[0xC0] = t.e[0xC1] = group(GRP_2) | imm(IMM_BYTE);
  t.e[0xC2] = imm(IMM_WORD) | ATTR_FORCE64;
  t.e[0xC3] = ATTR_FORCE64;
  t.e[0xC4] = ATTR_MODRM | PFX_VEX3;
  t.e[0xC5] = ATTR_MODRM | PFX_VEX2;
  t.e[0xC6] = group(GRP_11_B) | imm(IMM_BYTE);
  t.e[0xC7] = group(GRP_11_V) | imm(IMM_OPERAND_MAX32);
  t.e[0xC8] = imm(IMM_WORD) | ATTR_IMM2_BYTE;
  t.e[0xC9] = ATTR_FORCE64;
  t.e[0xCA] = imm(IMM_WORD);
  t.e[0xCD] = imm(IMM_BYTE);
  t.e[0xCE] = ATTR_INVALID_64;
  for (int b = 0xD0; b <= 0xD3; b++) t.e[b] = group(GRP_2);
  t.e[0xD4] = imm(IMM_BYTE) | ATTR_INVALID_64;
  t.e[0xD5] = imm(IMM_BYTE) | PFX_REX2;  // AAD outside 64-bit code
  t.e[0xD6] = ATTR_INVALID_64;
  for (int b = 0xD8; b <= 0xDF; b++) t.e[b] = ATTR_MODRM;
  for (int b = 0xE0; b <= 0xE3; b++) t.e[b] = imm(IMM_BYTE) | ATTR_FORCE64 | ATTR_NO_REX2;
  for (int b = 0xE4; b <= 0xE7; b++) t.e[b] = imm(IMM_BYTE) | ATTR_NO_REX2;
  t.e[0xE8] = imm(IMM_OPERAND_MAX32) | ATTR_FORCE64 | ATTR_NO_REX2;
  t.e[0xE9] = imm(IMM_OPERAND_MAX32) | ATTR_FORCE64 | ATTR_NO_REX2;
  t.e[0xEA] = imm(IMM_FAR_POINTER) | ATTR_INVALID_64 | ATTR_NO_REX2;
  t.e[0xEB] = imm(IMM_BYTE) | ATTR_FORCE64 | ATTR_NO_REX2;
  for (int b = 0xEC; b <= 0xEF; b++) t.e[b] = ATTR_NO_REX2;
  t.e[0xF0] = PFX_LOCK;
  t.e[0xF2] = PFX_REPNE;
  t.e[0xF3] = PFX_REPE;
  t.e[0xF6] = group(GRP_3_B);
  t.e[0xF7] = group(GRP_3_V);
  t.e[0xFE] = group(GRP_4);
  t.e[0xFF] = group(GRP_5);
  return t;
}

constexpr uint32_t kSse = ATTR_MODRM | ATTR_VEX_OK | ATTR_VARIANT;

constexpr table256 make_escape1() {
  table256 t{};
  t.e[0x00] = group(GRP_6);
  t.e[0x01] = group(GRP_7);
  t.e[0x02] = t.e[0x03] = ATTR_MODRM;
  t.e[0x0D] = group(GRP_P);
  t.e[0x0F] = ATTR_MODRM | imm(IMM_BYTE);  // 3DNow!: the suffix byte is the opcode
  for (int b = 0x10; b <= 0x17; b++) t.e[b] = kSse;
  t.e[0x18] = group(GRP_16);
  for (int b = 0x19; b <= 0x1F; b++) t.e[b] = ATTR_MODRM;
  for (int b = 0x20; b <= 0x23; b++) t.e[b] = ATTR_MODRM | ATTR_FORCE64;
  for (int b = 0x28; b <= 0x2F; b++) t.e[b] = kSse;
  for (int b = 0x30; b <= 0x3F; b++) t.e[b] = ATTR_NO_REX2;
  t.e[0x38] = escape(2);
  t.e[0x3A] = escape(3);
  for (int b = 0x40; b <= 0x4F; b++) t.e[b] = ATTR_MODRM;
  const int list2[] = {0x41, 0x42, 0x44, 0x45, 0x46, 0x47, 0x4A, 0x4B};
  for (int b : list2) t.e[b] |= ATTR_VEX_OK;
  for (int b = 0x50; b <= 0x7F; b++) t.e[b] = kSse;
  t.e[0x70] = kSse | imm(IMM_BYTE);
  t.e[0x71] = group(GRP_12) | imm(IMM_BYTE);
  t.e[0x72] = group(GRP_13) | imm(IMM_BYTE);
  t.e[0x73] = group(GRP_14) | imm(IMM_BYTE);
  t.e[0x77] = ATTR_VEX_OK;
  for (int b = 0x80; b <= 0x8F; b++) t.e[b] = imm(IMM_OPERAND_MAX32) | ATTR_FORCE64 | ATTR_NO_REX2;
  for (int b = 0x90; b <= 0x9F; b++) t.e[b] = ATTR_MODRM;
  const int list3[] = {0x90, 0x91, 0x92, 0x93, 0x98, 0x99};
  for (int b : list3) t.e[b] |= ATTR_VEX_OK;
  t.e[0xA0] = t.e[0xA1] = t.e[0xA8] = t.e[0xA9] = ATTR_FORCE64;
  const int list4[] = {0xA3, 0xA5, 0xAB, 0xAD, 0xAF};
  for (int b : list4) t.e[b] = ATTR_MODRM;
  t.e[0xA4] = t.e[0xAC] = ATTR_MODRM | imm(IMM_BYTE);
  t.e[0xA6] = t.e[0xA7] = ATTR_MODRM;  // PadLock: the operation byte has ModRM form
  t.e[0xAE] = group(GRP_15);
  for (int b = 0xB0; b <= 0xBF; b++) t.e[b] = ATTR_MODRM;
  t.e[0xB8] = ATTR_VARIANT;  // JMPE; POPCNT with 0xF3
  t.e[0xB9] = group(GRP_10);
  t.e[0xBA] = group(GRP_8) | imm(IMM_BYTE);
  t.e[0xBC] = t.e[0xBD] = ATTR_MODRM | ATTR_VARIANT;
  t.e[0xC0] = t.e[0xC1] = t.e[0xC3] = ATTR_MODRM;
  for (int b = 0xC2; b <= 0xC6; b++)
    if (b != 0xC3) t.e[b] = kSse | imm(IMM_BYTE);
  t.e[0xC7] = group(GRP_9);
  for (int b = 0xD0; b <= 0xFF; b++) t.e[b] = kSse;
  return t;
}

// 0x0F 0x38: every entry takes ModRM; the FMA and gather rows exist only in
// VEX/EVEX form.
constexpr table256 make_escape2() {
  table256 t{};
  for (int b = 0; b < 256; b++) t.e[b] = kSse;
  for (int b = 0x90; b <= 0x9F; b++) t.e[b] |= ATTR_VEX_ONLY;
  for (int b = 0xA6; b <= 0xBF; b++) t.e[b] |= ATTR_VEX_ONLY;
  return t;
}

// 0x0F 0x3A: ModRM and an 8-bit immediate throughout.
constexpr table256 make_escape3() {
  table256 t{};
  for (int b = 0; b < 256; b++) t.e[b] = kSse | imm(IMM_BYTE);
  return t;
}

// Mandatory-prefix variant: the same entry, no longer pointing onwards, with
// the differences of that prefix. `legacy` is the table for encodings without
// a VEX-family prefix; the VEX/EVEX map shares every entry but those where
// the legacy instruction has a form of its own.
constexpr table256 make_variant(table256 base, uint32_t prefix, int escape_number,
                                bool legacy = true) {
  for (auto &v : base.e) v &= ~ATTR_VARIANT;
  if (escape_number == 1 && prefix == PFX_REPE) base.e[0xB8] = ATTR_MODRM;  // POPCNT
  // EXTRQ (66) and INSERTQ (F2) with their two byte immediates; under EVEX
  // the same opcode is a conversion without one.
  if (legacy && escape_number == 1 && (prefix == PFX_OPERAND || prefix == PFX_REPNE))
    base.e[0x78] = ATTR_MODRM | imm(IMM_BYTE) | ATTR_IMM2_BYTE;
  return base;
}

// EVEX map 4: promoted legacy instructions, operand size scalable by pp.
constexpr table256 make_map4() {
  table256 t{};
  constexpr uint32_t k = ATTR_MODRM | ATTR_VEX_OK | ATTR_EVEX_ONLY | ATTR_EVEX_SCALABLE;
  for (int row = 0; row < 4; row++)
    for (int half = 0; half < 2; half++)
      for (int i = 0; i < 4; i++) t.e[row * 16 + half * 8 + i] = k;
  t.e[0x24] = t.e[0x2C] = k | imm(IMM_BYTE);
  for (int b = 0x40; b <= 0x4F; b++) t.e[b] = k;
  const int list5[] = {0x60, 0x61, 0x65, 0x66, 0x84, 0x85, 0x88, 0x8F, 0xD0, 0xD1,
                       0xD2, 0xD3, 0xF0, 0xF1, 0xF2, 0xF5, 0xF8, 0xF9, 0xFE, 0xFF};
  for (int b : list5) t.e[b] = k;
  // SHLD/SHRD by CL, IMUL, TZCNT and the atomic AADD/AAND/AOR/AXOR.
  t.e[0xA5] = t.e[0xAD] = t.e[0xAF] = t.e[0xF4] = t.e[0xFC] = k;
  t.e[0x69] = t.e[0x81] = k | imm(IMM_OPERAND_MAX32);
  t.e[0x6B] = t.e[0x80] = t.e[0x83] = t.e[0xC0] = t.e[0xC1] = k | imm(IMM_BYTE);
  // Group 3: the TEST forms (/0 /1) carry an immediate, as in map 0.
  t.e[0xF6] = k | group(GRP_3_B);
  t.e[0xF7] = k | group(GRP_3_V);
  return t;
}

// EVEX maps 5 and 6 (half-precision arithmetic).
constexpr table256 make_map56() {
  table256 t{};
  for (auto &v : t.e) v = ATTR_MODRM | ATTR_VEX_OK | ATTR_EVEX_ONLY;
  return t;
}

// Map 7: the user-MSR moves with a 32-bit immediate.
constexpr table256 make_map7() {
  table256 t{};
  t.e[0xF8] = ATTR_MODRM | ATTR_VEX_OK | imm(IMM_DWORD);
  return t;
}

constexpr table256 make_xop(int map) {
  table256 t{};
  uint32_t k = ATTR_MODRM | ATTR_VEX_OK;
  if (map == 8) k |= imm(IMM_BYTE);
  if (map == 10) k |= imm(IMM_DWORD);
  for (auto &v : t.e) v = k;
  return t;
}

// Whether ModRM.reg `reg` of shift group 12, 13 or 14 (0F 71-73) names an
// instruction under `prefix`: the word/dword/qword shifts /2 /4 /6 (no
// arithmetic qword shift in MMX/SSE, so 0F 73 lacks /4), with 66 also the
// byte shifts of 0F 73 (/3 /7) and the EVEX rotates of 0F 72 (/0 /1).
constexpr bool shift_group_member(uint32_t number, uint32_t prefix, int reg) {
  if (reg == 2 || reg == 6 || (reg == 4 && number != GRP_14)) return true;
  if (prefix != PFX_OPERAND) return false;
  if (number == GRP_14) return reg == 3 || reg == 7;
  return number == GRP_13 && (reg == 0 || reg == 1);
}

constexpr table8 make_group(uint32_t number, uint32_t prefix) {
  table8 t{};
  switch (number) {
    case GRP_3_B:
      t.e[0] = t.e[1] = imm(IMM_BYTE);
      break;
    case GRP_3_V:
      t.e[0] = t.e[1] = imm(IMM_OPERAND_MAX32);
      break;
    case GRP_5:
      t.e[2] = t.e[4] = t.e[6] = ATTR_FORCE64;
      break;
    case GRP_12:
    case GRP_13:
    case GRP_14:
      // The no-prefix table must point on to the 66 table at every reg that
      // has a 66 form, or the lookup never reaches it.
      for (int r = 0; r < 8; r++) {
        bool with_66 = shift_group_member(number, PFX_OPERAND, r);
        if (prefix == PFX_NONE && (shift_group_member(number, PFX_NONE, r) || with_66))
          t.e[r] = ATTR_VARIANT;
        else if (prefix != PFX_NONE && shift_group_member(number, prefix, r))
          t.e[r] = ATTR_VEX_OK;
      }
      break;
    case GRP_15:
      t.e[2] = t.e[3] = ATTR_VEX_OK;  // VLDMXCSR, VSTMXCSR
      break;
    default:
      break;
  }
  return t;
}

constexpr table256 kOneByte = make_one_byte();
constexpr table256 kEscape[3][4] = {
    {make_escape1(), make_variant(make_escape1(), PFX_OPERAND, 1),
     make_variant(make_escape1(), PFX_REPE, 1), make_variant(make_escape1(), PFX_REPNE, 1)},
    {make_escape2(), make_variant(make_escape2(), PFX_OPERAND, 2),
     make_variant(make_escape2(), PFX_REPE, 2), make_variant(make_escape2(), PFX_REPNE, 2)},
    {make_escape3(), make_variant(make_escape3(), PFX_OPERAND, 3),
     make_variant(make_escape3(), PFX_REPE, 3), make_variant(make_escape3(), PFX_REPNE, 3)},
};
// VEX/EVEX map 1 under pp 1 and 3, where it parts from the legacy tables.
constexpr table256 kVexMap1[2] = {make_variant(make_escape1(), PFX_OPERAND, 1, false),
                                  make_variant(make_escape1(), PFX_REPNE, 1, false)};
constexpr table256 kMap4 = make_map4();
constexpr table256 kMap56 = make_map56();
constexpr table256 kMap7 = make_map7();
constexpr table256 kXop[3] = {make_xop(8), make_xop(9), make_xop(10)};

// Groups with attributes of their own; index = group number.
constexpr table8 kGroup3B = make_group(GRP_3_B, PFX_NONE);
constexpr table8 kGroup3V = make_group(GRP_3_V, PFX_NONE);
constexpr table8 kGroup5 = make_group(GRP_5, PFX_NONE);
constexpr table8 kGroup15 = make_group(GRP_15, PFX_NONE);
constexpr table8 kGroupShift[3][2] = {
    {make_group(GRP_12, PFX_NONE), make_group(GRP_12, PFX_OPERAND)},
    {make_group(GRP_13, PFX_NONE), make_group(GRP_13, PFX_OPERAND)},
    {make_group(GRP_14, PFX_NONE), make_group(GRP_14, PFX_OPERAND)},
};

static_assert(kOneByte.e[0x0F] == 0x20 && kOneByte.e[0x66] == 0x1 && kOneByte.e[0xF3] == 0x2);
static_assert(kOneByte.e[0x67] == 0xB && kOneByte.e[0x48] == 0xC && kOneByte.e[0xC5] == 0x800D);
static_assert(kOneByte.e[0xC4] == 0x800E && kOneByte.e[0x62] == 0x800F &&
              kOneByte.e[0xD5] == 0x1010);
static_assert(kOneByte.e[0x8F] == 0x18111 && kOneByte.e[0x80] == 0x9080 &&
              kOneByte.e[0xE4] == 0x801000);
static_assert(kOneByte.e[0xEC] == 0x800000 && kOneByte.e[0xA0] == 0x840000 &&
              kOneByte.e[0xC8] == 0x22000);
static_assert(kOneByte.e[0x68] == 0x6000 && kOneByte.e[0xB8] == 0x7000 &&
              kOneByte.e[0xE8] == 0x816000);
static_assert(kOneByte.e[0xEA] == 0x4805000 && kOneByte.e[0x50] == 0x10000);

// Directories: null until init_decoder_tables.
const uint32_t *escape_directory[4][4];
const uint32_t *group_directory[GROUP_COUNT][4];
const uint32_t *vex_directory[32][4];
const uint32_t *xop_directory[24];

uint32_t escape_of(uint32_t a) { return (a & ATTR_ESCAPE_MASK) >> ATTR_ESCAPE_SHIFT; }
uint32_t group_of(uint32_t a) { return (a & ATTR_GROUP_MASK) >> ATTR_GROUP_SHIFT; }
uint32_t prefix_of(uint32_t a) { return a & ATTR_PREFIX_MASK; }
bool is_legacy_prefix(uint32_t a) {
  return prefix_of(a) >= PFX_OPERAND && prefix_of(a) <= PFX_ADDRESS;
}

bool peek(const decoded_instruction *s, size_t offset, uint8_t *byte) {
  if (s->next + offset >= s->end) return false;
  *byte = s->next[offset];
  return true;
}

uint8_t vex_kind(const decoded_instruction *s) {
  if (!s->vex_prefix.nbytes) return 0;
  return (uint8_t)prefix_of(opcode_attributes(s->vex_prefix.bytes[0]));
}

uint32_t vex_pp(const decoded_instruction *s) {
  return vex_kind(s) == PFX_VEX2 ? s->vex_prefix.bytes[1] & 3 : s->vex_prefix.bytes[2] & 3;
}

uint32_t current_last_prefix(const decoded_instruction *s) {
  if (s->vex_prefix.nbytes) return vex_pp(s);
  return last_prefix_id(s->prefixes.bytes[3]);
}

bool vex_w(const decoded_instruction *s) { return s->vex_prefix.bytes[2] & 0x80; }

// Reads `count` bytes little-endian into a field, sign-extending 1 and 2.
int read_field(decoded_instruction *s, instruction_field *field, int count) {
  if (s->next + count > s->end) return BOOT_ENODATA;
  uint32_t v = 0;
  for (int i = 0; i < count; i++) v |= (uint32_t)s->next[i] << (8 * i);
  if (count == 1)
    field->value = (int8_t)v;
  else if (count == 2)
    field->value = (int16_t)v;
  else
    field->value = (int32_t)v;
  field->nbytes = (uint8_t)count;
  field->got = 1;
  s->next += count;
  return 0;
}

}  // namespace

void init_decoder_tables() {
  for (int e = 0; e < 3; e++)
    for (int p = 0; p < 4; p++) {
      escape_directory[e + 1][p] = kEscape[e][p].e;
      vex_directory[e + 1][p] = kEscape[e][p].e;
    }
  vex_directory[1][PFX_OPERAND] = kVexMap1[0].e;
  vex_directory[1][PFX_REPNE] = kVexMap1[1].e;
  for (int p = 0; p < 4; p++) {
    vex_directory[4][p] = kMap4.e;
    vex_directory[5][p] = kMap56.e;
    vex_directory[6][p] = kMap56.e;
    if (p != 1) vex_directory[7][p] = kMap7.e;
  }
  for (int m = 0; m < 3; m++) xop_directory[m] = kXop[m].e;
  group_directory[GRP_3_B][0] = kGroup3B.e;
  group_directory[GRP_3_V][0] = kGroup3V.e;
  group_directory[GRP_5][0] = kGroup5.e;
  group_directory[GRP_15][0] = kGroup15.e;
  for (int g = 0; g < 3; g++) {
    group_directory[GRP_12 + g][0] = kGroupShift[g][0].e;
    group_directory[GRP_12 + g][1] = kGroupShift[g][1].e;
  }
}

uint32_t opcode_attributes(uint8_t opcode) { return kOneByte.e[opcode]; }

uint32_t last_prefix_id(uint8_t byte) {
  uint32_t id = prefix_of(opcode_attributes(byte));
  return id >= 1 && id <= 3 ? id : 0;
}

uint32_t escape_attributes(uint8_t opcode, uint32_t lpfx, uint32_t attribute) {
  uint32_t n = escape_of(attribute);
  const uint32_t *table = escape_directory[n][0];
  if (!table) return 0;
  uint32_t entry = table[opcode];
  if ((entry & ATTR_VARIANT) && lpfx) {
    table = lpfx < 4 ? escape_directory[n][lpfx] : nullptr;
    entry = table ? table[opcode] : 0;
  }
  return entry;
}

uint32_t group_attributes(uint8_t modrm, uint32_t lpfx, uint32_t attribute) {
  uint32_t n = group_of(attribute);
  uint32_t result = attribute & ~ATTR_GROUP_MASK;
  const uint32_t *table = group_directory[n][0];
  if (!table) return result;
  uint32_t entry = table[modrm_reg(modrm)];
  if ((entry & ATTR_VARIANT) && lpfx) {
    table = lpfx < 4 ? group_directory[n][lpfx] : nullptr;
    entry = table ? table[modrm_reg(modrm)] : 0;
  }
  return result | entry;
}

uint32_t vex_attributes(uint8_t opcode, uint32_t map, uint32_t pp) {
  if (map > 31 || pp > 3) return 0;
  const uint32_t *table = vex_directory[map][0];
  if (!table) return 0;
  uint32_t entry = table[opcode];
  if (!group_of(entry) && pp) {
    table = vex_directory[map][pp];
    entry = table ? table[opcode] : 0;
  }
  return entry;
}

uint32_t xop_attributes(uint8_t opcode, uint32_t map) {
  if (map < 8 || map > 31) return 0;
  const uint32_t *table = xop_directory[map - 8];
  return table ? table[opcode] : 0;
}

void decoder_init(decoded_instruction *s, const void *buffer, size_t length, bool mode_64) {
  *s = decoded_instruction{};
  s->start = s->next = static_cast<const uint8_t *>(buffer);
  s->end = s->start + (length < MAX_INSTRUCTION_BYTES ? length : MAX_INSTRUCTION_BYTES);
  s->mode_64 = mode_64;
  s->operand_bytes = 4;
  s->address_bytes = mode_64 ? 8 : 4;
}

namespace {

bool matches_emulate_prefix(const decoded_instruction *s, const char *tag) {
  const uint8_t pattern[5] = {0x0F, 0x0B, (uint8_t)tag[0], (uint8_t)tag[1], (uint8_t)tag[2]};
  for (size_t i = 0; i < 5; i++) {
    uint8_t b;
    if (!peek(s, i, &b) || b != pattern[i]) return false;
  }
  return true;
}

// VEX, EVEX or XOP at next; false with the byte left alone when it is the
// opcode it shares its value with. -61 when a byte it needs is missing.
int decode_vex_family(decoded_instruction *s, uint8_t first, uint32_t id) {
  uint8_t second;
  if (!peek(s, 1, &second)) return BOOT_ENODATA;
  if (id == PFX_XOP && modrm_reg(second) == 0) return 0;  // POP r/m
  if (!s->mode_64 && (second & 0xC0) != 0xC0) return 0;   // LDS, LES, BOUND, POP
  int count = id == PFX_EVEX ? 4 : id == PFX_VEX2 ? 2 : 3;
  if (s->next + count > s->end) return BOOT_ENODATA;
  instruction_field &v = s->vex_prefix;
  for (int i = 0; i < count; i++) v.bytes[i] = s->next[i];
  if (id == PFX_VEX2) v.bytes[2] = second & 0x7F;
  v.bytes[0] = first;
  v.nbytes = (uint8_t)count;
  s->next += count;
  if (s->mode_64 && id != PFX_VEX2 && (v.bytes[2] & 0x80)) s->operand_bytes = 8;
  return 0;
}

}  // namespace

int decode_prefixes(decoded_instruction *s) {
  if (s->prefixes.got) return 0;
  if (matches_emulate_prefix(s, "xen") || matches_emulate_prefix(s, "kvm")) {
    s->emulate_prefix_size = 5;
    s->next += 5;
  }

  instruction_field &p = s->prefixes;
  int recorded = 0, nbytes = 0;
  uint8_t last = 0, b;
  while (peek(s, 0, &b) && is_legacy_prefix(opcode_attributes(b))) {
    bool seen = false;
    for (int i = 0; i < recorded; i++) seen |= p.bytes[i] == b;
    if (!seen) {
      if (recorded == 4) break;
      p.bytes[recorded++] = b;
      uint32_t id = prefix_of(opcode_attributes(b));
      if (id == PFX_ADDRESS)
        s->address_bytes =
            s->mode_64 ? (s->address_bytes == 8 ? 4 : 8) : (s->address_bytes == 4 ? 2 : 4);
      else if (id == PFX_OPERAND)
        s->operand_bytes = s->operand_bytes == 4 ? 2 : 4;
    }
    nbytes++;
    last = b;
    s->next++;
  }
  p.nbytes = (uint8_t)nbytes;
  if (last) {
    if (p.bytes[3] && p.bytes[3] != last) {
      for (int i = 0; i < 3; i++)
        if (p.bytes[i] == last) p.bytes[i] = p.bytes[3];
    }
    p.bytes[3] = last;
  }

  int rc = 0;
  if (peek(s, 0, &b)) {
    uint32_t id = prefix_of(opcode_attributes(b));
    if (s->mode_64 && id == PFX_REX) {
      s->rex_prefix.bytes[0] = b;
      s->rex_prefix.nbytes = 1;
      s->next++;
      if (b & 8) s->operand_bytes = 8;
      uint8_t more;
      if (!peek(s, 0, &more)) rc = BOOT_ENODATA;
    } else if (s->mode_64 && id == PFX_REX2) {
      uint8_t payload;
      if (!peek(s, 1, &payload)) {
        rc = BOOT_ENODATA;
      } else {
        s->rex_prefix.bytes[0] = b;
        s->rex_prefix.bytes[1] = payload;
        s->rex_prefix.nbytes = 2;
        s->next += 2;
        if (payload & 8) s->operand_bytes = 8;
      }
    } else if (id == PFX_VEX2 || id == PFX_VEX3 || id == PFX_EVEX || id == PFX_XOP) {
      rc = decode_vex_family(s, b, id);
    }
  }
  if (rc) return rc;
  p.got = s->rex_prefix.got = s->vex_prefix.got = 1;
  return 0;
}

int decode_opcode(decoded_instruction *s) {
  if (s->opcode.got) return 0;
  int rc = decode_prefixes(s);
  if (rc) return rc;
  instruction_field &op = s->opcode;
  uint8_t b;
  if (!peek(s, 0, &b)) return BOOT_ENODATA;
  op.bytes[0] = b;
  op.nbytes = 1;
  s->next++;

  uint8_t kind = vex_kind(s);
  if (kind == PFX_XOP) {
    uint32_t map = s->vex_prefix.bytes[1] & 0x1F;
    uint32_t a = s->vex_prefix.nbytes == 3 ? xop_attributes(b, map) : 0;
    if (!(a & ATTR_VEX_OK)) {
      s->attributes = 0;
      return BOOT_EINVAL;
    }
    s->attributes = a;
  } else if (kind) {
    uint32_t map = kind == PFX_VEX2   ? 1
                   : kind == PFX_VEX3 ? s->vex_prefix.bytes[1] & 0x1F
                                      : s->vex_prefix.bytes[1] & 7;
    uint32_t pp = vex_pp(s);
    uint32_t a = vex_attributes(b, map, pp);
    if ((a & ATTR_EVEX_SCALABLE) && pp == 1 && !vex_w(s)) s->operand_bytes = 2;
    if (((a & ATTR_EVEX_ONLY) && kind != PFX_EVEX) || (!(a & ATTR_VEX_OK) && !group_of(a))) {
      s->attributes = 0;
      return BOOT_EINVAL;
    }
    s->attributes = a;
  } else if (s->rex_prefix.nbytes == 2) {
    s->attributes = (s->rex_prefix.bytes[1] & 0x80)
                        ? escape_attributes(b, current_last_prefix(s), escape(1))
                        : opcode_attributes(b);
  } else {
    uint32_t a = opcode_attributes(b);
    if (s->mode_64 && (a & ATTR_INVALID_64)) {
      s->attributes = ATTR_INVALID_64;
      op.got = 1;
      return 0;
    }
    while (escape_of(a)) {
      if (!peek(s, 0, &b)) return BOOT_ENODATA;
      op.bytes[op.nbytes++] = b;
      s->next++;
      a = escape_attributes(b, current_last_prefix(s), a);
    }
    if (a & (ATTR_VEX_ONLY | ATTR_EVEX_ONLY)) {
      s->attributes = 0;
      return BOOT_EINVAL;
    }
    s->attributes = a;
  }
  op.got = 1;
  return 0;
}

int decode_modrm(decoded_instruction *s) {
  if (s->modrm.got) return 0;
  int rc = decode_opcode(s);
  if (rc) return rc;
  if (s->attributes & ATTR_MODRM) {
    rc = read_field(s, &s->modrm, 1);
    if (rc) return rc;
    s->modrm.value &= 0xFF;
    if (group_of(s->attributes)) {
      s->attributes = group_attributes(s->modrm.bytes[0], current_last_prefix(s), s->attributes);
      if (s->vex_prefix.nbytes && !(s->attributes & ATTR_VEX_OK)) {
        s->attributes = 0;
        s->modrm.got = 0;
        return BOOT_EINVAL;
      }
    }
  }
  if (s->mode_64 && (s->attributes & ATTR_FORCE64)) s->operand_bytes = 8;
  s->modrm.got = 1;
  return 0;
}

int decode_sib(decoded_instruction *s) {
  if (s->sib.got) return 0;
  int rc = decode_modrm(s);
  if (rc) return rc;
  if (s->modrm.nbytes && s->address_bytes != 2) {
    uint8_t m = s->modrm.bytes[0];
    if (modrm_mod(m) != 3 && modrm_rm(m) == 4) {
      rc = read_field(s, &s->sib, 1);
      if (rc) return rc;
      s->sib.value &= 0xFF;
    }
  }
  s->sib.got = 1;
  return 0;
}

int decode_displacement(decoded_instruction *s) {
  if (s->displacement.got) return 0;
  int rc = decode_sib(s);
  if (rc) return rc;
  int count = 0;
  if (s->modrm.nbytes) {
    uint8_t m = s->modrm.bytes[0];
    uint8_t mod = modrm_mod(m), rm = modrm_rm(m);
    uint8_t base = s->sib.nbytes ? (s->sib.bytes[0] & 7) : 0;
    if (mod == 3)
      count = 0;
    else if (mod == 1)
      count = 1;
    else if (s->address_bytes == 2)
      count = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
    else if (mod == 2 || (mod == 0 && rm == 5) || base == 5)
      count = 4;
  }
  if (count) {
    rc = read_field(s, &s->displacement, count);
    if (rc) return rc;
  }
  s->displacement.got = 1;
  return 0;
}

int decode_immediate(decoded_instruction *s) {
  if (s->immediate1.got) return 0;
  int rc = decode_displacement(s);
  if (rc) return rc;
  uint32_t a = s->attributes;
  instruction_field *i1 = &s->immediate1, *i2 = &s->immediate2;
  if (a & ATTR_MOFFSET) {
    switch (s->address_bytes) {
      case 2:
        rc = read_field(s, i1, 2);
        break;
      case 4:
        rc = read_field(s, i1, 4);
        break;
      case 8:
        rc = read_field(s, i1, 4);
        if (!rc) rc = read_field(s, i2, 4);
        break;
      default:
        rc = BOOT_ENODATA;
    }
    if (rc) {
      i1->got = i2->got = 0;
      return rc;
    }
    i1->got = i2->got = 1;
    return 0;
  }
  uint32_t kind = (a & ATTR_IMM_MASK) >> ATTR_IMM_SHIFT;
  uint8_t op = s->operand_bytes;
  switch (kind) {
    case 0:
      break;
    case IMM_BYTE:
      rc = read_field(s, i1, 1);
      break;
    case IMM_WORD:
      rc = read_field(s, i1, 2);
      break;
    case IMM_DWORD:
      rc = read_field(s, i1, 4);
      break;
    case IMM_QWORD:
      rc = read_field(s, i1, 4);
      if (!rc) rc = read_field(s, i2, 4);
      break;
    case IMM_FAR_POINTER:
      if (op == 2 || op == 4) {
        rc = read_field(s, i1, op);
        if (!rc) rc = read_field(s, i2, 2);
      } else {
        rc = BOOT_ENODATA;
      }
      break;
    case IMM_OPERAND_MAX32:
      rc = op == 2                ? read_field(s, i1, 2)
           : (op == 4 || op == 8) ? read_field(s, i1, 4)
                                  : BOOT_ENODATA;
      break;
    case IMM_OPERAND:
      if (op == 2 || op == 4) {
        rc = read_field(s, i1, op);
      } else if (op == 8) {
        rc = read_field(s, i1, 4);
        if (!rc) rc = read_field(s, i2, 4);
      } else {
        rc = BOOT_ENODATA;
      }
      break;
    default:
      rc = BOOT_ENODATA;
  }
  if (!rc && (a & ATTR_IMM2_BYTE)) rc = read_field(s, i2, 1);
  if (rc) {
    i1->got = i2->got = 0;
    return rc;
  }
  i1->got = i2->got = 1;
  return 0;
}

int decode_length(decoded_instruction *s) {
  if (s->length) return 0;
  int rc = decode_immediate(s);
  if (rc) return rc;
  s->length = (uint8_t)(s->next - s->start);
  return 0;
}

int decode_instruction(decoded_instruction *s, const void *buffer, size_t length, int mode) {
  decoder_init(s, buffer, length, mode == 1 || mode == 2);
  int rc = decode_length(s);
  if (rc) return rc;
  if (!(s->opcode.got && s->modrm.got && s->sib.got && s->displacement.got && s->immediate1.got))
    return BOOT_EINVAL;
  return 0;
}

bool is_rip_relative(const decoded_instruction *s) {
  if (!s->mode_64 || !s->modrm.nbytes) return false;
  uint8_t m = s->modrm.bytes[0];
  return modrm_mod(m) == 0 && modrm_rm(m) == 5;
}

bool has_rep_prefix(const decoded_instruction *s) {
  for (int i = 0; i < 4; i++)
    if (s->prefixes.bytes[i] == 0xF2 || s->prefixes.bytes[i] == 0xF3) return true;
  return false;
}
