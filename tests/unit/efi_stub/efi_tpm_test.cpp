// Measured boot: the tagged PCR 9 records through TCG2 and the confidential-computing protocol,
// the sizing of crypto-agile events, the event-log copy (crypto-agile and 1.2, with the final-
// events table) and the memory-overwrite request, against a fake measuring protocol that refuses
// malformed records as firmware does.
#include "test_support.h"

#include "efi_measure.h"
#include "efi_tpm.h"
#include "fake_uefi/fake_variables.h"

#include <kavon/efi/kavon_tables.h>
#include <kavon/efi/tcg.h>

#include <map>

using namespace efi_test;
using fake_uefi::Args;
using fake_uefi::Service;

namespace {

// Little-endian, byte by byte, so the logs and records can be built without padding: 26 becomes
// 0x1a, 0, 0, 0.
void put32(std::vector<u8> &v, u32 x)
{
    for (int i = 0; i < 4; i++)
        v.push_back(u8(x >> (8 * i)));
}
void put16(std::vector<u8> &v, u16 x)
{
    v.push_back(u8(x));
    v.push_back(u8(x >> 8));
}

constexpr u16 kSha1 = 0x0004, kSha256 = 0x000b;

// The first event of a crypto-agile log: a 1.2 header, then the spec-ID data with algs.
std::vector<u8> spec_id_event(const std::vector<std::pair<u16, u16>> &algs, const char *signature = "Spec ID Event03",
                              u32 claimed_algs = ~0u)
{
    std::string sig(signature);
    // The signature field is 16 bytes. "Spec ID Event03" has 15 characters and gets its
    // terminating zero here; shorter strings are filled up with zeros.
    sig.resize(16, '\0');
    std::vector<u8> data(sig.begin(), sig.end());
    put32(data, 0);                  // platform class
    data.insert(data.end(), {0, 2, 0, 2}); // version 2.0, errata 0, uintnsize 2
    // The default ~0u writes the true number of algorithms. Another value makes the event claim
    // more or fewer than it lists.
    put32(data, claimed_algs == ~0u ? u32(algs.size()) : claimed_algs);
    for (auto [id, size] : algs) {
        put16(data, id);
        put16(data, size);
    }
    data.push_back(0); // vendor info size
    std::vector<u8> e;
    // The header is 32 bytes: PCR, type, a 20-byte digest of zeros and the data size. With kAlgs
    // the data is 16 + 4 + 4 + 4 + 8 + 1 = 37 bytes, so the whole event takes 69.
    put32(e, 0);
    put32(e, EV_NO_ACTION);
    e.resize(e.size() + 20, 0);
    put32(e, u32(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

// A crypto-agile event with one digest per (algorithm, size) and event_size bytes of data.
std::vector<u8> agile_event(u32 pcr, u32 type, const std::vector<std::pair<u16, u16>> &digests, u32 event_size)
{
    // With kAlgs an event takes 12 + 22 + 34 + 4 = 72 bytes plus its data. Digest sizes are not
    // stored in it, so a reader has to take them from the spec-ID event at the start of the log.
    std::vector<u8> e;
    put32(e, pcr);
    put32(e, type);
    put32(e, u32(digests.size()));
    for (auto [id, size] : digests) {
        put16(e, id);
        e.resize(e.size() + size, u8(id));
    }
    put32(e, event_size);
    e.resize(e.size() + event_size, 0x5a);
    return e;
}

// The 1.2 format has one 20-byte digest without an algorithm number or a count, so an event takes
// 32 bytes plus its data and can be sized without the log's first event.
std::vector<u8> event12(u32 pcr, u32 type, u32 event_size)
{
    std::vector<u8> e;
    put32(e, pcr);
    put32(e, type);
    e.resize(e.size() + 20, 0x11);
    put32(e, event_size);
    e.resize(e.size() + event_size, 0x22);
    return e;
}

const std::vector<std::pair<u16, u16>> kAlgs = {{kSha1, 20}, {kSha256, 32}};

// The record is copied because the stub frees it after the call. For the measured data only the
// address and length are kept.
struct Measured {
    u64 flags, data, length;
    std::vector<u8> record;
};

// TCG2 or the confidential-computing measurement protocol, as firmware offers them.
class FakeMeasuring {
public:
    // The handlers capture this, so the object has to stay in place and alive as long as the
    // firmware may call the protocol.
    FakeMeasuring(fake_uefi::Firmware &fw, bool cc) : fw_(fw)
    {
        auto get_capability = [](Args &) -> efi_status_t {
            ADD_FAILURE() << "GetCapability is not asked";
            return EFI_UNSUPPORTED;
        };
        auto get_event_log = [this](Args &a) -> efi_status_t {
            a.word(); // This
            u32 format = u32(a.word());
            u64 location = a.word(), last = a.word(), truncated = a.word();
            formats_asked.push_back(format);
            auto it = logs.find(format);
            // A format no test has served is refused. Serving only the 1.2 log is how a test makes
            // the crypto-agile request fail.
            if (it == logs.end())
                return EFI_INVALID_PARAMETER;
            fw_.write_u64(location, it->second.first);
            fw_.write_u64(last, it->second.second);
            if (fw_.check_address(truncated, 1, "truncated flag"))
                *fw_.at<u8>(truncated) = 0;
            return EFI_SUCCESS;
        };
        auto hash = [this](Args &a) -> efi_status_t {
            a.word(); // This
            Measured m;
            // Flags, data address and length are 64 bits wide in both table widths, while This and
            // the record are pointers. Taking one with the wrong accessor would shift the
            // arguments after it on 32-bit firmware.
            m.flags = a.u64v();
            m.data = a.u64v();
            m.length = a.u64v();
            u64 record = a.word();
            // The fixed part is checked before its size field is read; the second check below then
            // covers the full length the record claims.
            if (!fw_.check_address(record, sizeof(efi_tcg2_tagged_event), "event record"))
                return EFI_INVALID_PARAMETER;
            // The PCR limit of 23 applies to TCG2 only. With confidential computing the same field
            // holds a measurement-register index.
            auto *head = fw_.at<efi_tcg2_tagged_event>(record);
            // What firmware refuses (the record is read by its Size).
            if (head->size < EFI_TCG2_EVENT_HEADER_SIZE + 4 || head->header_size != EFI_TCG2_EVENT_HEADER_SIZE ||
                head->header_version != EFI_TCG2_EVENT_HEADER_VERSION || (!cc_ && head->pcr_index > 23) ||
                !fw_.check_address(record, head->size, "event record") || !fw_.check_address(m.data, m.length, "data"))
                return EFI_INVALID_PARAMETER;
            m.record.assign(fw_.at<u8>(record), fw_.at<u8>(record) + head->size);
            measured.push_back(m);
            // The status is applied after recording, so a call told to fail still shows up in
            // measured. A malformed record is refused earlier and does not.
            return hash_status;
        };
        // The slots follow the member order of the protocol structures. Both protocols share the
        // first three, and the later ones must be added in order, or the stub would call the wrong
        // function.
        std::vector<std::pair<const char *, Handler>> slots = {
            {"GetCapability", get_capability}, {"GetEventLog", get_event_log}, {"HashLogExtendEvent", hash}};
        cc_ = cc;
        if (cc)
            slots.push_back({"MapPcrToMrIndex", [this](Args &a) -> efi_status_t {
                                 a.word(); // This
                                 u32 pcr = u32(a.word());
                                 u64 out = a.word();
                                 pcrs_mapped.push_back(pcr);
                                 if (map_status != EFI_SUCCESS)
                                     return map_status;
                                 // PCR 9 maps to 3 and any other to 0, so a stub that writes the
                                 // PCR number unmapped, or asks for the wrong PCR, produces a
                                 // different record.
                                 u32 mr = pcr == 9 ? 3 : 0;
                                 if (fw_.check_address(out, 4, "MR index"))
                                     memcpy(fw_.at<void>(out), &mr, 4);
                                 return EFI_SUCCESS;
                             }});
        else
            for (const char *name : {"SubmitCommand", "GetActivePcrBanks", "SetActivePcrBanks",
                                     "GetResultOfSetActivePcrBanks"})
                slots.push_back({name, [](Args &) -> efi_status_t {
                                     ADD_FAILURE() << "not asked";
                                     return EFI_UNSUPPORTED;
                                 }});
        u64 proto = fw.make_protocol(slots);
        fw.install_protocol(fw.new_handle(), cc ? EFI_CC_MEASUREMENT_PROTOCOL_GUID : EFI_TCG2_PROTOCOL_GUID, proto);
    }
    using Handler = fake_uefi::Handler;

    // Puts a log in firmware memory and answers GetEventLog(format) with it; last is the offset
    // of the last entry, or -1 for a last entry of 0.
    u64 serve(u32 format, const std::vector<u8> &log, long last)
    {
        u64 at = fw_.put_bytes(log.data(), log.size());
        // The firmware reports where the last entry starts and not where it ends, so last must be
        // the offset of an event's first byte.
        logs[format] = {at, last < 0 ? 0 : at + u64(last)};
        return at;
    }

    // Format to the start address and last-entry address. A test may change an entry after serve()
    // to give an answer that serve() would not build.
    std::map<u32, std::pair<u64, u64>> logs;
    std::vector<u32> formats_asked;
    std::vector<Measured> measured;
    std::vector<u32> pcrs_mapped;
    // Both statuses are read when the handler runs, so they can be set after construction.
    efi_status_t hash_status = EFI_SUCCESS;
    efi_status_t map_status = EFI_SUCCESS;

private:
    fake_uefi::Firmware &fw_;
    bool cc_ = false;
};

// 26 is the part before the text: 4 for the size, 14 for the header, 4 for the tag and 4 for the
// text length. The text counts with its terminating zero, so "LOADED_IMAGE::LoadOptions" gives 26
// + 26 = 52 bytes.
std::vector<u8> expected_record(u32 index, u32 tag, const char *text)
{
    std::vector<u8> r;
    u32 len = u32(strlen(text) + 1);
    put32(r, 26 + len);
    put32(r, 14);
    put16(r, 1);
    put32(r, index);
    put32(r, EV_EVENT_TAG);
    put32(r, tag);
    put32(r, len);
    r.insert(r.end(), text, text + len);
    return r;
}

class EfiTpmTest : public StubTest {
protected:
    efi_status_t measure(u64 address, u64 size, int event)
    {
        // Preset to a status no test expects, so a call that did not run cannot pass for a result.
        efi_status_t status = EFI_LOAD_ERROR;
        run([&] { status = efi_measure_into_pcr(address, size, event); });
        return status;
    }
    // The pointer goes straight into the firmware's memory and ends with that firmware. Null means
    // no table was installed.
    kavon_efi_tpm_eventlog *install_log()
    {
        run([] { efi_tpm_log_install(); });
        u64 t = fw->config_table(KAVON_EVENT_LOG_TABLE_GUID);
        return t ? fw->at<kavon_efi_tpm_eventlog>(t) : nullptr;
    }
    const fake_uefi::PoolBlock *pool_block(u64 address) const
    {
        for (auto &b : fw->pool())
            if (b.address == address)
                return &b;
        return nullptr;
    }
};
EFI_BOTH_WIDTHS(EfiTpmTest);

TEST_P(EfiTpmTest, Tcg2RecordsByteForByte)
{
    FakeMeasuring tpm(*fw, false);
    u64 options = fw->put_bytes("0123456789", 10);
    ASSERT_EQ(measure(options, 10, EFI_MEASURE_LOAD_OPTIONS), EFI_SUCCESS);
    u64 ramdisk = fw->put_bytes("ramdisk!", 8);
    ASSERT_EQ(measure(ramdisk, 8, EFI_MEASURE_INITRD), EFI_SUCCESS);
    ASSERT_EQ(tpm.measured.size(), 2u);
    EXPECT_EQ(tpm.measured[0].record, expected_record(9, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions"));
    EXPECT_EQ(tpm.measured[0].record.size(), 52u);
    EXPECT_EQ(tpm.measured[0].flags, 0u);
    // The protocol is given the caller's own address: the data is hashed where it lies, and only
    // the event record is allocated.
    EXPECT_EQ(tpm.measured[0].data, options);
    EXPECT_EQ(tpm.measured[0].length, 10u);
    EXPECT_EQ(tpm.measured[1].record, expected_record(9, 0x8F3B22EC, "Kavon initrd"));
    EXPECT_EQ(tpm.measured[1].data, ramdisk);
    EXPECT_TRUE(fw->pool().empty()) << "the records are freed";
}

TEST_P(EfiTpmTest, ConfidentialComputingMapsPcr9ToItsRegister)
{
    FakeMeasuring cc(*fw, true);
    u64 ramdisk = fw->put_bytes("rd", 2);
    ASSERT_EQ(measure(ramdisk, 2, EFI_MEASURE_INITRD), EFI_SUCCESS);
    EXPECT_EQ(cc.pcrs_mapped, std::vector<u32>{9});
    ASSERT_EQ(cc.measured.size(), 1u);
    // The record carries the mapped register 3 where TCG2 has PCR 9; tag and text stay the same.
    EXPECT_EQ(cc.measured[0].record, expected_record(3, 0x8F3B22EC, "Kavon initrd"));
}

TEST_P(EfiTpmTest, MeasurementFailures)
{
    struct Case {
        const char *what;
        bool protocol, cc;
        efi_status_t map, hash;
        Service fail_service;
        efi_status_t result;
        const char *console;
    };
    // No protocol at all is a silent "unsupported", while any failure after one was found is
    // reported. The status is printed in its 64-bit form in both widths, so EFI_DEVICE_ERROR reads
    // 0x8000000000000007 on 32-bit firmware too.
    const Case cases[] = {
        {"no protocol at all", false, false, 0, 0, Service::Count, EFI_UNSUPPORTED, ""},
        {"HashLogExtendEvent fails", true, false, 0, EFI_DEVICE_ERROR, Service::Count, EFI_DEVICE_ERROR,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n"},
        {"no pool for the record", true, false, 0, 0, Service::AllocatePool, EFI_OUT_OF_RESOURCES,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000009\r\n"},
        {"MapPcrToMrIndex fails", true, true, EFI_INVALID_PARAMETER, 0, Service::Count, EFI_INVALID_PARAMETER,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000002\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        std::unique_ptr<FakeMeasuring> proto;
        if (c.protocol) {
            proto = std::make_unique<FakeMeasuring>(*fw, c.cc);
            proto->map_status = c.map;
            proto->hash_status = c.hash;
        }
        if (c.fail_service != Service::Count)
            fw->fail(c.fail_service, EFI_OUT_OF_RESOURCES);
        u64 options = fw->put_bytes("ab", 2);
        EXPECT_EQ(measure(options, 2, EFI_MEASURE_LOAD_OPTIONS), c.result);
        EXPECT_EQ(fw->con_out_ascii(), c.console);
        EXPECT_TRUE(fw->pool().empty());
    }
}

TEST_P(EfiTpmTest, EventSizes)
{
    struct Case {
        const char *what;
        std::vector<u8> first, event;
        u32 size;
    };
    auto good = agile_event(9, EV_EVENT_TAG, kAlgs, 21);
    // A size of 0 means the event cannot be sized. The good event is 12 + 22 + 34 + 4 + 21 = 93
    // bytes. The row claiming 1000 algorithms would need 4000 bytes of list where the event has
    // room for two, so the claim must be checked against the event's own data size.
    const Case cases[] = {
        {"SHA-1 and SHA-256", spec_id_event(kAlgs), good, u32(12 + 22 + 34 + 4 + 21)},
        {"no event data", spec_id_event(kAlgs), agile_event(1, 4, kAlgs, 0), u32(12 + 22 + 34 + 4)},
        {"first event without the signature", spec_id_event(kAlgs, "Spec ID Event02"), good, 0},
        {"first event with no algorithms", spec_id_event({}), agile_event(9, 6, {}, 3), 0},
        {"count differs from the spec-ID event", spec_id_event(kAlgs),
         agile_event(9, 6, {{kSha256, 32}}, 21), 0},
        {"an algorithm the spec-ID event does not list", spec_id_event(kAlgs),
         agile_event(9, 6, {{kSha1, 20}, {0x000c, 48}}, 21), 0},
        {"more algorithms claimed than the spec-ID event holds", spec_id_event(kAlgs, "Spec ID Event03", 1000),
         good, 0},
        {"type and size 0", spec_id_event(kAlgs), agile_event(0, 0, kAlgs, 0), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        u64 first = fw->put_bytes(c.first.data(), c.first.size());
        u64 event = fw->put_bytes(c.event.data(), c.event.size());
        // Not 0, since 0 is the answer several rows expect and must come from the call.
        u32 size = 1;
        run([&] { size = tcg2_event_size(event, first); });
        EXPECT_EQ(size, c.size);
    }
}

TEST_P(EfiTpmTest, CryptoAgileLogIsCopiedToItsLastEventsEnd)
{
    FakeMeasuring tpm(*fw, false);
    auto log = spec_id_event(kAlgs);
    auto e1 = agile_event(0, 8, kAlgs, 40);
    auto e2 = agile_event(9, 6, kAlgs, 21);
    // Taken before the events are appended, while log still holds only the first one: 69 + 112 =
    // 181 is where e2 starts. With its 93 bytes the log ends at 274.
    size_t last = log.size() + e1.size();
    log.insert(log.end(), e1.begin(), e1.end());
    log.insert(log.end(), e2.begin(), e2.end());
    size_t whole = log.size();
    // Filled with 0xee so that a copy running past the last event would be noticed. The stub has
    // to find the end by sizing the event at last.
    log.resize(whole + 64, 0xee); // room the firmware keeps behind the log
    tpm.serve(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, long(last));
    auto *t = install_log();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tpm.formats_asked, std::vector<u32>{EFI_TCG2_EVENT_LOG_FORMAT_TCG_2});
    EXPECT_EQ(t->version, KAVON_TPM_LOG_VERSION_2);
    EXPECT_EQ(t->size, whole);
    EXPECT_EQ(t->final_events_preboot_size, 0u) << "no final-events table";
    EXPECT_EQ(std::vector<u8>(t->log, t->log + t->size), std::vector<u8>(log.begin(), log.begin() + long(whole)));
    auto *block = pool_block(fw->low_address(t));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, u32(EfiACPIReclaimMemory));
    // The 12 bytes beyond the log cover the table's own fields and a few spare bytes behind the
    // log, the first of which is checked next.
    EXPECT_EQ(block->size, whole + 12);
    EXPECT_EQ(t->log[whole], 0) << "the spare bytes are zeroed";
}

TEST_P(EfiTpmTest, FinalEventsTableIsSizedUpToItsFirstUnsizableEvent)
{
    struct Case {
        const char *what;
        u64 nr_events;
        bool zero_sized_second;
        u32 preboot;
    };
    // The sizes are 82, 92 and 102 bytes: 276 together, or 82 when the walk stops at the second
    // event.
    auto a = agile_event(9, 6, kAlgs, 10), b = agile_event(9, 6, kAlgs, 20), c = agile_event(9, 6, kAlgs, 30);
    const Case cases[] = {
        {"three events", 3, false, u32(a.size() + b.size() + c.size())},
        {"a zero-sized second event ends the walk", 3, true, u32(a.size())},
        {"no events", 0, false, 0},
        {"a count negative as 32 bits", 0xffffffffu, false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        FakeMeasuring tpm(*fw, false);
        auto log = spec_id_event(kAlgs);
        // The offset 0 makes the spec-ID event both the first and the last entry. It is still
        // needed, because the final events take their digest sizes from it.
        tpm.serve(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, 0);
        std::vector<u8> final_table;
        // The table starts with a 64-bit version and a 64-bit event count, each written as two
        // 32-bit halves with the low one first. The events follow without gaps.
        put32(final_table, 1);
        put32(final_table, 0);
        put32(final_table, u32(k.nr_events));
        put32(final_table, u32(k.nr_events >> 32));
        // An event with type 0 and no data is sized as 0, which ends the walk even though the
        // count promises more and a good event follows.
        auto second = k.zero_sized_second ? agile_event(0, 0, kAlgs, 0) : b;
        for (auto *e : {&a, &second, &c})
            final_table.insert(final_table.end(), e->begin(), e->end());
        fw->add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fw->put_bytes(final_table.data(), final_table.size()));
        auto *t = install_log();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->final_events_preboot_size, k.preboot);
    }
}

TEST_P(EfiTpmTest, LogShapes)
{
    struct Case {
        const char *what;
        bool cc;
        u32 format;       // the only format the firmware answers
        std::vector<u8> log;
        long last;        // offset of the last entry, -1 for 0
        bool installed;
        u8 version;
        u32 size;
    };
    auto bad_first = spec_id_event(kAlgs, "not a spec id");
    auto e = agile_event(9, 6, kAlgs, 21);
    std::vector<u8> bad_log = bad_first;
    bad_log.insert(bad_log.end(), e.begin(), e.end());
    std::vector<u8> good_log = spec_id_event(kAlgs);
    good_log.insert(good_log.end(), e.begin(), e.end());
    // The first event takes 32 + 5 = 37 bytes, so the second starts at offset 37 and, with 13
    // bytes of data, ends at 82.
    std::vector<u8> log12 = event12(0, 8, 5);
    auto second12 = event12(9, 6, 13);
    log12.insert(log12.end(), second12.begin(), second12.end());
    // When the last event cannot be sized its length counts as 0 and the copy stops at its start,
    // leaving that event out. A last entry of 0 means an empty log, and a table of size 0 is still
    // installed.
    const Case cases[] = {
        {"only the 1.2 log", false, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log12, 37, true, 1, 37 + 32 + 13},
        {"no spec-ID event: the copy ends at the last event's start", false, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
         bad_log, long(bad_first.size()), true, 2, u32(bad_first.size())},
        {"a last entry of 0", false, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, spec_id_event(kAlgs), -1, true, 2, 0},
        {"confidential-computing log", true, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, good_log,
         long(spec_id_event(kAlgs).size()), true, 2, u32(good_log.size())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        FakeMeasuring proto(*fw, c.cc);
        proto.serve(c.format, c.log, c.last);
        if (c.cc) { // the TCG2 final-events table is not the confidential-computing protocol's
            std::vector<u8> final_table = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
            final_table.insert(final_table.end(), e.begin(), e.end());
            fw->add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                                 fw->put_bytes(final_table.data(), final_table.size()));
        }
        auto *t = install_log();
        ASSERT_EQ(t != nullptr, c.installed);
        if (!t)
            continue;
        EXPECT_EQ(t->version, c.version);
        EXPECT_EQ(t->size, c.size);
        EXPECT_EQ(std::vector<u8>(t->log, t->log + t->size), std::vector<u8>(c.log.begin(), c.log.begin() + c.size));
        // In the confidential-computing row one valid event of 93 bytes is on offer in the
        // final-events table, so 0 shows that the table was left alone.
        EXPECT_EQ(t->final_events_preboot_size, 0u);
        EXPECT_EQ(fw->con_out_ascii(), "");
    }
}

TEST_P(EfiTpmTest, NoLogNoTable)
{
    struct Case {
        const char *what;
        bool protocol;
        bool last_below_start;
        Service fail;
        const char *console;
    };
    // Only the failed allocation is reported; the other three rows end without a message.
    const Case cases[] = {
        {"no protocol", false, false, Service::Count, ""},
        {"a last entry below the log's start", true, true, Service::Count, ""},
        {"no pool", true, false, Service::AllocatePool, "EFI stub: ERROR: Unable to allocate memory for event log\r\n"},
        {"installation fails", true, false, Service::InstallConfigurationTable, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        std::unique_ptr<FakeMeasuring> tpm;
        if (c.protocol) {
            tpm = std::make_unique<FakeMeasuring>(*fw, false);
            u64 at = tpm->serve(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, spec_id_event(kAlgs), 0);
            // serve() cannot place the last entry before the log, so the stored address is changed
            // directly. Subtracting the start from it would otherwise give a huge unsigned size.
            if (c.last_below_start)
                tpm->logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2].second = at - 64;
        }
        if (c.fail != Service::Count)
            fw->fail(c.fail, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(install_log(), nullptr);
        // In the installation case the copy had already been allocated, so an empty pool means it
        // was freed again.
        EXPECT_TRUE(fw->pool().empty());
        EXPECT_EQ(fw->con_out_ascii(), c.console);
    }
}

TEST_P(EfiTpmTest, MemoryOverwriteRequest)
{
    const efi_guid &mor = MEMORY_OVERWRITE_REQUEST_CONTROL_GUID;
    {
        // The inner scope ends this store before the loop below replaces the firmware under it.
        fake_uefi::Variables vars(*fw);
        run([] { efi_request_memory_overwrite(); });
        EXPECT_FALSE(vars.any_set()) << "absent: nothing is written";
        EXPECT_FALSE(vars.get(u"MemoryOverwriteRequestControl", mor));
    }
    // The whole byte is replaced by 1 and no old bits are kept: 0x7f becomes 1 as well. The
    // attributes have to come back as they were stored.
    for (u8 before : {u8(0), u8(1), u8(0x7f)}) {
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        fake_uefi::Variables vars(*fw);
        vars.put(u"MemoryOverwriteRequestControl", mor, {before}, 7);
        run([] { efi_request_memory_overwrite(); });
        auto v = vars.get(u"MemoryOverwriteRequestControl", mor);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->data, std::vector<u8>{1});
        EXPECT_EQ(v->attributes, 7u);
    }
    fw = std::make_unique<fake_uefi::Firmware>(GetParam());
    fake_uefi::Variables vars(*fw);
    vars.put(u"MemoryOverwriteRequestControl", mor, {0}, 7);
    // The error bit with 8 is EFI_WRITE_PROTECTED, as from firmware that has locked the variable.
    vars.fail_set(u"MemoryOverwriteRequestControl", (EFI_ERROR_BIT | 8));
    run([] { efi_request_memory_overwrite(); });
    EXPECT_EQ(fw->con_out_ascii(), "") << "a refused write is silent";
}

} // namespace
