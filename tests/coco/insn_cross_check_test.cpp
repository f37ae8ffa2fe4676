// Lengths checked against GNU as and objdump: the test assembles each text,
// takes the bytes objdump lists for it and asks the decoder for the length.
#include "coco/insn_decoder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// AT&T syntax, one instruction per text. A text that GNU as refuses makes the whole assembly fail,
// and one that lists as two lines breaks the count check, so a new entry must assemble to exactly
// one instruction. Branch targets are relative to the instruction itself and need no labels; the
// distance picks the form: .+2 fits a one-byte offset, .+0x100 does not and takes the long one.
const char* const samples_64[] = {
    "in %dx,%al", "in %dx,%ax", "in %dx,%eax", "in $0x80,%al", "in $0x80,%eax",
    "out %al,%dx", "out %ax,%dx", "out %eax,%dx", "out %al,$0x80", "out %eax,$0x80",
    "insb", "insw", "insl", "outsb", "outsw", "outsl", "rep insb", "rep insw", "rep outsl",
    "rep outsb", "rep movsq", "rep stosb", "repne scasb", "addr32 rep outsb",
    "cpuid", "rdtsc", "rdtscp", "rdmsr", "wrmsr", "vmmcall", "vmcall", "monitor", "mwait",
    "wbinvd", "invd", "xgetbv", "ud2", "hlt", "swapgs", "syscall", "iretq", "pause",
    "movl (%rax),%eax", "movl %eax,0x10(%rdi)", "movq 0x12345678(%rax,%rbx,8),%rcx",
    "movb %al,(%rsi)", "movw %ax,(%rsi)", "movq %rax,(%r13)", "movl (%r12),%eax",
    "movl $0x12345678,(%rax)", "movw $0x1234,0x8(%rax)", "movb $1,-0x10(%rbp)",
    "movq $-1,(%rax,%rcx,4)", "mov 0x1000(%rip),%eax", "movl %eax,0x100000",
    "movb 0x7f(%rsp),%al", "movl %eax,(%rbp,%rax,1)", "mov (,%rax,8),%rdx",
    "movzbl (%rdi),%eax", "movzwl (%rdi),%eax", "movsbq 0x8(%rdi),%rax", "movswl (%rax),%ecx",
    "movslq (%rax),%rdx", "movzbw (%rsi),%ax",
    "movabs 0x1122334455667788,%eax", "movabs %al,0x1122334455667788",
    "movabs $0x1122334455667788,%rax", "mov $0x12345678,%ecx", "mov $0x1234,%cx",
    "call *%rax", "call *0x10(%rip)", "jmp *(%rax)", "call .+0x1000", "jmp .+0x100",
    "jmp .+2", "jne .+0x100", "jne .+2", "loop .+2", "jrcxz .+2",
    "push %rbx", "push %r12", "push $0x12345678", "push $1", "pushw $0x1234", "pop %r12",
    "pushf", "popf", "lea 0x8(%rsp),%rax", "test $1,%al", "testl $0x10000,(%rax)",
    "testw $0x100,(%rax)", "notl (%rax)", "negq 0x8(%rax)", "incl (%rax)", "decb (%rax)",
    "imul $0x1234,%eax,%ecx", "imul $3,%eax,%ecx", "imul (%rax),%ecx",
    "enter $0x10,$1", "leave", "ret", "ret $8", "lret", "int3", "int $0x80",
    "lock cmpxchg %ecx,(%rdx)", "lock cmpxchg16b (%rsi)", "cmpxchg8b (%rsi)",
    "xchg %eax,(%rbx)", "lock xaddl %eax,(%rbx)", "bswap %eax", "bswap %r9",
    "addl $0x1000,(%rax)", "addb $1,(%rax)", "addl $1,(%rax)", "add $0x12345678,%eax",
    "add $1,%al", "orw $0x1234,(%rax)", "sub $0x10,%rsp", "cmp $0x7f,%rdi",
    "shl $3,%eax", "shl %cl,%eax", "shl %eax", "sar $1,%rdx", "rol $4,%bl",
    "bt $3,%eax", "bts %eax,(%rbx)", "shld $4,%eax,%ebx", "shrd %cl,%eax,%ebx",
    "cmovne %eax,%ebx", "sete %al", "setg (%rax)",
    "endbr64", "nopl 0x0(%rax,%rax,1)", "nopw 0x0(%rax,%rax,1)", "nop",
    "mov %cr4,%rax", "mov %rax,%cr3", "mov %dr7,%rax", "ltr %ax", "sgdt (%rax)",
    "lgdt (%rax)", "lidt (%rax)", "invlpg (%rax)", "stac", "clac", "rdrand %eax",
    "rdseed %rax", "rdpid %rax", "xsave (%rax)", "xrstor (%rax)", "fxsave (%rax)",
    "clflush (%rax)", "clflushopt (%rax)", "clwb (%rax)", "sfence", "lfence", "mfence",
    "prefetcht0 (%rax)", "prefetchw (%rax)", "popcnt %eax,%ecx", "lzcnt %eax,%ecx",
    "tzcnt %eax,%ecx", "crc32b %al,%ecx", "crc32q %rax,%rcx", "movbe (%rax),%eax",
    "fldl (%rax)", "fstp %st(1)", "fnstsw %ax",
    "movq %xmm0,%rax", "movq %rax,%xmm0", "movd (%rax),%mm0", "emms", "movaps %xmm0,(%rax)",
    "movups 0x10(%rax),%xmm1", "movdqu (%rax),%xmm0", "movdqa %xmm1,%xmm2",
    "pshufb %xmm1,%xmm0", "pshufd $0x1b,%xmm1,%xmm0", "pshufw $0x1b,%mm1,%mm0",
    "palignr $4,%xmm1,%xmm0", "palignr $4,%mm1,%mm0", "pextrd $1,%xmm0,%eax",
    "pinsrw $2,%eax,%xmm0", "psrlw $3,%xmm0", "psllq $3,%mm1", "cmpps $1,%xmm1,%xmm0",
    "cvtsi2sd %eax,%xmm0", "aesenc %xmm1,%xmm0", "pclmulqdq $0x11,%xmm1,%xmm0",
    "sha1rnds4 $1,%xmm1,%xmm0", "sha256rnds2 %xmm0,%xmm1,%xmm2",
    "vzeroupper", "vmovdqa (%rdi),%xmm0", "vmovdqu %ymm1,0x20(%rsi)",
    "vbroadcastss (%rdi),%xmm0", "vpsrlw $5,%xmm0,%xmm1", "vpslldq $4,%ymm0,%ymm1",
    "vpshufd $0x1b,%ymm1,%ymm0", "vpermq $0x1b,%ymm1,%ymm0", "vinsertf128 $1,%xmm1,%ymm0,%ymm0",
    "vfmadd231ps %ymm2,%ymm1,%ymm0", "vpblendvb %xmm3,%xmm2,%xmm1,%xmm0",
    "vmovups (%rdi),%zmm0", "vpaddd 0x40(%rax),%zmm1,%zmm2", "vmovdqa64 %zmm1,(%rax)",
    "vpternlogd $0xff,%zmm0,%zmm1,%zmm2", "vpgatherdd 0x10(%rax,%zmm1,4),%zmm0{%k1}",
    "kmovw %k1,%k2", "kandw %k1,%k2,%k3", "kmovd %k1,%eax",
    "andn %eax,%ebx,%ecx", "rorx $3,%eax,%ebx", "bextr %eax,%ebx,%ecx", "shlx %eax,%ebx,%ecx",
    "mulx %eax,%ebx,%ecx", "blsr %eax,%ebx", "pdep %eax,%ebx,%ecx",
    "vprotb $5,%xmm1,%xmm0", "vpcmov %xmm3,%xmm2,%xmm1,%xmm0", "vprotd %xmm2,%xmm1,%xmm0",
    "bextr $0x1234,%eax,%ebx", "blcfill %eax,%ebx", "llwpcb %eax",
    "lwpins $0x12345678,%eax,%ebx",
    "vaddph %zmm0,%zmm1,%zmm2", "vfmadd132ph %zmm0,%zmm1,%zmm2", "vcvttss2usi %xmm0,%eax",
    "vcvtudq2pd %ymm0,%zmm1", "vprold $3,%zmm0,%zmm1", "vpsrlvw %zmm0,%zmm1,%zmm2",
    "vpmovqd %zmm0,%ymm1", "vextracti32x4 $1,%zmm0,%xmm1", "kshiftlw $3,%k1,%k2",
    "vpscatterdd %zmm0,0x10(%rax,%zmm1,4){%k1}", "vgatherpf0dps 0x10(%rax,%zmm1,4){%k1}",
    "vpdpbusd %zmm0,%zmm1,%zmm2", "extrq $1,$2,%xmm0", "insertq $1,$2,%xmm1,%xmm0",
    "xbegin .+0x100", "xabort $1", "tpause %eax", "umwait %eax", "umonitor %rax",
    "rdfsbase %rax", "wrgsbase %rax", "incsspq %rax", "rdsspq %rax", "ptwrite %eax",
    "enqcmd (%rax),%rax", "movdiri %eax,(%rax)", "movdir64b (%rax),%rax", "rdpkru",
    "xsaveopt (%rax)", "xrstors (%rax)", "vmread %rax,%rbx", "vmclear (%rax)",
    "vmxon (%rax)", "invpcid (%rax),%rax", "adcx %eax,%ebx", "adox %eax,%ebx",
    "bsr (%rax),%cx", "bsf %ax,%dx", "movntss %xmm0,(%rax)", "movntsd %xmm0,(%rax)",
    "femms", "pfadd %mm1,%mm0", "gf2p8affineqb $1,%xmm1,%xmm0", "vgf2p8mulb %ymm0,%ymm1,%ymm2",
};

