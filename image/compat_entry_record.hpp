#pragma once
// The record list at the start of the .compat section, where 32-bit UEFI
// firmware looks for an entry point it can call. Each record starts with a
// kind byte and a size byte; a zero kind byte ends the list.
#include <cstddef>

#include "image/types.hpp"

struct [[gnu::packed]] compat_entry_record {
    u8 record_kind;
    u8 record_size;
    u16 machine_type;
    u32 entry_point_rva;
};
static_assert(sizeof(compat_entry_record) == 8);
static_assert(offsetof(compat_entry_record, record_kind) == 0);
static_assert(offsetof(compat_entry_record, record_size) == 1);
static_assert(offsetof(compat_entry_record, machine_type) == 2);
static_assert(offsetof(compat_entry_record, entry_point_rva) == 4);

constexpr u8 compat_record_kind_entry_point = 1;
constexpr u8 compat_record_list_end = 0;
