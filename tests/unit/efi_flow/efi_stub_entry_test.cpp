// Whole stub runs on the fake firmware: the PE and handover starts, the order of the steps, the
// placement and its randomisation switches, the failure table, and the hand-over to the kernel
// core.
#include "flow_fakes.h"
#include "test_support.h"

#include "efi_console.h"
#include "efi_entry.h"
#include "efi_options.h"
#include "efi_stub.h"

#include <kavon/bootlib/boot_cmdline.h>

using namespace efi_test;
using fake_uefi::Args;
using fake_uefi::Service;

namespace {

constexpr u64 kTwoMiB = 0x200000;

// Builds the console text expected for a list of messages: each gets the stub's prefix, and a
// newline at its end becomes a carriage return and newline. "a\n" turns into "EFI stub: a\r\n". An
// empty list gives an empty string, which means a silent run.
std::string lines(const std::vector<std::string> &messages)
{
    std::string s;
    for (auto m : messages) {
        if (!m.empty() && m.back() == '\n')
            m = m.substr(0, m.size() - 1) + "\r\n";
        s += "EFI stub: " + m;
    }
    return s;
}

// Starts the stub through either of its entries on a fake firmware and reads the outcome from the
// fakes, the firmware and the boot_params block. Options, protocols and fake answers must be
// arranged after SetUp and before the start. Tests with several cases call SetUp for each one,
// since a start uses the firmware up.
class EfiStubEntryTest : public StubTest {
protected:
    void SetUp() override
    {
        StubTest::SetUp();
        flow::reset();
        // These globals belong to the stub and survive a run, so a pointer left by the previous
        // test would otherwise look like a result of this one.
        memmap_override_option = nullptr;
        current_boot_params = nullptr;
        // 64 MiB the stub may write; the kernel's 6 MiB go into one of its 2 MiB slots.
        ram = fw->add_backed_memory(0x4000);
        // The lowest address placement may choose: the start of the RAM, but not below 16 MiB,
        // rounded up to 2 MiB. With RAM at 0x1234000 this gives 0x1400000.
        first_slot = (std::max<u64>(ram, 0x1000000) + kTwoMiB - 1) & ~(kTwoMiB - 1);
        set_load_options(u"");
    }
    void set_load_options(const std::u16string &text)
    {
        // Makes a new handle on each call, so a test that sets its own options starts the image
        // from that handle and the empty options installed by SetUp play no part.
        image_handle = fw->new_handle();
        fw->install_protocol(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, make_loaded_image(*fw, utf16_bytes(text)));
    }
    // A PE start; true when the stub reached the kernel core.
    bool pe_start()
    {
        // run comes back whether the stub entered the kernel, called Exit or halted, so the fake's
        // flag is what tells success from failure.
        fw->run([&] { efi_pe_image_main(image_handle, fw->system_table()); });
        return flow::neighbours.entered;
    }
    // A handover start with a loader's block holding the command line.
    boot_params *loader_block(const char *cmdline)
    {
        auto *bp = static_cast<boot_params *>(fw->alloc_low(sizeof(boot_params)));
        // A null command line leaves the address field alone, which is how the test of a zero
        // address gets its block.
        if (cmdline) {
            u64 at = fw->put_bytes(cmdline, strlen(cmdline) + 1);
            bp->hdr.cmd_line_ptr = u32(at);
        }
        // The loader has to supply this limit on a handover. A PE start fills in the same value
        // itself.
        bp->hdr.initrd_addr_max = 0x7fffffff;
        return bp;
    }
    bool handover_start(boot_params *bp, u64 systab = 0)
    {
        // A systab of 0 stands for the firmware's real table, so a test passes an address only
        // when it wants another one.
        fw->run([&] { efi_stub_entry(image_handle, systab ? systab : fw->system_table(), bp); });
        return flow::neighbours.entered;
    }
    u64 exit_status() const
    {
        return fw->exit_status();
    }
    // The tests name statuses in their 64-bit form. On 32-bit firmware the error bit sits in bit
    // 31, so EFI_UNSUPPORTED reaches Exit as 0x80000003.
    efi_status_t expected_exit(efi_status_t s) const { return is32() ? efi::narrow_status(s) : s; }
    // Tells the kernel's pages from the stub's other allocations by their memory type. Null means
    // that they were never allocated or have been freed again.
    const fake_uefi::PageBlock *kernel_pages() const
    {
        for (auto &p : fw->pages())
            if (p.type == EfiLoaderCode)
                return &p;
        return nullptr;
    }
public:
    // Offers a 5000-byte RAM disk through LoadFile2 on the vendor media path. The status applies
    // to the size query alone: EFI_BUFFER_TOO_SMALL is the normal answer and lets the load go on,
    // while another error makes it fail. It is public because the failure table's lambdas call it
    // through a reference to this class, which protected access would not allow.
    void provide_ramdisk(efi_status_t size_answer)
    {
        u64 h = fw->new_handle();
        fw->set_device_path(h, fake_uefi::vendor_media_path(KAVON_EFI_INITRD_MEDIA_GUID));
        u64 proto = fw->make_protocol({{"LoadFile", [this, size_answer](Args &a) {
                                            a.word();
                                            a.word();
                                            a.word();
                                            u64 size_ptr = a.word(), buffer = a.word();
                                            // The stub calls twice: first without a buffer to
                                            // learn the size, then with one to have it filled. The
                                            // three words skipped before are the interface, the
                                            // path and the boot policy.
                                            if (!buffer) {
                                                fw->write_uintn(size_ptr, 5000);
                                                return size_answer;
                                            }
                                            memset(fw->at<void>(buffer), 0x5a, 5000);
                                            return EFI_SUCCESS;
                                        }}});
        fw->install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, proto);
    }

