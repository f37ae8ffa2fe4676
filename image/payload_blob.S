/*
 * The compressed payload, frame and size trailer, as the payload builder
 * wrote it. The image layout puts this section right behind the entries.
 */
    .section .payload, "a"
    .globl compressed_payload
compressed_payload:
    .incbin "payload.bin"
    .globl compressed_payload_end
compressed_payload_end:

    .section .note.GNU-stack, "", @progbits
