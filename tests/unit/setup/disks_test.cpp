// The disk probe against fake drives: EDD answers, "edd" options, MBR signatures, sector sizes.
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "fake_machine.h"

namespace {

// The defaults describe a healthy drive, so a test names just the fields that differ. The reported
// and the real sector size are separate because a BIOS may misstate one: with 256 reported and 512
// actual, a read writes twice what the probe was told.
struct fake_drive {
    bool edd = true;
    u16 bytes_per_sector = 512;
    u32 actual_sector = 512; // what a read really writes
    bool read_fails = false;
    bool boot_flag = true;
    u32 signature = 0;
};

struct disk_bios {
    std::map<u8, fake_drive> drives;
    std::vector<u32> read_buffers; // ES:BX offsets of the sector reads
};

void install_disk_bios(fake_machine &m, disk_bios &b)
{
    // Registered for the whole interrupt, so the handler picks the function from AH itself. A bare
    // return is a failure, since carry arrives set and stays so. The handler holds b by reference,
    // so b has to outlive the probe.
    m.interrupt(0x13, [&b](const bios_register_set &in, bios_register_set &out) {
        auto it = b.drives.find(in.dl);
        if (it == b.drives.end())
            return;
        fake_drive &d = it->second;
        switch (in.ah) {
        case 0x41:
            // The extension check answers only to 0x55AA in BX and returns the two bytes swapped.
            if (!d.edd || in.bx != 0x55AA)
                return;
            out.eflags &= ~EFLAGS_CF;
            out.bx = 0xAA55;
            out.ah = 0x30;
            out.cx = 0x0007;
            break;
        case 0x48: {
            auto *p = static_cast<edd_device_params *>(setup_pointer(in.esi));
            // The caller has to fill in the length before the call; 74 is the size expected here.
            EXPECT_EQ(p->length, 74);
            p->bytes_per_sector = d.bytes_per_sector;
            p->number_of_sectors = 2048;
            out.eflags &= ~EFLAGS_CF;
            break;
        }
        case 0x08:
            out.eflags &= ~EFLAGS_CF;
            // CL carries cylinder bits 8 and 9 on top of the six sector bits: 0xC0 gives 0x300,
            // and with CH the maximum cylinder is 0x334, leaving 0x3F sectors per track.
            out.ch = 0x34;
            out.cl = 0xC0 | 0x3F;
            out.dh = 0x0F;
            break;
        case 0x02: {
            // One sector in AL, then cylinder 0, sector 1 and head 0: the MBR.
            EXPECT_EQ(in.ax, 0x0201);
            EXPECT_EQ(in.cx, 0x0001);
            EXPECT_EQ(in.dh, 0);
            // Logged before the failure check, so read_buffers also counts reads that fail.
            b.read_buffers.push_back(in.ebx);
            if (d.read_fails)
                return;
            u8 *buf = static_cast<u8 *>(setup_pointer(in.ebx));
            // Fills the full real size, so a buffer chosen too small shows up as 0xEE bytes
            // outside it. The signature and boot flag go on top, which needs an actual_sector of
            // at least 512.
            std::memset(buf, 0xEE, d.actual_sector);
            std::memcpy(buf + 440, &d.signature, 4);
            buf[510] = d.boot_flag ? 0x55 : 0;
            buf[511] = d.boot_flag ? 0xAA : 0;
            out.eflags &= ~EFLAGS_CF;
            break;
        }
        }
    });
}

void heap_from_loader(u16 heap_end_ptr)
{
    // Writes straight into setup_boot_params, which the fake_machine constructor and
    // reset_setup_state() clear, so call this after either of them.
    setup_boot_params.hdr.loadflags |= LOADFLAG_CAN_USE_HEAP;
    setup_boot_params.hdr.heap_end_ptr = heap_end_ptr;
}

TEST(Disks, RecordsAndSignatures)
{
    fake_machine m;
    disk_bios b;
    // Each of the four drives differs in one respect: healthy, no boot flag, no EDD, failing read.
    b.drives[0x80] = {.signature = 0x11111111};
    b.drives[0x81] = {.boot_flag = false, .signature = 0x22222222};
    b.drives[0x82] = {.edd = false, .signature = 0x33333333};
    b.drives[0x83] = {.read_fails = true, .signature = 0x44444444};
    install_disk_bios(m, b);
    heap_from_loader(0xFE00);
    m.set_cmdline("");
    probe_bios_disks();
    EXPECT_EQ(m.screen, "Probing EDD (edd=off to disable)... ok\r\n");
    // Records are packed: 0x82 has no EDD and is skipped, so 0x83 lands in slot 2. Signatures are
    // instead indexed by drive number minus 0x80, so 0x82 keeps slot 2 there.
    ASSERT_EQ(setup_boot_params.eddbuf_entries, 3);
    const edd_info &e = setup_boot_params.eddbuf[0];
    EXPECT_EQ(e.device, 0x80);
    EXPECT_EQ(e.version, 0x30);
    EXPECT_EQ(e.interface_support, 7);
    EXPECT_EQ(e.legacy_max_cylinder, 0x334);
    EXPECT_EQ(e.legacy_max_head, 0x0F);
    EXPECT_EQ(e.legacy_sectors_per_track, 0x3F);
    EXPECT_EQ(e.params.number_of_sectors, 2048u);
    EXPECT_EQ(setup_boot_params.eddbuf[2].device, 0x83);
    // The last drive with a boot flag is 0x82; 0x81's sector had none but its word is kept.
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 3);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0x11111111u);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[1], 0x22222222u);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[2], 0x33333333u);
    // The read of 0x83 failed, so its slot keeps the zero from the reset.
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[3], 0u);
    // Every number from 0x80 to 0x8f is asked, answered or not.
    EXPECT_EQ(m.calls_to(0x13, 0x41).size(), 16u);
    EXPECT_EQ(m.calls_to(0x13, 0x02).size(), 16u);
}