    u64 ram = 0, first_slot = 0;
    u64 image_handle = 0; // the image's handle
};
EFI_BOTH_WIDTHS(EfiStubEntryTest);

TEST_P(EfiStubEntryTest, PeStartReachesTheKernelCoreWithTheConvertedMap)
{
    set_load_options(u"console=ttyS0 kavon.script=x");
    memset(fw->at<void>(ram), 0xcc, 0x4000ull * EFI_PAGE_SIZE); // pages come back uncleared
    flow::neighbours.random_long = 0x8000000000000000ul; // virtual: the middle; physical slot: 0
    ASSERT_TRUE(pe_start());
    EXPECT_FALSE(fw->exit_called());
    EXPECT_TRUE(fw->boot_services_exited());

    boot_params *bp = flow::neighbours.entered_bp;
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(current_boot_params, bp);
    EXPECT_EQ(bp->hdr.type_of_loader, 0x21);
    EXPECT_EQ(bp->hdr.root_flags, 1);
    EXPECT_EQ(bp->hdr.vid_mode, 0xffff);
    EXPECT_EQ(bp->hdr.initrd_addr_max, 0x7fffffffu);
    // The RAM was filled with 0xcc before the start, so the zeros from here on prove that the stub
    // cleared the page it got for the block.
    EXPECT_EQ(bp->hdr.kernel_alignment, 0u);
    EXPECT_EQ(bp->hdr.init_size, 0u);
    EXPECT_EQ(bp->hdr.cmdline_size, 0u);
    EXPECT_EQ(bp->hdr.setup_data, 0u);
    EXPECT_EQ(bp->hdr.header, 0u) << "the image's own header is not copied";
    EXPECT_EQ(bp->sentinel, 0);
    EXPECT_EQ(bp->hdr.xloadflags, 0);
    EXPECT_EQ(bp->ext_ramdisk_image, 0u);
    EXPECT_STREQ(fw->at<char>(boot_params_cmd_line_ptr(*bp)), "console=ttyS0 kavon.script=x");
    // Compared as a whole, so no other load flag may be set either.
    EXPECT_EQ(bp->hdr.loadflags, LOADFLAG_KASLR);
    EXPECT_EQ(bp->secure_boot, 2);

    const auto *kernel = kernel_pages();
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->pages, flow::kOutputSize / EFI_PAGE_SIZE);
    EXPECT_EQ(kernel->address, first_slot) << "a physical seed of 0 takes the first slot";
    EXPECT_EQ(flow::neighbours.unpack_output, kernel->address);
    // The virtual range runs from 16 MiB to 1 GiB, less the kernel's footprint so that its end
    // still fits. The upper half of the seed scales into this span: 0x80000000 out of 2^32 is one
    // half, and the result is rounded down to 2 MiB.
    u64 span = 0x40000000 - 0x1000000 - flow::kFootprint;
    EXPECT_EQ(flow::neighbours.unpack_virt, (0x1000000 + span / 2) & ~(kTwoMiB - 1));
    // The jump uses the physical placement plus the entry's offset. The virtual address chosen
    // above plays no part in it.
    EXPECT_EQ(flow::neighbours.entered_address, kernel->address + 0x123);

    EXPECT_EQ(memcmp(&bp->efi_info.efi_loader_signature, is32() ? "EL32" : "EL64", 4), 0);
    EXPECT_GT(bp->e820_entries, 0);
    EXPECT_EQ(bp->alt_mem_k, 0x8000u);

    // The comparison is exact, so a step that is added, dropped or moved in the stub fails here.
    // Both random steps come before unpacking because placement needs their seed.
    EXPECT_EQ(flow::neighbours.steps,
              (std::vector<std::string>{"5level", "rng", "random:EFI", "unpack", "secure_boot",
                                        "memory_overwrite", "seed_table", "tpm_log", "graphics",
                                        "pci_roms", "apple", "unaccepted_table", "sev", "paging_switch"}));
    EXPECT_EQ(fw->con_out_ascii(), "");
}

