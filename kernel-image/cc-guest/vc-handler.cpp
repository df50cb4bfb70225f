// #VC handling through the boot GHCB: the instruction is decoded from the
// faulting rip, the exit is exchanged with the hypervisor in the GHCB page and
// the result lands in the saved registers. Anything it cannot serve ends the
// guest with termination reason (0, 0); it never prints.

#include "kernel-image/cc-guest/vc-handler.h"

#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-errno.h"
#include "kernel-image/common/cpu-features.h"

extern "C" vc_machine_operations vc_machine_ops = {};

namespace {

constexpr uint64_t RFLAGS_DF = 1u << 10;
constexpr uint64_t CR4_OSXSAVE = 1u << 18;
#if !defined(VELMORN_HOST)
constexpr uint32_t GHCB_MSR = 0xC0010130;
#endif

void machine_ghcb_exit(uint64_t ghcb_physical) {
  if (vc_machine_ops.ghcb_exit) return vc_machine_ops.ghcb_exit(ghcb_physical);
#if !defined(VELMORN_HOST)
  asm volatile("wrmsr" ::"c"(GHCB_MSR), "a"((uint32_t)ghcb_physical),
               "d"((uint32_t)(ghcb_physical >> 32))
               : "memory");
  asm volatile("rep; vmmcall" ::: "memory");  // VMGEXIT
#endif
}

uint64_t machine_read_cr4() {
  if (vc_machine_ops.read_cr4) return vc_machine_ops.read_cr4();
  uint64_t cr4 = 0;
#if !defined(VELMORN_HOST)
  asm volatile("mov %%cr4, %0" : "=r"(cr4));
#endif
  return cr4;
}

uint64_t machine_xgetbv0() {
  if (vc_machine_ops.xgetbv0) return vc_machine_ops.xgetbv0();
  uint32_t lo = 0, hi = 0;
#if !defined(VELMORN_HOST)
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
#endif
  return ((uint64_t)hi << 32) | lo;
}

uint64_t xcr0_for_cpuid() { return (machine_read_cr4() & CR4_OSXSAVE) ? machine_xgetbv0() : 1; }

[[noreturn]] void vc_fail() { request_guest_termination(SEV_TERM_SET_GENERAL, SEV_TERM_GENERAL); }

uint64_t low_bits(uint64_t value, int bits) {
  return bits >= 64 ? value : value & ((1ull << bits) - 1);
}

void require_valid(const uint8_t *ghcb, uint32_t offset) {
  if (!ghcb_is_valid(ghcb, offset)) vc_fail();
}

bool opcode_is(const decoded_instruction &insn, uint8_t first, uint8_t second) {
  return insn.opcode.nbytes == 2 && insn.opcode.bytes[0] == first && insn.opcode.bytes[1] == second;
}

// The REP test of the handler: either repeat prefix among the recorded bytes.
bool rep_present(const decoded_instruction &insn) {
  for (int i = 0; i < 4; i++)
    if (insn.prefixes.bytes[i] == 0xF2 || insn.prefixes.bytes[i] == 0xF3) return true;
  return false;
}

void handle_cpuid(uint8_t *ghcb, vc_context *context) {
  boot_register_frame *frame = context->frame;
  if (!opcode_is(context->insn, 0x0F, 0xA2)) vc_fail();
  cpuid_leaf_record record = {};
  record.leaf = (uint32_t)frame->rax;
  record.subleaf = (uint32_t)frame->rcx;
  ghcb_cpuid_context fetch_context = {ghcb, context};
  int rc = cpuid_from_table(cpuid_via_ghcb, &fetch_context, &record);
  if (rc == 0) {
    frame->rax = record.eax;
    frame->rbx = record.ebx;
    frame->rcx = record.ecx;
    frame->rdx = record.edx;
    return;
  }
  if (rc != BOOT_EOPNOTSUPP) vc_fail();
  ghcb_set(ghcb, GHCB_RAX, frame->rax);
  ghcb_set(ghcb, GHCB_RCX, frame->rcx);
  ghcb_set(ghcb, GHCB_XCR0, xcr0_for_cpuid());
  if (ghcb_hypervisor_call(ghcb, context, SVM_EXIT_CPUID, 0, 0) != VC_SUCCESS) vc_fail();
  require_valid(ghcb, GHCB_RAX);
  require_valid(ghcb, GHCB_RBX);
  require_valid(ghcb, GHCB_RCX);
  require_valid(ghcb, GHCB_RDX);
  frame->rax = ghcb_read(ghcb, GHCB_RAX);
  frame->rbx = ghcb_read(ghcb, GHCB_RBX);
  frame->rcx = ghcb_read(ghcb, GHCB_RCX);
  frame->rdx = ghcb_read(ghcb, GHCB_RDX);
}

void handle_rdtsc(uint8_t *ghcb, vc_context *context, uint64_t exit_code) {
  bool rdtscp = exit_code == SVM_EXIT_RDTSCP;
  const decoded_instruction &insn = context->insn;
  bool matches =
      rdtscp ? opcode_is(insn, 0x0F, 0x01) && insn.modrm.nbytes && insn.modrm.bytes[0] == 0xF9
             : opcode_is(insn, 0x0F, 0x31);
  if (!matches) vc_fail();
  if (sev_status & SEV_STATUS_SECURE_TSC) vc_fail();
  if (ghcb_hypervisor_call(ghcb, context, exit_code, 0, 0) != VC_SUCCESS) vc_fail();
  require_valid(ghcb, GHCB_RAX);
  require_valid(ghcb, GHCB_RDX);
  if (rdtscp) require_valid(ghcb, GHCB_RCX);
  boot_register_frame *frame = context->frame;
  frame->rax = ghcb_read(ghcb, GHCB_RAX);
  frame->rdx = ghcb_read(ghcb, GHCB_RDX);
  if (rdtscp) frame->rcx = ghcb_read(ghcb, GHCB_RCX);
}

// Moves one element of `size` bytes.
void copy_element(uint8_t *to, const uint8_t *from, int size) {
  for (int i = 0; i < size; i++) to[i] = from[i];
}

// Returns whether rip moves past the instruction.
bool handle_ioio(uint8_t *ghcb, vc_context *context) {
  boot_register_frame *frame = context->frame;
  const decoded_instruction &insn = context->insn;
  uint8_t op = insn.opcode.bytes[0];
  uint64_t info = 0;
  uint32_t port;
  switch (op) {
    case 0xE4:
    case 0xE5:
    case 0xE6:
    case 0xE7:
      port = insn.immediate1.bytes[0];
      break;
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF:
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F:
      port = (uint32_t)(frame->rdx & 0xFFFF);
      break;
    default:
      vc_fail();
  }
  bool input = op == 0xE4 || op == 0xE5 || op == 0xEC || op == 0xED || op == 0x6C || op == 0x6D;
  bool string = op >= 0x6C && op <= 0x6F;
  int bits = (op & 1) ? (insn.operand_bytes == 2 ? 16 : 32) : 8;
  bool rep = rep_present(insn);

  if (input) info |= IOIO_TYPE_IN;
  if (string) info |= IOIO_STRING;
  if (rep) info |= IOIO_REP;
  info |= bits == 8 ? IOIO_DATA_8 : bits == 16 ? IOIO_DATA_16 : IOIO_DATA_32;
  int address_bits = insn.address_bytes * 8;
  if (insn.address_bytes == 2)
    info |= IOIO_ADDR_16;
  else if (insn.address_bytes == 4)
    info |= IOIO_ADDR_32;
  else if (insn.address_bytes == 8)
    info |= IOIO_ADDR_64;
  if (op == 0x6E || op == 0x6F) info |= IOIO_SEGMENT_DS;
  info |= (uint64_t)port << IOIO_PORT_SHIFT;

  if (!string) {
    ghcb_set(ghcb, GHCB_RAX, input ? 0 : low_bits(frame->rax, bits));
    if (ghcb_hypervisor_call(ghcb, context, SVM_EXIT_IOIO, info, 0) != VC_SUCCESS) vc_fail();
    if (input) {
      require_valid(ghcb, GHCB_RAX);
      frame->rax = low_bits(ghcb_read(ghcb, GHCB_RAX), bits);
    }
    return true;
  }

  int size = bits / 8;
  // The count register is as wide as the address size: a 64-bit rcx of
  // 2^32 still has elements to move.
  uint64_t remaining = low_bits(frame->rcx, address_bits);
  uint64_t count = 1;
  if (rep) {
    uint64_t room = GHCB_SHARED_BUFFER_SIZE / size;
    count = remaining < room ? remaining : room;
  }
  bool down = frame->rflags & RFLAGS_DF;
  uint8_t *buffer = ghcb + GHCB_SHARED_BUFFER;
  if (!input) {
    for (uint64_t i = 0; i < count; i++) {
      uint64_t at = down ? frame->rsi - i * size : frame->rsi + i * size;
      copy_element(buffer + i * size, reinterpret_cast<const uint8_t *>(at), size);
    }
  }
  ghcb_set(ghcb, GHCB_SCRATCH, reinterpret_cast<uint64_t>(buffer));
  if (ghcb_hypervisor_call(ghcb, context, SVM_EXIT_IOIO, info, count) != VC_SUCCESS) vc_fail();
  if (input) {
    for (uint64_t i = 0; i < count; i++) {
      uint64_t at = down ? frame->rdi - i * size : frame->rdi + i * size;
      copy_element(reinterpret_cast<uint8_t *>(at), buffer + i * size, size);
    }
  }
  uint64_t moved = count * size;
  uint64_t &index = input ? frame->rdi : frame->rsi;
  index = down ? index - moved : index + moved;
  if (!rep) return true;
  frame->rcx -= count;
  return low_bits(frame->rcx, address_bits) == 0;
}

}  // namespace