TEST(Disks, EightEddDrivesKeepSixRecords)
{
    fake_machine m;
    disk_bios b;
    for (u8 d = 0x80; d < 0x88; d++)
        b.drives[d] = {};
    install_disk_bios(m, b);
    heap_from_loader(0xFE00);
    probe_bios_disks();
    // Records stop at six, drives 0x80 to 0x85, while the signature count still reaches eight.
    EXPECT_EQ(setup_boot_params.eddbuf_entries, 6);
    EXPECT_EQ(setup_boot_params.eddbuf[5].device, 0x85);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 8);
}

struct edd_option_case {
    // Null stands for a command line pointer at 1 MiB, which the probe treats as out of reach.
    const char *cmdline;
    bool records, signatures, message;
};

class EddOptions : public ::testing::TestWithParam<edd_option_case> {};

TEST_P(EddOptions, WhatRuns)
{
    fake_machine m;
    disk_bios b;
    b.drives[0x80] = {};
    install_disk_bios(m, b);
    heap_from_loader(0xFE00);
    const edd_option_case &c = GetParam();
    if (c.cmdline)
        m.set_cmdline(c.cmdline);
    else
        setup_boot_params.hdr.cmd_line_ptr = 0x100000;
    probe_bios_disks();
    EXPECT_EQ(setup_boot_params.eddbuf_entries, c.records ? 1 : 0);
    // Calls show which part ran: AH=41h for the records, AH=02h for the signatures. Empty results
    // alone could not tell a skipped part from a failed one.
    EXPECT_EQ(m.calls_to(0x13, 0x41).empty(), !c.records);
    EXPECT_EQ(m.calls_to(0x13, 0x02).empty(), !c.signatures);
    EXPECT_EQ(m.screen.empty(), !c.message);
}

// The option words match differently: "skipmbrandmore" still counts as skipmbr, whereas "offline"
// is not off and changes nothing. A following word such as "quiet" does not disturb "off".
INSTANTIATE_TEST_SUITE_P(Table, EddOptions,
                         ::testing::Values(edd_option_case{"", true, true, true},
                                           edd_option_case{"edd=skipmbr", true, false, true},
                                           edd_option_case{"edd=skipmbrandmore", true, false, true},
                                           edd_option_case{"edd=skip", true, false, true},
                                           edd_option_case{"edd=off", false, false, false},
                                           edd_option_case{"edd=offline", true, true, true},
                                           edd_option_case{"edd=on quiet", true, true, false},
                                           edd_option_case{"edd=off quiet", false, false, false},
                                           // No reachable line: both parts, and quiet.
                                           edd_option_case{nullptr, true, true, false}));

