// The timer-tick hook of KEYS.EXE: after a count of ticks it types the
// keys that keys.cpp left in keysPending, then chains to the old handler.
        .code16
        .section .note.GNU-stack, "", @progbits
        .text
        .globl  keysTickHandler
keysTickHandler:
        pushw   %ds
        pushw   %ax
        pushw   %cx
        pushw   %si
        movw    %cs:handlerDataSegment, %ds
        cmpw    $0, keysDelay
        je      2f
        decw    keysDelay
        jnz     2f
        movw    $keysPending, %si
1:      movw    (%si), %cx
        testw   %cx, %cx
        jz      2f
        movb    $0x05, %ah
        int     $0x16
        addw    $2, %si
        jmp     1b
2:      popw    %si
        popw    %cx
        popw    %ax
        popw    %ds
        ljmpw   *%cs:keysOldTick

keysOldTick:
        .long   0

// void keysSetOldTick(uint32_t segmentOffset)
        .globl  keysSetOldTick
keysSetOldTick:
        movl    4(%esp), %eax
        movl    %eax, %cs:keysOldTick
        retl

// void keysType(uint32_t key): int 16h service 05h with the key word in CX.
        .globl  keysType
keysType:
        movl    4(%esp), %ecx
        movb    $0x05, %ah
        int     $0x16
        retl
