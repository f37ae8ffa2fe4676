#include "efi/options.hpp"

#include "efi/efifb_options.hpp"
#include "efi/firmware_call.hpp"
#include "extract/memory.hpp"
#include "extract/options.hpp"
#include "extract/string.hpp"

u8 efi_opt_nokaslr;
i32 efi_log_level = 5;
u8 efi_opt_noinitrd;
u8 efi_opt_no5lvl;
i32 efi_opt_mem_encrypt;
u8 efi_opt_nochunk;
u8 efi_opt_nosoftreserve;
u8 efi_opt_disable_pci_dma;

namespace {

// The kernel proper reads the full line itself; the stub's own options never
// need more than this.
constexpr u64 parsed_line_limit = 2047;

constexpr char efifb_prefix[] = "efifb:";

// A local copy: this library links without the memory-map code that has the shared one.
void efi_free_pool_ref(void **variable)
{
    if (*variable != nullptr)
        (void)efi_boot_call(efi_boot::FreePool, *variable);
}

bool named(const char *param, const char *name) { return string_compare(param, name) == 0; }

void apply_efi_list(const char *list)
{
    efi_opt_nochunk = option_list_contains(list, "nochunk");
    efi_opt_nosoftreserve = option_list_contains(list, "nosoftreserve");
    if (option_list_contains(list, "disable_early_pci_dma"))
        efi_opt_disable_pci_dma = 1;
    // Tested second so that the opt-out wins when one list holds both.
    if (option_list_contains(list, "no_disable_early_pci_dma"))
        efi_opt_disable_pci_dma = 0;
    if (option_list_contains(list, "debug"))
        efi_log_level = 10;
}

void apply_option(const char *param, const char *value)
{
    if (named(param, "nokaslr")) {
        efi_opt_nokaslr = 1;
    } else if (named(param, "quiet")) {
        efi_log_level = 4;
    } else if (named(param, "noinitrd")) {
        efi_opt_noinitrd = 1;
    } else if (named(param, "no5lvl")) {
        efi_opt_no5lvl = 1;
    } else if (named(param, "mem_encrypt")) {
        if (value == nullptr)
            return;
        if (option_list_contains(value, "on"))
            efi_opt_mem_encrypt = 1;
        else if (option_list_contains(value, "off"))
            efi_opt_mem_encrypt = -1;
    } else if (named(param, "efi")) {
        if (value != nullptr)
            apply_efi_list(value);
    } else if (named(param, "video")) {
        constexpr u64 prefix_length = sizeof efifb_prefix - 1;
        if (value != nullptr && string_compare_n(value, efifb_prefix, prefix_length) == 0)
            efi_parse_efifb_options(value + prefix_length);
    }
}

} // namespace

EFI_STATUS efi_parse_cmdline_options(const char *command_line)
{
    if (command_line == nullptr)
        return EFI_SUCCESS;

    u64 length = string_length_bounded(command_line, parsed_line_limit);
    // The splitter writes into the text; the caller's line is handed on to
    // the kernel proper and must stay as it is.
    u64 address = 0;
    EFI_STATUS status = efi_boot_call(efi_boot::AllocatePool, EFI_MEMORY_TYPE::EfiLoaderData, length + 1,
                                      efi_out(&address));
    if (status != EFI_SUCCESS)
        return status;
    void *copy = reinterpret_cast<void *>(static_cast<uptr>(address));
    char *text = static_cast<char *>(copy);
    memcpy(text, command_line, length);
    text[length] = 0;

    char *cursor = skip_whitespace(text);
    while (*cursor != 0) {
        char *param;
        char *value;
        cursor = next_param_split(cursor, &param, &value);
        // Everything after a bare "--" is left to the kernel proper.
        if (value == nullptr && named(param, "--"))
            break;
        apply_option(param, value);
    }

    efi_free_pool_ref(&copy);
    return EFI_SUCCESS;
}

bool efi_soft_reserve_active() { return !efi_opt_nosoftreserve; }