TEST_P(EfiStubEntryTest, RandomSeedPicksTheVirtualAndThePhysicalSlot)
{
    flow::neighbours.rng_status = EFI_SUCCESS;
    // Each source supplies one half of the bits. The seed becomes all ones only if both were
    // mixed, and losing either would move the virtual or the physical choice away from the top.
    flow::neighbours.rng_value = 0xffffffff00000000ull; // the firmware's half
    flow::neighbours.random_long = 0x00000000ffffffffull; // mixed in: the last slot everywhere
    ASSERT_TRUE(pe_start());
    u64 span = 0x40000000 - 0x1000000 - flow::kFootprint;
    // Multiplying by 0xffffffff and shifting by 32 gives span - 1, so the start stays below the
    // end of the range. Rounding down to 2 MiB then keeps the whole footprint under 1 GiB, as the
    // next check confirms.
    u64 virt = (0x1000000 + ((span * 0xffffffffull) >> 32)) & ~(kTwoMiB - 1);
    EXPECT_EQ(flow::neighbours.unpack_virt, virt);
    EXPECT_LT(virt + flow::kFootprint, 0x40000000u);
    const auto *kernel = kernel_pages();
    ASSERT_NE(kernel, nullptr);
    u64 ram_end = ram + 0x4000ull * EFI_PAGE_SIZE;
    // The physical side is checked by its bounds and alignment, without naming the exact slot.
    EXPECT_GT(kernel->address, first_slot);
    EXPECT_LE(kernel->address + flow::kOutputSize, ram_end);
    EXPECT_EQ(kernel->address % kTwoMiB, 0u);
}

TEST_P(EfiStubEntryTest, NokaslrDrawsNothingAndTakesTheDefaults)
{
    set_load_options(u"nokaslr");
    // A seed that would push both choices to the top if it were used, so the default addresses
    // below show that it was not.
    flow::neighbours.random_long = 0xffffffffffffffffull;
    ASSERT_TRUE(pe_start());
    EXPECT_EQ(flow::neighbours.unpack_virt, 0x1000000u);
    ASSERT_NE(kernel_pages(), nullptr);
    EXPECT_EQ(kernel_pages()->address, first_slot);
    EXPECT_EQ(flow::neighbours.entered_bp->hdr.loadflags & LOADFLAG_KASLR, 0);
    // Ignoring the random value is not enough: neither the firmware's generator nor the fallback
    // may be asked at all.
    for (auto &s : flow::neighbours.steps)
        EXPECT_TRUE(s != "rng" && s != "random:EFI") << s;
}

