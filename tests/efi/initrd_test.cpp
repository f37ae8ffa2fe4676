// The initial RAM disk: from a LoadFile2 handle on the vendor media path, or
// from the files that "initrd=" arguments of the load options name.
#include "efi/guids.hpp"
#include "efi/initrd.hpp"

#include <optional>

#include "efi/stub_steps.hpp"
#include "efi/tpm_protocols.hpp"
#include "tests/efi/firmware_fixture.hpp"

namespace {

constexpr EFI_STATUS ok = EFI_SUCCESS;
// As an address limit this means no ceiling at all.
constexpr u64 all_ones = ~u64{0};
// The last address below 2 GiB, passed as the ceiling to try first.
constexpr u64 soft_limit = 0x7FFF'FFFF;
// An arbitrary handle value for the device the image was started from. The tests install a volume
// under it when that device is to have a file system.
constexpr u64 image_device = 0x6000;
const std::string loaded_from_options = "EFI stub: Loaded initrd from command line option\r\n";
const std::string loaded_from_media = "EFI stub: Loaded initrd from ORVAN_EFI_INITRD_MEDIA_GUID device path\r\n";

// Test data whose bytes depend on their position. With i * 7 alone the bytes would repeat after
// 256, as 7 * 256 is a multiple of 256; the added i >> 8 makes the second run start at seed + 1.
// Different seeds keep the files of one test apart.
std::vector<u8> pattern(size_t size, u8 seed)
{
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
    return bytes;
}

// Writes a protocol field as the current firmware lays it out: the offset and the size both depend
// on its width. On 32-bit firmware the low four bytes are copied, so the value must fit in them.
void write_member(u64 base, efi_member member, u64 value)
{
    std::memcpy(reinterpret_cast<void *>(base + (fake::current().wide ? member.offset64 : member.offset32)), &value,
                fake::current().wide ? 8 : 4);
}

// A simple file system whose files are read through per-file interfaces.
struct volume {
    // Keyed by the exact name Open must receive, after the tested code has dealt with separators.
    // A different spelling is answered with EFI_NOT_FOUND.
    std::map<std::u16string, std::vector<u8>> files;
    // Names in the order of the Open calls, including those that were not found.
    std::vector<std::u16string> opened;
    std::vector<u64> reads;  // requested sizes
    unsigned closes = 0;
    unsigned roots = 0;
    // Statuses a test can set to make one kind of call fail; with ok the call works on the files
    // above.
    EFI_STATUS open_volume_status = ok;
    EFI_STATUS info_status = ok;
    EFI_STATUS read_status = ok;
    // What Read and GetInfo tell instead of the truth, as a firmware gone
    // wrong might: the bytes a Read brought, a file's size.
    std::optional<u64> told_count;
    std::optional<u64> told_file_size;
    u64 interface = 0;

    struct open_file {
        std::u16string name;
        u64 position = 0;
        bool root = false;
    };
    // The handles now open, by address. Close removes the entry, so an empty map at the end of a
    // test proves that nothing was left open, and using a closed handle throws from at().
    std::map<u64, open_file> handles;
    // The addresses of the four functions, made once by install() and shared by the handles, which
    // are told apart by the first argument of a call.
    u64 open_fn = 0, close_fn = 0, read_fn = 0, info_fn = 0;

    // Builds a file protocol in the firmware's arena and records what it stands for. install()
    // must have run before, as the function addresses copied here come from it.
    u64 new_handle(open_file file)
    {
        const u64 handle = fake::current().arena_alloc(0x50);
        write_member(handle, efi_file::Open, open_fn);
        write_member(handle, efi_file::Close, close_fn);
        write_member(handle, efi_file::Read, read_fn);
        write_member(handle, efi_file::GetInfo, info_fn);
        handles[handle] = file;
        return handle;
    }

