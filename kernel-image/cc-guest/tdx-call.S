// TDCALL with every slot of a tdcall_register_block loaded and stored back.
// The block pointer is kept on the stack across the call; afterwards the
// scratch registers that carried values are cleared so nothing the TDX module
// returned lingers, and rbx, rbp, r12-r15 are the caller's again.
        .code64
        .text
        .globl tdcall_instruction
        .hidden tdcall_instruction
        .type tdcall_instruction, @function
// uint64_t tdcall_instruction(uint64_t leaf (rdi), tdcall_register_block *block (rsi))
tdcall_instruction:
        push    %rbp
        push    %rbx
        push    %r12
        push    %r13
        push    %r14
        push    %r15
        push    %rsi
        mov     %rdi, %rax
        mov     0(%rsi), %rcx
        mov     8(%rsi), %rdx
        mov     16(%rsi), %r8
        mov     24(%rsi), %r9
        mov     32(%rsi), %r10
        mov     40(%rsi), %r11
        mov     48(%rsi), %r12
        mov     56(%rsi), %r13
        mov     64(%rsi), %r14
        mov     72(%rsi), %r15
        mov     80(%rsi), %rbx
        mov     88(%rsi), %rdi
        mov     96(%rsi), %rsi
        .byte   0x66, 0x0f, 0x01, 0xcc          // tdcall
        xchg    %rsi, (%rsp)                    // rsi = block, stack = returned rsi
        mov     %rcx, 0(%rsi)
        mov     %rdx, 8(%rsi)
        mov     %r8, 16(%rsi)
        mov     %r9, 24(%rsi)
        mov     %r10, 32(%rsi)
        mov     %r11, 40(%rsi)
        mov     %r12, 48(%rsi)
        mov     %r13, 56(%rsi)
        mov     %r14, 64(%rsi)
        mov     %r15, 72(%rsi)
        mov     %rbx, 80(%rsi)
        mov     %rdi, 88(%rsi)
        pop     %rcx
        mov     %rcx, 96(%rsi)
        xor     %ecx, %ecx
        xor     %edx, %edx
        xor     %r8d, %r8d
        xor     %r9d, %r9d
        xor     %r10d, %r10d
        xor     %r11d, %r11d
        xor     %edi, %edi
        pop     %r15
        pop     %r14
        pop     %r13
        pop     %r12
        pop     %rbx
        pop     %rbp
        ret
        .size tdcall_instruction, . - tdcall_instruction
        .section .note.GNU-stack, "", @progbits