TEST_P(EfiStubEntryTest, MemoryOverrideWordsSwitchOffOnlyPhysicalRandomisation)
{
    struct Case {
        const char *cmdline;
        const char *word; // null: physical randomisation stays
    };
    // A word counts where it begins a word, after a space or a tab too. "xmem=1 mem=1G" matches at
    // the second one, while "nomem=1 xhugepages=2" has no match and keeps both randomisations.
    for (const Case c : {Case{"mem=1G", "mem="}, Case{"ro mem=1G", "mem="},
                         Case{"xmem=1 mem=1G", "mem="}, Case{"xmem=1 memmap=1G$0x100000", "memmap="},
                         Case{"hugepages=4", "hugepages="}, Case{"a\tmemmap=exactmap", "memmap="},
                         Case{"nomem=1 xhugepages=2", nullptr}}) {
        SCOPED_TRACE(c.cmdline);
        SetUp();
        // The upper half, 0x80000000, moves the virtual address to the middle of its range, and
        // the lower half, all ones, asks for the last physical slot. Landing in the first slot
        // therefore means that physical randomisation was off.
        flow::neighbours.random_long = 0x80000000ffffffffull;
        boot_params *bp = loader_block(c.cmdline);
        ASSERT_TRUE(handover_start(bp));
        EXPECT_EQ(bp->hdr.loadflags & LOADFLAG_KASLR, LOADFLAG_KASLR);
        EXPECT_NE(flow::neighbours.unpack_virt, 0x1000000u) << "virtual randomisation stays";
        ASSERT_NE(kernel_pages(), nullptr);
        if (c.word) {
            EXPECT_EQ(kernel_pages()->address, first_slot);
            EXPECT_EQ(fw->con_out_ascii(),
                      lines({std::string(c.word) + " detected on the kernel command line - disabling physical KASLR\n"}));
        } else {
            EXPECT_NE(kernel_pages()->address, first_slot);
            EXPECT_EQ(fw->con_out_ascii(), "");
        }
    }
}

TEST_P(EfiStubEntryTest, OldAmiFirmwareGetsNoPhysicalRandomisation)
{
    struct Case {
        u32 revision;
        std::u16string vendor;
        bool physical;
    };
    // Both conditions must hold: a revision no newer than 0x20000 and exactly this vendor string.
    // The next revision, a shorter name and a longer one each keep randomisation.
    for (const Case &c : {Case{0x20000, u"American Megatrends", false}, Case{0x20001, u"American Megatrends", true},
                          Case{0x20000, u"American", true}, Case{0x20000, u"American Megatrends Inc.", true}}) {
        SCOPED_TRACE(c.revision);
        SetUp();
        // The firmware notice is a debug message and would not appear at the usual threshold, so
        // the comparison below would find an empty console.
        efi_print_threshold = 8; // debug messages too
        fw->set_revision(c.revision);
        fw->set_vendor(c.vendor);
        flow::neighbours.random_long = 0x80000000ffffffffull;
        // The override word too where randomisation is off: only the firmware is reported.
        ASSERT_TRUE(handover_start(loader_block(c.physical ? "ro" : "mem=1G")));
        ASSERT_NE(kernel_pages(), nullptr);
        EXPECT_EQ(kernel_pages()->address != first_slot, c.physical);
        if (!c.physical)
            EXPECT_EQ(fw->con_out_ascii(),
                      lines({"DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n"}))
                << "the override word is not reported as well";
    }
}

TEST_P(EfiStubEntryTest, HandoverKeepsTheLoadersBlockAndItsSecureBootState)
{
    boot_params *bp = loader_block("mem_encrypt=on");
    // A value already set by the loader must survive. The list of steps is checked further down to
    // show that the stub didn't even query the state.
    bp->secure_boot = 3;
    provide_ramdisk(EFI_BUFFER_TOO_SMALL);
    ASSERT_TRUE(handover_start(bp));
    EXPECT_EQ(flow::neighbours.entered_bp, bp);
    EXPECT_EQ(bp->secure_boot, 3);
    // A handover never looks up the loaded image, so code shared by both starts has to cope with a
    // zero here.
    EXPECT_EQ(loaded_image, 0u);
    EXPECT_EQ(bp->hdr.xloadflags & XLOADFLAG_MEM_ENCRYPTION, XLOADFLAG_MEM_ENCRYPTION);
    EXPECT_EQ(boot_params_ramdisk_size(*bp), 5000u);
    EXPECT_NE(boot_params_ramdisk_image(*bp), 0u);
    // The handler fills its buffer with 0x5a, so this shows that the block points at the loaded
    // data and not just at memory of the right size.
    EXPECT_EQ(*fw->at<u8>(boot_params_ramdisk_image(*bp)), 0x5a);
    for (auto &s : flow::neighbours.steps)
        EXPECT_NE(s, "secure_boot");

    SetUp();
    bp = loader_block("mem_encrypt=off");
    ASSERT_TRUE(handover_start(bp));
    EXPECT_EQ(bp->hdr.xloadflags, 0);
    // Unlike the first half, this block came with no secure-boot state, so the stub determined it
    // and stored the result.
    EXPECT_EQ(bp->secure_boot, 2);
}

