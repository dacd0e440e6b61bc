// What the kernel core reads of the EFI stub's tables: the configuration-table lookup in both
// system-table layouts, and the seed handed to the random source and then cleared where it lies.
#include "boot/efi_tables.h"
#include "fake_phys.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 kSystab = 0x7f000000, kConfig = 0x7f001000, kSeed = 0x7f002000;
constexpr efi_guid kOther = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// Lays out a system table and two configuration entries, with the wanted GUID second so that a
// lookup has to walk. ST and CT must be of the same width; the decltype casts fit the values to
// the 32-bit or 64-bit fields. The entries argument sets only the count in the header: two entries
// are written whatever it says, so a count of 3 leads past readable memory.
template <class ST, class CT> void make_tables(fake_phys &mem, u64 entries, u64 seed_at)
{
    ST st{};
    st.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st.number_of_table_entries = decltype(st.number_of_table_entries)(entries);
    st.configuration_table = decltype(st.configuration_table)(kConfig);
    mem.put(kSystab, &st, sizeof(st));
    std::vector<CT> tables(2);
    tables[0].vendor_guid = kOther;
    tables[0].vendor_table = 0x1234;
    tables[1].vendor_guid = KAVON_SEED_TABLE_GUID;
    tables[1].vendor_table = decltype(tables[1].vendor_table)(seed_at);
    mem.put(kConfig, tables.data(), tables.size() * sizeof(CT));
}

efi_info info(u32 signature)
{
    efi_info ei{};
    ei.efi_loader_signature = signature;
    ei.efi_systab = u32(kSystab);
    return ei;
}

TEST(EfiTablesTest, LookupInBothLayouts)
{
    // Both layouts use the same addresses, so each needs a memory of its own.
    fake_phys m64, m32;
    make_tables<efi_system_table64, efi_config_table64>(m64, 2, kSeed);
    make_tables<efi_system_table32, efi_config_table32>(m32, 2, kSeed);
    EXPECT_EQ(efi_config_table_lookup(info(EFI_LOADER_SIGNATURE_64), KAVON_SEED_TABLE_GUID, m64.access()), kSeed);
    EXPECT_EQ(efi_config_table_lookup(info(EFI_LOADER_SIGNATURE_32), KAVON_SEED_TABLE_GUID, m32.access()), kSeed);
    EXPECT_EQ(efi_config_table_lookup(info(EFI_LOADER_SIGNATURE_64), KAVON_EVENT_LOG_TABLE_GUID, m64.access()), 0u);
    // The tables in m64 are valid; the loader signature alone must stop the lookup.
    EXPECT_EQ(efi_config_table_lookup(info(0), KAVON_SEED_TABLE_GUID, m64.access()), 0u) << "not an EFI boot";
}

TEST(EfiTablesTest, LookupRefusesWhatItCannotTrust)
{
    struct Case {
        const char *what;
        u64 entries;
        bool bad_signature;
        u64 first_entry; // what the lookup of the first entry's GUID gives
    };
    // With a count of 3 the first entry is still found. With 100000 even that readable entry is
    // refused, so the count is judged before the walk.
    for (const Case &c : {Case{"entries beyond readable memory", 3, false, 0x1234},
                          Case{"an absurd entry count", 100000, false, 0},
                          Case{"no system-table signature", 2, true, 0}}) {
        SCOPED_TRACE(c.what);
        fake_phys mem;
        make_tables<efi_system_table64, efi_config_table64>(mem, c.entries, kSeed);
        // Asking for the region again replaces its bytes with zeros, which wipes the signature
        // along with the rest of the system table.
        if (c.bad_signature)
            mem.region(kSystab, sizeof(efi_system_table64));
        // A third entry would be the one asked for: the walk must stop at unreadable memory.
        EXPECT_EQ(efi_config_table_lookup(info(EFI_LOADER_SIGNATURE_64), kOther, mem.access()), c.first_entry);
        EXPECT_EQ(efi_config_table_lookup(info(EFI_LOADER_SIGNATURE_64), KAVON_EVENT_LOG_TABLE_GUID, mem.access()), 0u);
    }
}

// Receives the seed through a plain function pointer, with the object passed as ctx. It has to
// copy the bits, because the test compares them after the table has been cleared.
struct Sink {
    std::vector<u8> got;
    static void take(void *ctx, const u8 *bits, u32 size) { static_cast<Sink *>(ctx)->got.assign(bits, bits + size); }
};

TEST(EfiTablesTest, SeedGoesToTheSinkAndIsClearedWhereItLies)
{
    fake_phys mem;
    // The table is a little-endian 32-bit size, here 32, followed by that many bytes, 0x80 to
    // 0x9f.
    std::vector<u8> table = {32, 0, 0, 0};
    for (int i = 0; i < 32; i++)
        table.push_back(u8(0x80 + i));
    // The reference is kept so that the test can look at the same bytes after the call and see
    // them cleared in place.
    auto &region = mem.region(kSeed, table.size());
    std::copy(table.begin(), table.end(), region.begin());
    Sink sink;
    seed_result r = efi_seed_consume(kSeed, mem.access(), Sink::take, &sink);
    EXPECT_EQ(r.status, seed_status::consumed);
    EXPECT_EQ(r.size, 32u);
    EXPECT_EQ(sink.got, std::vector<u8>(table.begin() + 4, table.end()));
    EXPECT_EQ(std::vector<u8>(region.begin() + 4, region.end()), std::vector<u8>(32, 0));
    EXPECT_EQ(region[0], 32) << "the size stays";
}

TEST(EfiTablesTest, SeedTablesThatAreNotOne)
{
    Sink sink;
    fake_phys mem;
    EXPECT_EQ(efi_seed_consume(0, mem.access(), Sink::take, &sink).status, seed_status::none);
    // The size claims 64 bytes but only 3 follow.
    std::vector<u8> short_table = {64, 0, 0, 0, 1, 2, 3};
    mem.put(kSeed, short_table.data(), short_table.size());
    EXPECT_EQ(efi_seed_consume(kSeed, mem.access(), Sink::take, &sink).status, seed_status::unreadable)
        << "bits beyond readable memory";
    // Read as little-endian, the size is 0x40000000, with no bytes after it. This put replaces the
    // region of the case before.
    std::vector<u8> huge = {0, 0, 0, 0x40};
    mem.put(kSeed, huge.data(), huge.size());
    EXPECT_EQ(efi_seed_consume(kSeed, mem.access(), Sink::take, &sink).status, seed_status::unreadable);
    // No refused table may have handed any part of its bits to the sink.
    EXPECT_TRUE(sink.got.empty());
}

} // namespace
