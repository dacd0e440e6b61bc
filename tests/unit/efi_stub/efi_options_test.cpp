// The command-line words the stub acts on, alone and together.
#include "test_support.h"

#include "efi_console.h"
#include "efi_options.h"

using namespace efi_test;
using fake_uefi::Service;

namespace {

// A copy of the stub's option variables that can be compared in one step. The defaults are the
// values expected after reset_stub_state() and before any word is parsed.
struct Flags {
    bool nokaslr = false, noinitrd = false, no5lvl = false;
    // 1 for on, -1 for off, 0 when no valid value was given.
    int mem_encrypt = 0;
    bool nochunk = false, nosoftreserve = false, pci_dma_off = false;
    // "quiet" lowers it to 4 and "efi=debug" raises it to 10; whichever comes later on the line
    // wins.
    int threshold = 7;
    bool operator==(const Flags &) const = default;
};

// The values must stand in the order of the fields of Flags. Several are bool, so two that changed
// places would still compile.
Flags current_flags()
{
    return {efi_opt_nokaslr, efi_opt_noinitrd, efi_opt_no5lvl, efi_opt_mem_encrypt, efi_opt_nochunk,
            efi_opt_nosoftreserve, efi_opt_pci_dma_off, efi_print_threshold};
}

// Lets a failed comparison name each option instead of showing raw bytes.
std::ostream &operator<<(std::ostream &os, const Flags &f)
{
    return os << "{nokaslr " << f.nokaslr << ", noinitrd " << f.noinitrd << ", no5lvl " << f.no5lvl
              << ", mem_encrypt " << f.mem_encrypt << ", nochunk " << f.nochunk << ", nosoftreserve "
              << f.nosoftreserve << ", pci_dma_off " << f.pci_dma_off << ", threshold " << f.threshold
              << "}";
}

class EfiOptionsTest : public StubTest {
protected:
    efi_status_t parse(const std::string &line)
    {
        u64 address = fw->put_bytes(line.c_str(), line.size() + 1);
        // Starts as an error, so a success can only come from the call.
        efi_status_t status = EFI_LOAD_ERROR;
        run([&] { status = efi_parse_cmdline_options(address); });
        // The parser splits words in a copy of its own, and the caller's text must come through
        // untouched.
        EXPECT_EQ(std::string(fw->at<char>(address)), line) << "the command line itself is not changed";
        return status;
    }
};
EFI_BOTH_WIDTHS(EfiOptionsTest);

TEST_P(EfiOptionsTest, WordsAndTheirInterplay)
{
    // Applies a change to default flags, so a case names only what differs.
    auto with = [](auto change) {
        Flags f;
        change(f);
        return f;
    };
    struct Case {
        const char *line;
        Flags expected;
    };
    // Names must match whole and in lower case, and a switch such as nokaslr ignores its value. A
    // bare "--" ends the parsing, but "--=x" does not. A later efi= word resets nochunk and
    // nosoftreserve from an earlier one and keeps pci_dma_off. Inside one efi= list,
    // no_disable_early_pci_dma wins in either order. For mem_encrypt the last valid value counts
    // and an unknown one changes nothing. A quoted string is a single word, so nokaslr inside it
    // has no effect.
    const Case cases[] = {
        {"", {}},
        {"    ", {}},
        {"nokaslr", with([](Flags &f) { f.nokaslr = true; })},
        {"nokaslr=0", with([](Flags &f) { f.nokaslr = true; })},
        {"NOKASLR", {}},
        {"nokaslr -- noinitrd", with([](Flags &f) { f.nokaslr = true; })},
        {"--=x noinitrd", with([](Flags &f) { f.noinitrd = true; })},
        {"noinitrd no5lvl", with([](Flags &f) { f.noinitrd = f.no5lvl = true; })},
        {"quiet", with([](Flags &f) { f.threshold = 4; })},
        {"quiet efi=debug", with([](Flags &f) { f.threshold = 10; })},
        {"efi=debug quiet", with([](Flags &f) { f.threshold = 4; })},
        {"efi=nochunk efi=debug", with([](Flags &f) { f.threshold = 10; })},
        {"efi=nochunk,debug", with([](Flags &f) { f.nochunk = true, f.threshold = 10; })},
        {"efi=nosoftreserve", with([](Flags &f) { f.nosoftreserve = true; })},
        {"efi=nosoftreserve efi=nochunk", with([](Flags &f) { f.nochunk = true; })},
        {"efi=disable_early_pci_dma", with([](Flags &f) { f.pci_dma_off = true; })},
        {"efi=disable_early_pci_dma efi=nochunk", with([](Flags &f) { f.pci_dma_off = f.nochunk = true; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=debugx,nochunkx", {}},
        {"efi", {}},
        {"mem_encrypt=on", with([](Flags &f) { f.mem_encrypt = 1; })},
        {"mem_encrypt=off", with([](Flags &f) { f.mem_encrypt = -1; })},
        {"mem_encrypt=off,on", with([](Flags &f) { f.mem_encrypt = 1; })},
        {"mem_encrypt=on mem_encrypt=auto", with([](Flags &f) { f.mem_encrypt = 1; })},
        {"mem_encrypt=onx", {}},
        {"mem_encrypt", {}},
        {"root=/dev/sda \"quoted nokaslr\" console=ttyS0", {}},
        {"  nokaslr   quiet  ", with([](Flags &f) { f.nokaslr = true, f.threshold = 4; })},
    };
    for (const Case &c : cases) {
        // The options are global and add up, so each line has to start from the defaults.
        reset_stub_state();
        EXPECT_EQ(parse(c.line), EFI_SUCCESS) << c.line;
        EXPECT_EQ(current_flags(), c.expected) << c.line;
    }
    EXPECT_TRUE(fw->pool().empty()) << "the copy is freed";
}

TEST_P(EfiOptionsTest, NullCommandLineChangesNothing)
{
    run([&] { EXPECT_EQ(efi_parse_cmdline_options(0), EFI_SUCCESS); });
    EXPECT_EQ(current_flags(), Flags{});
    EXPECT_EQ(fw->calls(Service::AllocatePool), 0u);
}

TEST_P(EfiOptionsTest, VideoEfifbValuesGoToTheGraphicsParser)
{
    efifb_requests.clear();
    // What follows "efifb:" is handed over whole, even if empty and with its commas. Another
    // driver name, or video without an equals sign, hands over nothing.
    EXPECT_EQ(parse("video=efifb: video=vesafb:x video=efifb:list,auto video efifb:y"), EFI_SUCCESS);
    EXPECT_EQ(efifb_requests, (std::vector<std::string>{"", "list,auto"}));
}

TEST_P(EfiOptionsTest, OnlyTheFirst2047BytesAreParsed)
{
    // "nokaslr" begins at byte 2041 and is cut to "nokasl"; "noinitrd" begins after byte 2047.
    std::string line = std::string(2040, 'x') + " nokaslr noinitrd";
    line += std::string(3000 - line.size(), ' ') + "no5lvl";
    EXPECT_EQ(parse(line), EFI_SUCCESS);
    EXPECT_EQ(current_flags(), Flags{});
    EXPECT_EQ(fw->calls(Service::AllocatePool), 1u);

    reset_stub_state();
    // 2039 + 1 + 6 = 2046 bytes, one under the limit, so the last word is still read in full.
    std::string fits = std::string(2039, 'x') + " no5lvl";
    ASSERT_EQ(fits.size(), 2046u);
    EXPECT_EQ(parse(fits), EFI_SUCCESS);
    EXPECT_TRUE(efi_opt_no5lvl);
}

TEST_P(EfiOptionsTest, FailedCopyReturnsTheFirmwaresStatus)
{
    // Words are parsed only from the copy, so without it no option changes.
    fw->fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse("nokaslr quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current_flags(), Flags{});
    EXPECT_TRUE(fw->output_calls().empty()) << "nothing is printed here";
}

TEST_P(EfiOptionsTest, SoftReserveIsHonouredUnlessTurnedOff)
{
    EXPECT_TRUE(efi_soft_reserve_honoured());
    EXPECT_EQ(parse("efi=nosoftreserve"), EFI_SUCCESS);
    // efi_alloc_pages_at_random_slot() then also uses memory marked EFI_MEMORY_SP.
    EXPECT_FALSE(efi_soft_reserve_honoured());
}

TEST_P(EfiOptionsTest, QuietSilencesLaterInformation)
{
    run([&] { efi_log_printf(EFI_INFO "before\n"); });
    EXPECT_EQ(parse("quiet"), EFI_SUCCESS);
    // The threshold has fallen from 7 to 4 by now, so this message stays off the console while the
    // one printed before parsing remains.
    run([&] { efi_log_printf(EFI_INFO "after\n"); });
    EXPECT_EQ(fw->con_out_ascii(), "EFI stub: before\r\n");
}

} // namespace
