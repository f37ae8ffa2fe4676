#include "coco/accept_memory.hpp"

// No unaccepted-memory table is looked for yet, so nothing is ever accepted.
bool unaccepted_table_find() { return false; }
void unaccepted_accept_range(u64, u64) {}
