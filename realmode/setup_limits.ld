/* The setup's zero-initialised data ends where its heap begins. */
ASSERT(ADDR(.setup.bss) + SIZEOF(.setup.bss) <= 0x5A00,
       "the setup's zero-initialised data runs into its heap")
