// Start-up code and the machine-level helpers of the DOS build.
        .section .note.GNU-stack, "", @progbits
//
// The program is an MZ executable of the small model: code in one segment,
// and constants, data, heap and stack in another (DS = SS = ES). DOS loads
// the image right behind the PSP; the data segment's paragraph offset
// inside the image is a link-time constant, so the segments are set up from
// CS here and the executable needs no relocations.
//
// clang's -m16 code addresses the stack through 32-bit registers, so the
// upper half of ESP must be zero before the first push.

        .code16
        .section .text.start, "ax"
        .globl _start
_start:
        movw    %ds, %bx                // DS holds the PSP segment on entry
        movw    %cs, %ax
        addw    $__data_paragraph, %ax
        movw    %ax, %ss                // the next instruction runs with
        movl    $__stack_top, %esp      // interrupts held off
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %cs:handlerDataSegment
        cld
        // Zero the bss: the image holds only the initialised data.
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        movw    %bx, dosPspSegment
        // Constructors of static objects, if the compiler emitted any.
        movl    $__init_array_start, %esi
1:      cmpl    $__init_array_end, %esi
        jae     2f
        pushl   %esi
        calll   *(%esi)
        popl    %esi
        addl    $4, %esi
        jmp     1b
2:      xorl    %ebp, %ebp
        calll   dosMain
        movw    $0x4cff, %ax            // dosMain never returns
        int     $0x21

// The handlers below run with DS unknown; they find the data segment here.
        .globl  handlerDataSegment
handlerDataSegment:
        .word   0

// Ctrl-C (int 23h) and Ctrl-Break (int 1Bh) only note the request; the run
// ends itself at its next safe point. IRET tells DOS to carry on.
        .globl  dosBreakHandler
dosBreakHandler:
        pushw   %ds
        movw    %cs:handlerDataSegment, %ds
        movb    $1, dosBreakPending
        popw    %ds
        iret

// Critical errors (drive not ready, write-protected disk) fail the call
// instead of asking the user "Abort, Retry, Fail?" in the middle of a pass.
        .globl  dosCriticalErrorHandler
dosCriticalErrorHandler:
        movb    $3, %al
        iret

// void dosCall(DosRegisters* r): int 21h with AX, BX, CX, DX, SI, DI from
// *r; the registers and the flags come back in *r.
        .text
        .globl  dosCall
dosCall:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    20(%esp), %ebp
        movw    0(%ebp), %ax
        movw    2(%ebp), %bx
        movw    4(%ebp), %cx
        movw    6(%ebp), %dx
        movw    8(%ebp), %si
        movw    10(%ebp), %di
        pushl   %ebp
        int     $0x21
        popl    %ebp
        movw    %ax, 0(%ebp)
        movw    %bx, 2(%ebp)
        movw    %cx, 4(%ebp)
        movw    %dx, 6(%ebp)
        movw    %si, 8(%ebp)
        movw    %di, 10(%ebp)
        pushfw
        popw    %ax
        movw    %ax, 12(%ebp)
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        retl

// uint32_t biosKeyboard(uint16_t ax): int 16h; AX in the low half of the
// result, the flags in the high half (ZF tells whether a key waits).
        .globl  biosKeyboard
biosKeyboard:
        pushl   %ebx
        movl    8(%esp), %eax
        int     $0x16
        movw    %ax, %bx
        pushfw
        popw    %ax
        shll    $16, %eax
        movw    %bx, %ax
        popl    %ebx
        retl

// void farCopy(uint16_t segment, uint16_t offset, void* to, uint16_t count):
// copies bytes from another segment (PSP, environment, BIOS data) into ours.
        .globl  farCopy
farCopy:
        pushl   %esi
        pushl   %edi
        movl    12(%esp), %eax
        movl    16(%esp), %esi
        movl    20(%esp), %edi
        movl    24(%esp), %ecx
        pushw   %ds
        movw    %ax, %ds
        rep movsb
        popw    %ds
        popl    %edi
        popl    %esi
        retl

// uint32_t getVector(uint8_t number): segment:offset of an interrupt vector.
        .globl  getVector
getVector:
        pushl   %ebx
        pushw   %es
        movb    10(%esp), %al
        movb    $0x35, %ah
        int     $0x21
        movw    %es, %ax
        shll    $16, %eax
        movw    %bx, %ax
        popw    %es
        popl    %ebx
        retl

// void setVector(uint8_t number, uint32_t segmentOffset).
        .globl  setVector
setVector:
        pushw   %ds
        movb    6(%esp), %al
        movb    $0x25, %ah
        movw    10(%esp), %dx
        movw    12(%esp), %ds
        int     $0x21
        popw    %ds
        retl

// uint16_t codeSegment(): where the handlers above live.
        .globl  codeSegment
codeSegment:
        xorl    %eax, %eax
        movw    %cs, %ax
        retl