int check_ghcb_result(uint8_t *ghcb, vc_context *context) {
  uint32_t info1 = (uint32_t)ghcb_read(ghcb, GHCB_EXIT_INFO_1);
  if (info1 == 0) return VC_SUCCESS;
  if (info1 != 1) return VC_HYPERVISOR_ERROR;
  uint64_t info2 = ghcb_read(ghcb, GHCB_EXIT_INFO_2);
  uint64_t vector = info2 & 0xFF;
  uint64_t type = (info2 >> 8) & 7;
  if ((info2 & (1u << 31)) && (vector == 13 || vector == 6) && type == 3) {
    context->exception.vector = vector;
    if (info2 & (1u << 11)) context->exception.error_code = info2 >> 32;
    return VC_EXCEPTION;
  }
  return VC_HYPERVISOR_ERROR;
}

int ghcb_hypervisor_call(uint8_t *ghcb, vc_context *context, uint64_t exit_code, uint64_t info1,
                         uint64_t info2) {
  for (int i = 0; i < 4; i++) ghcb[GHCB_USAGE + i] = 0;
  ghcb[GHCB_PROTOCOL_VERSION] = (uint8_t)ghcb_protocol_version;
  ghcb[GHCB_PROTOCOL_VERSION + 1] = (uint8_t)(ghcb_protocol_version >> 8);
  ghcb_set(ghcb, GHCB_EXIT_CODE, exit_code);
  ghcb_set(ghcb, GHCB_EXIT_INFO_1, info1);
  ghcb_set(ghcb, GHCB_EXIT_INFO_2, info2);
  // The page is identity-mapped: its address is its physical address.
  machine_ghcb_exit(reinterpret_cast<uint64_t>(ghcb));
  return check_ghcb_result(ghcb, context);
}

