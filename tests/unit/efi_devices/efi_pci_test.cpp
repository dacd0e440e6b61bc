// Option ROMs and bus mastering against fake PCI I/O protocol instances.
#include "devices_support.h"

#include "efi_devices.h"
#include "efi_later.h"

#include <kavon/efi/uefi_devices.h>
#include <kavon/setup_data.h>

#include <cstring>
#include <map>

namespace efi_test {
namespace {

using fake_uefi::Args;

// What one fake PCI function reports. The defaults describe a network controller (class word
// 0x0200) on bus 0 without a ROM, with I/O, memory and bus mastering enabled in the command
// register (0x0007).
struct Device {
    u16 vendor = 0x8086, devid = 0x100e, class_code = 0x0200, command = 0x0007;
    u64 segment = 0, bus = 0, device = 3, function = 0;
    std::vector<u8> rom;
    // All ones means no override, because 0 is itself a size that the tests need to report.
    u64 rom_size_override = ~u64(0); // a RomSize that differs from the ROM's bytes
    // Reports a null image address while RomSize stays nonzero.
    bool null_image = false;
    std::vector<u32> failing_reads; // configuration offsets whose read fails
    bool location_fails = false, write_fails = false;
};

// One PCI I/O instance: configuration reads of 16-bit words, command-register writes recorded.
class FakePci {
public:
    // Slots are listed in the protocol's table order, so their position matters and not just their
    // name. Every function the stub has no reason to call is filled with unexpected(), which keeps
    // the later slots at the right place.
    FakePci(fake_uefi::Firmware &fw, Device d) : fw_(fw), d_(std::move(d))
    {
        std::vector<std::pair<const char *, fake_uefi::Handler>> slots;
        const char *names[] = {"PollMem", "PollIo", "Mem.Read", "Mem.Write", "Io.Read", "Io.Write"};
        for (const char *n : names)
            slots.push_back({n, unexpected(n)});
        slots.push_back({"Pci.Read", [this](Args &a) { return read(a); }});
        slots.push_back({"Pci.Write", [this](Args &a) { return write(a); }});
        const char *more[] = {"CopyMem", "Map", "Unmap", "AllocateBuffer", "FreeBuffer", "Flush"};
        for (const char *n : more)
            slots.push_back({n, unexpected(n)});
        slots.push_back({"GetLocation", [this](Args &a) { return location(a); }});
        const char *rest[] = {"Attributes", "GetBarAttributes", "SetBarAttributes"};
        for (const char *n : rest)
            slots.push_back({n, unexpected(n)});
        u64 image = d_.rom.empty() || d_.null_image ? 0 : fw.put_bytes(d_.rom.data(), d_.rom.size());
        u64 size = d_.rom_size_override != ~u64(0) ? d_.rom_size_override : d_.rom.size();
        // Two data members follow the functions: a 64-bit RomSize at either width, then the image
        // pointer of 4 or 8 bytes. That makes 12 or 16 bytes in all.
        std::vector<u8> data(8 + (fw.is32() ? 4 : 8));
        memcpy(data.data(), &size, 8);
        memcpy(data.data() + 8, &image, data.size() - 8);
        iface = fw.make_protocol(slots, data);
    }
    u64 iface = 0;
    // Holds each attempted value, including those of writes that were told to fail.
    std::vector<u16> command_writes;
    const Device &device() const { return d_; }

private:
    // Serves one 16-bit word per call. Offsets listed in failing_reads are refused first; any
    // offset outside the four known registers fails the test, so a new register read in the stub
    // needs an entry here.
    efi_status_t read(Args &a)
    {
        EXPECT_EQ(a.word(), iface);
        u64 width = a.word(), offset = a.word(), count = a.word(), buffer = a.word();
        EXPECT_EQ(width, EFI_PCI_IO_WIDTH_UINT16);
        EXPECT_EQ(count, 1u);
        for (u32 f : d_.failing_reads)
            if (f == offset)
                return EFI_DEVICE_ERROR;
        std::map<u64, u16> config = {{PCI_CONFIG_VENDOR_ID, d_.vendor}, {PCI_CONFIG_DEVICE_ID, d_.devid},
                                     {PCI_CONFIG_COMMAND, d_.command}, {PCI_CONFIG_CLASS, d_.class_code}};
        if (!config.count(offset)) {
            ADD_FAILURE() << "configuration read at 0x" << std::hex << offset;
            return EFI_UNSUPPORTED;
        }
        *fw_.at<u16>(buffer) = config[offset];
        return EFI_SUCCESS;
    }
    efi_status_t write(Args &a)
    {
        EXPECT_EQ(a.word(), iface);
        u64 width = a.word(), offset = a.word(), count = a.word(), buffer = a.word();
        EXPECT_EQ(width, EFI_PCI_IO_WIDTH_UINT16);
        EXPECT_EQ(offset, PCI_CONFIG_COMMAND);
        EXPECT_EQ(count, 1u);
        // Recorded before the failure check. The register value itself changes only on success, so
        // a later read sees what was really written.
        command_writes.push_back(*fw_.at<u16>(buffer));
        if (d_.write_fails)
            return EFI_DEVICE_ERROR;
        d_.command = command_writes.back();
        return EFI_SUCCESS;
    }
    efi_status_t location(Args &a)
    {
        EXPECT_EQ(a.word(), iface);
        // A braced list is evaluated left to right, so the addresses arrive in argument order:
        // segment, bus, device, function. The same words in a function call's arguments could be
        // taken in any order.
        u64 out[4] = {a.word(), a.word(), a.word(), a.word()};
        if (d_.location_fails)
            return EFI_DEVICE_ERROR;
        u64 v[4] = {d_.segment, d_.bus, d_.device, d_.function};
        for (int i = 0; i < 4; i++)
            fw_.write_uintn(out[i], v[i]);
        return EFI_SUCCESS;
    }

