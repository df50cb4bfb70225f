// The instruction decoder over byte buffers: lengths and the parts the #VC
// handler reads, for 32- and 64-bit code, prefixes, VEX-family encodings,
// addressing forms and buffers that end too early; and its lengths against
// llvm-objdump-19 over every opcode of every map.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kernel-image/cc-guest/insn-decoder.h"

namespace {

struct Fixture : ::testing::Test {
  static void SetUpTestSuite() { init_decoder_tables(); }
};

using Bytes = std::vector<uint8_t>;

struct LengthCase {
  const char *what;
  int mode;  // 64 or 32
  Bytes bytes;
  int length;
  int operand_bytes;
  int address_bytes;
};

// Every length here was cross-checked once by feeding the bytes to
//   llvm-mc-19 --disassemble --show-encoding -triple=x86_64 (or i386)
// and counting the bytes of the encoding it printed for the first
// instruction (the emulation-prefix rows: 5 + the instruction behind it).
// Where llvm-mc re-encodes canonically (a repeated 66, REX2, 16-bit
// addressing) its disassembled operands showed the bytes it consumed.
const LengthCase kLengths[] = {
    {"cpuid", 64, {0x0F, 0xA2}, 2, 4, 8},
    {"rdtsc", 64, {0x0F, 0x31}, 2, 4, 8},
    {"rdtscp: 0F 01 group with ModRM F9", 64, {0x0F, 0x01, 0xF9}, 3, 4, 8},
    {"REX.W cpuid", 64, {0x48, 0x0F, 0xA2}, 3, 8, 8},
    {"in eax, 0x70 twice-prefixed 66", 64, {0x66, 0x66, 0xE5, 0x70}, 4, 2, 8},
    {"in al, dx", 64, {0xEC}, 1, 4, 8},
    {"rep outsb", 64, {0xF3, 0x6E}, 2, 4, 8},
    {"mov rax, [rip+disp32]", 64, {0x48, 0x8B, 0x05, 0x10, 0x20, 0x30, 0x40}, 7, 8, 8},
    {"mov eax, [disp32] via SIB without base",
     64,
     {0x8B, 0x04, 0x25, 0x78, 0x56, 0x34, 0x12},
     7,
     4,
     8},
    {"mov eax, [rsp-16]", 64, {0x8B, 0x44, 0x24, 0xF0}, 4, 4, 8},
    {"mov eax, [rbp+rax*2+disp32]", 64, {0x8B, 0x84, 0x45, 1, 2, 3, 4}, 7, 4, 8},
    {"mov rax, fs:[0x28]", 64, {0x64, 0x48, 0x8B, 0x04, 0x25, 0x28, 0, 0, 0}, 9, 8, 8},
    {"mov eax, [eax] with 67", 64, {0x67, 0x8B, 0x00}, 3, 4, 4},
    {"movabs rax, imm64", 64, {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 8, 8},
    {"mov eax, imm32", 64, {0xB8, 1, 2, 3, 4}, 5, 4, 8},
    {"mov ax, imm16", 64, {0x66, 0xB8, 0x34, 0x12}, 4, 2, 8},
    {"mov rax, moffs64", 64, {0x48, 0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 8, 8},
    {"mov eax, moffs32 with 67", 64, {0x67, 0xA1, 1, 2, 3, 4}, 6, 4, 4},
    {"enter 16, 1", 64, {0xC8, 0x10, 0x00, 0x01}, 4, 4, 8},
    {"test eax, imm32 (group, reg 0)", 64, {0xF7, 0xC0, 1, 2, 3, 4}, 6, 4, 8},
    {"not eax (group, reg 2: no immediate)", 64, {0xF7, 0xD0}, 2, 4, 8},
    {"test byte [rax], imm8", 64, {0xF6, 0x00, 0x7F}, 3, 4, 8},
    {"call [rip+disp32]", 64, {0xFF, 0x15, 0, 0, 0, 0}, 6, 8, 8},
    {"add qword [rax], imm8", 64, {0x48, 0x83, 0x00, 0x01}, 4, 8, 8},
    {"push imm32", 64, {0x68, 1, 2, 3, 4}, 5, 4, 8},
    {"push rax", 64, {0x50}, 1, 8, 8},
    {"call rel32", 64, {0xE8, 0, 0, 0, 0}, 5, 8, 8},
    {"jne rel32", 64, {0x0F, 0x85, 0, 0, 0, 0}, 6, 8, 8},
    {"pop rax: 8F with ModRM.reg 0 is not XOP", 64, {0x8F, 0xC0}, 2, 8, 8},
    {"psrlw xmm0, 5 (66 0F 71 /2 ib)", 64, {0x66, 0x0F, 0x71, 0xD0, 0x05}, 5, 2, 8},
    {"pshufd xmm0, xmm1, 0x1b", 64, {0x66, 0x0F, 0x70, 0xC1, 0x1B}, 5, 2, 8},
    {"popcnt eax, ecx (F3 variant)", 64, {0xF3, 0x0F, 0xB8, 0xC1}, 4, 4, 8},
    {"pinsrd xmm0, eax, 1 (0F 3A)", 64, {0x66, 0x0F, 0x3A, 0x22, 0xC0, 0x01}, 6, 2, 8},
    {"vzeroupper (VEX2)", 64, {0xC5, 0xF8, 0x77}, 3, 4, 8},
    {"vbroadcastss xmm0, [rsi] (VEX3 map 2)", 64, {0xC4, 0xE2, 0x79, 0x18, 0x06}, 5, 4, 8},
    {"vpsrlw xmm0, xmm1, 5 (VEX group)", 64, {0xC5, 0xF9, 0x71, 0xD1, 0x05}, 5, 4, 8},
    {"vmovdqa64 zmm0, [rsi] (EVEX, W=1)", 64, {0x62, 0xF1, 0xFD, 0x48, 0x6F, 0x06}, 6, 8, 8},
    {"vmovdqa32 zmm0, [rsi] (EVEX, W=0)", 64, {0x62, 0xF1, 0x7D, 0x48, 0x6F, 0x06}, 6, 4, 8},
    {"vprotb xmm0, xmm0, 5 (XOP map 8)", 64, {0x8F, 0xE8, 0x78, 0xC0, 0xC0, 0x05}, 6, 4, 8},
    {"REX2.W mov rax, [rax]", 64, {0xD5, 0x08, 0x8B, 0x00}, 4, 8, 8},
    // Group members reached only through the 66 table, and the VEX group 15.
    {"vprord zmm0, zmm3, 5 (EVEX 66 0F 72 /0)",
     64,
     {0x62, 0xF1, 0x7D, 0x48, 0x72, 0xC3, 0x05},
     7,
     4,
     8},
    {"vprolq xmm0, [rax+disp8], 5 (EVEX 66 0F 72 /1)",
     64,
     {0x62, 0xF1, 0xFD, 0x08, 0x72, 0x48, 0x10, 0x05},
     8,
     8,
     8},
    {"vpsrldq xmm0, xmm6, 5 (VEX 66 0F 73 /3)", 64, {0xC5, 0xF9, 0x73, 0xDE, 0x05}, 5, 4, 8},
    {"vpslldq xmm0, xmm2, 5 (VEX 66 0F 73 /7)", 64, {0xC5, 0xF9, 0x73, 0xFA, 0x05}, 5, 4, 8},
    {"vldmxcsr [rax] (VEX 0F AE /2)", 64, {0xC5, 0xF8, 0xAE, 0x10}, 4, 4, 8},
    {"vstmxcsr [rbp+8] (VEX 0F AE /3)", 64, {0xC5, 0xF8, 0xAE, 0x5D, 0x08}, 5, 4, 8},
    // SSE4a takes two byte immediates; the EVEX opcode of the same number none.
    {"extrq xmm0, 5, 6", 64, {0x66, 0x0F, 0x78, 0xC0, 0x05, 0x06}, 6, 2, 8},
    {"insertq xmm0, xmm1, 5, 6", 64, {0xF2, 0x0F, 0x78, 0xC1, 0x05, 0x06}, 6, 4, 8},
    {"vcvttpd2uqq zmm0, zmm1 (EVEX 66 0F 78)", 64, {0x62, 0xF1, 0xFD, 0x48, 0x78, 0xC1}, 6, 8, 8},
    // EVEX map 4 (promoted legacy instructions).
    {"{evex} shld eax, ecx, cl (map 4 A5)", 64, {0x62, 0xF4, 0x7C, 0x08, 0xA5, 0xC8}, 6, 4, 8},
    {"ctest dword [rsi], imm32 (map 4 F7 /0)",
     64,
     {0x62, 0xF4, 0x7C, 0x08, 0xF7, 0x06, 1, 2, 3, 4},
     10,
     4,
     8},
    {"ctest word [rsi], imm16 (map 4 F7 /0, pp 1)",
     64,
     {0x62, 0xF4, 0x7D, 0x08, 0xF7, 0x06, 1, 2},
     8,
     2,
     8},
    {"ctest byte [rax+16], imm8 (map 4 F6 /0)",
     64,
     {0x62, 0xF4, 0x7C, 0x08, 0xF6, 0x40, 0x10, 0x05},
     8,
     4,
     8},
    {"{evex} neg eax (map 4 F7 /3: no immediate)",
     64,
     {0x62, 0xF4, 0x7C, 0x08, 0xF7, 0xD8},
     6,
     4,
     8},
    {"aadd [rip+disp32], eax (map 4 FC)",
     64,
     {0x62, 0xF4, 0x7C, 0x08, 0xFC, 0x05, 1, 2, 3, 4},
     10,
     4,
     8},
    {"cpuid behind the kvm emulation prefix", 64, {0x0F, 0x0B, 'k', 'v', 'm', 0x0F, 0xA2}, 7, 4, 8},
    {"nop behind the xen emulation prefix", 64, {0x0F, 0x0B, 'x', 'e', 'n', 0x90}, 6, 4, 8},
    // 32-bit code.
    {"32: lds eax, [esi] (C5 with mod 0)", 32, {0xC5, 0x06}, 2, 4, 4},
    {"32: vzeroupper", 32, {0xC5, 0xF8, 0x77}, 3, 4, 4},
    {"32: bound eax, [eax] (62 with mod 0)", 32, {0x62, 0x00}, 2, 4, 4},
    {"32: dec eax (48 is no REX)", 32, {0x48}, 1, 4, 4},
    {"32: mov ax, moffs32", 32, {0x66, 0xA1, 1, 2, 3, 4}, 6, 2, 4},
    {"32: mov eax, moffs16", 32, {0x67, 0xA1, 1, 2}, 4, 4, 2},
    {"32: mov eax, [bp+disp8]", 32, {0x67, 0x8B, 0x46, 0x10}, 4, 4, 2},
    {"32: mov eax, [disp16]", 32, {0x67, 0x8B, 0x06, 0x34, 0x12}, 5, 4, 2},
    {"32: mov eax, [si] (no SIB with 16-bit addressing)", 32, {0x67, 0x8B, 0x04}, 3, 4, 2},
    {"32: jmp far ptr16:32", 32, {0xEA, 1, 2, 3, 4, 0x10, 0x00}, 7, 4, 4},
    {"32: jmp far ptr16:16", 32, {0x66, 0xEA, 1, 2, 0x10, 0x00}, 6, 2, 4},
    {"32: aad 10 (D5 is no REX2)", 32, {0xD5, 0x0A}, 2, 4, 4},
    {"32: push imm16", 32, {0x66, 0x68, 0x34, 0x12}, 4, 2, 4},
    {"32: xcrypt-cbc (0F A7 with its operation byte)", 32, {0xF3, 0x0F, 0xA7, 0xD0}, 4, 4, 4},
};

TEST_F(Fixture, LengthsAndSizes) {
  for (const auto &c : kLengths) {
    SCOPED_TRACE(c.what);
    decoded_instruction d;
    ASSERT_EQ(decode_instruction(&d, c.bytes.data(), c.bytes.size(), c.mode == 64 ? 1 : 0), 0);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.operand_bytes, c.operand_bytes);
    EXPECT_EQ(d.address_bytes, c.address_bytes);
    // The same bytes followed by padding decode to the same length.
    Bytes padded = c.bytes;
    padded.resize(15, 0x90);
    decoded_instruction p;
    ASSERT_EQ(decode_instruction(&p, padded.data(), padded.size(), c.mode == 64 ? 2 : 3), 0);
    EXPECT_EQ(p.length, c.length);
  }
}

TEST_F(Fixture, FieldsOfTheParts) {
  decoded_instruction d;

  const uint8_t rip_rel[] = {0x48, 0x8B, 0x05, 0xF0, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(decode_instruction(&d, rip_rel, sizeof rip_rel, 1), 0);
  EXPECT_TRUE(is_rip_relative(&d));
  EXPECT_EQ(d.rex_prefix.nbytes, 1);
  EXPECT_EQ(d.rex_prefix.bytes[0], 0x48);
  EXPECT_EQ(d.opcode.bytes[0], 0x8B);
  EXPECT_EQ(d.opcode.nbytes, 1);
  EXPECT_EQ(d.modrm.bytes[0], 0x05);
  EXPECT_EQ(d.sib.nbytes, 0);
  EXPECT_EQ(d.displacement.nbytes, 4);
  EXPECT_EQ(d.displacement.value, -16);
  // The same ModRM in 32-bit code is an absolute address.
  ASSERT_EQ(decode_instruction(&d, rip_rel + 1, sizeof rip_rel - 1, 0), 0);
  EXPECT_FALSE(is_rip_relative(&d));

  const uint8_t sib[] = {0x8B, 0x44, 0x24, 0xF0};
  ASSERT_EQ(decode_instruction(&d, sib, sizeof sib, 1), 0);
  EXPECT_EQ(d.sib.nbytes, 1);
  EXPECT_EQ(d.sib.bytes[0], 0x24);
  EXPECT_EQ(d.displacement.nbytes, 1);
  EXPECT_EQ(d.displacement.value, -16);  // sign-extended
  EXPECT_FALSE(is_rip_relative(&d));

  const uint8_t movabs[] = {0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  ASSERT_EQ(decode_instruction(&d, movabs, sizeof movabs, 1), 0);
  EXPECT_EQ((uint32_t)d.immediate1.value, 0x55667788u);
  EXPECT_EQ((uint32_t)d.immediate2.value, 0x11223344u);

  const uint8_t push8[] = {0x6A, 0x80};
  ASSERT_EQ(decode_instruction(&d, push8, sizeof push8, 1), 0);
  EXPECT_EQ(d.immediate1.value, -128);
  EXPECT_EQ(d.immediate1.nbytes, 1);

  const uint8_t enter[] = {0xC8, 0x10, 0x00, 0x01};
  ASSERT_EQ(decode_instruction(&d, enter, sizeof enter, 1), 0);
  EXPECT_EQ(d.immediate1.value, 0x10);
  EXPECT_EQ(d.immediate1.nbytes, 2);
  EXPECT_EQ(d.immediate2.value, 1);
  EXPECT_EQ(d.immediate2.nbytes, 1);

  const uint8_t far32[] = {0xEA, 0x78, 0x56, 0x34, 0x12, 0x10, 0x00};
  ASSERT_EQ(decode_instruction(&d, far32, sizeof far32, 0), 0);
  EXPECT_EQ((uint32_t)d.immediate1.value, 0x12345678u);
  EXPECT_EQ(d.immediate2.value, 0x10);

  const uint8_t rdtscp[] = {0x0F, 0x01, 0xF9};
  ASSERT_EQ(decode_instruction(&d, rdtscp, sizeof rdtscp, 1), 0);
  EXPECT_EQ(d.opcode.nbytes, 2);
  EXPECT_EQ(d.opcode.bytes[0], 0x0F);
  EXPECT_EQ(d.opcode.bytes[1], 0x01);
  EXPECT_EQ(d.modrm.bytes[0], 0xF9);

  const uint8_t three_byte[] = {0x66, 0x0F, 0x3A, 0x22, 0xC0, 0x01};
  ASSERT_EQ(decode_instruction(&d, three_byte, sizeof three_byte, 1), 0);
  EXPECT_EQ(d.opcode.nbytes, 3);
  EXPECT_EQ(d.opcode.bytes[2], 0x22);
  EXPECT_EQ(d.immediate1.value, 1);
}

TEST_F(Fixture, LegacyPrefixes) {
  decoded_instruction d;
  // A repeated prefix counts twice, is recorded once and toggles once.
  const uint8_t twice[] = {0x66, 0x66, 0xE5, 0x70};
  ASSERT_EQ(decode_instruction(&d, twice, sizeof twice, 1), 0);
  EXPECT_EQ(d.prefixes.nbytes, 2);
  EXPECT_EQ(d.prefixes.bytes[0], 0x66);
  EXPECT_EQ(d.prefixes.bytes[1], 0);
  EXPECT_EQ(d.prefixes.bytes[3], 0x66);
  EXPECT_EQ(d.operand_bytes, 2);
  EXPECT_EQ(d.immediate1.value, 0x70);
  EXPECT_FALSE(has_rep_prefix(&d));

  // Four distinct prefixes fill the record; the last one seen sits in
  // bytes[3] after a swap.
  const uint8_t four[] = {0xF3, 0x66, 0x2E, 0x67, 0x66, 0x90};
  ASSERT_EQ(decode_instruction(&d, four, sizeof four, 1), 0);
  EXPECT_EQ(d.prefixes.nbytes, 5);
  EXPECT_EQ(d.prefixes.bytes[0], 0xF3);
  EXPECT_EQ(d.prefixes.bytes[1], 0x67);
  EXPECT_EQ(d.prefixes.bytes[2], 0x2E);
  EXPECT_EQ(d.prefixes.bytes[3], 0x66);
  EXPECT_EQ(d.operand_bytes, 2);
  EXPECT_EQ(d.address_bytes, 4);
  EXPECT_TRUE(has_rep_prefix(&d));
  EXPECT_EQ(d.length, 6);

  // A fifth distinct prefix ends the scan and is taken as the opcode byte.
  const uint8_t five[] = {0x66, 0x67, 0xF3, 0x2E, 0x3E, 0x90};
  ASSERT_EQ(decode_instruction(&d, five, sizeof five, 1), 0);
  EXPECT_EQ(d.prefixes.nbytes, 4);
  EXPECT_EQ(d.opcode.bytes[0], 0x3E);
  EXPECT_EQ(d.length, 5);

  // REPNE counts as REP for the string instructions.
  const uint8_t repne[] = {0xF2, 0x6C};
  ASSERT_EQ(decode_instruction(&d, repne, sizeof repne, 1), 0);
  EXPECT_TRUE(has_rep_prefix(&d));
}

TEST_F(Fixture, VexFamily) {
  decoded_instruction d;
  const uint8_t vex2[] = {0xC5, 0xF9, 0x6F, 0xC1};  // vmovdqa xmm0, xmm1
  ASSERT_EQ(decode_instruction(&d, vex2, sizeof vex2, 1), 0);
  EXPECT_EQ(d.vex_prefix.nbytes, 2);
  EXPECT_EQ(d.vex_prefix.bytes[2], 0x79);  // made-up third byte, W clear
  EXPECT_EQ(d.opcode.bytes[0], 0x6F);

  const uint8_t evex[] = {0x62, 0xF1, 0xFD, 0x48, 0x6F, 0x06};
  ASSERT_EQ(decode_instruction(&d, evex, sizeof evex, 1), 0);
  EXPECT_EQ(d.vex_prefix.nbytes, 4);
  EXPECT_EQ(d.operand_bytes, 8);

  // EVEX map 4 with pp = 1 and W = 0 scales the operand to 16 bits.
  const uint8_t map4[] = {0x62, 0xF4, 0x7D, 0x08, 0x01, 0xC8};
  ASSERT_EQ(decode_instruction(&d, map4, sizeof map4, 1), 0);
  EXPECT_EQ(d.operand_bytes, 2);

  const uint8_t xop[] = {0x8F, 0xE8, 0x78, 0xC0, 0xC0, 0x05};
  ASSERT_EQ(decode_instruction(&d, xop, sizeof xop, 1), 0);
  EXPECT_EQ(d.vex_prefix.nbytes, 3);
  EXPECT_EQ(d.immediate1.value, 5);

  const uint8_t pop[] = {0x8F, 0xC0};
  ASSERT_EQ(decode_instruction(&d, pop, sizeof pop, 1), 0);
  EXPECT_EQ(d.vex_prefix.nbytes, 0);
  EXPECT_EQ(d.opcode.bytes[0], 0x8F);

  const uint8_t lds[] = {0xC5, 0x06};
  ASSERT_EQ(decode_instruction(&d, lds, sizeof lds, 0), 0);
  EXPECT_EQ(d.vex_prefix.nbytes, 0);
  EXPECT_EQ(d.modrm.bytes[0], 0x06);
}

struct ErrorCase {
  const char *what;
  int mode;
  Bytes bytes;
  int result;
};

const ErrorCase kErrors[] = {
    {"escape byte alone", 64, {0x0F}, -61},
    {"REX alone", 64, {0x48}, -61},
    {"prefixes only", 64, {0x66, 0xF3}, -61},
    {"ModRM missing", 64, {0x8B}, -61},
    {"SIB missing", 64, {0x8B, 0x04}, -61},
    {"inside the displacement", 64, {0x8B, 0x05, 0x10, 0x20}, -61},
    {"inside the immediate", 64, {0xB8, 0x12, 0x34}, -61},
    {"second half of imm64 missing", 64, {0x48, 0xB8, 1, 2, 3, 4, 5}, -61},
    {"second immediate missing", 64, {0xC8, 0x10, 0x00}, -61},
    {"VEX prefix cut short", 64, {0xC4, 0xE2}, -61},
    {"15 operand-size prefixes: the 15-byte limit ends it",
     64,
     {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x90},
     -61},
    {"11 prefixes and a mov with imm32 ending at byte 16",
     64,
     {0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0xB8, 1, 2, 3, 4},
     -61},
    {"FMA opcode without VEX", 64, {0x0F, 0x38, 0x96, 0xC0}, -22},
    {"VEX map 0", 64, {0xC4, 0xE0, 0x79, 0x90, 0xC0}, -22},
    {"VEX on a plain group (0F 00)", 64, {0xC5, 0xF8, 0x00, 0xC0}, -22},
    {"VEX on a group member that has no VEX form", 64, {0xC5, 0xF8, 0x71, 0xD0, 0x05}, -22},
    {"map-5 opcode under VEX rather than EVEX", 64, {0xC4, 0xE5, 0x78, 0x58, 0xC0}, -22},
    {"XOP map 11 has no table", 64, {0x8F, 0xEB, 0x78, 0x00, 0xC0}, -22},
};

TEST_F(Fixture, ErrorsAndTruncation) {
  for (const auto &c : kErrors) {
    SCOPED_TRACE(c.what);
    decoded_instruction d;
    EXPECT_EQ(decode_instruction(&d, c.bytes.data(), c.bytes.size(), c.mode == 64 ? 1 : 0),
              c.result);
    EXPECT_EQ(d.length, 0);
  }
}

TEST_F(Fixture, ExactFifteenBytesFit) {
  // mov dword cs:[rax+disp32], imm32 behind five prefix bytes: 5 + 1 + 1 + 4 + 4.
  const uint8_t b[] = {0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0xC7, 0x80, 1, 2, 3, 4, 5, 6, 7, 8};
  decoded_instruction d;
  ASSERT_EQ(decode_instruction(&d, b, sizeof b, 1), 0);
  EXPECT_EQ(d.length, 15);
  EXPECT_EQ(d.prefixes.nbytes, 5);
}

TEST_F(Fixture, InvalidIn64BitEndsOpcodeDecoding) {
  const uint8_t b[] = {0xEA, 1, 2, 3, 4, 5, 6};
  decoded_instruction d;
  ASSERT_EQ(decode_instruction(&d, b, sizeof b, 1), 0);
  EXPECT_EQ(d.attributes, ATTR_INVALID_64);
  EXPECT_EQ(d.length, 1);
}

TEST_F(Fixture, StepsAreIdempotentAndReadOnlyTheBuffer) {
  // A buffer exactly as long as the instruction, at the end of a page-like
  // block: ASan catches a read past it.
  std::vector<uint8_t> block(7);
  const uint8_t b[] = {0x48, 0x8B, 0x05, 0x10, 0x20, 0x30, 0x40};
  memcpy(block.data(), b, sizeof b);
  decoded_instruction d;
  decoder_init(&d, block.data(), block.size(), true);
  ASSERT_EQ(decode_modrm(&d), 0);
  const uint8_t *after_modrm = d.next;
  ASSERT_EQ(decode_modrm(&d), 0);
  EXPECT_EQ(d.next, after_modrm);
  ASSERT_EQ(decode_length(&d), 0);
  EXPECT_EQ(d.length, 7);
  EXPECT_EQ(d.next, block.data() + 7);
}

TEST_F(Fixture, AttributeLookups) {
  EXPECT_EQ(opcode_attributes(0x80), 0x9080u);
  EXPECT_EQ(last_prefix_id(0x66), 1u);
  EXPECT_EQ(last_prefix_id(0xF2), 3u);
  EXPECT_EQ(last_prefix_id(0xF0), 0u);
  EXPECT_EQ(xop_attributes(0xC0, 7), 0u);
  EXPECT_EQ(vex_attributes(0x6F, 32, 0), 0u);
  EXPECT_EQ(vex_attributes(0x6F, 1, 4), 0u);
  // Map 7 has no pp = 1 table.
  EXPECT_EQ(vex_attributes(0xF8, 7, 1), 0u);
  EXPECT_NE(vex_attributes(0xF8, 7, 3), 0u);
  // POPCNT takes ModRM only under F3.
  EXPECT_FALSE(escape_attributes(0xB8, 0, 0x20) & ATTR_MODRM);
  EXPECT_TRUE(escape_attributes(0xB8, 2, 0x20) & ATTR_MODRM);
  // Group refinement keeps the base attribute without the group number.
  uint32_t f7 = opcode_attributes(0xF7);
  EXPECT_EQ(group_attributes(0xC0, 0, f7) & ATTR_IMM_MASK, IMM_OPERAND_MAX32 << ATTR_IMM_SHIFT);
  EXPECT_EQ(group_attributes(0xD0, 0, f7) & (ATTR_IMM_MASK | ATTR_GROUP_MASK), 0u);
}

// --- Lengths against llvm-objdump-19 ---------------------------------------
//
// Every case is one kSlot-byte slot of a blob: the instruction's prefixes,
// opcode, ModRM and SIB, then fill bytes that serve as displacement and
// immediate. insn_crosscheck.py disassembles the whole blob once and compares
// llvm's length of each case with ours; it also holds the list of the
// differences we keep on purpose.

constexpr int kSlot = 16;
constexpr uint8_t kFill = 0x2E;  // a prefix: what follows an instruction decodes as one line

// The bytes of one case, built front to back over the fill.
struct Slot {
  uint8_t b[kSlot];
  int n = 0;
  explicit Slot(uint8_t fill = kFill) { memset(b, fill, sizeof b); }
  Slot &operator<<(uint8_t x) {
    if (n < kSlot) b[n++] = x;
    return *this;
  }
  Slot &operator<<(const Bytes &x) {
    for (uint8_t v : x) *this << v;
    return *this;
  }
};

class LlvmCrosscheck {
 public:
  LlvmCrosscheck(int mode, const std::string &name) : mode_(mode) {
    const std::string base = testing::TempDir() + "/insn-" + name + "-" + std::to_string(mode);
    blob_path_ = base + ".bin";
    results_path_ = base + ".txt";
    blob_ = fopen(blob_path_.c_str(), "wb");
    results_ = fopen(results_path_.c_str(), "w");
  }
  ~LlvmCrosscheck() {
    if (blob_) fclose(blob_);
    if (results_) fclose(results_);
  }
  bool ready() const { return blob_ && results_; }
  int mode() const { return mode_; }

  // One case; map, class and opcode name it in the coverage summary.
  void add(const Slot &slot, const char *map = "-", const char *cls = "-", int opcode = 0) {
    fwrite(slot.b, 1, kSlot, blob_);
    decoded_instruction d;
    int rc = decode_instruction(&d, slot.b, MAX_INSTRUCTION_BYTES, mode_ == 64 ? 1 : 0);
    fprintf(results_, "%d %d %s %s %02x\n", rc, d.length, map, cls, opcode & 0xFF);
  }

  // Runs the comparison (0: agreement); its summary goes to the test's output.
  int compare() {
    fclose(blob_);
    fclose(results_);
    blob_ = results_ = nullptr;
    std::string command = "/usr/bin/python3 " VELMORN_TOP_DIR "/tests/unit/insn_crosscheck.py " +
                          std::to_string(mode_) + " " + blob_path_ + " " + results_path_;
    return system(command.c_str());
  }

 private:
  int mode_;
  std::string blob_path_, results_path_;
  FILE *blob_ = nullptr, *results_ = nullptr;
};

bool have_llvm_objdump() { return system("command -v llvm-objdump-19 >/dev/null") == 0; }

// Memory operands without the reg field: every displacement size, SIB with
// and without a base, the RIP-relative / absolute form, and [rsi], which is
// [disp16] under 16-bit addressing.
struct MemoryForm {
  uint8_t modrm;
  int sib;  // -1: none
};
constexpr MemoryForm kMemoryForms[8] = {
    {0x00, -1}, {0x40, -1},   {0x80, -1},   {0x04, 0x00},
    {0x05, -1}, {0x04, 0x25}, {0x44, 0x00}, {0x06, -1},
};

Bytes register_form(int reg, int rm) { return {(uint8_t)(0xC0 | reg << 3 | (rm & 7))}; }

Bytes memory_form(int reg, int which) {
  const MemoryForm &f = kMemoryForms[which & 7];
  Bytes b{(uint8_t)(f.modrm | reg << 3)};
  if (f.sib >= 0) b.push_back((uint8_t)f.sib);
  return b;
}

// The ModRM (and SIB) bytes tried behind an opcode. Full: every reg value in a
// register and a memory form (16). Otherwise each reg value once, register
// or memory form by `variant`, so that variants 0 and 1 (or 2 and 3)
// together give every reg both and every memory form once (8). The forms
// rotate with the opcode.
std::vector<Bytes> modrm_forms(int opcode, bool full, int variant = 0) {
  std::vector<Bytes> forms;
  for (int reg = 0; reg < 8; reg++) {
    if (full) {
      forms.push_back(register_form(reg, reg + opcode));
      forms.push_back(memory_form(reg, reg + opcode));
    } else if ((reg + variant) & 1) {
      forms.push_back(register_form(reg, reg + opcode + variant));
    } else {
      forms.push_back(memory_form(reg, reg + opcode + (variant & 2)));
    }
  }
  return forms;
}

// modrm_forms for every opcode, made once.
struct FormTable {
  std::vector<Bytes> of[256];
  FormTable(bool full, int variant) {
    for (int op = 0; op < 256; op++) of[op] = modrm_forms(op, full, variant);
  }
};
const FormTable &forms(bool full, int variant = 0) {
  static const FormTable tables[5] = {{true, 0}, {false, 0}, {false, 1}, {false, 2}, {false, 3}};
  return tables[full ? 0 : 1 + (variant & 3)];
}

enum class Family { legacy, vex, evex, xop };
const char *const kFamilyNames[] = {"legacy", "vex", "evex", "xop"};

// One-byte, 0F, 0F 38 and 0F 3A maps under each legacy prefix class (and
// REX.W, REX2 in 64-bit code), every opcode with the 16 ModRM forms; the
// opcodes whose ModRM.rm picks the instruction (0F 01, x87) with all 256
// ModRM bytes.
void add_legacy(LlvmCrosscheck &c) {
  struct Map {
    const char *name;
    Bytes escape;
  };
  const Map maps[] = {
      {"1byte", {}}, {"0f", {0x0F}}, {"0f38", {0x0F, 0x38}}, {"0f3a", {0x0F, 0x3A}}};
  struct Class {
    const char *name;
    Bytes bytes;
    bool sizes;  // changes operand or address size: tried on the 1-byte and 0F maps
  };
  std::vector<Class> classes = {{"none", {}, false},
                                {"66", {0x66}, false},
                                {"f3", {0xF3}, false},
                                {"f2", {0xF2}, false},
                                {"67", {0x67}, true}};
  if (c.mode() == 64) classes.push_back({"rex.w", {0x48}, true});
  for (const Map &m : maps) {
    for (const Class &k : classes) {
      if (k.sizes && m.escape.size() > 1) continue;
      for (int op = 0; op < 256; op++) {
        // 3DNow! takes its opcode from the last byte: fill with a valid one.
        uint8_t fill = m.escape.size() == 1 && op == 0x0F ? 0x0D : kFill;
        for (const Bytes &f : forms(true).of[op])
          c.add(Slot(fill) << k.bytes << m.escape << (uint8_t)op << f, m.name, k.name, op);
      }
    }
  }
  if (c.mode() == 64) {
    // REX2 with W set: map 0, and map 1 (the 0F map without its escape byte).
    for (int map1 = 0; map1 < 2; map1++)
      for (int op = 0; op < 256; op++)
        for (const Bytes &f : forms(true).of[op])
          c.add(Slot() << 0xD5 << (uint8_t)(map1 << 7 | 0x08) << (uint8_t)op << f,
                map1 ? "0f" : "1byte", "rex2", op);
  }
  for (const Class &k : classes) {
    if (k.sizes) continue;
    for (int modrm = 0; modrm < 256; modrm++)
      c.add(Slot() << k.bytes << 0x0F << 0x01 << (uint8_t)modrm, "0f", k.name, 0x01);
  }
  for (int op = 0xD8; op <= 0xDF; op++)
    for (int modrm = 0; modrm < 256; modrm++)
      c.add(Slot() << (uint8_t)op << (uint8_t)modrm, "1byte", "none", op);
}

std::string vex_class(int pp, int w, int l) {
  return "pp" + std::to_string(pp) + ".W" + std::to_string(w) + ".L" + std::to_string(l);
}

// VEX2 (map 1, W 0) and VEX3 maps 1-3 under every pp, W and L. In 64-bit
// code every other form also clears the inverted X and B bits, so the
// second byte's top bits are not both 1.
void add_vex(LlvmCrosscheck &c) {
  for (int pp = 0; pp < 4; pp++)
    for (int l = 0; l < 2; l++) {
      const std::string cls = vex_class(pp, 0, l);
      for (int op = 0; op < 256; op++)
        for (const Bytes &f : forms(false, l).of[op])
          c.add(Slot() << 0xC5 << (uint8_t)(0xF8 | l << 2 | pp) << (uint8_t)op << f, "vex2.1",
                cls.c_str(), op);
    }
  for (int map = 1; map <= 3; map++) {
    const std::string name = "vex3." + std::to_string(map);
    for (int pp = 0; pp < 4; pp++)
      for (int w = 0; w < 2; w++)
        for (int l = 0; l < 2; l++) {
          const std::string cls = vex_class(pp, w, l);
          for (int op = 0; op < 256; op++) {
            int i = 0;
            for (const Bytes &f : forms(false, w * 2 + l).of[op]) {
              uint8_t rxb = c.mode() == 64 && (i++ & 1) ? 0x80 : 0xE0;
              c.add(Slot() << 0xC4 << (uint8_t)(rxb | map) << (uint8_t)(w << 7 | 0x78 | l << 2 | pp)
                           << (uint8_t)op << f,
                    name.c_str(), cls.c_str(), op);
            }
          }
        }
  }
}

// EVEX maps 1-3, 5 and 6 (and 4 in 64-bit code) under every pp and W, at
// vector lengths 128 and 512.
void add_evex(LlvmCrosscheck &c) {
  std::vector<int> maps = {1, 2, 3, 5, 6};
  if (c.mode() == 64) maps.push_back(4);
  for (int map : maps) {
    const std::string name = "evex." + std::to_string(map);
    for (int pp = 0; pp < 4; pp++)
      for (int w = 0; w < 2; w++)
        for (int ll : {0, 2}) {
          const std::string cls = vex_class(pp, w, ll);
          for (int op = 0; op < 256; op++)
            for (const Bytes &f : forms(false, w * 2 + ll / 2).of[op])
              c.add(Slot() << 0x62 << (uint8_t)(0xF0 | map) << (uint8_t)(w << 7 | 0x7C | pp)
                           << (uint8_t)(ll << 5 | 0x08) << (uint8_t)op << f,
                    name.c_str(), cls.c_str(), op);
        }
  }
}

// XOP maps 8, 9 and 10 under every W and L.
void add_xop(LlvmCrosscheck &c) {
  for (int map = 8; map <= 10; map++) {
    const std::string name = "xop." + std::to_string(map);
    for (int w = 0; w < 2; w++)
      for (int l = 0; l < 2; l++) {
        const std::string cls = vex_class(0, w, l);
        for (int op = 0; op < 256; op++) {
          int i = 0;
          for (const Bytes &f : forms(false, w * 2 + l).of[op]) {
            uint8_t rxb = c.mode() == 64 && (i++ & 1) ? 0x80 : 0xE0;
            c.add(Slot() << 0x8F << (uint8_t)(rxb | map) << (uint8_t)(w << 7 | 0x78 | l << 2)
                         << (uint8_t)op << f,
                  name.c_str(), cls.c_str(), op);
          }
        }
      }
  }
}

struct LlvmMaps : ::testing::TestWithParam<std::tuple<int, Family>> {
  static void SetUpTestSuite() { init_decoder_tables(); }
};

// Every opcode of every map, per prefix class, in 32- and 64-bit code: our
// lengths must be llvm's wherever llvm decodes an instruction, save the
// listed expected differences.
TEST_P(LlvmMaps, LengthsAgreeWithLlvmObjdump) {
  ASSERT_TRUE(have_llvm_objdump()) << "llvm-objdump-19 (Debian llvm-19) is needed";
  auto [mode, family] = GetParam();
  LlvmCrosscheck c(mode, kFamilyNames[(int)family]);
  ASSERT_TRUE(c.ready());
  switch (family) {
    case Family::legacy:
      add_legacy(c);
      break;
    case Family::vex:
      add_vex(c);
      break;
    case Family::evex:
      add_evex(c);
      break;
    case Family::xop:
      add_xop(c);
      break;
  }
  EXPECT_EQ(c.compare(), 0);
}

std::string llvm_maps_name(const ::testing::TestParamInfo<LlvmMaps::ParamType> &info) {
  return std::string(kFamilyNames[(int)std::get<1>(info.param)]) +
         std::to_string(std::get<0>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Modes, LlvmMaps,
                         ::testing::Combine(::testing::Values(64, 32),
                                            ::testing::Values(Family::legacy, Family::vex,
                                                              Family::evex, Family::xop)),
                         llvm_maps_name);

// Random starts beside the sweep: arbitrary prefix runs, REX bits and
// following bytes that the systematic cases do not combine.
TEST_F(Fixture, LengthsAgreeWithLlvmObjdumpOnRandomBytes) {
  ASSERT_TRUE(have_llvm_objdump()) << "llvm-objdump-19 (Debian llvm-19) is needed";
  for (int mode : {64, 32}) {
    SCOPED_TRACE(mode);
    LlvmCrosscheck c(mode, "random");
    ASSERT_TRUE(c.ready());
    std::mt19937 random(mode);
    const uint8_t prefixes[] = {0x66, 0x67, 0xF3, 0xF2, 0x2E, 0x64, 0x48, 0x41, 0x4C};
    const uint8_t vex[] = {0xC5, 0xC4, 0x62, 0x8F};
    for (int i = 0; i < 3000; i++) {
      Slot slot;
      uint8_t *b = slot.b;
      for (int j = 0; j < kSlot; j++) b[j] = (uint8_t)random();
      int kind = random() % 20;
      if (kind < 7) {
      } else if (kind < 14) {
        b[0] = 0x0F;
      } else if (kind < 16) {
        b[0] = 0x0F, b[1] = 0x38;
      } else if (kind < 17) {
        b[0] = 0x0F, b[1] = 0x3A;
      } else if (kind < 19) {
        b[0] = vex[random() % 4];
      } else {
        b[0] = prefixes[random() % (mode == 64 ? 9 : 6)];
      }
      c.add(slot, "random");
    }
    EXPECT_EQ(c.compare(), 0);
  }
}

}  // namespace
