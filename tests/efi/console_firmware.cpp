/*
 * Fakes a small 64-bit firmware in ordinary process memory, so that the stub's library can print
 * and allocate without a machine. install() allocates one state object, writes the addresses of
 * the fake functions into its raw tables at the 64-bit offsets, and points efi_system_table at
 * them. Calls made through those tables record console pieces, pool allocations and faults in that
 * object, where the accessors read them. The accessors need a state, so they work only between
 * install() and remove().
 */
#include "tests/efi/console_firmware.hpp"

#include <cstdlib>
#include <cstring>
#include <map>

#include "efi/firmware_call.hpp"

namespace console_firmware {
namespace {

struct tables {
    alignas(8) u8 system_table[0x78] = {};
    alignas(8) u8 boot_services[0x180] = {};
    alignas(8) u8 con_out[0x50] = {};
    alignas(8) u8 loaded_image[0x50] = {};
    std::vector<std::u16string> pieces;
    std::map<u64, allocation> pool;
    std::vector<std::string> faults;
    // Holds for one allocation only: allocate_pool() hands it out and resets it to EFI_SUCCESS.
    EFI_STATUS next_failure = EFI_SUCCESS;
};

// The fakes are plain functions called through table entries and have no context argument, so they
// find their state through this global.
tables *state;

void put_u64(u8 *base, u16 offset, u64 value) { std::memcpy(base + offset, &value, sizeof value); }

// The stub calls every firmware function through one ten-argument type, so
// the fakes are defined with exactly that type.
#define FIRMWARE_FUNCTION(name, a, b, c)                                                                  \
    __attribute__((ms_abi)) u64 name(u64 a, u64 b, u64 c, u64, u64, u64, u64, u64, u64, u64)

// A blank macro argument leaves that parameter unnamed, so unused ones raise no warning.
FIRMWARE_FUNCTION(output_string, , text, )
{
    state->pieces.emplace_back(reinterpret_cast<const char16_t *>(static_cast<uptr>(text)));
    return EFI_SUCCESS;
}

FIRMWARE_FUNCTION(allocate_pool, type, size, out)
{
    if (state->next_failure != EFI_SUCCESS) {
        EFI_STATUS status = state->next_failure;
        state->next_failure = EFI_SUCCESS;
        return status;
    }
    // Pool memory comes uncleared from the firmware.
    void *memory = std::malloc(size ? size : 1);
    std::memset(memory, 0xA5, size);
    u64 address = reinterpret_cast<uptr>(memory);
    // Records the size as asked for, so tests can compare it even where malloc got 1 byte for a
    // request of 0.
    state->pool[address] = {address, size, static_cast<u32>(type)};
    std::memcpy(reinterpret_cast<void *>(static_cast<uptr>(out)), &address, sizeof address);
    return EFI_SUCCESS;
}

FIRMWARE_FUNCTION(free_pool, address, , )
{
    // An unknown address, including one freed before, is noted as a fault and never reaches
    // std::free, which would be undefined behaviour.
    auto it = state->pool.find(address);
    if (it == state->pool.end()) {
        state->faults.push_back("FreePool of memory that is not a live pool allocation");
        return EFI_INVALID_PARAMETER;
    }
    std::free(reinterpret_cast<void *>(static_cast<uptr>(address)));
    state->pool.erase(it);
    return EFI_SUCCESS;
}

// A machine without measurement facilities or other protocols.
FIRMWARE_FUNCTION(locate_protocol, , , ) { return EFI_NOT_FOUND; }

} // namespace

void install()
{
    // Pair each install() with a remove(), which frees this object.
    state = new tables;
    firmware_is_64bit = 1;
    efi_system_table = reinterpret_cast<uptr>(state->system_table);
    put_u64(state->system_table, efi_system::Signature.offset64, EFI_SYSTEM_TABLE_SIGNATURE);
    put_u64(state->system_table, efi_system::ConOut.offset64, reinterpret_cast<uptr>(state->con_out));
    put_u64(state->system_table, efi_system::BootServices.offset64, reinterpret_cast<uptr>(state->boot_services));
    put_u64(state->con_out, efi_text_out::OutputString.offset64, reinterpret_cast<uptr>(&output_string));
    put_u64(state->boot_services, efi_boot::AllocatePool.offset64, reinterpret_cast<uptr>(&allocate_pool));
    put_u64(state->boot_services, efi_boot::FreePool.offset64, reinterpret_cast<uptr>(&free_pool));
    put_u64(state->boot_services, efi_boot::LocateProtocol.offset64, reinterpret_cast<uptr>(&locate_protocol));
}

void remove()
{
    // Frees what the code under test left allocated, so tests have to look at live_allocations()
    // and faults() before this.
    for (auto &[address, a] : state->pool)
        std::free(reinterpret_cast<void *>(static_cast<uptr>(address)));
    delete state;
    state = nullptr;
    efi_system_table = 0;
}

const std::vector<std::u16string> &pieces() { return state->pieces; }

void clear_console() { state->pieces.clear(); }

u64 loaded_image(const void *options, u32 size)
{
    // LoadOptionsSize is a 32-bit field, so put_u64() would also overwrite the four bytes behind
    // it.
    std::memcpy(state->loaded_image + efi_loaded_image_proto::LoadOptionsSize.offset64, &size, sizeof size);
    // Only the pointer is stored: `options` must outlive the use of the interface. A later call
    // overwrites the same interface.
    put_u64(state->loaded_image, efi_loaded_image_proto::LoadOptions.offset64, reinterpret_cast<uptr>(options));
    return reinterpret_cast<uptr>(state->loaded_image);
}

void fail_next_allocation(EFI_STATUS status) { state->next_failure = status; }

std::vector<allocation> live_allocations()
{
    std::vector<allocation> live;
    for (auto &[address, a] : state->pool)
        live.push_back(a);
    return live;
}

const std::vector<std::string> &faults() { return state->faults; }

} // namespace console_firmware
