#include "image/types.hpp"

// The paging-level flag that the start-up code keeps, for the programs that
// test the choice without the start-up code; they set it themselves.
u32 paging_5level_enabled = 0;
