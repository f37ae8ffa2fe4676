#pragma once
// A UEFI firmware in either width whose every answer comes from a fuzz
// input: statuses, the sizes it writes back, out-parameters, memory maps,
// configuration tables, protocol data, files, variables, logs and records.
// A zero byte always means the ordinary answer, so an empty input boots the
// stub end to end and every mutation is a step away from a sane firmware.
//
// It behaves like real firmware where that matters and checks the stub's side
// of every call: handles, interfaces, events, files and pool or page
// addresses must be ones it gave out, buffers must hold what the stub says
// they hold, and nothing but GetMemoryMap and ExitBootServices may follow
// the first ExitBootServices. Memory it has not handed out (or has taken
// back) is poisoned for AddressSanitizer, so the stub cannot read past what
// the firmware gave it either. The first fault ends the run with a message;
// more than 10^5 firmware calls in one run count as a hang.
#include <csetjmp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "efi/efi_types.hpp"
#include "image/boot_block.hpp"

namespace hostile {

// The fuzz input, read front to back; past its end every answer is zero.
class answers {
public:
    answers(const u8 *data, u64 size) : data_(data), size_(size) {}
    u8 byte() { return position_ < size_ ? data_[position_++] : 0; }
    u16 word() { return static_cast<u16>(byte() | byte() << 8); }
    u32 dword() { return word() | static_cast<u32>(word()) << 16; }
    u64 quad() { return dword() | static_cast<u64>(dword()) << 32; }
    void fill(void *out, u64 bytes);
    // EFI_SUCCESS (do the work) or the failure the input names.
    EFI_STATUS verdict();

private:
    const u8 *data_;
    u64 size_;
    u64 position_ = 0;
};

[[noreturn]] void fault(const char *format, ...) __attribute__((format(printf, 1, 2)));

constexpr unsigned call_budget = 100'000;

enum class region_kind { firmware, pool, pages };

struct region {
    u64 address;
    u64 bytes;
    region_kind kind;
    bool live;
};

class firmware {
public:
    firmware(answers &input, bool wide);
    ~firmware();
    firmware(const firmware &) = delete;
    firmware &operator=(const firmware &) = delete;

    answers &in;
    const bool wide;
    u64 system_table = 0;
    u64 image_handle = 0;

    // Exit longjmps here with exit_status.
    std::jmp_buf *exit_target = nullptr;
    EFI_STATUS exit_status = 0;
    bool exit_called = false;
    bool exit_boot_tried = false;
    bool boot_services_ended = false;

    EFI_STATUS dispatch(unsigned function, const u64 *slots);

    // What the kernel proper reads after the jump: the block's command line,
    // RAM disk, memory map and extension records and the tables the stub
    // installed must lie in memory that is still allocated, at the sizes
    // they claim.
    void check_handover(const boot_parameter_block &block) const;
    // A failed boot returns to the firmware: what the stub installed as a
    // configuration table must still be allocated.
    void check_exit() const;

    // Memory of the arena below 4 GiB; 0 when it is exhausted.
    u64 take(u64 bytes, u64 alignment, region_kind kind);
    const region *region_at(u64 address) const;  // the region starting there
    const region *region_holding(u64 address, u64 bytes) const;

    // Functions as the firmware's tables hold them in this width.
    u64 function_value(unsigned function) const;
    // Memory for the firmware's own records; once the firmware is built, a
    // full arena fails the call that needed it, as a firmware out of memory
    // would.
    u64 firmware_memory(u64 bytes);

    unsigned calls = 0;

private:
    struct world;
    world *w_;
    bool built_ = false;

    EFI_STATUS answer(unsigned function, const u64 *slots);
    std::map<u64, region> regions_;
    u64 cursor_ = 0;

    void write_member(u64 base, u16 offset64, u16 offset32, u64 value) const;
    // Writes the configuration table afresh, with room for `spare` entries
    // more, and points the system table at the new array.
    void lay_out_config(u64 spare);
};

firmware &current();

// Functions of the fake, one number each; the 32-bit tables hold
// token_base + number.
constexpr u32 token_base = 0x100;

}  // namespace hostile