    // Makes the functions and publishes the volume on the device. They capture this object, so the
    // volume has to stay where it is for as long as the firmware may call it.
    void install(u64 device)
    {
        auto &x = fake::extra();
        // Each accessor takes the next argument, so the order of these lines is the order of the
        // protocol's parameters: file, result, name, mode, attributes. The last two are 64 bits
        // wide on 32-bit firmware too, hence quad().
        open_fn = x.make_function("Open", [this](fake::service_call &a) -> EFI_STATUS {
            // Files are opened from the volume's root, not relative to another file.
            EXPECT_TRUE(handles.at(a.pointer()).root);
            const u64 out = a.pointer();
            std::u16string name;
            for (auto *p = reinterpret_cast<const char16_t *>(a.pointer()); *p; ++p)
                name += *p;
            EXPECT_EQ(a.quad(), 1u) << "read mode";
            EXPECT_EQ(a.quad(), 0u);
            opened.push_back(name);
            if (files.count(name) == 0)
                return EFI_NOT_FOUND;
            a.out(out, new_handle({name}));
            return ok;
        });
        close_fn = x.make_function("Close", [this](fake::service_call &a) -> EFI_STATUS {
            // A handle closed before is no longer in the map, so erase() returns 0.
            EXPECT_EQ(handles.erase(a.pointer()), 1u) << "closed twice";
            ++closes;
            return ok;
        });
        read_fn = x.make_function("Read", [this](fake::service_call &a) -> EFI_STATUS {
            open_file &f = handles.at(a.pointer());
            const u64 size_in_out = a.pointer();
            const u64 buffer = a.pointer();
            u64 wanted = 0;
            // The size has the firmware's native width. The variable starts at zero, so on 32-bit
            // firmware its upper half stays clear.
            std::memcpy(&wanted, reinterpret_cast<void *>(size_in_out), a.wide ? 8 : 4);
            // Noted before an injected failure is returned, so a failed read is on the list too.
            reads.push_back(wanted);
            if (read_status != ok)
                return read_status;
            const auto &data = files.at(f.name);
            // A read stops at the end of the file and gives 0 bytes from there on.
            const u64 count = std::min<u64>(wanted, data.size() - f.position);
            std::memcpy(reinterpret_cast<void *>(buffer), data.data() + f.position, count);
            f.position += count;
            // Just the count told to the caller can be false; the bytes copied and the position
            // follow the real file.
            a.out(size_in_out, told_count.value_or(count));
            return ok;
        });
        info_fn = x.make_function("GetInfo", [this](fake::service_call &a) -> EFI_STATUS {
            open_file &f = handles.at(a.pointer());
            EXPECT_TRUE(efi_guid_equal(*reinterpret_cast<const EFI_GUID *>(a.pointer()), EFI_FILE_INFO_ID));
            const u64 size_in_out = a.pointer();
            const u64 buffer = a.pointer();
            u64 room = 0;
            std::memcpy(&room, reinterpret_cast<void *>(size_in_out), a.wide ? 8 : 4);
            // Room for the fixed 0x50 bytes of the file information and 0x200 more, which is 256
            // units of two bytes: a name of 255 and its terminator.
            EXPECT_EQ(room, 0x250u);
            if (info_status != ok)
                return info_status;
            const u64 file_size = told_file_size.value_or(files.at(f.name).size());
            // The record's true length with name and terminator: for "a" it is 0x50 + 2 * 2 =
            // 0x54.
            const u64 record = 0x50 + 2 * (f.name.size() + 1);
            // The record's size is at offset 0, the file's size at 8 and the name at 0x50. The
            // fields between them are not filled in.
            std::memcpy(reinterpret_cast<void *>(buffer), &record, 8);
            std::memcpy(reinterpret_cast<void *>(buffer + 8), &file_size, 8);
            std::memcpy(reinterpret_cast<void *>(buffer + 0x50), f.name.c_str(), 2 * (f.name.size() + 1));
            a.out(size_in_out, record);
            return ok;
        });
        interface = x.make_interface({{"OpenVolume", [this](fake::service_call &a) -> EFI_STATUS {
                                          a.pointer();
                                          const u64 out = a.pointer();
                                          if (open_volume_status != ok)
                                              return open_volume_status;
                                          ++roots;
                                          // An unnamed handle marked as root, the one kind that
                                          // Open accepts. It counts as open until it is closed
                                          // like a file.
                                          a.out(out, new_handle({u"", 0, true}));
                                          return ok;
                                      }}},
                                     8);
        x.add_handle_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, interface);
    }
};

// The image started from `device` with these load options.
void started_from(fake::firmware &fw, u64 device, const std::u16string &options)
{
    fw.set_load_options(options);
    write_member(fw.loaded_image, efi_loaded_image_proto::DeviceHandle, device);
}

