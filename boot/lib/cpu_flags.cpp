// The CPUID feature record: filled once, on the first question, and never refreshed.
#include <kavon/bootlib/cpu_flags.h>
#include <kavon/cpu_ops.h>

namespace {

constexpr u32 leaf_max_basic = 0;
constexpr u32 leaf_features = 1;
constexpr u32 leaf_extended_features = 7;
constexpr u32 leaf_max_extended = 0x80000000;
constexpr u32 leaf_extended_info = 0x80000001;
constexpr u32 leaf_memory_encryption = 0x8000001f;

// x87 control word after FNINIT: all exceptions masked (bits 0-5), and the reserved bit 12 clear.
constexpr u16 fpu_control_check_mask = 0x103f;
constexpr u16 fpu_control_after_init = 0x003f;

void set_bit(cpu_flag_record &r, u32 bit) { r.words[bit / 32] |= u32{1} << (bit % 32); }

// FNINIT with CR0.EM or CR0.TS set would fault or emulate instead of answering, so both are
// cleared first (and stay cleared: the boot path may use the unit afterwards).
bool fpu_present()
{
    const u64 cr0 = cpu_ops::read_cr0();
    if (cr0 & (cpu_ops::cr0_em | cpu_ops::cr0_ts))
        cpu_ops::write_cr0(cr0 & ~(cpu_ops::cr0_em | cpu_ops::cr0_ts));
    const cpu_ops::fpu_probe_words w = cpu_ops::fpu_init_probe();
    return w.status == 0 && (w.control & fpu_control_check_mask) == fpu_control_after_init;
}

} // namespace

BOOTLIB_EXTERN_C_BEGIN

cpu_flag_record boot_cpu_flags;

bool eflags_bit_toggles(u64 mask)
{
    const u64 before = cpu_ops::read_flags();
    cpu_ops::write_flags(before ^ mask);
    const u64 after = cpu_ops::read_flags();
    cpu_ops::write_flags(before);
    return ((before ^ after) & mask) != 0;
}

void cpuid_query(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    const cpu_ops::cpuid_regs r = cpu_ops::cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

void load_cpu_flags(void)
{
    cpu_flag_record &r = boot_cpu_flags;
    if (r.loaded)
        return;
    r.loaded = 1;

    if (fpu_present())
        set_bit(r, 0);

    // A processor whose EFLAGS.ID cannot change has no CPUID instruction.
    if (!eflags_bit_toggles(cpu_ops::flags_id))
        return;

    const u32 max_basic = cpu_ops::cpuid(leaf_max_basic, 0).eax;
    if (max_basic >= leaf_features && max_basic <= 0xffff) {
        const cpu_ops::cpuid_regs f = cpu_ops::cpuid(leaf_features, 0);
        r.words[0] = f.edx;
        r.words[4] = f.ecx;
    }
    if (max_basic >= leaf_extended_features)
        r.words[16] = cpu_ops::cpuid(leaf_extended_features, 0).ecx;

    const u32 max_extended = cpu_ops::cpuid(leaf_max_extended, 0).eax;
    if (max_extended >= leaf_extended_info && max_extended <= leaf_max_extended + 0xffff) {
        const cpu_ops::cpuid_regs e = cpu_ops::cpuid(leaf_extended_info, 0);
        r.words[6] = e.ecx;
        r.words[1] = e.edx;
    }
    if (max_extended >= leaf_memory_encryption) {
        if (cpu_ops::cpuid(leaf_memory_encryption, 0).ebx & (u32{1} << 31))
            set_bit(r, cpu_feature_sev_ebx31);
    }
}

bool test_cpu_feature_bit(u32 bit)
{
    load_cpu_flags();
    // Bits past the record are not features this processor reports: answer no rather than read
    // beyond the words.
    if (bit >= cpu_flag_word_count * 32)
        return false;
    return (boot_cpu_flags.words[bit / 32] >> (bit % 32)) & 1;
}

BOOTLIB_EXTERN_C_END