TEST(Disks, FourKibSectorsGetAnAlignedBufferBelowTheHeapEnd)
{
    fake_machine m;
    m.setup_end = 0x5A00;
    disk_bios b;
    b.drives[0x80] = {.bytes_per_sector = 4096, .actual_sector = 4096, .signature = 0xCAFE};
    install_disk_bios(m, b);
    // 0x5A00 rounded up to 4096 is 0x6000, and the sector then ends at 0x7000, exactly the heap
    // end, so the limit is exclusive. One byte less, as below, and the read must not happen.
    heap_from_loader(0x7000);
    probe_bios_disks();
    ASSERT_EQ(b.read_buffers.size(), 1u);
    // The segment starts at linear 0x10000, so an aligned linear address is an aligned offset.
    EXPECT_EQ(b.read_buffers[0], 0x6000u);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0xCAFEu);

    // The same drive with a heap that ends inside the buffer: no read, the slot stays 0.
    reset_setup_state();
    // The fake keeps its log across resets, so the first run's read has to be removed. The reset
    // also cleared the loader's heap fields, which is why they are set again.
    b.read_buffers.clear();
    heap_from_loader(0x6FFF);
    probe_bios_disks();
    EXPECT_TRUE(b.read_buffers.empty());
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0u);
}

struct sector_size_case {
    u16 reported;
    u32 actual;
};

class OddSectorSizes : public ::testing::TestWithParam<sector_size_case> {};

TEST_P(OddSectorSizes, BufferHoldsTheSectorAndStaysAboveTheData)
{
    fake_machine m;
    m.setup_end = 0x5A00;
    disk_bios b;
    b.drives[0x80] = {.bytes_per_sector = GetParam().reported, .actual_sector = GetParam().actual,
                      .signature = 0x5157};
    install_disk_bios(m, b);
    heap_from_loader(0xFE00);
    // Everything below setup_end is the program's own; it must come through untouched.
    std::memset(m.segment() + 0x4000, 0x77, 0x1A00);
    probe_bios_disks();
    // The fill covers 0x4000 + 0x1A00 = 0x5A00, the same range as this loop, and 0x77 differs from
    // the 0xEE a sector writes.
    for (u32 i = 0x4000; i < 0x5A00; i++)
        ASSERT_EQ(m.segment()[i], 0x77) << "byte " << std::hex << i << " overwritten";
    // Declining to read is a valid outcome here; if a read happens, the whole real sector must fit
    // between the data and the heap end.
    for (u32 off : b.read_buffers) {
        EXPECT_GE(off, 0x5A00u);
        EXPECT_LE(off + GetParam().actual, 0xFE00u);
    }
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], b.read_buffers.empty() ? 0u : 0x5157u);
}

// The room is 0xFE00 - 0x5A00 = 0xA400 bytes, so 0xF000 and 0xFFFF cannot fit. The sizes 256 and 0
// are reported for drives that write 512 bytes.
INSTANTIATE_TEST_SUITE_P(Table, OddSectorSizes,
                         ::testing::Values(sector_size_case{520, 520}, sector_size_case{256, 512},
                                           sector_size_case{0xF000, 0xF000}, sector_size_case{0xFFFF, 0xFFFF},
                                           sector_size_case{2048, 2048}, sector_size_case{0, 512}));

TEST(Disks, NoHeapNoSectorReads)
{
    fake_machine m;
    disk_bios b;
    b.drives[0x80] = {};
    install_disk_bios(m, b);
    // The constructor zeroed loadflags, so the pointer alone must not be believed.
    setup_boot_params.hdr.heap_end_ptr = 0xFE00; // but loadflags bit 7 clear
    probe_bios_disks();
    // The EDD record needs no heap; just the sector read depends on it.
    EXPECT_EQ(setup_boot_params.eddbuf_entries, 1);
    EXPECT_TRUE(b.read_buffers.empty());
}

} // namespace