int decode_faulting_instruction(vc_context *context) {
  uint8_t bytes[MAX_INSTRUCTION_BYTES];
  const uint8_t *rip = reinterpret_cast<const uint8_t *>(context->frame->rip);
  for (int i = 0; i < MAX_INSTRUCTION_BYTES; i++) bytes[i] = rip[i];
  decoded_instruction *insn = &context->insn;
  decoder_init(insn, bytes, sizeof bytes, true);
  int rc = decode_immediate(insn);
  insn->length = (uint8_t)(insn->next - insn->start);
  // The bytes were a local copy: keep no pointer into it.
  insn->start = insn->end = insn->next = nullptr;
  if (rc || !(insn->opcode.got && insn->modrm.got && insn->sib.got && insn->displacement.got &&
              insn->immediate1.got))
    return VC_DECODE_FAILED;
  return VC_SUCCESS;
}

void cpuid_via_ghcb(void *context, cpuid_leaf_record *record) {
  auto *c = static_cast<ghcb_cpuid_context *>(context);
  uint8_t *ghcb = c->ghcb;
  ghcb_set(ghcb, GHCB_RAX, record->leaf);
  ghcb_set(ghcb, GHCB_RCX, record->subleaf);
  ghcb_set(ghcb, GHCB_XCR0, xcr0_for_cpuid());
  if (ghcb_hypervisor_call(ghcb, c->context, SVM_EXIT_CPUID, 0, 0) != VC_SUCCESS ||
      !ghcb_is_valid(ghcb, GHCB_RAX) || !ghcb_is_valid(ghcb, GHCB_RBX) ||
      !ghcb_is_valid(ghcb, GHCB_RCX) || !ghcb_is_valid(ghcb, GHCB_RDX))
    request_guest_termination(SEV_TERM_SET_BOOT, SEV_TERM_CPUID);
  record->eax = (uint32_t)ghcb_read(ghcb, GHCB_RAX);
  record->ebx = (uint32_t)ghcb_read(ghcb, GHCB_RBX);
  record->ecx = (uint32_t)ghcb_read(ghcb, GHCB_RCX);
  record->edx = (uint32_t)ghcb_read(ghcb, GHCB_RDX);
}