// ConvertTextToDevicePath: the texts it knows, else a file-path node.
void device_path_from_text(std::map<std::u16string, std::vector<u8>> known = {})
{
    // The map is captured by value, because the function is called after this one has returned.
    auto convert = [known](fake::service_call &a) -> EFI_STATUS {
        a.pointer();
        std::u16string text;
        for (auto *p = reinterpret_cast<const char16_t *>(a.pointer()); *p; ++p)
            text += *p;
        auto it = known.find(text);
        std::vector<u8> path = it != known.end() ? it->second : fake::file_path_node(text);
        // A device path has to finish with an end node; without one a reader would run on past the
        // last node.
        const auto end = fake::end_node();
        path.insert(path.end(), end.begin(), end.end());
        // This service returns a pointer and not a status, so the address of the path goes back
        // through the return value.
        return fake::arena_copy(path.data(), path.size());
    };
    // ConvertTextToDeviceNode comes first in the protocol. It is there to put
    // ConvertTextToDevicePath in its proper second place.
    const u64 interface = fake::extra().make_interface(
        {{"ConvertTextToDeviceNode", [](fake::service_call &) { return EFI_SUCCESS; }},
         {"ConvertTextToDevicePath", convert}});
    fake::current().set_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, interface);
}

// A loader's LoadFile2 handle on the vendor media path.
struct media_loader {
    std::vector<u8> data;
    // The proper answer to a call without a buffer; the size comes along with it.
    EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
    EFI_STATUS load_status = ok;
    // The size the loading call writes back, when not the data's.
    std::optional<u64> told_load_size;

    void install()
    {
        auto &x = fake::extra();
        constexpr u64 handle = 0x5000;
        // The path under which the tested code looks for a RAM disk: one vendor media node with
        // the agreed GUID, leading to the handle that carries LoadFile2.
        x.add_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, fake::vendor_media_node(ORVAN_EFI_INITRD_MEDIA_GUID), handle);
        x.add_handle_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID,
                              x.make_interface({{"LoadFile", [this](fake::service_call &a) -> EFI_STATUS {
                                                     a.pointer();
                                                     const u64 path = a.pointer();
                                                     // The lookup moves the path past the nodes it
                                                     // matched. As the vendor node is the whole path, the
                                                     // end node alone must be left when LoadFile is
                                                     // called.
                                                     EXPECT_EQ(fx::bytes_at(path, 4), fake::end_node()) << "the path is covered";
                                                     EXPECT_EQ(a.uintn(), 0u) << "no boot policy";
                                                     const u64 size_in_out = a.pointer();
                                                     const u64 buffer = a.pointer();
                                                     if (buffer == 0) {
                                                         a.out(size_in_out, data.size());
                                                         return probe_status;
                                                     }
                                                     // Written before the status is looked at, so a
                                                     // failing load can also leave a changed size behind.
                                                     // The false size affects what is told and not how
                                                     // many bytes are copied.
                                                     a.out(size_in_out, told_load_size.value_or(data.size()));
                                                     if (load_status == ok)
                                                         std::memcpy(reinterpret_cast<void *>(buffer), data.data(),
                                                                     data.size());
                                                     return load_status;
                                                 }}}));
    }
};

struct fetched {
    EFI_STATUS status;
    initrd_config_table *table;
};

// Calls the tested function with the 2 GiB ceiling as the first choice and no ceiling as the
// second. A zero loaded image stands for the handover entry. The table starts out null, so a run
// that sets none is visible as such.
fetched fetch(fake::firmware &fw, bool with_loaded_image = true)
{
    initrd_config_table *table = nullptr;
    const EFI_STATUS status =
        efi_fetch_initrd(with_loaded_image ? fw.loaded_image : 0, soft_limit, all_ones, &table);
    return {status, table};
}

// Clears what an earlier round left in globals. Call it before setting an option, since it would
// undo the setting.
void prepare_run()
{
    fx::reset_options();
    efi_log_level = 7;  // the loads are told at information level
    // The located text protocol is kept in this global. After a change of firmware it would still
    // point to the previous fake's interface.
    efi_devpath_from_text_proto = 0;
}

std::vector<u8> initrd_bytes(const initrd_config_table *table)
{
    return fx::bytes_at(table->initrd_base, table->initrd_bytes);
}