    fake_uefi::Firmware &fw_;
    Device d_;
};

// Fills a ROM with a pattern that depends on the seed: seed 1 gives 1, 14, 27 and so on, modulo
// 256. Images with seeds 1 and 2 differ at every offset, so a mix-up of two ROMs cannot go unseen.
std::vector<u8> rom_bytes(size_t n, u8 seed)
{
    std::vector<u8> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = u8(i * 13 + seed);
    return b;
}

class PciTest : public DeviceTest {
protected:
    // Adds a device on its own handle. The order of the calls gives each device its index in
    // handles_, which is how the tests name devices. The reference stays valid as more are added,
    // because pcis_ holds pointers.
    FakePci &add(Device d)
    {
        pcis_.push_back(std::make_unique<FakePci>(*fw, std::move(d)));
        u64 h = fw->new_handle();
        handles_.push_back(h);
        fw->install_protocol(h, EFI_PCI_IO_PROTOCOL_GUID, pcis_.back()->iface);
        return *pcis_.back();
    }
    void expect_disconnects()
    {
        // Replaces the service with one that turns each handle into its index and notes it in call
        // order. Zero driver and child arguments ask for every driver to be disconnected from the
        // controller. The hook belongs to the current fw, so it must be set again if that is
        // replaced.
        fw->set_boot_service(FAKE_UEFI_BS_SLOT(disconnect_controller), "DisconnectController",
                             [this](Args &a) {
                                 u64 h = a.word(), driver = a.word(), child = a.word();
                                 EXPECT_EQ(driver, 0u);
                                 EXPECT_EQ(child, 0u);
                                 for (size_t i = 0; i < handles_.size(); i++)
                                     if (handles_[i] == h)
                                         disconnected.push_back(i);
                                 return EFI_SUCCESS;
                             });
    }
    // The chain from bp's head, as record addresses.
    std::vector<u64> chain() const
    {
        std::vector<u64> r;
        // The limit of 16 records ends the walk even on a chain that loops.
        for (u64 a = bp.hdr.setup_data; a && r.size() < 16; a = fw->at<setup_data>(a)->next)
            r.push_back(a);
        return r;
    }
    void save() { run([&] { efi_save_pci_option_roms(&bp); }); }

