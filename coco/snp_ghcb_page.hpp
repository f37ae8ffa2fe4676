#pragma once
// What the SEV-SNP start-up needs of the boot GHCB page: its address, made
// on demand, and the fields of a hypervisor exit written by hand.
#include "image/types.hpp"

// The page the boot-time exits go through, and its address while in use
// (0 otherwise).
extern u8 boot_ghcb_page[4096];
extern u64 active_ghcb;
// Makes and registers the boot GHCB page; false when that is impossible.
[[nodiscard]] bool ghcb_setup_boot();

constexpr u32 ghcb_sw_exit_code_offset = 0x390;
constexpr u32 ghcb_sw_exit_info1_offset = 0x398;
constexpr u32 ghcb_sw_exit_info2_offset = 0x3A0;
constexpr u32 ghcb_valid_bitmap_offset = 0x3F0;
constexpr u32 ghcb_valid_bitmap_bytes = 16;
// The GHCB protocol's exit that asks the hypervisor to end the guest.
constexpr u64 ghcb_exit_terminate = 0x8000'FFFE;