// The media path comes first: when a loader offers a RAM disk there, the "initrd=" argument is
// ignored, although its file exists and would load. It also needs nothing from the loaded image,
// so the handover entry gets the same result.
TEST(Initrd, FromTheMediaPathEvenWithArgumentsOrWithoutALoadedImage)
{
    for (bool wide : fx::widths) {
        for (bool with_loaded_image : {true, false}) {
            SCOPED_TRACE(std::string(fx::width_name(wide)) + (with_loaded_image ? "" : " handover"));
            prepare_run();
            fake::firmware fw(wide);
            media_loader loader{pattern(3000, 1)};
            loader.install();
            volume disk;
            disk.files[u"a.img"] = pattern(10, 2);
            disk.install(image_device);
            started_from(fw, image_device, u"initrd=a.img");
            fake::measurement tpm;
            tpm.install(EFI_TCG2_PROTOCOL_GUID, false);

            const fetched r = fetch(fw, with_loaded_image);
            ASSERT_EQ(r.status, ok);
            ASSERT_NE(r.table, nullptr);
            EXPECT_EQ(initrd_bytes(r.table), loader.data);
            // The table is published under the same GUID as the media path, and the kernel must
            // find the very table returned here.
            EXPECT_EQ(efi_find_config_table(ORVAN_EFI_INITRD_MEDIA_GUID), reinterpret_cast<u64>(r.table));
            EXPECT_TRUE(disk.opened.empty()) << "the arguments are not looked at";
            ASSERT_EQ(tpm.extends.size(), 1u);
            // What is measured is the loaded data at its final place and in its full length.
            EXPECT_EQ(tpm.extends[0].data, r.table->initrd_base);
            EXPECT_EQ(tpm.extends[0].length, 3000u);
            EXPECT_EQ(fw.console, loaded_from_media + "EFI stub: Measured initrd data into PCR 9\r\n");
        }
    }
}

