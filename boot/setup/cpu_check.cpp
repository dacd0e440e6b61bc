// Processor check: long mode and the required feature bits, with the vendor switches that turn
// on a feature a BIOS left off.
#include "cpu_check.h"
#include "machine.h"
#include "setup.h"

extern "C" {
// Decides whether the processor can run the kernel and prints what it lacks if not.
// setup_cpu_check calls setup_check_cpu, which fills setup_cpu_flags, compares it with
// required_cpu_flags and, when word 0 alone falls short, lets apply_vendor_switches try to turn
// the features on. missing_cpu_flags holds the result of the latest comparison, so
// missing_flag_mask has to run again after a flag word changes. setup_cpu_level gives a detected
// level only after this check has run.
cpu_flag_record setup_cpu_flags;
u32 missing_cpu_flags[CPU_FLAG_WORDS];
const u32 required_cpu_flags[CPU_FLAG_WORDS] = {
    0x07008161, // fpu msr pae cx8 cmov fxsr sse sse2
    0x20000000, // lm
};
}

// {word, bit, name} entries sorted by (word, bit); (21, 31) with an empty name ends the list.
static const char cpu_capability_names[] =
    "\x00\x00" "fpu\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\x03\x14" "nopl\0"
    "\x15\x1f" "";

static char cpu_level_name_buffer[32];

constexpr u32 EFLAGS_AC = 1u << 18;
constexpr u32 EFLAGS_ID = 1u << 21;
constexpr u32 CR0_EM = 1u << 2;
constexpr u32 CR0_TS = 1u << 3;

// A bit that can be flipped dates the processor: AC exists from the 486 on, and ID can be changed
// where CPUID is available. The old flags are written back before the comparison, so the probe
// leaves nothing changed.
extern "C" bool eflags_bit_toggles(u32 mask)
{
    u32 before = cpu_read_eflags();
    cpu_write_eflags(before ^ mask);
    u32 after = cpu_read_eflags();
    cpu_write_eflags(before);
    return ((before ^ after) & mask) != 0;
}

static bool vendor_is(const char *name)
{
    // Compares twelve name bytes as three words, in the EBX, EDX, ECX order in which the record
    // keeps them. name must have at least 12 characters.
    u32 words[3];
    setup::memcpy(words, name, sizeof words);
    return setup_cpu_flags.vendor[0] == words[0] && setup_cpu_flags.vendor[1] == words[1] &&
           setup_cpu_flags.vendor[2] == words[2];
}

static bool fpu_present()
{
    u32 cr0 = cpu_read_cr0();
    // With EM or TS set, an FPU instruction would trap instead of answering.
    if (cr0 & (CR0_EM | CR0_TS))
        cpu_write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    // Without an FPU the preset 0xFFFF stays in place. After FNINIT a working one reports status 0
    // and control word 0x037F, and 0x037F & 0x103F = 0x3F.
    u16 status = 0xFFFF, control = 0xFFFF;
    cpu_fpu_probe(&status, &control);
    return status == 0 && (control & 0x103F) == 0x3F;
}

// The flag words from the processor, whether or not they were read before.
static void read_cpu_flags()
{
    cpu_flag_record &r = setup_cpu_flags;
    if (fpu_present())
        r.flags[0] |= 1;
    // Without CPUID the probed FPU bit is all there is to know. With it, leaf 1 replaces the whole
    // of word 0, that bit included.
    if (!eflags_bit_toggles(EFLAGS_ID))
        return;
    u32 a, b, c, d;
    cpu_cpuid(0, 0, &a, &r.vendor[0], &r.vendor[2], &r.vendor[1]);
    u32 max_basic = a;
    if (max_basic >= 1 && max_basic <= 0xFFFF) {
        cpu_cpuid(1, 0, &a, &b, &c, &d);
        r.flags[0] = d;
        r.flags[4] = c;
        int family = (a >> 8) & 0xF;
        int model = (a >> 4) & 0xF;
        // The extended fields count only for certain base families. A signature of 0x00A20F10 has
        // base family 15 and extended family 10, so family 25; base model 1 and extended model 2
        // make 0x21, model 33.
        if (family == 0xF)
            family += (a >> 20) & 0xFF;
        if (family >= 6)
            model += ((a >> 16) & 0xF) << 4;
        r.family = family;
        r.model = model;
    }
    if (max_basic >= 7) {
        cpu_cpuid(7, 0, &a, &b, &c, &d);
        r.flags[16] = c;
    }
    cpu_cpuid(0x80000000, 0, &a, &b, &c, &d);
    u32 max_ext = a;
    if (max_ext >= 0x80000001 && max_ext <= 0x8000FFFF) {
        cpu_cpuid(0x80000001, 0, &a, &b, &c, &d);
        r.flags[6] = c;
        r.flags[1] = d;
    }
    if (max_ext >= 0x8000001F) {
        cpu_cpuid(0x8000001F, 0, &a, &b, &c, &d);
        if (b & (1u << 31))
            r.flags[8] |= 1u << 4;
    }
}

extern "C" void load_cpu_flags()
{
    // A later call keeps the first result. That is why apply_vendor_switches calls read_cpu_flags
    // directly: this function would return without asking the processor again.
    if (setup_cpu_flags.loaded)
        return;
    setup_cpu_flags.loaded = 1;
    read_cpu_flags();
    if (setup_cpu_flags.family)
        setup_cpu_flags.level = setup_cpu_flags.family;
}