// Chiefly forms that exist only in 32-bit code or read differently there: les, lds and bound share
// their first byte with the VEX and EVEX prefixes, inc and dec have one-byte forms that are REX
// prefixes in 64-bit code, and 16-bit addressing has its own ModRM rules with no SIB byte.
const char* const samples_32[] = {
    "in %dx,%al", "out %ax,%dx", "rep outsb", "rep insl", "cpuid", "rdtsc",
    "les (%eax),%eax", "lds (%eax),%eax", "bound %eax,(%ecx)", "popl (%eax)", "push %es",
    "pop %ds", "daa", "aam", "aad $10", "movl 0x1234,%eax", "movw $0x1234,%ax",
    "mov $0x12345678,%eax", "lcall $0x8,$0x12345678", "ljmp $0x10,$0x1000",
    "lcallw $0x8,$0x1234", "movl 2(%bp),%eax", "movl 0x1234(%bx,%si),%eax", "mov (%esp),%eax",
    "movl 0x10(%ebp,%eax,4),%ecx", "inc %eax", "dec %edi", "pusha", "popa", "into",
    "call .+0x1000", "jmp .+2", "enter $8,$0", "vzeroupper", "vmovdqa (%eax),%xmm0",
    "vmovups (%eax),%zmm0", "vprotb $5,%xmm1,%xmm0", "movzbl (%esi),%eax", "int $0x10",
    "addr16 mov 0x1234,%eax",
};