    // The firmware's handlers point into these objects, so a test that replaces fw clears them and
    // handles_ together.
    std::vector<std::unique_ptr<FakePci>> pcis_;
    std::vector<u64> handles_;
    std::vector<size_t> disconnected;
};

TEST_P(PciTest, RomsBecomeRecordsInHandleOrder)
{
    Device a;
    a.rom = rom_bytes(0x800, 1);
    a.bus = 2;
    a.device = 5;
    a.function = 1;
    a.segment = 1;
    // Placed between two devices with ROMs, so it must be skipped without ending the walk or
    // leaving a gap in the chain.
    Device none; // no ROM
    Device b;
    b.vendor = 0x1234;
    b.devid = 0x1111;
    b.rom = rom_bytes(0x200, 7);
    add(a);
    add(none);
    add(b);
    save();
    std::vector<u64> records = chain();
    ASSERT_EQ(records.size(), 2u);
    const auto *ra = fw->at<pci_setup_rom>(records[0]);
    const auto *rb = fw->at<pci_setup_rom>(records[1]);
    EXPECT_EQ(ra->data.type, SD_TYPE_PCI_ROM_IMAGE);
    // The length counts what follows the 16-byte setup_data header. With 64 bytes ahead of the ROM
    // that adds 64 - 16 = 0x30, giving 0x830 in all.
    EXPECT_EQ(ra->data.len, 0x800u + 0x30);
    EXPECT_EQ(ra->pcilen, 0x800u);
    EXPECT_EQ(ra->vendor, 0x8086);
    EXPECT_EQ(ra->devid, 0x100e);
    EXPECT_EQ(ra->segment, 1u);
    EXPECT_EQ(ra->bus, 2u);
    EXPECT_EQ(ra->device, 5u);
    EXPECT_EQ(ra->function, 1u);
    // Pool memory is not cleared by the firmware, so the reserved bytes have to be zeroed by the
    // stub.
    EXPECT_EQ(std::vector<u8>(ra->reserved_14, ra->reserved_14 + 4), std::vector<u8>(4, 0));
    EXPECT_EQ(std::vector<u8>(ra->romdata, ra->romdata + 0x800), a.rom);
    EXPECT_EQ(rb->vendor, 0x1234);
    EXPECT_EQ(rb->data.next, 0u);
    EXPECT_EQ(std::vector<u8>(rb->romdata, rb->romdata + 0x200), b.rom);
    // One pool block per record, of the ROM's size and the 64-byte header, and no handle buffer.
    ASSERT_EQ(fw->pool().size(), 2u);
    EXPECT_EQ(fw->pool()[0].size, 0x800u + 64);
    EXPECT_EQ(fw->pool()[0].type, u32(EfiLoaderData));
    EXPECT_EQ(console(), "");
}

// The loader's record has to stay at the head, with the new one linked after it. Replacing the
// head would lose what the loader passed.
TEST_P(PciTest, RomRecordsFollowTheLoadersChain)
{
    auto *loader = static_cast<setup_data *>(fw->alloc_low(sizeof(setup_data) + 4));
    loader->type = 99;
    loader->len = 4;
    bp.hdr.setup_data = fw->low_address(loader);
    Device d;
    d.rom = rom_bytes(0x400, 3);
    add(d);
    save();
    std::vector<u64> records = chain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], fw->low_address(loader));
    EXPECT_EQ(fw->at<setup_data>(records[1])->type, SD_TYPE_PCI_ROM_IMAGE);
}

