// The random seed table: RNG bytes, the consumed "RandomSeed" variable and
// an earlier stage's table, in that order.
#include "efi/guids.hpp"
#include "efi/random_seed.hpp"

#include "efi/memory_map.hpp"
#include "efi/stub_steps.hpp"
#include "tests/efi/firmware_fixture.hpp"

namespace {

// Runs efi_collect_random_seed and efi_rng_get_bytes against a fake firmware and looks at what is
// left behind: the table found under RANDOM_SEED_CONFIG_GUID, the console text and the pool. Each
// source fills in its own value (0x11 and 0x22 from the generator's two algorithms, 0x33 from the
// variable, 0x44 from the earlier table), so the bytes of the table show who contributed and in
// what order. A test builds the firmware first, then installs its sources, then arms its failures
// if it has any, and calls the stub after that.
constexpr EFI_STATUS ok = EFI_SUCCESS;
const std::string no_seed = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// No line end, unlike no_seed: the console is compared whole, so the expected text has to stop
// exactly where the stub's does.
const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// An RNG protocol that fills with a fixed byte; the raw algorithm and the
// default one answer as told.
struct rng {
    EFI_STATUS raw_status = ok;
    EFI_STATUS default_status = ok;
    // One entry per GetRNG call, in call order, which shows whether the stub fell back to the
    // default algorithm.
    std::vector<std::string> asked;
    u64 interface = 0;