// One instruction as objdump printed it. The text serves for messages and for spotting "(bad)";
// the checks themselves use the bytes and the address.
struct listed {
    std::string text;
    std::vector<u8> bytes;
    u64 address;
};

// Goes through the shell, which the output redirections below rely on. A command that fails or
// can't be started counts as false.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The instruction lines of an objdump listing, in order; symbol and section
// lines have no tab after the colon.
std::vector<listed> read_listing(const std::string& listing) {
    std::vector<listed> result;
    // A file that can't be opened yields no lines and so an empty result; the callers catch that
    // by checking the number of entries.
    std::ifstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        // "   1c:\t0f a2                \tcpuid"
        auto colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        // In the example above the colon is at index 5, so the hex bytes start at index 7 and run
        // up to the next tab. Without a second tab the count is huge and substr() stops at the end
        // of the line, so the bytes are still read and the text stays empty.
        auto tab = line.find('\t', colon + 2);
        std::istringstream hex(line.substr(colon + 2, tab - colon - 2));
        listed entry;
        entry.text = tab == std::string::npos ? "" : line.substr(tab + 1);
        // Leading blanks are skipped by stoull: "   1c" gives 0x1C.
        entry.address = std::stoull(line.substr(0, colon), nullptr, 16);
        std::string byte;
        while (hex >> byte) entry.bytes.push_back(static_cast<u8>(std::stoul(byte, nullptr, 16)));
        if (!entry.bytes.empty()) result.push_back(entry);
    }
    return result;
}

// One assembled instruction per line of the objdump listing, in source order.
std::vector<listed> assemble(const char* const* samples, std::size_t count, bool long_mode,
                             const std::string& dir) {
    std::string source = dir + "/samples.s";
    std::string object = dir + "/samples.o";
    std::string listing = dir + "/samples.txt";
    {
        // The block closes the stream, and so writes the file out, before the assembler opens it.
        std::ofstream out(source);
        for (std::size_t i = 0; i < count; ++i) out << samples[i] << "\n";
    }
    std::string mode = long_mode ? "--64" : "--32";
    // objdump runs only if the assembler succeeded. The width of 15 keeps the longest possible
    // instruction on one line; at the default width a long one continues on a second line, which
    // read_listing() would take for another instruction. A failure returns an empty list, which
    // the caller's count check reports.
    if (!run(std::string(ORVAN_GNU_AS) + " " + mode + " -o " + object + " " + source) ||
        !run(std::string(ORVAN_GNU_OBJDUMP) + " -d --insn-width=15 " + object + " > " + listing))
        return {};
    return read_listing(listing);
}