// Two records that point at each other have no end to append to. The stub must notice this instead
// of walking forever, leave both links as they were, and give back the record it had built.
TEST_P(PciTest, AChainThatLoopsTakesNoRecord)
{
    auto *loader = static_cast<setup_data *>(fw->alloc_low(2 * sizeof(setup_data)));
    loader[0].next = fw->low_address(&loader[1]);
    loader[1].next = fw->low_address(&loader[0]);
    bp.hdr.setup_data = fw->low_address(loader);
    Device d;
    d.rom = rom_bytes(0x200, 3);
    add(d);
    save();
    EXPECT_EQ(loader[0].next, fw->low_address(&loader[1]));
    EXPECT_EQ(loader[1].next, fw->low_address(&loader[0]));
    EXPECT_EQ(fw->pool().size(), 0u) << "the unlinked record is freed";
}

// The limit is inclusive: 0x1000000 bytes (16 MiB) are kept and one byte more is refused. A zero
// size or a null image also yields no record, and no pool may remain in any of the refused cases.
TEST_P(PciTest, RomSizeLimits)
{
    struct Case {
        u64 size;
        bool null_image;
        bool kept;
    };
    const Case cases[] = {
        {0x1000000, false, true}, {0x1000001, false, false}, {0, false, false}, {0x200, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        pcis_.clear();
        handles_.clear();
        // bp outlives the firmware, so its chain would otherwise still hold an address from the
        // previous one.
        bp.hdr.setup_data = 0;
        Device d;
        // In the zero case real bytes are still supplied, so that only the reported RomSize says
        // there is no ROM.
        d.rom = rom_bytes(c.size ? size_t(c.size) : 0x200, 5);
        d.rom_size_override = c.size;
        d.null_image = c.null_image;
        add(d);
        save();
        EXPECT_EQ(chain().size(), c.kept ? 1u : 0u);
        EXPECT_EQ(fw->pool().size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(0, memcmp(fw->at<pci_setup_rom>(chain()[0])->romdata, d.rom.data(), d.rom.size()));
        }
    }
}

// Each case breaks one step in building the first record. The second device must still get its
// record, and a pool of exactly one block shows that the failed one was released. A GetLocation
// failure is skipped without a message, unlike the two failed reads.
TEST_P(PciTest, AFailingDeviceIsSkippedAndFreed)
{
    struct Case {
        std::vector<u32> failing_reads;
        bool location_fails;
        const char *message;
    };
    const Case cases[] = {
        {{PCI_CONFIG_VENDOR_ID}, false, "EFI stub: ERROR: Failed to read rom->vendor\n"},
        {{PCI_CONFIG_DEVICE_ID}, false, "EFI stub: ERROR: Failed to read rom->devid\n"},
        {{}, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        pcis_.clear();
        handles_.clear();
        bp.hdr.setup_data = 0;
        Device bad;
        bad.rom = rom_bytes(0x200, 1);
        bad.failing_reads = c.failing_reads;
        bad.location_fails = c.location_fails;
        Device good;
        good.rom = rom_bytes(0x200, 2);
        good.vendor = 0x1af4;
        add(bad);
        add(good);
        save();
        ASSERT_EQ(chain().size(), 1u);
        EXPECT_EQ(fw->at<pci_setup_rom>(chain()[0])->vendor, 0x1af4);
        EXPECT_EQ(fw->pool().size(), 1u);
        EXPECT_EQ(console(), c.message);
    }
}

TEST_P(PciTest, NoHandleBufferNoRecords)
{
    Device d;
    d.rom = rom_bytes(0x200, 1);
    add(d);
    fw->fail(fake_uefi::Service::AllocatePool, EFI_OUT_OF_RESOURCES);
    save();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n");
    EXPECT_EQ(bp.hdr.setup_data, 0u);

    // The console text accumulates, so the first message must go before the second comparison.
    fw->clear_output();
    // Letting one allocation through moves the failure from the handle buffer to the ROM record.
    // The buffer then exists and has to be freed, which the empty pool below confirms.
    fw->fail(fake_uefi::Service::AllocatePool, EFI_OUT_OF_RESOURCES, 1);
    save();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for 'rom'\n");
    EXPECT_EQ(bp.hdr.setup_data, 0u);
    EXPECT_EQ(fw->pool().size(), 0u);
}

// Indices by order of adding: display 0, net1 1, net0 2, bridge 3, idle_bridge 4, unreadable 5.
// One pass disconnects devices that are not on bus 0, except displays; the other clears bus
// mastering on bridges.
TEST_P(PciTest, BusMasterOffDisconnectsAndClearsBridges)
{
    expect_disconnects();
    Device display;
    display.class_code = PCI_CLASS_DISPLAY_VGA;
    display.bus = 1;
    Device net1; // on bus 1
    net1.bus = 1;
    Device net0; // on bus 0
    Device bridge;
    bridge.class_code = PCI_CLASS_BRIDGE_PCI;
    bridge.command = 0x0007;
    Device idle_bridge;
    idle_bridge.class_code = PCI_CLASS_BRIDGE_PCI;
    idle_bridge.command = 0x0003;
    idle_bridge.bus = 1;
    Device unreadable; // a class-code read that fails skips it in both passes
    unreadable.bus = 2;
    unreadable.failing_reads = {PCI_CONFIG_CLASS};
    add(display);
    add(net1);
    add(net0);
    FakePci &b = add(bridge);
    FakePci &idle = add(idle_bridge);
    add(unreadable);
    run([&] { EXPECT_EQ(efi_pci_busmaster_off(), EFI_SUCCESS); });
    // Index 0 is spared as a display, 2 and 3 as being on bus 0, and 5 because its class is
    // unknown. The idle bridge is on bus 1, so being a bridge does not spare it.
    EXPECT_EQ(disconnected, (std::vector<size_t>{1, 4}));
    // Only bit 2, bus mastering, is cleared: 0x0007 becomes 0x0003. The idle bridge already reads
    // 0x0003, so it gets no write.
    EXPECT_EQ(b.command_writes, std::vector<u16>{0x0003});
    EXPECT_TRUE(idle.command_writes.empty());
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fw->pool().size(), 0u);
}

TEST_P(PciTest, BusMasterOffMessages)
{
    // No PCI I/O handles at all: nothing to say.
    run([&] { efi_pci_busmaster_off(); });
    EXPECT_EQ(console(), "");

    Device bridge;
    bridge.class_code = PCI_CLASS_BRIDGE_PCI;
    bridge.write_fails = true;
    // Both bridges refuse the write. Two messages and one write each show that the first failure
    // does not end the pass and that a write is not retried.
    Device second = bridge;
    expect_disconnects();
    FakePci &a = add(bridge);
    FakePci &b = add(second);
    run([&] { efi_pci_busmaster_off(); });
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\n"
                         "EFI stub: ERROR: Failed to disable PCI busmastering\n");
    EXPECT_EQ(a.command_writes.size(), 1u);
    EXPECT_EQ(b.command_writes.size(), 1u);

    struct Case {
        fake_uefi::Service service;
        unsigned skip;
        const char *message;
    };
    // Handles are located in two calls, one for the size and one for the contents. Skipping 0 or 1
    // calls makes each fail in turn, and in the second case the buffer is already allocated and
    // must be freed.
    const Case cases[] = {
        {fake_uefi::Service::LocateHandle, 0, "EFI stub: ERROR: Failed to locate PCI I/O handles'\n"},
        {fake_uefi::Service::LocateHandle, 1, "EFI stub: ERROR: Failed to locate PCI I/O handles'\n"},
        {fake_uefi::Service::AllocatePool, 0, "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n"},
    };
    for (const Case &c : cases) {
        fw->clear_output();
        fw->fail(c.service, EFI_DEVICE_ERROR, c.skip);
        run([&] { efi_pci_busmaster_off(); });
        // The two failing bridges are still installed, so an exact match also proves that the
        // function returned before reaching them.
        EXPECT_EQ(console(), c.message);
        EXPECT_EQ(fw->pool().size(), 0u);
    }
}

EFI_BOTH_WIDTHS(PciTest);

} // namespace
} // namespace efi_test
