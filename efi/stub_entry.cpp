/*
 * Takes the boot from the firmware's call to the jump into the unpacked kernel. Entry checks the
 * system table, obtains a boot block, reads the command line, then chooses a placement and unpacks
 * the kernel there. After that the initrd and the firmware's state are recorded in the boot block,
 * boot services are left, and the paging depth is settled. The order matters: whatever allocates,
 * logs or queries must come before leave_firmware. Errors up to that point return to the firmware
 * with a status, while later ones can only halt.
 */
#include "efi/stub_entry.hpp"

#include "arch/cpu.hpp"
#include "coco/sev_boot.hpp"
#include "coco/sev_probe.hpp"
#include "efi/exit_boot.hpp"
#include "efi/firmware_call.hpp"
#include "efi/guids.hpp"
#include "efi/load_options_cmdline.hpp"
#include "efi/log.hpp"
#include "efi/memory_map.hpp"
#include "efi/options.hpp"
#include "efi/stub_steps.hpp"
#include "extract/memory.hpp"
#include "extract/options.hpp"
#include "extract/port_io.hpp"
#include "extract/random.hpp"
#include "extract/string.hpp"
#include "extract/unpack.hpp"
#include "image/payload.hpp"
#include "payload_constants.hpp"

// Filled in by new_boot_block alone, so it stays 0 when the caller brings its own boot block.
u64 efi_loaded_image;
u64 efi_dxe_services;
u64 efi_memory_attribute_proto;
// Address of the matching entry in kaslr_blockers, or 0 when the command line holds none.
u64 efi_kaslr_blocker;

namespace {
constexpr u64 all_ones = ~u64{0};
constexpr u64 kernel_lowest_address = 0x100'0000;
constexpr u64 default_virtual_offset = 0x100'0000;
// 1 GiB minus 16 MiB: the virtual offset plus the kernel's span stays in 1 GiB.
constexpr u64 virtual_offset_range = 0x3F00'0000;
constexpr u32 old_ami_revision = 0x2'0000;

// Each name sits in a 14-byte slot; the order decides which one is reported.
constexpr char kaslr_blockers[3][14] = {"mem=", "memmap=", "hugepages="};

// Returns control to the firmware, so it may be used only while boot services exist. A null
// message means that the cause has already been logged.
[[noreturn]] void fail(EFI_HANDLE image, EFI_STATUS status, const char *message)
{
    if (message != nullptr)
        efi_log(message);
    efi_log(EFI_LOG_ERROR "ERROR: efi_stub_entry() failed!\n");
    efi_exit_image(image, status);
}

// After ExitBootServices nothing of the firmware may be used, so there is
// nobody to tell.
[[noreturn]] void post_exit_stop() { arch::halt_forever(); }

const char *find_kaslr_blocker(const char *cmdline)
{
    if (cmdline == nullptr)
        return nullptr;
    for (const auto &name : kaslr_blockers) {
        const char *at = string_find(cmdline, name);
        if (at == nullptr)
            continue;
        // The name must start a word: "quiet mem=4G" counts, a hit inside "foomem=4G" does not.
        // Testing for the start of the line first keeps at[-1] from reading before the string.
        if (at == cmdline || char_is_whitespace(at[-1]))
            return name;
    }
    return nullptr;
}

u64 firmware_vendor() { return efi_read_member(efi_system_table, efi_system::FirmwareVendor); }

bool old_ami_firmware()
{
    return efi_read_member32(efi_system_table, efi_system::Revision) <= old_ami_revision &&
           efi_text16_equal(firmware_vendor(), u"American Megatrends");
}

// Tells the firmware that the kernel proper can accept memory by itself, so that it need not
// accept all of it on exit. This has to happen before ExitBootServices; firmware without the
// protocol needs nothing.
void accept_memory()
{
    u64 protocol = 0;
    if (efi_boot_call(efi_boot::LocateProtocol, &MEMORY_ACCEPTANCE_PROTOCOL_GUID, u64{0}, efi_out(&protocol)) !=
        EFI_SUCCESS)
        return;
    if (efi_protocol_call(protocol, efi_memory_acceptance::AllowUnacceptedMemory) != EFI_SUCCESS)
        efi_log(EFI_LOG_ERROR "ERROR: Memory acceptance protocol failed\n");
}

// The PE entries bring no block: the stub builds one from scratch. Nothing of
// the image's own header is copied into it.
boot_parameter_block *new_boot_block(EFI_HANDLE image)
{
    EFI_STATUS status = efi_boot_call(efi_boot::HandleProtocol, image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                      efi_out(&efi_loaded_image));
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        efi_exit_image(image, status);
    }
    u64 page = 0;
    status = efi_alloc_pages_below(boot_block_bytes, &page, all_ones);
    if (status != EFI_SUCCESS)
        efi_exit_image(image, status);
    auto *block = reinterpret_cast<boot_parameter_block *>(static_cast<uptr>(page));
    // Fresh pages hold arbitrary bytes, and later steps read zero as "not set", for instance in
    // secure_boot_state.
    memset(block, 0, boot_block_bytes);
    block->boot_protocol_header.mount_root_readonly = 1;
    block->boot_protocol_header.video_mode_request = mode_standard;
    block->boot_protocol_header.loader_id = efi_stub_loader_id;
    block->boot_protocol_header.initrd_ceiling = efi_stub_initrd_ceiling;