extern "C" void handle_vc_with_ghcb(boot_register_frame *frame, uint64_t exit_code) {
  if (!boot_ghcb_pointer && !setup_boot_ghcb()) vc_fail();
  uint8_t *ghcb = boot_ghcb_pointer;
  ghcb_write(ghcb, GHCB_EXIT_CODE, 0);
  for (int i = 0; i < 16; i++) ghcb[GHCB_VALID_BITMAP + i] = 0;

  vc_context context = {};
  context.frame = frame;
  if (exit_code >= SVM_EXIT_EXCEPTION_FIRST && exit_code <= SVM_EXIT_EXCEPTION_LAST) vc_fail();
  if (decode_faulting_instruction(&context) != VC_SUCCESS) vc_fail();

  bool advance = true;
  switch (exit_code) {
    case SVM_EXIT_CPUID:
      handle_cpuid(ghcb, &context);
      break;
    case SVM_EXIT_IOIO:
      advance = handle_ioio(ghcb, &context);
      break;
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP:
      handle_rdtsc(ghcb, &context, exit_code);
      break;
    default:
      vc_fail();
  }
  if (advance) frame->rip += context.insn.length;
}

bool negotiate_ghcb_protocol() {
  uint64_t response = ghcb_msr_protocol(0x002);
  if ((response & 0xFFF) != 0x001) return false;
  uint64_t highest = response >> 48;
  uint64_t lowest = (response >> 32) & 0xFFFF;
  if (highest == 0 || lowest > 2) return false;
  ghcb_protocol_version = (uint16_t)(highest < 2 ? highest : 2);
  return true;
}

void register_ghcb_page(uint64_t page_address) {
  uint64_t frame = page_address & ~0xFFFull;
  uint64_t response = ghcb_msr_protocol(frame | 0x012);
  if ((response & 0xFFF) != 0x013 || (response & ~0xFFFull) != frame)
    request_guest_termination(SEV_TERM_SET_BOOT, SEV_TERM_GHCB_REGISTRATION);
}

bool require_rdrand() {
  if (!cpu_has_feature(X86_FEATURE_RDRAND))
    fatal_error("RDRAND instruction not supported - no trusted source of randomness available\n");
  return true;
}
