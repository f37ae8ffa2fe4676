#pragma once
// Memory that firmware left unaccepted must be accepted before first use.
#include "image/types.hpp"

// True when the decompressor knows an unaccepted-memory table.
[[nodiscard]] bool unaccepted_table_find();
// Accepts every still-unaccepted unit that meets [start, start + size).
void unaccepted_accept_range(u64 start, u64 size);
