// Walking loader-built setup_data chains through a sparse fake of physical memory.
#include <kavon/setup_data_walk.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

// Physical memory that exists only where a test put bytes; a read of anything else fails.
class fake_phys {
public:
    // Putting at an address already used replaces that region whole, which lets a test rewrite a
    // header in place. Regions at different addresses are never merged, even when they touch.
    void put(u64 addr, const void *src, size_t len)
    {
        auto &region = regions_[addr];
        region.assign(static_cast<const u8 *>(src), static_cast<const u8 *>(src) + len);
    }
    // A record header at addr, followed by len bytes of data.
    void put_record(u64 addr, u64 next, u32 type, std::vector<u8> data = {})
    {
        std::vector<u8> bytes(sizeof(setup_data) + data.size());
        setup_data hdr = {next, type, static_cast<u32>(data.size())};
        std::memcpy(bytes.data(), &hdr, sizeof(hdr));
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!data.empty())
            std::memcpy(bytes.data() + sizeof(hdr), data.data(), data.size());
        put(addr, bytes.data(), bytes.size());
    }
    // Writes a header whose len has no bytes behind it. This allows lengths too large to allocate,
    // and a walk that succeeds on such a record shows that it does not need to read the data.
    void put_header(u64 addr, u64 next, u32 type, u32 len)
    {
        setup_data hdr = {next, type, len};
        put(addr, &hdr, sizeof(hdr));
    }

    bool read(u64 phys, void *dst, u32 len) const
    {
        // Counted before any check, so failed reads count too; a total of zero means memory was
        // never asked for.
        reads++;
        // upper_bound finds the first region that starts above phys, so the one before it is the
        // only candidate to hold the address. If there is none before it, nothing lies at or below
        // phys.
        auto it = regions_.upper_bound(phys);
        if (it == regions_.begin())
            return false;
        --it;
        u64 off = phys - it->first;
        // The offset is tested first so that the subtraction cannot go below zero, and len is
        // compared with what remains so that no sum can overflow. With 10 bytes stored, a 16-byte
        // read at offset 0 fails.
        if (off > it->second.size() || len > it->second.size() - off)
            return false;
        std::memcpy(dst, it->second.data() + off, len);
        return true;
    }

    // Mutable because read is const, and the walk helper takes the memory by const reference.
    mutable u64 reads = 0;

private:
    std::map<u64, std::vector<u8>> regions_;
};

// Pairs what the walk reported with what the visitor was really given, so tests can check one
// against the other.
struct walk {
    setup_data_chain_result result;
    std::vector<setup_data_record> seen;
};

// The visitor always asks for more, so a walk made here ends because of the chain or the limit,
// never because of the visitor.
walk walk_chain(u64 first, const fake_phys &mem, u32 limit = SETUP_DATA_CHAIN_LIMIT)
{
    walk w;
    w.result = setup_data_for_each(
        first, mem,
        [&](const setup_data_record &rec) {
            w.seen.push_back(rec);
            return true;
        },
        limit);
    return w;
}

std::vector<u64> addrs(const walk &w)
{
    std::vector<u64> out;
    for (const auto &r : w.seen)
        out.push_back(r.addr);
    return out;
}

TEST(SetupDataWalk, EmptyChainIsNoError)
{
    fake_phys mem;
    walk w = walk_chain(0, mem);
    EXPECT_EQ(w.result.status, setup_data_chain_status::ok);
    EXPECT_EQ(w.result.records, 0u);
    EXPECT_TRUE(w.seen.empty());
    // A first address of zero is already the end of the chain, so no header may be fetched.
    EXPECT_EQ(mem.reads, 0u);
}

TEST(SetupDataWalk, ThreeRecordsInChainOrder)
{
    fake_phys mem;
    // The addresses go down and then up past 4 GiB, so the order seen can only come from the next
    // fields, and a next cut to 32 bits would lose the third record.
    mem.put_record(0x9000, 0x3000, SD_TYPE_MEMMAP_OVERFLOW, std::vector<u8>(40, 0x11));
    mem.put_record(0x3000, 0x100000000, SD_TYPE_CC_INFO, {0, 0, 0, 0});
    mem.put_record(0x100000000, 0, 42, {});
    walk w = walk_chain(0x9000, mem);
    EXPECT_EQ(w.result.status, setup_data_chain_status::ok);
    EXPECT_EQ(w.result.records, 3u);
    ASSERT_EQ(w.seen.size(), 3u);
    EXPECT_EQ(addrs(w), (std::vector<u64>{0x9000, 0x3000, 0x100000000}));
    EXPECT_EQ(w.seen[0].type, SD_TYPE_MEMMAP_OVERFLOW);
    EXPECT_EQ(w.seen[0].len, 40u);
    // The header takes 16 bytes, so data starts at 0x9010; 40 (0x28) bytes of data then put the
    // exclusive end at 0x9038.
    EXPECT_EQ(w.seen[0].data_addr(), 0x9010u);
    EXPECT_EQ(w.seen[0].end(), 0x9038u);
    EXPECT_EQ(w.seen[1].type, SD_TYPE_CC_INFO);
    EXPECT_EQ(w.seen[2].type, 42u); // unknown types are walked past, not refused
}

