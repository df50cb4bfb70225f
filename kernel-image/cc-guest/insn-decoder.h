// Decoder for one x86 instruction (16/32-bit or 64-bit code) from a byte
// buffer of at most 15 bytes: prefixes, opcode maps, ModRM/SIB, displacement
// and immediates, driven by attribute tables. The #VC handler uses it to learn
// an instruction's length and operands; it never executes anything.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int MAX_INSTRUCTION_BYTES = 15;

// Attribute word bits.
constexpr uint32_t ATTR_PREFIX_MASK = 0x1F;
constexpr uint32_t ATTR_ESCAPE_SHIFT = 5, ATTR_ESCAPE_MASK = 3u << 5;
constexpr uint32_t ATTR_GROUP_SHIFT = 7, ATTR_GROUP_MASK = 0x1Fu << 7;
constexpr uint32_t ATTR_IMM_SHIFT = 12, ATTR_IMM_MASK = 7u << 12;
constexpr uint32_t ATTR_MODRM = 1u << 15;
constexpr uint32_t ATTR_FORCE64 = 1u << 16;
constexpr uint32_t ATTR_IMM2_BYTE = 1u << 17;
constexpr uint32_t ATTR_MOFFSET = 1u << 18;
constexpr uint32_t ATTR_VARIANT = 1u << 19;
constexpr uint32_t ATTR_VEX_OK = 1u << 20;
constexpr uint32_t ATTR_VEX_ONLY = 1u << 21;
constexpr uint32_t ATTR_EVEX_ONLY = 1u << 22;
constexpr uint32_t ATTR_NO_REX2 = 1u << 23;  // carried, not consulted
constexpr uint32_t ATTR_EVEX_SCALABLE = 1u << 25;
constexpr uint32_t ATTR_INVALID_64 = 1u << 26;

// Prefix identities (attribute bits 0-4).
enum : uint32_t {
  PFX_NONE = 0,
  PFX_OPERAND = 1,
  PFX_REPE = 2,
  PFX_REPNE = 3,
  PFX_LOCK = 4,
  PFX_CS = 5,
  PFX_DS = 6,
  PFX_ES = 7,
  PFX_FS = 8,
  PFX_GS = 9,
  PFX_SS = 10,
  PFX_ADDRESS = 11,
  PFX_REX = 12,
  PFX_VEX2 = 13,
  PFX_VEX3 = 14,
  PFX_EVEX = 15,
  PFX_REX2 = 16,
  PFX_XOP = 17,
};

// Immediate kinds (attribute bits 12-14).
enum : uint32_t {
  IMM_BYTE = 1,
  IMM_WORD = 2,
  IMM_DWORD = 3,
  IMM_QWORD = 4,
  IMM_FAR_POINTER = 5,
  IMM_OPERAND_MAX32 = 6,
  IMM_OPERAND = 7,
};

struct instruction_field {
  union {
    int32_t value;
    uint8_t bytes[4];
  };
  uint8_t got;
  uint8_t nbytes;
};

struct decoded_instruction {
  instruction_field prefixes;
  instruction_field rex_prefix;
  instruction_field vex_prefix;
  instruction_field opcode;
  instruction_field modrm;
  instruction_field sib;
  instruction_field displacement;
  instruction_field immediate1;
  instruction_field immediate2;
  int32_t emulate_prefix_size;
  uint32_t attributes;
  uint8_t operand_bytes;
  uint8_t address_bytes;
  uint8_t length;
  uint8_t mode_64;
  const uint8_t *start;
  const uint8_t *end;
  const uint8_t *next;
};

// Fills the table directories with the tables' run-time addresses; until it
// runs every lookup yields 0.
void init_decoder_tables();

void decoder_init(decoded_instruction *state, const void *buffer, size_t length, bool mode_64);
int decode_prefixes(decoded_instruction *state);
int decode_opcode(decoded_instruction *state);
int decode_modrm(decoded_instruction *state);
int decode_sib(decoded_instruction *state);
int decode_displacement(decoded_instruction *state);
int decode_immediate(decoded_instruction *state);
int decode_length(decoded_instruction *state);
// mode 1 or 2 is 64-bit code, anything else 32-bit.
int decode_instruction(decoded_instruction *state, const void *buffer, size_t length, int mode);

uint32_t opcode_attributes(uint8_t opcode);
uint32_t escape_attributes(uint8_t opcode, uint32_t last_prefix, uint32_t escape_attribute);
uint32_t group_attributes(uint8_t modrm, uint32_t last_prefix, uint32_t group_attribute);
uint32_t vex_attributes(uint8_t opcode, uint32_t map, uint32_t pp);
uint32_t xop_attributes(uint8_t opcode, uint32_t map);
uint32_t last_prefix_id(uint8_t byte);

bool is_rip_relative(const decoded_instruction *state);
bool has_rep_prefix(const decoded_instruction *state);

inline uint8_t modrm_mod(uint8_t m) { return m >> 6; }
inline uint8_t modrm_reg(uint8_t m) { return (m >> 3) & 7; }
inline uint8_t modrm_rm(uint8_t m) { return m & 7; }