// An address of 0 means that there is no command line. It must not be read as a string, and its
// absence leaves randomisation on.
TEST_P(EfiStubEntryTest, ZeroCommandLineAddressSkipsTheScanAndStillBoots)
{
    boot_params *bp = loader_block(nullptr);
    ASSERT_TRUE(handover_start(bp));
    EXPECT_EQ(memmap_override_option, nullptr);
    EXPECT_EQ(bp->hdr.loadflags & LOADFLAG_KASLR, LOADFLAG_KASLR);
}

TEST_P(EfiStubEntryTest, DxeServicesTableIsKeptOnlyWithItsSignature)
{
    struct Case {
        u64 signature;
        bool kept;
    };
    // The two signatures differ by one in the lowest byte, so the whole value has to be compared.
    for (const Case c : {Case{0x565245535f455844ull, true}, Case{0x565245535f455845ull, false}}) {
        SetUp();
        u64 table = fw->put_bytes(&c.signature, sizeof(c.signature));
        fw->add_config_table(EFI_DXE_SERVICES_TABLE_GUID, table);
        flow::neighbours.five_level_status = EFI_UNSUPPORTED; // stop right after the look-up
        EXPECT_FALSE(handover_start(loader_block("ro")));
        EXPECT_EQ(dxe_services, c.kept ? table : 0u);
        // The look-up precedes the five-level set-up, so its warning comes first in the expected
        // text.
        std::vector<std::string> messages;
        if (!c.kept)
            messages.push_back("WARNING: Ignoring DXE services table: invalid signature\n");
        messages.push_back("ERROR: efi_setup_5level_paging() failed!\n");
        messages.push_back("ERROR: efi_stub_entry() failed!\n");
        EXPECT_EQ(fw->con_out_ascii(), lines(messages));
    }
}

TEST_P(EfiStubEntryTest, MemoryAcceptanceProtocolFailureIsReportedAndTheBootGoesOn)
{
    const efi_guid acceptance = {0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};
    // Declared before the handler because the handler compares its first argument with the
    // interface address, which is known only once make_protocol has returned. The capture by
    // reference lets it see the final value.
    u64 proto = 0;
    int calls = 0;
    proto = fw->make_protocol({{"AllowUnacceptedMemory", [&](Args &a) {
                                    EXPECT_EQ(a.word(), proto) << "called with the interface";
                                    calls++;
                                    return EFI_DEVICE_ERROR;
                                }}});
    fw->install_protocol(fw->new_handle(), acceptance, proto);
    ASSERT_TRUE(handover_start(loader_block("ro")));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fw->con_out_ascii(), lines({"ERROR: Memory acceptance protocol failed\n"}));
}

// The failure table: the messages in order and the status that reaches Exit.
struct FailureCase {
    const char *name;
    // Runs on a fresh fixture just before the start, and may change the firmware, the fakes or
    // both.
    std::function<void(EfiStubEntryTest &, fake_uefi::Firmware &)> arrange;
    std::vector<std::string> messages;
    // In 64-bit form. The loop narrows it for 32-bit firmware before comparing.
    efi_status_t status;
};