extern "C" u32 missing_flag_mask()
{
    u32 mask = 0;
    for (int i = 0; i < CPU_FLAG_WORDS; i++) {
        // Leaves the bits that are required but absent. With just SSE2 missing, word 0 becomes
        // 0x04000000 and the mask is 1; a missing long mode bit sets mask bit 1.
        missing_cpu_flags[i] = required_cpu_flags[i] & ~setup_cpu_flags.flags[i];
        if (missing_cpu_flags[i])
            mask |= 1u << i;
    }
    return mask;
}

constexpr u32 MSR_AMD_HWCR = 0xC0010015;
constexpr u32 MSR_VIA_FCR = 0x1107;
constexpr u32 MSR_TMTA_CPUID_MASK = 0x80860004;
constexpr u32 SSE_BITS = (1u << 25) | (1u << 26);
constexpr u32 CX8_BIT = 1u << 8;

static u32 apply_vendor_switches(u32 mask)
{
    cpu_flag_record &r = setup_cpu_flags;
    // Tried when word 0 lacks nothing beyond SSE and SSE2, since this switch can't bring back
    // other bits.
    if (vendor_is("AuthenticAMD") && !(missing_cpu_flags[0] & ~SSE_BITS)) {
        // The BIOS may have switched SSE off through the hardware configuration register.
        cpu_wrmsr(MSR_AMD_HWCR, cpu_rdmsr(MSR_AMD_HWCR) & ~(1ull << 15));
        read_cpu_flags();
        return missing_flag_mask();
    }
    if (vendor_is("CentaurHauls") && !(missing_cpu_flags[0] & ~CX8_BIT) && r.model > 5) {
        // These processors implement CMPXCHG8B but report it only when asked to.
        cpu_wrmsr(MSR_VIA_FCR, cpu_rdmsr(MSR_VIA_FCR) | 0x82);
        // Set by hand instead of being read again, so the new comparison counts it as present.
        r.flags[0] |= CX8_BIT;
        return missing_flag_mask();
    }
    if (vendor_is("GenuineTMx86")) {
        // Unmask every feature bit for one CPUID, then put the mask back.
        u64 saved = cpu_rdmsr(MSR_TMTA_CPUID_MASK);
        cpu_wrmsr(MSR_TMTA_CPUID_MASK, (saved & 0xFFFFFFFF00000000ull) | 0xFFFFFFFFu);
        u32 a, b, c, d;
        cpu_cpuid(1, 0, &a, &b, &c, &d);
        r.flags[0] = d;
        cpu_wrmsr(MSR_TMTA_CPUID_MASK, saved);
        return missing_flag_mask();
    }
    return mask;
}

extern "C" int setup_check_cpu(int *level, int *required_level, const u32 **missing)
{
    cpu_flag_record &r = setup_cpu_flags;
    for (int i = 0; i < CPU_FLAG_WORDS; i++)
        r.flags[i] = 0;
    // The order matters: 3 or 4 is a first estimate from AC, load_cpu_flags replaces it with the
    // CPUID family if there is one, and the long mode bit (word 1, bit 29) overrides both with 64.
    r.level = 3;
    if (eflags_bit_toggles(EFLAGS_AC))
        r.level = 4;
    load_cpu_flags();
    u32 mask = missing_flag_mask();
    if (r.flags[1] & (1u << 29))
        r.level = 64;
    // A mask of 1 means that word 0 alone falls short. The switches deal with word 0, so they
    // can't help a processor without long mode.
    if (mask == 1)
        mask = apply_vendor_switches(mask);
    if (level)
        *level = r.level;
    if (required_level)
        *required_level = REQUIRED_CPU_LEVEL;
    if (missing)
        *missing = mask ? missing_cpu_flags : nullptr;
    return 0;
}

extern "C" int setup_cpu_level() { return setup_cpu_flags.level; }

static const char *cpu_level_name(int level)
{
    if (level == 64)
        return "x86-64";
    if (level == 15)
        level = 6;
    // The buffer is shared and the next call overwrites it, so setup_cpu_check prints one name
    // before asking for another. Level 6 gives "i686", and so does 15 after the step above.
    setup::snprintf(cpu_level_name_buffer, sizeof cpu_level_name_buffer, "i%d86", level);
    return cpu_level_name_buffer;
}

static void print_missing_features(const u32 *missing)
{
    setup_puts("This kernel requires the following features not present on the CPU:\n");
    const u8 *entry = reinterpret_cast<const u8 *>(cpu_capability_names);
    for (int i = 0; i < CPU_FLAG_WORDS; i++) {
        for (int j = 0; j < 32; j++) {
            // entry only moves forward, because the table is sorted the way i and j count. A step
            // skips the two key bytes, the name and its NUL. The closing (21, 31) entry is never
            // below a position reached here, so the walk can't pass it.
            while (entry[0] < i || (entry[0] == i && entry[1] < j))
                entry += 2 + setup::strlen(reinterpret_cast<const char *>(entry + 2)) + 1;
            if (!(missing[i] & (1u << j)))
                continue;
            const char *name = reinterpret_cast<const char *>(entry + 2);
            if (entry[0] == i && entry[1] == j && *name)
                setup_printf("%s ", name);
            else
                setup_printf("%d:%d ", i, j);
        }
    }
    setup_putchar('\n');
}

extern "C" int setup_cpu_check()
{
    int level, required;
    const u32 *missing;
    setup_check_cpu(&level, &required, &missing);
    // The level is tested first: without long mode it is below 64, and the user gets one sentence
    // about the processor instead of a feature list.
    if (level < required) {
        setup_printf("This kernel requires an %s CPU, ", cpu_level_name(required));
        setup_printf("but only detected an %s CPU.\n", cpu_level_name(level));
        return -1;
    }
    if (missing) {
        print_missing_features(missing);
        return -1;
    }
    return 0;
}
