/* The DOS applier's image: the code segment from offset 0, then the data
   segment, which starts on a paragraph and is addressed from offset 0 as
   well (DS = SS = ES). Only the initialised part of the data goes into the
   image; the bss and the stack follow it in memory up to the end of the
   64 KB segment. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
  . = 0;
  .text 0 : AT(0) {
    *(.text.start)
    *(.text .text.*)
  }
  __text_end = .;
  __data_image_offset = ALIGN(16);
  __data_paragraph = __data_image_offset / 16;

  .data 0 : AT(__data_image_offset) {
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(.init_array .init_array.*))
    __init_array_end = .;
    *(.data .data.*)
    . = ALIGN(16);
  }
  __data_end = .;
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }
  __stack_top = 0xFFF0;

  /DISCARD/ : {
    *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.ctors) *(.dtors)
  }
}