    char *cmdline = efi_build_cmdline_from_load_options(efi_loaded_image);
    if (cmdline == nullptr) {
        // The page is known only to this function, so it is given back before the image exits.
        efi_free_pages(boot_block_bytes, page);
        efi_exit_image(image, EFI_OUT_OF_RESOURCES);
    }
    set_command_line_address(*block, reinterpret_cast<uptr>(cmdline));
    return block;
}

void refuse_unsupported_sev_snp(EFI_HANDLE image)
{
    const u64 refused = snp_refused_feature_bits(sev_status_from_cpu());
    if (refused != 0) {
        efi_log(EFI_LOG_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", refused);
        efi_exit_image(image, EFI_UNSUPPORTED);
    }
}

void find_firmware_services()
{
    efi_dxe_services = efi_find_config_table(DXE_SERVICES_TABLE_GUID);
    // A table with the wrong signature is treated as if it were absent.
    if (efi_dxe_services != 0 && efi_peek<u64>(efi_dxe_services) != DXE_SERVICES_SIGNATURE) {
        efi_log(EFI_LOG_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
        efi_dxe_services = 0;
    }
    // Absent on most firmware; the variable then stays NULL.
    (void)efi_boot_call(efi_boot::LocateProtocol, &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, u64{0},
                        efi_out(&efi_memory_attribute_proto));
}

struct placement_choice {
    u64 seed;
    u64 virtual_offset;
};

// The low half of the seed picks the physical slot, the high half the
// virtual offset; 0 in the low half takes the first fitting slot.
placement_choice choose_placement(boot_parameter_block *block)
{
    // With nokaslr this goes back unchanged: the low half of 0 takes the first fitting slot, the
    // virtual offset is 16 MiB, and the randomised flag is not set.
    placement_choice choice{0, default_virtual_offset};
    if (efi_opt_nokaslr)
        return choice;
    (void)efi_rng_get_bytes(sizeof(choice.seed), &choice.seed);
    // The generator's status is ignored because this value is mixed in either way, so a missing
    // protocol still leaves a usable seed.
    choice.seed ^= kaslr_random_value("EFI");
    // Scales the high half onto the range without a division. For a span of 0x200'0000 the room is
    // 0x3D00'0000; a high half of 0x8000'0000 gives 0x1E80'0000, and adding 16 MiB makes
    // 0x1F80'0000 before rounding down to the segment alignment. The span must not exceed
    // virtual_offset_range, or the subtraction wraps.
    choice.virtual_offset = ((((virtual_offset_range - kernel_span_size) * (choice.seed >> 32)) >> 32) +
                             default_virtual_offset) & ~segment_alignment_mask;
    if (old_ami_firmware()) {
        efi_log(EFI_LOG_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
        // Clears only the half that picks the physical slot. The virtual offset has been computed
        // already and stays random.
        choice.seed &= ~u64{0xFFFF'FFFF};
    } else if (efi_kaslr_blocker != 0) {
        efi_log(EFI_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                reinterpret_cast<const char *>(static_cast<uptr>(efi_kaslr_blocker)));
        choice.seed &= ~u64{0xFFFF'FFFF};
    }
    // Set even when the physical slot is fixed, since the virtual offset is still randomised.
    block->boot_protocol_header.load_control_flags =
        block->boot_protocol_header.load_control_flags | randomised_placement;
    return choice;
}

// entry is an offset from base; the jump target is their sum.
struct placed_kernel {
    u64 base;
    u64 entry;
};

placed_kernel place_and_unpack_kernel(EFI_HANDLE image, const placement_choice &choice)
{
    const u64 size = kernel_output_buffer_size;
    u64 base = 0;
    // Only the low half of the seed goes in. Under 32-bit firmware the buffer must lie below 4
    // GiB, elsewhere any address from 16 MiB up will do.
    EFI_STATUS status = efi_alloc_random_slot(size, segment_alignment, &base, static_cast<u32>(choice.seed),
                                              EFI_MEMORY_TYPE::EfiLoaderCode, kernel_lowest_address,
                                              efi_firmware_64() ? all_ones : 0xFFFF'FFFF);
    if (status != EFI_SUCCESS)
        fail(image, status, EFI_LOG_ERROR "ERROR: Failed to decompress kernel\n");

    const u64 entry = unpack_kernel_image(reinterpret_cast<u8 *>(static_cast<uptr>(base)), choice.virtual_offset,
                                          efi_decompress_error);
    // All ones marks a failed unpack. The error callback only logs and returns, which leaves the
    // freeing of the buffer and the exit to this code.
    if (entry == all_ones) {
        efi_free_pages(size, base);
        fail(image, EFI_LOAD_ERROR, EFI_LOG_ERROR "ERROR: Failed to decompress kernel\n");
    }

    // The kernel has two separate code ranges, and both must be executable before the jump.
    status = efi_make_range_executable(base, kernel_text_size);
    if (status == EFI_SUCCESS)
        status = efi_make_range_executable(base + kernel_init_text_offset, kernel_init_text_size);
    if (status != EFI_SUCCESS)
        fail(image, status, EFI_LOG_ERROR "ERROR: Failed to decompress kernel\n");
    return {base, entry};
}

void load_initrd(EFI_HANDLE image, boot_parameter_block *block)
{
    initrd_config_table *initrd = nullptr;
    const EFI_STATUS status =
        efi_fetch_initrd(efi_loaded_image, block->boot_protocol_header.initrd_ceiling, all_ones, &initrd);
    if (status != EFI_SUCCESS)
        fail(image, status, nullptr);  // the loader has said why
    // Having no initrd is not an error; the block's address and size are then left as they were.
    if (initrd != nullptr && initrd->initrd_bytes != 0) {
        set_initrd_address(*block, initrd->initrd_base);
        set_initrd_size(*block, initrd->initrd_bytes);
    }
}

// None of these can stop the boot.
void gather_firmware_state(boot_parameter_block *block)
{
    // A state that the caller already put into the block is kept.
    if (block->secure_boot_state == 0)
        block->secure_boot_state = efi_query_secure_boot();
    efi_request_memory_overwrite();
    (void)efi_collect_random_seed();
    efi_save_tpm_event_log();

    // Cleared first so that no old display data remains if the graphics setup finds nothing.
    memset(&block->display_info, 0, sizeof(block->display_info));
    (void)efi_setup_graphics(&block->display_info);

    efi_collect_pci_option_roms(block);
    if (efi_text16_equal(firmware_vendor(), u"Apple"))
        efi_apply_apple_quirks(block);

    accept_memory();
}

void leave_firmware(EFI_HANDLE image, boot_parameter_block *block)
{
    efi_exit_boot_context context{block, &block->efi_loader_info};
    efi_e820_spill spill{};
    const EFI_STATUS status = exit_boot(image, &context, &spill);
    if (status != EFI_SUCCESS) {
        // The flag tells whether ExitBootServices was already attempted. Before that a failure can
        // still be logged and returned; after it the machine can only stop.
        if (efi_exit_boot_services_called)
            post_exit_stop();
        fail(image, status, EFI_LOG_ERROR "ERROR: exit_boot() failed!\n");
    }
    // The conversion works on the map obtained while leaving, so it runs after the exit and its
    // failure can no longer be reported.
    if (efi_convert_memory_map_to_e820(block, spill) != EFI_SUCCESS)
        post_exit_stop();
}
}  // namespace

// Compares the terminator as well, so "Apple Inc." does not equal "Apple". The first difference
// ends the loop, which keeps it from reading past the end of the shorter string.
bool efi_text16_equal(u64 text, const char16_t *wanted)
{
    for (u64 i = 0;; ++i) {
        const u16 unit = efi_peek<u16>(text + 2 * i);
        if (unit != static_cast<u16>(wanted[i]))
            return false;
        if (unit == 0)
            return true;
    }
}

void efi_decompress_error(const char *message)
{
    efi_log(EFI_LOG_WARNING "WARNING: Decompression failed: %s\n", message);
}

void efi_stub_entry(EFI_HANDLE image, u64 system_table, boot_parameter_block *block)
{
    // Every firmware call starts from the system table.
    efi_system_table = system_table;
    // Checked before any service is looked up through the table.
    if (efi_read_member64(system_table, efi_system::Signature) != EFI_SYSTEM_TABLE_SIGNATURE)
        efi_exit_image(image, EFI_INVALID_PARAMETER);

    if (block == nullptr)
        block = new_boot_block(image);
    refuse_unsupported_sev_snp(image);
    find_firmware_services();

    // Only prepares the trampoline pages, which must come from boot services; the switch itself
    // waits until the firmware is gone.
    EFI_STATUS status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS)
        fail(image, status, EFI_LOG_ERROR "ERROR: efi_setup_5level_paging() failed!\n");

    const char *cmdline = reinterpret_cast<const char *>(static_cast<uptr>(command_line_address(*block)));
    efi_kaslr_blocker = reinterpret_cast<uptr>(find_kaslr_blocker(cmdline));
    status = efi_parse_cmdline_options(cmdline);
    if (status != EFI_SUCCESS)
        fail(image, status, EFI_LOG_ERROR "ERROR: Failed to parse options\n");
    // Only "on" sets the flag. "off" (-1) and a missing option (0) leave the caller's flags alone.
    if (efi_opt_mem_encrypt > 0)
        block->boot_protocol_header.capability_flags =
            block->boot_protocol_header.capability_flags | memory_encryption_requested;

    active_boot_block = reinterpret_cast<uptr>(block);
    // The shared random value may fall back to the interval timer, which is
    // read through the port table.
    port_io_table = {port_read_byte, port_write_byte, port_write_word};
    const placement_choice choice = choose_placement(block);
    // Unpacking needs the firmware's page allocator and its memory protection calls, so it is done
    // well before the exit.
    const placed_kernel kernel = place_and_unpack_kernel(image, choice);

    load_initrd(image, block);
    gather_firmware_state(block);
    leave_firmware(image, block);

    // Boot services are gone: nothing below may call the firmware.
    sev_snp_init_boot(block);
    // This may disable interrupts and replace the descriptor table, which the firmware could not
    // run with. It changes nothing when the depth is already right or no trampoline was set up.
    efi_switch_paging_levels();
    efi_enter_kernel(kernel.base + kernel.entry, block);
}
