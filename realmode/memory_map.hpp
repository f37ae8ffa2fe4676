#pragma once
// The one buffer every E820 call fills.
#include "image/e820.hpp"

extern e820_range_descriptor e820_result_buffer;
