#pragma once
// Fake physical memory kept as stretches of bytes by their first address.
#include <map>
#include <vector>

#include "image/types.hpp"

using memory_stretches = std::map<u64, std::vector<u8>>;

// The bytes at [address, address + count) when one stretch holds them all,
// else null.
template <typename Stretches>
auto* stretch_bytes(Stretches& stretches, u64 address, u64 count) {
    auto it = stretches.upper_bound(address);
    if (it == stretches.begin()) return decltype(it->second.data()){nullptr};
    --it;
    const u64 offset = address - it->first;
    if (offset > it->second.size() || count > it->second.size() - offset) return decltype(it->second.data()){nullptr};
    return it->second.data() + offset;
}
