// Every GUID of the stub in its text form, against the text typed in from
// the published definitions: a constant that is wrong in one byte finds
// nothing on real firmware, while the fakes, which register under the same
// constants, would never notice.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "efi/guids.hpp"

namespace {

// The first three fields are printed as numbers and the last eight as single bytes, which is how a
// GUID is written. The result therefore does not depend on the order in which the machine stores
// the numbers.
std::string text_form(const EFI_GUID &g)
{
    // 32 hex digits, 4 hyphens and the terminator.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// The name must be spelled exactly as the constant is, because the test compares it with the
// identifiers found in the source. The GUID is held by reference, so the constant itself is read.
struct Case {
    const char *name;
    const EFI_GUID &guid;
    const char *text;
};

TEST(GuidTable, EveryGuidReadsAsPublished)
{
    // To add a GUID, type its text from the definition. Text produced from the constant would
    // agree with any mistake in it.
    const Case cases[] = {
        {"EFI_LOADED_IMAGE_PROTOCOL_GUID", EFI_LOADED_IMAGE_PROTOCOL_GUID, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
        {"EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID", EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID,
         "f4560cf6-40ec-4b4a-a192-bf1d57d0b189"},
        {"MEMORY_ACCEPTANCE_PROTOCOL_GUID", MEMORY_ACCEPTANCE_PROTOCOL_GUID, "c5a010fe-38a7-4531-8a4a-0500d2fd1649"},
        {"EFI_TCG2_PROTOCOL_GUID", EFI_TCG2_PROTOCOL_GUID, "607f766c-7455-42be-930b-e4d76db2720f"},
        {"EFI_CC_MEASUREMENT_PROTOCOL_GUID", EFI_CC_MEASUREMENT_PROTOCOL_GUID, "96751a3d-72f4-41a6-a794-ed5d0e67ae6b"},
        {"EFI_RNG_PROTOCOL_GUID", EFI_RNG_PROTOCOL_GUID, "3152bca5-eade-433d-862e-c01cdc291f44"},
        {"EFI_RNG_ALGORITHM_RAW", EFI_RNG_ALGORITHM_RAW, "e43176d7-b6e8-4827-b784-7ffdc4b68561"},
        {"EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID", EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
         "9042a9de-23dc-4a38-96fb-7aded080516a"},
        {"EFI_CONSOLE_OUT_DEVICE_GUID", EFI_CONSOLE_OUT_DEVICE_GUID, "d3b36f2c-d551-11d4-9a46-0090273fc14d"},
        {"EFI_PCI_IO_PROTOCOL_GUID", EFI_PCI_IO_PROTOCOL_GUID, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"},
        {"EFI_LOAD_FILE2_PROTOCOL_GUID", EFI_LOAD_FILE2_PROTOCOL_GUID, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
        {"EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID", EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
         "05c99a21-c70f-4ad2-8a5f-35df3343f51e"},
        {"EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID", EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
         "964e5b22-6459-11d2-8e39-00a0c969723b"},
        {"EFI_FILE_INFO_ID", EFI_FILE_INFO_ID, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
        {"EFI_SMBIOS_PROTOCOL_GUID", EFI_SMBIOS_PROTOCOL_GUID, "03583ff6-cb36-4940-947e-b9b39f4afaf7"},
        {"APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID", APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID,
         "91bd12fe-f6c3-44fb-a5b7-5122ab303ae0"},
        {"APPLE_SET_OS_PROTOCOL_GUID", APPLE_SET_OS_PROTOCOL_GUID, "c5c5da95-7d5c-45e6-b2f1-3fd52bb10077"},
        {"DXE_SERVICES_TABLE_GUID", DXE_SERVICES_TABLE_GUID, "05ad34ba-6f02-4214-952e-4da0398e2bb9"},
        {"EFI_TCG2_FINAL_EVENTS_TABLE_GUID", EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1e2ed096-30e2-4254-bd89-863bbef82325"},
        {"EFI_CC_FINAL_EVENTS_TABLE_GUID", EFI_CC_FINAL_EVENTS_TABLE_GUID, "dd4a4648-2de7-4665-964d-21d9ef5fb446"},
        {"BOOT_MEMORY_MAP_CONFIG_GUID", BOOT_MEMORY_MAP_CONFIG_GUID, "800f683f-d08b-423a-a293-965c3c6fe2b4"},
        {"UNACCEPTED_BITMAP_CONFIG_GUID", UNACCEPTED_BITMAP_CONFIG_GUID, "d5d1de3c-105c-44f9-9ea9-bcef98120031"},
        {"RANDOM_SEED_CONFIG_GUID", RANDOM_SEED_CONFIG_GUID, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"},
        {"TPM_EVENT_LOG_CONFIG_GUID", TPM_EVENT_LOG_CONFIG_GUID, "b7799cb0-eca2-4943-9667-1fae07b747fa"},
        {"ORVAN_EFI_INITRD_MEDIA_GUID", ORVAN_EFI_INITRD_MEDIA_GUID, "5568e427-68fc-4f3d-ac74-ca555231cc68"},
        {"EFI_GLOBAL_VARIABLE", EFI_GLOBAL_VARIABLE, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
        {"MOK_STATE_VENDOR_GUID", MOK_STATE_VENDOR_GUID, "605dab50-e046-4300-abb6-3dd810dd8b23"},
        {"MEMORY_ONLY_RESET_CONTROL_GUID", MEMORY_ONLY_RESET_CONTROL_GUID, "e20939be-32d4-41be-a150-897f85d49829"},
    };
    // Collected for the comparison at the end, which asks whether the table is complete; the loop
    // itself can just say whether the listed entries are right.
    std::set<std::string> named;
    for (const Case &c : cases) {
        EXPECT_EQ(text_form(c.guid), c.text) << c.name;
        named.insert(c.name);
    }

    // The table covers every GUID of the stub, and the stub defines them
    // nowhere but in efi/guids.hpp.
    const std::regex definition(R"(constexpr\s+EFI_GUID\s+(\w+)\s*\{)");
    // Filled with the first group of the pattern: "constexpr EFI_GUID EFI_FILE_INFO_ID{" yields
    // EFI_FILE_INFO_ID. The pattern wants the brace straight after the name, so a definition
    // written with "=" would not be found.
    std::set<std::string> defined;
    // Looks at the directory's own entries and does not descend into subdirectories. A path that
    // does not exist throws, which fails the test instead of passing with nothing read.
    for (const auto &entry : std::filesystem::directory_iterator(ORVAN_EFI_SOURCE_DIR)) {
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        // Must be a named string: the matches point into it, and a temporary would be gone while
        // the loop still uses them.
        const std::string source = text.str();
        // A default-constructed iterator marks the end of the matches.
        for (std::sregex_iterator m(source.begin(), source.end(), definition), end; m != end; ++m) {
            EXPECT_EQ(entry.path().filename(), "guids.hpp") << (*m)[1] << " is defined outside the GUID header";
            defined.insert((*m)[1]);
        }
    }
    // Equality works both ways: it fails for a GUID that is defined but not in the table, and for
    // a table entry whose definition the search did not find.
    EXPECT_EQ(defined, named);
}

// The text form's byte order in memory, as the RAM disk's vendor node
// carries it.
TEST(GuidTable, MemoryOrderOfTheMediaGuid)
{
    // The first three fields are little-endian numbers: 5568e427 is stored as 27 e4 68 55, 68fc as
    // fc 68 and 4f3d as 3d 4f. The last eight bytes stand in memory as they do in the text.
    const u8 bytes[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                          0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
    EXPECT_EQ(std::memcmp(&ORVAN_EFI_INITRD_MEDIA_GUID, bytes, sizeof bytes), 0);
}

}  // namespace