// Having no RAM disk is not an error: the result is success with a null table, nothing is
// installed and nothing is printed.
TEST(Initrd, NothingToLoad)
{
    struct Case {
        const char *name;
        bool noinitrd;
        bool loaded_image;
        std::u16string options;
    };
    // "noinitrd" outranks both sources, so that case offers a loader and an argument. Empty files
    // are opened and closed, but with a total of 0 bytes no pages may be taken.
    const Case cases[] = {
        {"noinitrd", true, true, u"initrd=a.img"},
        {"handover entry without a media path", false, false, u"initrd=a.img"},
        {"no argument", false, true, u"quiet"},
        {"the name ends the options", false, true, u"quiet initrd="},
        {"only empty files", false, true, u"initrd=empty initrd=empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare_run();
        fake::firmware fw(true);
        // Offered in this case alone; in the others a media path would hide what the arguments
        // lead to.
        if (c.noinitrd) {
            media_loader loader{pattern(10, 1)};
            loader.install();
            efi_opt_noinitrd = 1;
        }
        volume disk;
        disk.files[u"a.img"] = pattern(10, 2);
        disk.files[u"empty"] = {};
        disk.install(image_device);
        started_from(fw, image_device, c.options);
        const fetched r = fetch(fw, c.loaded_image);
        EXPECT_EQ(r.status, ok);
        EXPECT_EQ(r.table, nullptr);
        EXPECT_EQ(efi_find_config_table(ORVAN_EFI_INITRD_MEDIA_GUID), 0u);
        EXPECT_TRUE(fw.pages.empty());
        EXPECT_EQ(fw.console, "");
        EXPECT_TRUE(disk.handles.empty()) << "every file and root is closed";
    }
}

// Several arguments make one RAM disk, and the files follow one another in the order they are
// named.
TEST(Initrd, FilesOfTheArgumentsInOneAllocation)
{
    for (bool wide : fx::widths) {
        SCOPED_TRACE(fx::width_name(wide));
        prepare_run();
        fake::firmware fw(wide);
        volume disk;
        disk.files[u"boot\\a.img"] = pattern(5000, 1);
        disk.files[u"boot\\b.img"] = pattern(3000, 2);
        disk.install(image_device);
        // The leading separator is dropped and "/" becomes "\\", so the two spellings arrive as
        // boot\a.img and boot\b.img.
        started_from(fw, image_device, u"initrd=\\boot\\a.img initrd=/boot/b.img");

        const fetched r = fetch(fw);
        ASSERT_EQ(r.status, ok) << fw.console;
        ASSERT_NE(r.table, nullptr);
        // The second file begins right after the 5000 bytes of the first, with no padding to a
        // page, which gives 8000 bytes in total.
        std::vector<u8> both = disk.files[u"boot\\a.img"];
        both.insert(both.end(), disk.files[u"boot\\b.img"].begin(), disk.files[u"boot\\b.img"].end());
        EXPECT_EQ(initrd_bytes(r.table), both);
        EXPECT_EQ(disk.opened, (std::vector<std::u16string>{u"boot\\a.img", u"boot\\b.img"}));
        // The root is opened anew for each argument: two files and two roots.
        EXPECT_EQ(disk.closes, 4u) << "each file and each root";
        EXPECT_EQ(fw.pages.size(), 1u) << "the first allocation was replaced";
        EXPECT_EQ(fw.console, loaded_from_options);
    }
}

TEST(Initrd, ArgumentsAndNames)
{
    // 255 units are the longest name that is kept.
    const std::u16string long_name(255, u'n');
    struct Case {
        const char *name;
        std::u16string options;
        std::vector<std::u16string> opened;
    };
    // The argument is searched for as plain text, so it is also found inside "xinitrd=". A space
    // or a line feed ends a name, a TAB does not. The search goes on where the name was cut: after
    // 255 letters the text "initrd=b.img" follows directly and counts as a new argument.
    const Case cases[] = {
        {"inside a longer word", u"xinitrd=a.img", {u"a.img"}},
        {"a TAB belongs to the name", u"initrd=a.img\tx", {u"a.img\tx"}},
        {"line feed ends a name, separators are dropped", u"initrd=a.img\ninitrd=\\/b.img", {u"a.img", u"b.img"}},
        {"a long name is cut and its rest searched", u"initrd=" + long_name + u"initrd=b.img", {long_name, u"b.img"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare_run();
        fake::firmware fw(true);
        volume disk;
        // The volume holds files under exactly the expected names, so a name cut or cleaned
        // differently fails to open.
        for (const auto &name : c.opened)
            disk.files[name] = pattern(100, 3);
        disk.install(image_device);
        started_from(fw, image_device, c.options);
        const fetched r = fetch(fw);
        EXPECT_EQ(r.status, ok) << fw.console;
        EXPECT_EQ(disk.opened, c.opened);
        ASSERT_NE(r.table, nullptr);
        // Each file has 100 bytes, so the total shows that none was skipped or loaded twice.
        EXPECT_EQ(r.table->initrd_bytes, 100 * c.opened.size());
    }
}

TEST(Initrd, ReadChunks)
{
    struct Case {
        const char *name;
        bool nochunk;
        std::vector<u64> reads;
    };
    constexpr u64 mib = 0x10'0000;
    // The file's size is known beforehand, so the reading ends after the fifth piece, without
    // another call to find the end. With "nochunk" the whole file is asked for at once.
    const Case cases[] = {
        {"1 MiB pieces", false, {mib, mib, mib, mib, mib}},
        {"nochunk", true, {5 * mib}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare_run();
        // Has to follow prepare_run(), which resets the options.
        efi_opt_nochunk = c.nochunk;
        fake::firmware fw(true);
        volume disk;
        disk.files[u"big"] = pattern(5 * mib, 4);
        disk.install(image_device);
        started_from(fw, image_device, u"initrd=big");
        const fetched r = fetch(fw);
        ASSERT_EQ(r.status, ok);
        EXPECT_EQ(disk.reads, c.reads);
        EXPECT_EQ(initrd_bytes(r.table), disk.files[u"big"]);
    }
}

TEST(Initrd, AllocationBelowTheCeilingFallsBackOnlyWhenOutOfResources)
{
    struct Case {
        const char *name;
        EFI_STATUS first;
        EFI_STATUS result;
        unsigned requests;
        std::vector<u64> served_limits;
        std::string console;
    };
    // The lower ceiling is a wish: when there is no room below it, the request is repeated without
    // one. Another status is not a matter of room, so it ends the load after a single request. The
    // printed status is EFI_DEVICE_ERROR, the number 7 with the top bit set.
    const Case cases[] = {
        {"room below the ceiling", ok, ok, 1, {0x7FFF'FFFF}, loaded_from_options},
        {"out of resources below the ceiling", EFI_OUT_OF_RESOURCES, ok, 2, {all_ones}, loaded_from_options},
        {"another failure", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 1, {},
         "EFI stub: ERROR: Failed to allocate memory for files\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare_run();
        fake::firmware fw(true);
        volume disk;
        disk.files[u"a"] = pattern(100, 5);
        disk.install(image_device);
        started_from(fw, image_device, u"initrd=a");
        if (c.first != ok)
            fw.fail(fake::service::AllocatePages, 1, c.first);
        const fetched r = fetch(fw);
        EXPECT_EQ(r.status, c.result);
        // Counts the failed requests too, while page_requests lists those that were served. That
        // is why the second case has two calls but one limit.
        EXPECT_EQ(fw.count(fake::service::AllocatePages), c.requests);
        std::vector<u64> limits;
        for (const auto &request : fw.page_requests)
            limits.push_back(request.address);
        EXPECT_EQ(limits, c.served_limits);
        EXPECT_EQ(fw.console, c.console);
        EXPECT_TRUE(disk.handles.empty());
    }
}

// Whatever step fails, the caller gets the status and no table, and the pages, pool memory and
// handles taken so far are given back.
TEST(Initrd, FailuresOfTheFileSource)
{
    const std::string failed = "EFI stub: ERROR: Failed to load initrd: ";
    struct Case {
        const char *name;
        std::u16string options;
        bool file_system;
        // The value count stands for "no service": the failure then comes from the volume's own
        // settings or from the options.
        fake::service which;
        unsigned nth;
        EFI_STATUS injected;
        EFI_STATUS info_status;
        EFI_STATUS read_status;
        EFI_STATUS result;
        std::string console;
        std::optional<u64> told_count = {};
        std::optional<u64> told_file_size = {};
    };
    // A device without a file system differs from the rest: the error is printed but the result is
    // success, so the boot goes on without a RAM disk. In the two table cases the files are
    // already loaded, hence the success message before the failure. A told count of 0 would keep a
    // reading loop in place, and 0x1000 exceeds the 100 bytes asked for. The huge size is named
    // twice; it must be refused and not wrap round to a small allocation.
    const Case cases[] = {
        {"a file that is not there", u"initrd=a initrd=/missing", true, fake::service::count, 0, 0, ok, ok,
         EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to open file: missing\r\n" + failed + "0x800000000000000e\r\n"},
        {"no file system on the image's device", u"initrd=a", false, fake::service::count, 0, 0, ok, ok, ok,
         "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
        {"file information unreadable", u"initrd=a", true, fake::service::count, 0, 0, EFI_DEVICE_ERROR, ok,
         EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to get file info\r\n" + failed + "0x8000000000000007\r\n"},
        {"read fails", u"initrd=a", true, fake::service::count, 0, 0, ok, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to read file\r\n" + failed + "0x8000000000000007\r\n"},
        {"table allocation fails", u"initrd=a", true, fake::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, ok, ok,
         EFI_OUT_OF_RESOURCES, loaded_from_options + failed + "0x8000000000000009\r\n"},
        {"table installation fails", u"initrd=a", true, fake::service::InstallConfigurationTable, 1,
         EFI_OUT_OF_RESOURCES, ok, ok, EFI_OUT_OF_RESOURCES, loaded_from_options + failed + "0x8000000000000009\r\n"},
        // A read must move forward and stay within what it was asked for.
        {"a read that brings nothing", u"initrd=a", true, fake::service::count, 0, 0, ok, ok, EFI_LOAD_ERROR,
         "EFI stub: ERROR: Failed to read file\r\n" + failed + "0x8000000000000001\r\n", 0},
        {"a read that claims more than it was asked for", u"initrd=a", true, fake::service::count, 0, 0, ok, ok,
         EFI_LOAD_ERROR, "EFI stub: ERROR: Failed to read file\r\n" + failed + "0x8000000000000001\r\n", 0x1000},
        {"a file larger than any memory", u"initrd=a initrd=a", true, fake::service::count, 0, 0, ok, ok,
         EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate memory for files\r\n" + failed + "0x8000000000000009\r\n", {},
         ~u64{0} - 0x1000},
    };
    // The same texts hold for both widths: an error from 32-bit firmware is also reported with its
    // top bit at bit 63.
    for (bool wide : fx::widths) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + fx::width_name(wide));
            prepare_run();
            fake::firmware fw(wide);
            volume disk;
            disk.files[u"a"] = pattern(100, 6);
            disk.info_status = c.info_status;
            disk.read_status = c.read_status;
            disk.told_count = c.told_count;
            disk.told_file_size = c.told_file_size;
            // Left out, the image's device handle carries no file system protocol.
            if (c.file_system)
                disk.install(image_device);
            started_from(fw, image_device, c.options);
            if (c.which != fake::service::count)
                fw.fail(c.which, c.nth, c.injected);
            const fetched r = fetch(fw);
            EXPECT_EQ(r.status, c.result);
            EXPECT_EQ(r.table, nullptr);
            EXPECT_EQ(fw.console, c.console);
            EXPECT_TRUE(fw.pages.empty()) << "the files' pages are released";
            EXPECT_TRUE(fw.pool.empty());
            EXPECT_TRUE(disk.handles.empty()) << "every file and root is closed";
        }
    }
}

TEST(Initrd, FailuresOfTheMediaPath)
{
    const std::string failed = "EFI stub: ERROR: Failed to load initrd: ";
    struct Case {
        const char *name;
        EFI_STATUS probe;
        EFI_STATUS load;
        fake::service which;
        EFI_STATUS injected;
        EFI_STATUS result;
        std::optional<u64> told_load_size = {};
    };
    // The data take two pages; whatever size the loading call leaves, the
    // pages go back as they were taken (the fake refuses any other count).
    const Case cases[] = {
        {"the probe does not ask for a buffer", ok, ok, fake::service::count, 0, EFI_LOAD_ERROR},
        {"the load fails", EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, fake::service::count, 0, EFI_LOAD_ERROR},
        {"the load fails and leaves a smaller size", EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, fake::service::count, 0,
         EFI_LOAD_ERROR, 0x800},
        {"the load claims more than its buffer", EFI_BUFFER_TOO_SMALL, ok, fake::service::count, 0, EFI_LOAD_ERROR,
         0x3000},
        {"the table is not installed after a smaller load", EFI_BUFFER_TOO_SMALL, ok,
         fake::service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 0x800},
        {"no pages", EFI_BUFFER_TOO_SMALL, ok, fake::service::AllocatePages, EFI_OUT_OF_RESOURCES,
         EFI_OUT_OF_RESOURCES},
    };
    for (bool wide : fx::widths) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + fx::width_name(wide));
            prepare_run();
            fake::firmware fw(wide);
            // In the order of the members: data, probe status, load status, told size.
            media_loader loader{pattern(0x2000, 7), c.probe, c.load, c.told_load_size};
            loader.install();
            if (c.which != fake::service::count)
                fw.fail(c.which, 1, c.injected);
            const fetched r = fetch(fw);
            EXPECT_EQ(r.status, c.result);
            char hex[40];
            // Builds the line's ending from the expected status, so the table needs no text for
            // each case.
            std::snprintf(hex, sizeof hex, "0x%llx\r\n", static_cast<unsigned long long>(c.result));
            // Searched for and not compared as a whole, because what is printed before this line
            // differs from case to case.
            EXPECT_NE(fw.console.find(failed + hex), std::string::npos) << fw.console;
            EXPECT_TRUE(fw.pages.empty());
        }
    }
}

// A name can be the text of a device path that leads to another volume. The part of the path after
// that volume's node must then be a file-path node, and its text is the name opened there.
TEST(Initrd, NameThroughTheDevicePathOfItsText)
{
    // An arbitrary GUID that gives the other volume a device path of its own.
    const EFI_GUID other_disk{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    const std::u16string long_path(300, u'p');
    struct Case {
        const char *name;
        // Appended to the volume's node, this makes the full path that the text "disk:x" is turned
        // into.
        std::vector<u8> rest;  // what follows the volume's node
        EFI_STATUS result;
        std::vector<std::u16string> opened;        // on the other volume
        std::string console;
        EFI_STATUS open_volume = ok;               // the other volume's OpenVolume
        std::vector<std::u16string> opened_own = {};  // on the image's volume
    };
    // In a file-path node "/" becomes "\\", but the leading separator stays, unlike in a plain
    // name. A node of another kind, here type 4 and subtype 3, is refused. EFI_UNSUPPORTED from
    // the other volume leads back to the image's own, where the same name is tried; a different
    // failure ends the load.
    const Case cases[] = {
        {"a file-path node on the other volume", fake::file_path_node(u"/dir/x.img"), ok, {u"\\dir\\x.img"},
         loaded_from_options},
        {"another node", fake::vendor_media_node(other_disk), EFI_LOAD_ERROR, {},
         "EFI stub: WARNING: Unexpected device path node type: (4, 3)\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n"},
        // The name stays within its 255 units and the terminator.
        {"a path of 300 units is cut to 255", fake::file_path_node(long_path), ok, {long_path.substr(0, 255)},
         loaded_from_options},
        {"a volume that cannot be opened: the image's own is used", fake::file_path_node(u"/dir/x.img"), ok, {},
         "EFI stub: ERROR: Failed to open volume\r\n" + loaded_from_options, EFI_UNSUPPORTED, {u"\\dir\\x.img"}},
        {"a volume that fails otherwise ends the load", fake::file_path_node(u"/dir/x.img"), EFI_DEVICE_ERROR, {},
         "EFI stub: ERROR: Failed to open volume\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n",
         EFI_DEVICE_ERROR},
    };
    for (bool wide : fx::widths) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + fx::width_name(wide));
            prepare_run();
            fake::firmware fw(wide);
            // Both volumes hold the file with the same bytes, so the lists of opened names tell
            // which of them was used.
            volume own, other;
            own.files[u"\\dir\\x.img"] = pattern(64, 8);
            own.install(image_device);
            other.files[u"\\dir\\x.img"] = pattern(64, 8);
            other.files[long_path.substr(0, 255)] = pattern(64, 8);
            other.open_volume_status = c.open_volume;
            other.install(0x7000);
            std::vector<u8> path = fake::vendor_media_node(other_disk);
            // Done before the file's node is appended: the volume is registered under its own node
            // alone, and the lookup must leave the rest over as the file's path.
            fake::extra().add_device_path(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, path, 0x7000);
            path.insert(path.end(), c.rest.begin(), c.rest.end());
            device_path_from_text({{u"disk:x", path}});
            started_from(fw, image_device, u"initrd=disk:x");
            const fetched r = fetch(fw);
            EXPECT_EQ(r.status, c.result);
            EXPECT_EQ(other.opened, c.opened);
            EXPECT_EQ(own.opened, c.opened_own);
            EXPECT_EQ(fw.console, c.console);
            // The status was checked above without stopping, so a missing table must not be read
            // here.
            if (c.result == ok && r.table) {
                EXPECT_EQ(initrd_bytes(r.table), pattern(64, 8));
            }
        }
    }
}

// The text becomes a bare file-path node, which matches no volume's device path. The plain name is
// then opened on the image's volume, without its leading separator.
TEST(Initrd, PlainPathsFallBackToTheImagesVolume)
{
    prepare_run();
    fake::firmware fw(false);
    volume own;
    own.files[u"a.img"] = pattern(10, 9);
    own.install(image_device);
    device_path_from_text();
    started_from(fw, image_device, u"initrd=\\a.img initrd=\\a.img");
    const fetched r = fetch(fw);
    ASSERT_EQ(r.status, ok);
    // Naming a file twice loads it twice: 10 + 10 bytes.
    EXPECT_EQ(r.table->initrd_bytes, 20u);
    EXPECT_EQ(fake::extra().count("ConvertTextToDevicePath"), 2u);
    unsigned located = 0;
    // The first argument of LocateProtocol points to the GUID asked for, which separates these
    // lookups from those of other protocols.
    for (const auto &call : fw.calls)
        located += call.which == fake::service::LocateProtocol &&
                   efi_guid_equal(*reinterpret_cast<const EFI_GUID *>(call.slots[0]),
                                  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID);
    EXPECT_EQ(located, 1u) << "the text protocol is located once, then kept";
}

// "initrd=\" names nothing: the text protocol gives no device path for it,
// and the image's own volume is used without asking the firmware to locate
// a NULL path.
TEST(Initrd, ATextWithoutDevicePathUsesTheImagesVolume)
{
    for (bool wide : fx::widths) {
        SCOPED_TRACE(fx::width_name(wide));
        prepare_run();
        fake::firmware fw(wide);
        volume own;
        // Once the separator is dropped the name is empty, so the volume offers a file of that
        // name to show where the search ended up.
        own.files[u""] = pattern(10, 9);
        own.install(image_device);
        // The second function returns 0, a null pointer: the protocol is there but has no path for
        // the text.
        const u64 interface = fake::extra().make_interface(
            {{"ConvertTextToDeviceNode", [](fake::service_call &) { return EFI_SUCCESS; }},
             {"ConvertTextToDevicePath", [](fake::service_call &) -> EFI_STATUS { return 0; }}});
        fw.set_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, interface);
        started_from(fw, image_device, u"initrd=\\");
        const fetched r = fetch(fw);
        EXPECT_EQ(r.status, ok);
        EXPECT_EQ(own.opened, std::vector<std::u16string>{u""});
        EXPECT_EQ(fake::extra().count("LocateDevicePath"), 1u) << "only the RAM disk's media path";
    }
}

// Both results are refused before the options matter: no volume is installed, and the load options
// name no file. The length 14 counts bytes, two for each of the 7 units of "initrd=".
TEST(Initrd, OutParametersAreRequired)
{
    fake::firmware fw(true);
    u64 base = 0;
    EXPECT_EQ(efi_load_files_from_option(fw.loaded_image, reinterpret_cast<const u16 *>(u"initrd="), 14, 0, all_ones,
                                         &base, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_load_files_from_option(fw.loaded_image, reinterpret_cast<const u16 *>(u"initrd="), 14, 0, all_ones,
                                         nullptr, &base),
              EFI_INVALID_PARAMETER);
}

}  // namespace
