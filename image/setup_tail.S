/*
 * The end of the real-mode part's data: the version text that loaders show,
 * and the signature that tells the setup its whole part was loaded.
 */
#include "orvan_asm_constants.h"
    .section .setup.version, "a"
    .globl setup_version_text
setup_version_text:
    .asciz "Orvan boot image 0.1"

    .section .setup.end_signature, "a"
    .balign 4
    .globl image_end_signature
image_end_signature:
    .long image_end_signature_value

    .section .note.GNU-stack, "", @progbits