TEST_P(EfiStubEntryTest, FailureTable)
{
    // The status at Exit isn't always the one that was injected: a device error from the RAM disk
    // or from the map read in exit_boot comes out as EFI_LOAD_ERROR, while allocation errors pass
    // through unchanged. The SEV-SNP case has a single message because it doesn't go through the
    // common failure report.
    const std::vector<FailureCase> cases = {
        {"unsupported SEV-SNP features",
         [](EfiStubEntryTest &, fake_uefi::Firmware &) { flow::neighbours.snp_bits = 0x40; },
         {"ERROR: Unsupported SEV-SNP features detected: 0x40\n"}, EFI_UNSUPPORTED},
        {"five-level set-up",
         [](EfiStubEntryTest &, fake_uefi::Firmware &) { flow::neighbours.five_level_status = EFI_OUT_OF_RESOURCES; },
         {"ERROR: efi_setup_5level_paging() failed!\n", "ERROR: efi_stub_entry() failed!\n"}, EFI_OUT_OF_RESOURCES},
        {"option parsing",
         [](EfiStubEntryTest &, fake_uefi::Firmware &fw) { fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES); },
         {"ERROR: Failed to parse options\n", "ERROR: efi_stub_entry() failed!\n"}, EFI_OUT_OF_RESOURCES},
        {"kernel pages",
         [](EfiStubEntryTest &, fake_uefi::Firmware &fw) { fw.fail(Service::AllocatePages, EFI_NOT_FOUND); },
         {"ERROR: Failed to decompress kernel\n", "ERROR: efi_stub_entry() failed!\n"}, EFI_NOT_FOUND},
        {"decompression",
         [](EfiStubEntryTest &, fake_uefi::Firmware &) {
             flow::neighbours.unpack_warning = "ZSTD-compressed data is corrupt";
         },
         {"WARNING: Decompression failed: ZSTD-compressed data is corrupt\n",
          "ERROR: Failed to decompress kernel\n", "ERROR: efi_stub_entry() failed!\n"},
         EFI_LOAD_ERROR},
        {"text not executable",
         [](EfiStubEntryTest &, fake_uefi::Firmware &fw) {
             // Refusing attribute calls is fatal only because the protocol exists. The other runs
             // install none, and the stub boots without it.
             fake_uefi::Handler refuse = [](Args &) { return EFI_DEVICE_ERROR; };
             u64 proto = fw.make_protocol({{"GetMemoryAttributes", refuse}, {"SetMemoryAttributes", refuse},
                                           {"ClearMemoryAttributes", refuse}});
             fw.install_protocol(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, proto);
         },
         {"WARNING: Failed to set EFI_MEMORY_RO attribute\n", "ERROR: Failed to decompress kernel\n",
          "ERROR: efi_stub_entry() failed!\n"},
         EFI_DEVICE_ERROR},
        {"RAM disk",
         [](EfiStubEntryTest &t, fake_uefi::Firmware &) { t.provide_ramdisk(EFI_DEVICE_ERROR); },
         {"ERROR: Failed to load initrd: 0x8000000000000001\n", "ERROR: efi_stub_entry() failed!\n"},
         EFI_LOAD_ERROR},
        {"exit_boot before ExitBootServices",
         [](EfiStubEntryTest &, fake_uefi::Firmware &fw) {
             // Placement reads the map first (two calls); exit_boot's own read comes next.
             fw.fail(Service::GetMemoryMap, EFI_DEVICE_ERROR, 2);
         },
         {"ERROR: exit_boot() failed!\n", "ERROR: efi_stub_entry() failed!\n"}, EFI_LOAD_ERROR},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        // An injected failure belongs to one firmware instance, so each case needs a new one
        // before arrange is called.
        SetUp();
        c.arrange(*this, *fw);
        EXPECT_FALSE(handover_start(loader_block("ro")));
        EXPECT_TRUE(fw->halted());
        EXPECT_TRUE(fw->exit_called());
        EXPECT_EQ(fw->exit_handle(), image_handle);
        EXPECT_EQ(exit_status(), expected_exit(c.status));
        EXPECT_EQ(fw->con_out_ascii(), lines(c.messages));
        // This failure comes after the pages were obtained, so the stub has to give them back
        // before it exits.
        if (std::string(c.name) == "decompression")
            EXPECT_EQ(kernel_pages(), nullptr) << "the kernel pages are freed";
    }
}

TEST_P(EfiStubEntryTest, WrongSystemTableSignatureExitsSilently)
{
    // Works on a copy because the firmware's own table must stay intact. Apart from the one bit
    // flipped in the signature the copy is complete, its console pointer included, so an empty
    // console means that the stub chose not to print through a table it had rejected.
    auto bad_table = [this] {
        size_t size = is32() ? sizeof(efi_system_table32) : sizeof(efi_system_table64);
        std::vector<u8> copy(size);
        memcpy(copy.data(), fw->at<void>(fw->system_table()), size);
        copy[0] ^= 1;
        return fw->put_bytes(copy.data(), size);
    };
    EXPECT_FALSE(handover_start(loader_block("ro"), bad_table()));
    EXPECT_TRUE(fw->exit_called());
    EXPECT_EQ(exit_status(), expected_exit(EFI_INVALID_PARAMETER));
    EXPECT_EQ(fw->con_out_ascii(), "");

    SetUp();
    u64 bad = bad_table();
    fw->run([&] { efi_pe_image_main(image_handle, bad); });
    EXPECT_TRUE(fw->exit_called());
    EXPECT_EQ(exit_status(), expected_exit(EFI_INVALID_PARAMETER));
    EXPECT_EQ(fw->con_out_ascii(), "");
    // The signature is checked before the loaded-image look-up, so no boot service is asked for a
    // protocol through the bad table.
    EXPECT_EQ(fw->calls(Service::HandleProtocol), 0u);
}