    // The handler captures this object, which must stay in place for as long as the firmware may
    // call it. The statuses are read at call time, so they can be set before or after installing.
    // The protocol goes to the current fake firmware, which therefore has to exist already.
    void install()
    {
        interface = fake::extra().make_interface(
            {{"GetInfo", [](fake::service_call &) { return EFI_UNSUPPORTED; }},
             {"GetRNG", [this](fake::service_call &a) -> EFI_STATUS {
                  // Arguments come off in call order, beginning with the protocol itself; without
                  // this read the algorithm, size and buffer would shift by one.
                  a.pointer();
                  const u64 algorithm = a.pointer();
                  const u64 size = a.uintn();
                  const u64 buffer = a.pointer();
                  // A null algorithm asks for the default one, so it is tested before the GUID
                  // behind it is read.
                  const bool raw = algorithm != 0 && efi_guid_equal(*reinterpret_cast<const EFI_GUID *>(algorithm),
                                                                     EFI_RNG_ALGORITHM_RAW);
                  EXPECT_TRUE(algorithm == 0 || raw);
                  asked.push_back(raw ? "raw" : "default");
                  const EFI_STATUS status = raw ? raw_status : default_status;
                  // A refusal leaves the buffer alone, so 0x11 or 0x22 in a table proves a
                  // successful answer.
                  if (status == ok)
                      std::memset(reinterpret_cast<void *>(buffer), raw ? 0x11 : 0x22, size);
                  return status;
              }}});
        fake::current().set_protocol(EFI_RNG_PROTOCOL_GUID, interface);
    }
};

// An earlier stage's table in pool memory, as a boot loader leaves it.
u64 earlier_table(fake::firmware &fw, u32 seed_size, u8 fill)
{
    u64 address = 0;
    // A 32-bit length followed by the bytes: a seed of 16 takes 20 bytes of pool.
    EXPECT_EQ(efi_boot_call(efi_boot::AllocatePool, EFI_MEMORY_TYPE::EfiACPIReclaimMemory, u64{4 + seed_size},
                            efi_out(&address)),
              ok);
    std::memcpy(reinterpret_cast<void *>(address), &seed_size, 4);
    std::memset(reinterpret_cast<void *>(address + 4), fill, seed_size);
    EXPECT_EQ(efi_boot_call(efi_boot::InstallConfigurationTable, &RANDOM_SEED_CONFIG_GUID, address), ok);
    fw.calls.clear();
    return address;
}

// Takes the length from the table itself, so a comparison checks the stored length as well as the
// bytes. The address must not be 0, as it is read without a test.
std::vector<u8> seed_of(u64 table)
{
    u32 size = 0;
    std::memcpy(&size, reinterpret_cast<const void *>(table), 4);
    return fx::bytes_at(table + 4, size);
}

// Spells out an expected seed as runs in order: {{0x11, 32}, {0x33, 64}} becomes 96 bytes, the 32
// of 0x11 first.
std::vector<u8> run_of(std::vector<std::pair<u8, size_t>> runs)
{
    std::vector<u8> bytes;
    for (auto [value, count] : runs)
        bytes.insert(bytes.end(), count, value);
    return bytes;
}

TEST(RandomSeed, AllThreeSourcesInOrder)
{
    for (bool wide : fx::widths) {
        SCOPED_TRACE(fx::width_name(wide));
        fx::reset_options();
        fake::firmware fw(wide);
        rng generator;
        generator.install();
        fake::extra().set_variable(u"RandomSeed", RANDOM_SEED_CONFIG_GUID, std::vector<u8>(64, 0x33));
        const u64 prior = earlier_table(fw, 64, 0x44);

        EXPECT_EQ(efi_collect_random_seed(), ok);
        const u64 table = efi_find_config_table(RANDOM_SEED_CONFIG_GUID);
        ASSERT_NE(table, prior);
        // One table of 32 + 64 + 64 = 160 bytes; seed_of would also show a wrong length word.
        EXPECT_EQ(seed_of(table), run_of({{0x11, 32}, {0x33, 64}, {0x44, 64}}));
        EXPECT_FALSE(fake::extra().has_variable(u"RandomSeed", RANDOM_SEED_CONFIG_GUID));
        EXPECT_EQ(fw.pool.count(prior), 0u) << "the earlier table is freed";
        EXPECT_EQ(fx::bytes_at(prior + 4, 64), std::vector<u8>(64, 0)) << "and its bytes wiped";
        EXPECT_EQ(fw.pool.size(), 1u);
        EXPECT_EQ(fw.console, "");
    }
}

// Only EFI_UNSUPPORTED from the raw algorithm leads to a second request with the default one.
// EFI_DEVICE_ERROR ends the attempt after one call, although the default algorithm would have
// answered.
TEST(RandomSeed, TheRngProtocol)
{
    struct Case {
        const char *name;
        EFI_STATUS raw;
        EFI_STATUS fallback;
        std::vector<std::string> asked;
        std::vector<u8> seed;  // empty: no table
    };
    const Case cases[] = {
        {"raw algorithm", ok, ok, {"raw"}, std::vector<u8>(32, 0x11)},
        {"raw refused as unsupported", EFI_UNSUPPORTED, ok, {"raw", "default"}, std::vector<u8>(32, 0x22)},
        {"raw fails otherwise", EFI_DEVICE_ERROR, ok, {"raw"}, {}},
        {"both fail", EFI_UNSUPPORTED, EFI_DEVICE_ERROR, {"raw", "default"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fx::reset_options();
        fake::firmware fw(true);
        rng generator;
        generator.raw_status = c.raw;
        generator.default_status = c.fallback;
        generator.install();
        (void)efi_collect_random_seed();
        EXPECT_EQ(generator.asked, c.asked);
        const u64 table = efi_find_config_table(RANDOM_SEED_CONFIG_GUID);
        if (c.seed.empty()) {
            EXPECT_EQ(table, 0u);
            EXPECT_EQ(fw.console, no_seed);
            EXPECT_TRUE(fw.pool.empty());
        } else {
            ASSERT_NE(table, 0u);
            EXPECT_EQ(seed_of(table), c.seed);
        }
    }
}

TEST(RandomSeed, WhatIsKeptWhenSourcesFail)
{
    struct Case {
        const char *name;
        bool generator;
        bool variable;
        // Given to the second read of the variable; the first one still succeeds.
        EFI_STATUS read_failure;
        EFI_STATUS delete_failure;
        u32 prior_size;  // 0: no earlier table
        EFI_STATUS pool_failure;
        EFI_STATUS install_failure;
        std::string console;
        std::vector<u8> seed;  // of the table installed afterwards
        bool prior_freed;
        u64 told_extra = 0;  // what the variable's read adds to its size
    };
    // The earlier table stays wherever no new one gets installed. A variable that cannot be
    // deleted is not used: its 8 bytes of 0x33 are read, the deletion is refused, and the 16 bytes
    // of 0x44 remain the seed. An earlier table of 0x201 bytes is left out of the new one but not
    // freed.
    const Case cases[] = {
        {"no source at all", false, false, ok, ok, 0, ok, ok, "", {}, false},
        {"no source, an earlier table", false, false, ok, ok, 16, ok, ok, "", run_of({{0x44, 16}}), false},
        {"variable unreadable", true, true, EFI_DEVICE_ERROR, ok, 0, ok, ok, "", run_of({{0x11, 32}}), false},
        {"variable not deleted, nothing else", false, true, ok, EFI_WRITE_PROTECTED, 16, ok, ok,
         no_seed + retaining, run_of({{0x44, 16}}), false},
        {"earlier table too large", true, false, ok, ok, 0x201, ok, ok, "", run_of({{0x11, 32}}), false},
        {"no pool", true, false, ok, ok, 16, EFI_OUT_OF_RESOURCES, ok,
         "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n" + retaining, run_of({{0x44, 16}}), false},
        {"installation refused", true, false, ok, ok, 16, ok, EFI_OUT_OF_RESOURCES, no_seed + retaining,
         run_of({{0x44, 16}}), false},
        // A read that claims more than the room it was given wrote nothing
        // the stub can count.
        {"variable claims more than its room", true, true, ok, ok, 0, ok, ok, "", run_of({{0x11, 32}}), false,
         0x100},
    };
    for (bool wide : fx::widths) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + fx::width_name(wide));
            fx::reset_options();
            fake::firmware fw(wide);
            rng generator;
            if (c.generator)
                generator.install();
            auto &vars = fake::extra();
            if (c.variable) {
                vars.set_variable(u"RandomSeed", RANDOM_SEED_CONFIG_GUID, std::vector<u8>(8, 0x33));
                vars.variables[{u"RandomSeed", fake::guid_text(RANDOM_SEED_CONFIG_GUID)}].told_extra = c.told_extra;
            }
            if (c.read_failure != ok)
                vars.get_failures[{u"RandomSeed", 2}] = c.read_failure;
            if (c.delete_failure != ok)
                vars.set_failures[{u"RandomSeed", 1}] = c.delete_failure;
            const u64 prior = c.prior_size ? earlier_table(fw, c.prior_size, 0x44) : 0;
            const size_t pool_before = fw.pool.size();
            // Counted from the calls made so far, so that the next allocation fails, which is the
            // stub's and not that of earlier_table.
            if (c.pool_failure != ok)
                fw.fail(fake::service::AllocatePool, fw.count(fake::service::AllocatePool) + 1, c.pool_failure);
            if (c.install_failure != ok)
                fw.fail(fake::service::InstallConfigurationTable,
                        fw.count(fake::service::InstallConfigurationTable) + 1, c.install_failure);

            (void)efi_collect_random_seed();
            EXPECT_EQ(fw.console, c.console);
            const u64 table = efi_find_config_table(RANDOM_SEED_CONFIG_GUID);
            if (c.seed.empty()) {
                EXPECT_EQ(table, 0u);
            } else if (c.prior_size == 0x201 || c.told_extra != 0) {
                // Compares the length too: the oversized table must not have been appended, nor
                // the claimed extra bytes counted.
                EXPECT_EQ(seed_of(table), c.seed);
            } else {
                EXPECT_EQ(fx::bytes_at(table + 4, c.seed.size()), c.seed);
            }
            if (prior != 0) {
                EXPECT_EQ(fw.pool.count(prior), c.prior_freed ? 0u : 1u);
                EXPECT_EQ(fx::bytes_at(prior + 4, 16), std::vector<u8>(16, 0x44)) << "untouched";
            }
            // Also true when both are 0; then no allocation of the stub may remain either.
            if (table == prior) {
                EXPECT_EQ(fw.pool.size(), pool_before) << "the new allocation is freed";
            }
        }
    }
}

TEST(RandomSeed, PlacementBytes)
{
    for (bool wide : fx::widths) {
        SCOPED_TRACE(fx::width_name(wide));
        fake::firmware fw(wide);
        // Eight different values, so that a write of any single byte would show after the call
        // that finds no protocol.
        u8 buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(efi_rng_get_bytes(8, buffer), EFI_NOT_FOUND);
        EXPECT_EQ(std::vector<u8>(buffer, buffer + 8), (std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8}));
        rng generator;
        generator.install();
        EXPECT_EQ(efi_rng_get_bytes(8, buffer), ok);
        // Unlike the seed table, this path asks for the default algorithm straight away and never
        // tries the raw one.
        EXPECT_EQ(generator.asked, std::vector<std::string>{"default"});
        EXPECT_EQ(std::vector<u8>(buffer, buffer + 8), std::vector<u8>(8, 0x22));
    }
}

}  // namespace
