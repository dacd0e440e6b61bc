// Walking the setup_data chain. The chain comes from a loader, so the walk trusts none of it: it
// reads every header through a physical-memory reader, stops at a record it cannot read or whose
// extent wraps the address space, visits at most a bounded number of records and never visits a
// record twice, even when the chain loops back on itself.
//
// A physical-memory reader is any object with
//     bool read(u64 phys, void *dst, u32 len) const;
// that copies len bytes from physical address phys and returns false when they cannot be reached.
#pragma once
#include <kavon/setup_data.h>

// Far above any real chain: a few loader records, one memory-map overflow record, one record per
// PCI option ROM and the Apple properties blob.
inline constexpr u32 SETUP_DATA_CHAIN_LIMIT = 1024;

enum class setup_data_chain_status : u8 {
    ok,         // the chain ends with next = 0
    cycle,      // a record's next leads back to a record already in the chain
    too_long,   // more than the limit of distinct records
    unreadable, // a header the reader could not reach
    wraps,      // a record whose 16 + len bytes run past the top of the address space
};

// One record's header, as read from physical memory.
struct setup_data_record {
    u64 addr; // physical address of the header
    u64 next;
    u32 type;
    u32 len;

    constexpr u64 data_addr() const { return addr + sizeof(setup_data); }
    // Exclusive end of the bytes the record occupies; the walk refuses records whose end would
    // not fit in 64 bits, so this never wraps.
    constexpr u64 end() const { return addr + sizeof(setup_data) + len; }
};

struct setup_data_chain_result {
    setup_data_chain_status status;
    u32 records; // distinct, readable records from the start of the chain
};

// Copies straight from the address: for code running on an identity map of the chain.
struct identity_phys_reader {
    bool read(u64 phys, void *dst, u32 len) const
    {
        const volatile u8 *src = reinterpret_cast<const volatile u8 *>(static_cast<uintptr_t>(phys));
        u8 *out = static_cast<u8 *>(dst);
        for (u32 i = 0; i < len; i++)
            out[i] = src[i];
        return true;
    }
};

namespace kavon::detail {

template <class Reader>
setup_data_chain_status read_setup_data_record(const Reader &phys, u64 addr, setup_data_record &rec)
{
    if (addr > ~u64{0} - sizeof(setup_data))
        return setup_data_chain_status::wraps;
    setup_data hdr;
    if (!phys.read(addr, &hdr, sizeof(hdr)))
        return setup_data_chain_status::unreadable;
    if (hdr.len > ~u64{0} - sizeof(setup_data) - addr)
        return setup_data_chain_status::wraps;
    rec = {addr, hdr.next, hdr.type, hdr.len};
    return setup_data_chain_status::ok;
}

// Steps from addr through n next links; reads only records already checked.
template <class Reader> u64 setup_data_advance(const Reader &phys, u64 addr, u32 n)
{
    for (u32 i = 0; i < n && addr != 0; i++) {
        setup_data_record rec;
        if (read_setup_data_record(phys, addr, rec) != setup_data_chain_status::ok)
            return 0;
        addr = rec.next;
    }
    return addr;
}

} // namespace kavon::detail

// Checks the chain without visiting it. Cycles are found with Brent's algorithm, which needs no
// memory of the addresses seen: a cycle whose records number at most `limit` shows up within
// 3 * limit steps, so a walk that gets that far without one has `limit` distinct records.
template <class Reader>
setup_data_chain_result setup_data_chain_check(u64 first, const Reader &phys,
                                               u32 limit = SETUP_DATA_CHAIN_LIMIT)
{
    using kavon::detail::read_setup_data_record;
    using kavon::detail::setup_data_advance;
    const u64 max_steps = 3 * u64{limit} + 2;
    u64 steps = 0;
    u64 addr = first;
    u64 tortoise = first;
    u64 power = 1, lam = 0;
    auto capped = [&](setup_data_chain_status st, u64 n) {
        if (n > limit)
            return setup_data_chain_result{setup_data_chain_status::too_long, limit};
        return setup_data_chain_result{st, static_cast<u32>(n)};
    };
    while (addr != 0) {
        if (steps == max_steps)
            return {setup_data_chain_status::too_long, limit};
        setup_data_record rec;
        setup_data_chain_status st = read_setup_data_record(phys, addr, rec);
        if (st != setup_data_chain_status::ok)
            return capped(st, steps);
        steps++;
        lam++;
        if (rec.next == tortoise) {
            // lam is the cycle's length; its first record is mu steps from the start.
            u64 a = first;
            u64 b = setup_data_advance(phys, first, static_cast<u32>(lam));
            u64 mu = 0;
            while (a != b) {
                a = setup_data_advance(phys, a, 1);
                b = setup_data_advance(phys, b, 1);
                mu++;
            }
            return capped(setup_data_chain_status::cycle, mu + lam);
        }
        if (lam == power) {
            tortoise = rec.next;
            power *= 2;
            lam = 0;
        }
        addr = rec.next;
    }
    return capped(setup_data_chain_status::ok, steps);
}

// Visits each distinct readable record in chain order, at most `limit` of them, then reports how
// the chain ended. Records before a fault are still visited, so callers that must keep clear of
// the chain's memory see every record they can. visit(const setup_data_record &) returns false to
// stop early (the result then still describes the whole chain).
template <class Reader, class Visit>
setup_data_chain_result setup_data_for_each(u64 first, const Reader &phys, Visit &&visit,
                                            u32 limit = SETUP_DATA_CHAIN_LIMIT)
{
    setup_data_chain_result result = setup_data_chain_check(first, phys, limit);
    u64 addr = first;
    for (u32 i = 0; i < result.records; i++) {
        setup_data_record rec;
        if (kavon::detail::read_setup_data_record(phys, addr, rec) != setup_data_chain_status::ok)
            break; // the memory changed under us; what was checked is all we have
        if (!visit(static_cast<const setup_data_record &>(rec)))
            break;
        addr = rec.next;
    }
    return result;
}

// Visits every physical range the chain keeps in use: each record (header and data) and the
// payload of each indirect record that names one. visit(u64 start, u64 size) is called for each,
// in chain order; the result describes the chain as setup_data_for_each's does.
template <class Reader, class Visit>
setup_data_chain_result setup_data_for_each_range(u64 first, const Reader &phys, Visit &&visit,
                                                  u32 limit = SETUP_DATA_CHAIN_LIMIT)
{
    return setup_data_for_each(
        first, phys,
        [&](const setup_data_record &rec) {
            visit(rec.addr, rec.end() - rec.addr);
            if (rec.type == SD_TYPE_INDIRECT && rec.len >= sizeof(setup_indirect)) {
                setup_indirect ind;
                if (phys.read(rec.data_addr(), &ind, sizeof(ind)) && setup_indirect_names_payload(ind))
                    visit(ind.addr, ind.len);
            }
            return true;
        },
        limit);
}