// Gives each test a private scratch directory for the source, object and listing files, and fills
// the decoder's tables before use.
class InsnObjdump : public ::testing::Test {
protected:
    void SetUp() override {
        insn_tables_init();
        // A writable array, since mkdtemp() replaces the X characters in place.
        char dir_template[] = "/tmp/orvan-insn-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
    }
    void TearDown() override {
        // dir stays empty when mkdtemp() failed, and then there is nothing to remove.
        if (!dir.empty()) run("rm -rf " + dir);
    }
    std::string dir;
};

// The parameter is the mode: true for 64-bit code, false for 32-bit code.
class InsnCrossCheck : public InsnObjdump, public ::testing::WithParamInterface<bool> {};

TEST_P(InsnCrossCheck, LengthsMatchGnuAs) {
    bool long_mode = GetParam();
    // A CMake search that finds no program leaves a value with NOTFOUND in it. Skipping here keeps
    // a machine without GNU as from reporting a decoder failure.
    if (std::string(ORVAN_GNU_AS).find("NOTFOUND") != std::string::npos)
        GTEST_SKIP() << "no GNU as";
    const char* const* samples = long_mode ? samples_64 : samples_32;
    std::size_t count = long_mode ? std::size(samples_64) : std::size(samples_32);
    std::vector<listed> listing = assemble(samples, count, long_mode, dir);
    // One listing line per text keeps the report's names honest.
    ASSERT_EQ(listing.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(std::string(samples[i]) + " -> " + listing[i].text);
        // Holds exactly one instruction. A decoder that wants more bytes than GNU as produced
        // fails the parse, and one that is content with fewer fails the length check.
        std::vector<u8> code = listing[i].bytes;
        insn_record insn;
        ASSERT_EQ(insn_parse_buffer(&insn, code.data(), code.size(), long_mode ? 1 : 0), 0);
        EXPECT_EQ(insn.insn_length, code.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, InsnCrossCheck, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "long_mode" : "mode32"; });

// Every instruction of the image itself, cut where objdump cuts it: the
// decoder must find the same boundaries in the code it ships with. objdump
// reads the whole file as 64-bit code, and so does the decoder here.
TEST_F(InsnObjdump, FindsTheImagesOwnInstructionBoundaries) {
    std::string listing = dir + "/image.txt";
    ASSERT_TRUE(run(std::string(ORVAN_GNU_OBJDUMP) + " -d --insn-width=15 " ORVAN_IMAGE_ELF " > " +
                    listing));
    std::vector<listed> code = read_listing(listing);
    // An empty or misread listing would otherwise pass with zero disagreements.
    ASSERT_GT(code.size(), 1000u);
    // Every listed byte by address, in order, so that the window below can run past the end of one
    // instruction into the ones that follow.
    std::map<u64, u8> bytes;
    for (const listed& insn : code)
        for (std::size_t i = 0; i < insn.bytes.size(); ++i) bytes[insn.address + i] = insn.bytes[i];
    std::size_t disagreements = 0;
    for (const listed& insn : code) {
        // objdump found no instruction here either, so there is no boundary to compare with.
        if (insn.text.find("(bad)") != std::string::npos) continue;
        u8 window[15];
        std::size_t n = 0;
        // Collects up to 15 consecutive bytes and stops at the first gap in the addresses. For a
        // two-byte instruction at 0x1C the window covers 0x1C to 0x2A if all of these are listed,
        // so the decoder gets no hint where the instruction ends.
        for (auto at = bytes.find(insn.address); n < sizeof window && at != bytes.end() &&
                                                  at->first == insn.address + n;
             ++at)
            window[n++] = at->second;
        insn_record decoded;
        int result = insn_parse_buffer(&decoded, window, n, 1);
        // Both a refusal and a different length count as a disagreement.
        if (result != 0 || decoded.insn_length != insn.bytes.size()) {
            // Prints the first 20 only, to keep the report readable, while the count goes on for
            // the final check.
            if (++disagreements <= 20)
                ADD_FAILURE() << std::hex << insn.address << ": " << insn.text << " is "
                              << std::dec << insn.bytes.size() << " bytes, the decoder says "
                              << (result != 0 ? result : decoded.insn_length);
        }
    }
    EXPECT_EQ(disagreements, 0u) << "of " << code.size() << " instructions";
    std::printf("[ image ] %zu instructions decoded at objdump's boundaries\n", code.size());
}

}  // namespace