TEST_P(EfiStubEntryTest, PeEntryFailures)
{
    // No loaded-image protocol on the handle.
    fw->run([&] { efi_pe_image_main(image_handle + 1, fw->system_table()); });
    EXPECT_TRUE(fw->exit_called());
    EXPECT_EQ(exit_status(), expected_exit(EFI_UNSUPPORTED));
    EXPECT_EQ(fw->con_out_ascii(), lines({"ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n"}));

    // No page for the block.
    SetUp();
    fw->fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES);
    fw->run([&] { efi_pe_image_main(image_handle, fw->system_table()); });
    EXPECT_EQ(exit_status(), expected_exit(EFI_OUT_OF_RESOURCES));
    // This failure is reported by the exit status alone, unlike the missing protocol above.
    EXPECT_EQ(fw->con_out_ascii(), "");

    // No pool for the command line: the page is given back.
    SetUp();
    fw->fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
    fw->run([&] { efi_pe_image_main(image_handle, fw->system_table()); });
    EXPECT_EQ(exit_status(), expected_exit(EFI_OUT_OF_RESOURCES));
    // The block's page was allocated before the pool request failed, so it must have been
    // returned. The counter below also catches a free with a wrong address or size.
    EXPECT_TRUE(fw->pages().empty());
    EXPECT_EQ(fw->bad_frees(), 0u);
}

TEST_P(EfiStubEntryTest, AFailureAfterExitBootServicesHaltsWithoutAFirmwareCall)
{
    unsigned attempts = 0;
    fw->set_boot_service(FAKE_UEFI_BS_SLOT(exit_boot_services), "ExitBootServices", [&](Args &) {
        // Each call is refused and the map grows, so the single retry is used up and the stub has
        // to give up after two attempts.
        attempts++;
        fw->grow_map(1);
        return EFI_INVALID_PARAMETER;
    });
    EXPECT_FALSE(handover_start(loader_block("ro")));
    EXPECT_TRUE(fw->halted());
    EXPECT_EQ(attempts, 2u);
    // After ExitBootServices has been tried, the firmware may have shut down part of itself, so
    // Exit and console output are both ruled out and halting is all that remains.
    EXPECT_FALSE(fw->exit_called());
    EXPECT_EQ(fw->con_out_ascii(), "");
}

// The words have a priority that outranks their position: mem= wins in "hugepages=3 mem=1G" at
// offset 12 and in "memmap=1G mem=2G" at offset 10, although another word stands first. The byte
// 0xa0 counts as a space, so the word after it starts at offset 2.
TEST(EfiMemmapOverrideScan, FirstOccurrenceOfEachWordAtAWordStart)
{
    struct Case {
        const char *cmdline;
        long offset; // -1: none
    };
    // Any occurrence at a word start counts, not only a word's first occurrence.
    for (const Case c : {Case{"mem=1G", 0}, Case{"a mem=1G", 2}, Case{"xmem=1 mem=1G", 7},
                         Case{"xmem=1 xmem=2", -1}, Case{"xmemmap=1 memmap=2G", 10},
                         Case{"hugepages=3 mem=1G", 12}, Case{"memmap=1G mem=2G", 10},
                         Case{"a\xa0memmap=1", 2}, Case{"quiet", -1}, Case{"nomem=1 xhugepages=2", -1}}) {
        SCOPED_TRACE(c.cmdline);
        // There is no SetUp between the cases, so a scan that finds nothing must itself clear the
        // pointer left by the one before. A match points into the caller's string, which therefore
        // has to outlive its use.
        efi_memmap_override_scan(c.cmdline);
        if (c.offset < 0)
            EXPECT_EQ(memmap_override_option, nullptr);
        else
            EXPECT_EQ(memmap_override_option, c.cmdline + c.offset);
    }
}

} // namespace