TEST(SetupDataWalk, VisitorCanStopEarly)
{
    fake_phys mem;
    mem.put_record(0x1000, 0x2000, 1);
    mem.put_record(0x2000, 0x3000, 2);
    mem.put_record(0x3000, 0, 3);
    int calls = 0;
    auto result = setup_data_for_each(0x1000, mem, [&](const setup_data_record &rec) {
        calls++;
        return rec.type != 2;
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(result.status, setup_data_chain_status::ok);
    // Returning false ends the visits but does not shorten the count: the visitor ran twice, while
    // records still gives all three in the chain.
    EXPECT_EQ(result.records, 3u);
}

// Builds a chain of mu records leading into a cycle of lam records.
void build_rho(fake_phys &mem, u32 mu, u32 lam)
{
    u32 n = mu + lam;
    for (u32 i = 0; i < n; i++) {
        // Record i sits at 0x1000 * (i + 1), and the last one links back to the first record of
        // the cycle. With mu 2 and lam 5 there are records at 0x1000 to 0x7000, and the last names
        // 0x3000.
        u64 next = i + 1 < n ? 0x1000 * (i + 2) : 0x1000 * (mu + 1);
        mem.put_record(0x1000 * (i + 1), next, i);
    }
}

TEST(SetupDataWalk, CyclesAreCutAtTheirFirstRepeat)
{
    struct {
        // The pairs cover a record that names itself (0, 1), cycles with no lead-in, long lead-ins
        // to a tiny cycle (63, 1), and one of 500 records.
        u32 mu, lam;
    } cases[] = {{0, 1}, {0, 3}, {1, 1}, {2, 5}, {5, 2}, {0, 64}, {63, 1}, {100, 400}};
    for (const auto &c : cases) {
        fake_phys mem;
        build_rho(mem, c.mu, c.lam);
        walk w = walk_chain(0x1000, mem);
        EXPECT_EQ(w.result.status, setup_data_chain_status::cycle) << c.mu << "+" << c.lam;
        EXPECT_EQ(w.result.records, c.mu + c.lam) << c.mu << "+" << c.lam;
        std::vector<u64> seen = addrs(w);
        // A set drops duplicates, so equal sizes prove that no address was visited twice.
        EXPECT_EQ(std::set<u64>(seen.begin(), seen.end()).size(), seen.size()) << "a record twice";
        EXPECT_EQ(seen.size(), c.mu + c.lam);
    }
}

// Every shape of chain around a small limit: never a record twice, never more than the limit, and
// a cycle is named as one whenever it fits under the limit.
TEST(SetupDataWalk, SmallLimitAgainstEveryRhoShape)
{
    const u32 limit = 8;
    for (u32 mu = 0; mu <= 12; mu++) {
        // lam starts at 1 because a cycle needs at least one record; with 0 the last link would
        // name an address where nothing was put.
        for (u32 lam = 1; lam <= 12; lam++) {
            fake_phys mem;
            build_rho(mem, mu, lam);
            walk w = walk_chain(0x1000, mem, limit);
            std::vector<u64> seen = addrs(w);
            ASSERT_EQ(std::set<u64>(seen.begin(), seen.end()).size(), seen.size()) << mu << "+" << lam;
            // A cycle that closes exactly at the limit is still named a cycle: 3 + 5 gives cycle
            // with 8 records, while 3 + 6 gives too_long, also with 8.
            if (mu + lam <= limit) {
                EXPECT_EQ(w.result.status, setup_data_chain_status::cycle) << mu << "+" << lam;
                EXPECT_EQ(w.result.records, mu + lam);
            } else {
                EXPECT_EQ(w.result.status, setup_data_chain_status::too_long) << mu << "+" << lam;
                EXPECT_EQ(w.result.records, limit);
            }
            EXPECT_EQ(seen.size(), w.result.records);
        }
    }
}

TEST(SetupDataWalk, OverlongChainStopsAtTheLimit)
{
    fake_phys mem;
    // One record too many, each at its own address and the last ending in zero, so only the length
    // can stop this walk.
    const u32 n = SETUP_DATA_CHAIN_LIMIT + 1;
    for (u32 i = 0; i < n; i++)
        mem.put_record(0x1000 * (i + 1), i + 1 < n ? 0x1000 * (i + 2) : 0, 1);
    walk w = walk_chain(0x1000, mem);
    EXPECT_EQ(w.result.status, setup_data_chain_status::too_long);
    EXPECT_EQ(w.result.records, SETUP_DATA_CHAIN_LIMIT);
    // The records within the limit are still visited although the chain as a whole is reported too
    // long.
    EXPECT_EQ(w.seen.size(), SETUP_DATA_CHAIN_LIMIT);

    // Exactly at the limit is still a whole chain.
    fake_phys exact;
    for (u32 i = 0; i < SETUP_DATA_CHAIN_LIMIT; i++)
        exact.put_record(0x1000 * (i + 1), i + 1 < SETUP_DATA_CHAIN_LIMIT ? 0x1000 * (i + 2) : 0, 1);
    walk e = walk_chain(0x1000, exact);
    EXPECT_EQ(e.result.status, setup_data_chain_status::ok);
    EXPECT_EQ(e.result.records, SETUP_DATA_CHAIN_LIMIT);
}

TEST(SetupDataWalk, TruncatedChainsKeepTheRecordsBeforeTheFault)
{
    struct {
        const char *what;
        // Lambdas without captures convert to this plain function pointer, so each case can carry
        // its own builder.
        void (*build)(fake_phys &);
        setup_data_chain_status status;
        u32 records;
    } cases[] = {
        {"next names unreachable memory",
         [](fake_phys &m) {
             m.put_record(0x1000, 0x2000, 1);
             // The second record is sound in itself and counts; only the address it names, 0x7000,
             // has no bytes.
             m.put_record(0x2000, 0x7000, 2);
         },
         setup_data_chain_status::unreadable, 2},
        {"header cut short by the end of memory",
         [](fake_phys &m) {
             m.put_record(0x1000, 0x2000, 1);
             setup_data hdr = {0, 2, 0};
             // Only 10 of the header's 16 bytes exist, so reading the whole header fails and the
             // record is not counted.
             m.put(0x2000, &hdr, 10);
         },
         setup_data_chain_status::unreadable, 1},
        {"first record unreachable",
         [](fake_phys &) {},
         setup_data_chain_status::unreadable, 0},
        {"length runs past the top of the address space",
         [](fake_phys &m) {
             m.put_record(0x1000, 0xfffffffffffff000, 1);
             // The header is readable, but 0xfffffffffffff000 plus 16 plus 0xfffff000 passes 2^64,
             // so the fault lies in the length alone.
             m.put_header(0xfffffffffffff000, 0, 2, 0xfffff000);
         },
         setup_data_chain_status::wraps, 1},
        {"header itself would wrap",
         [](fake_phys &m) { m.put_record(0x1000, 0xfffffffffffffff8, 1); },
         setup_data_chain_status::wraps, 1},
    };
    // In the last case nothing is stored at 0xfffffffffffffff8, yet wraps is expected rather than
    // unreadable: the range fault takes precedence over the failed read.
    for (const auto &c : cases) {
        fake_phys mem;
        c.build(mem);
        walk w = walk_chain(0x1000, mem);
        EXPECT_EQ(w.result.status, c.status) << c.what;
        EXPECT_EQ(w.result.records, c.records) << c.what;
        EXPECT_EQ(w.seen.size(), c.records) << c.what;
    }
}

// A record's exclusive end must be representable, so callers can compare ranges without wrapping.
TEST(SetupDataWalk, RecordReachingTheTopOfMemory)
{
    fake_phys mem;
    // 0x00 + 0x10 for the header + 0xef of data makes the last byte of the end 0xff, the highest
    // address that 64 bits can express.
    mem.put_header(0xffffffffffffff00, 0, 1, 0xef);
    walk w = walk_chain(0xffffffffffffff00, mem);
    EXPECT_EQ(w.result.status, setup_data_chain_status::ok);
    ASSERT_EQ(w.seen.size(), 1u);
    EXPECT_EQ(w.seen[0].end(), 0xffffffffffffffffu);

    // One byte more and the exclusive end would be 2^64, which wraps to 0; the record is refused
    // and never reaches the visitor.
    mem.put_header(0xffffffffffffff00, 0, 1, 0xf0);
    w = walk_chain(0xffffffffffffff00, mem);
    EXPECT_EQ(w.result.status, setup_data_chain_status::wraps);
    EXPECT_TRUE(w.seen.empty());
}

TEST(SetupDataRecords, IndirectRecordsNameTheirPayloadUnlessBareIndirect)
{
    // The bare form has SD_TYPE_INDIRECT with no other type combined into it, so its address and
    // length are not taken as a payload.
    setup_indirect bare = {SD_TYPE_INDIRECT, 0, 0x1000, 0x50000};
    setup_indirect real = {SD_TYPE_INDIRECT_FLAG | 1, 0, 0x1000, 0x50000};
    EXPECT_FALSE(setup_indirect_names_payload(bare));
    EXPECT_TRUE(setup_indirect_names_payload(real));
    EXPECT_EQ(SD_TYPE_MAX_ANNOUNCED, 0x80000009u);
}

TEST(SetupDataRecords, IndirectPayloadIsReadThroughTheChain)
{
    fake_phys mem;
    setup_indirect ind = {SD_TYPE_INDIRECT_FLAG | SD_TYPE_EFI_TABLES, 0, 96, 0x80000};
    std::vector<u8> data(sizeof(ind));
    std::memcpy(data.data(), &ind, sizeof(ind));
    mem.put_record(0x1000, 0, SD_TYPE_INDIRECT, data);
    setup_indirect got = {};
    setup_data_for_each(0x1000, mem, [&](const setup_data_record &rec) {
        // The length is checked before the read, so a record too short for a setup_indirect is not
        // read past its own data.
        if (rec.type == SD_TYPE_INDIRECT && rec.len >= sizeof(got)) {
            EXPECT_TRUE(mem.read(rec.data_addr(), &got, sizeof(got)));
        }
        return true;
    });
    // Nothing was put at 0x80000: the record's data only describes the payload, and that
    // description is all that is read.
    EXPECT_EQ(got.type, SD_TYPE_INDIRECT_FLAG | SD_TYPE_EFI_TABLES);
    EXPECT_EQ(got.addr, 0x80000u);
    EXPECT_EQ(got.len, 96u);
}

TEST(SetupDataWalk, IdentityReaderWalksRecordsInHostMemory)
{
    // The 4 extra bytes are the data that the second header's len announces.
    alignas(8) u8 second[sizeof(setup_data) + 4] = {};
    alignas(8) u8 first[sizeof(setup_data)] = {};
    // The identity reader takes an address as a pointer, so next must hold the real host address
    // of the second buffer.
    setup_data a = {reinterpret_cast<uintptr_t>(second), 3, 0};
    setup_data b = {0, SD_TYPE_CC_INFO, 4};
    std::memcpy(first, &a, sizeof(a));
    std::memcpy(second, &b, sizeof(b));
    std::vector<u32> types;
    auto result = setup_data_for_each(reinterpret_cast<uintptr_t>(first), identity_phys_reader{},
                                      [&](const setup_data_record &rec) {
                                          types.push_back(rec.type);
                                          return true;
                                      });
    EXPECT_EQ(result.status, setup_data_chain_status::ok);
    EXPECT_EQ(types, (std::vector<u32>{3, SD_TYPE_CC_INFO}));
}

TEST(SetupDataRanges, RecordsAndTheIndirectPayloadsTheyName)
{
    fake_phys mem;
    auto indirect = [](u32 type, u64 len, u64 addr) {
        setup_indirect ind = {type, 0, len, addr};
        std::vector<u8> data(sizeof(ind));
        std::memcpy(data.data(), &ind, sizeof(ind));
        return data;
    };
    mem.put_record(0x1000, 0x2000, SD_TYPE_PCI_ROM_IMAGE, std::vector<u8>(8));
    // Gives two ranges, the record itself (16 + 24 = 40 bytes) and then the payload of 0x4000 at
    // 0x80000.
    mem.put_record(0x2000, 0x3000, SD_TYPE_INDIRECT, indirect(SD_TYPE_INDIRECT | 5, 0x4000, 0x80000));
    // Bare SD_TYPE_INDIRECT: only the record's own 40 bytes are reported, and 0x90000 must not
    // appear.
    mem.put_record(0x3000, 0x4000, SD_TYPE_INDIRECT, indirect(SD_TYPE_INDIRECT, 0x100, 0x90000));
    mem.put_record(0x4000, 0, SD_TYPE_INDIRECT, std::vector<u8>(8)); // too short to name anything
    std::vector<std::pair<u64, u64>> ranges;
    auto r = setup_data_for_each_range(0x1000, mem, [&](u64 at, u64 size) { ranges.emplace_back(at, size); });
    EXPECT_EQ(r.status, setup_data_chain_status::ok);
    // Each record's range covers its header and data, and a payload comes right after the record
    // that names it, before the next record.
    EXPECT_EQ(ranges, (std::vector<std::pair<u64, u64>>{
                          {0x1000, 24}, {0x2000, 40}, {0x80000, 0x4000}, {0x3000, 40}, {0x4000, 24}}));
}

} // namespace
