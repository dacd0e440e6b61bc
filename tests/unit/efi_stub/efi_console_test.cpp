// The stub's console: the leveled printer, UTF-8 to UTF-16 conversion and batching, and the
// keyboard wait.
#include "test_support.h"

#include "efi_console.h"

using namespace efi_test;
using fake_uefi::Service;

namespace {

class EfiConsoleTest : public StubTest {};
EFI_BOTH_WIDTHS(EfiConsoleTest);

TEST_P(EfiConsoleTest, LevelsThresholdAndPrefix)
{
    struct Case {
        int threshold;
        const char *format;
        const char *shown;
        int result;
    };
    // A marked message is shown only if its level is below the threshold: at 4 an error passes and
    // a warning does not. The result counts the message's own characters, without the prefix or
    // the added carriage return, so "info\n" gives 5, and a dropped message gives 0. In
    // "\0010zero" the octal escape ends after three digits, leaving the level digit 0 and the text
    // "zero".
    const Case cases[] = {
        {7, EFI_DEBUG "dropped\n", "", 0},
        {7, EFI_INFO "info\n", "EFI stub: info\r\n", 5},
        {7, EFI_ERROR "err", "EFI stub: err", 3},
        {10, EFI_DEBUG "dbg", "EFI stub: dbg", 3},
        {10, EFI_INFO "info", "EFI stub: info", 4},
        {4, EFI_WARNING "warn", "", 0},
        {4, EFI_INFO "info", "", 0},
        {4, EFI_ERROR "err", "EFI stub: err", 3},
        {4, "\0010zero", "EFI stub: zero", 4},
        {4, "plain", "plain", 5},            // no marker: never filtered, no prefix
        {7, EFI_CONT "more", "more", 4},     // continuation: marker dropped, no prefix
        {4, EFI_CONT "more", "more", 4},
        {7, "\0019x", "\0019x", 3},          // not a marker: printed as it stands
        {7, "\001", "\001", 1},
    };
    for (const Case &c : cases) {
        fw->clear_output();
        efi_print_threshold = c.threshold;
        // None of the cases expects -2, so a run that never reaches the assignment cannot pass by
        // accident.
        int r = -2;
        run([&] { r = efi_log_printf(c.format); });
        EXPECT_EQ(r, c.result) << c.format;
        EXPECT_EQ(fw->con_out_ascii(), c.shown) << c.format;
    }
}

TEST_P(EfiConsoleTest, FormatsThroughTheBootLibrary)
{
    // The 30 characters are 7 for "status ", 18 for the hexadecimal number, 4 for ", -3" and 1 for
    // the newline.
    run([&] { EXPECT_EQ(efi_log_printf(EFI_ERROR "status 0x%lx, %d\n", EFI_NOT_FOUND, -3), 30); });
    EXPECT_EQ(fw->con_out_ascii(), "EFI stub: status 0x800000000000000e, -3\r\n");
}

// Text of exactly 255 characters still fits and returns its length. One that is longer is printed
// up to that point, followed by a notice, and returns -1 instead of a count.
TEST_P(EfiConsoleTest, LongMessagesAreCutAt255Characters)
{
    std::string long_text(300, 'a');
    int r = 0;
    run([&] { r = efi_log_printf("%s", long_text.c_str()); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(fw->con_out_ascii(), std::string(255, 'a') + "[Message truncated]\r\n");

    fw->clear_output();
    std::string fits(255, 'b');
    run([&] { r = efi_log_printf("%s", fits.c_str()); });
    EXPECT_EQ(r, 255);
    EXPECT_EQ(fw->con_out_ascii(), fits);
}

TEST_P(EfiConsoleTest, Utf8BecomesUtf16AndMalformedBytesLatin1)
{
    struct Case {
        const char *utf8;
        std::u16string units;
    };
    // When a sequence is malformed, each of its bytes goes out as a unit of the same value, and a
    // following character such as 'z' is not swallowed. A code point above U+FFFF becomes a
    // surrogate pair: F0 9F 98 80 is U+1F600, sent as D83D DE00.
    const Case cases[] = {
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
        {"\xc3\xa9", u"\u00e9"},
        {"\xc0\x80", {0x00c0, 0x0080}},               // over-long
        {"\xed\xa0\x80", {0x00ed, 0x00a0, 0x0080}},   // an encoded surrogate
        {"\xf4\x90\x80\x80", {0xf4, 0x90, 0x80, 0x80}}, // above U+10FFFF
        {"\x80z", {0x80, 'z'}},                       // stray continuation byte
        {"\xf8\x88", {0xf8, 0x88}},                   // five leading ones
        {"\xe2\x82z", {0xe2, 0x82, 'z'}},             // sequence cut short
        {"\xe2\x82", {0xe2, 0x82}},                   // cut short by the end of the text
        {"a\nb", u"a\r\nb"},
    };
    for (const Case &c : cases) {
        fw->clear_output();
        run([&] { efi_out_utf8(c.utf8); });
        EXPECT_EQ(fw->con_out(), c.units) << c.utf8;
    }
}

// 400 units make three full batches of 126 and a rest of 22.
TEST_P(EfiConsoleTest, TextGoesOutInBatchesOf126Units)
{
    std::string text(400, 'x');
    run([&] { efi_out_utf8(text.c_str()); });
    std::vector<size_t> sizes;
    for (auto &call : fw->output_calls())
        sizes.push_back(call.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{126, 126, 126, 22}));

    // A pair that would cross the limit stays whole in its batch.
    fw->clear_output();
    // The pair starts after 125 units and brings the batch to 127, one above the usual limit, so
    // the batch buffer needs room for that extra unit. The newline then opens a second batch as
    // two units.
    std::string pairs = std::string(125, 'y') + "\xf0\x9f\x98\x80" + "\n";
    run([&] { efi_out_utf8(pairs.c_str()); });
    ASSERT_EQ(fw->output_calls().size(), 2u);
    EXPECT_EQ(fw->output_calls()[0].size(), 127u);
    EXPECT_EQ(fw->output_calls()[1], u"\r\n");
}

TEST_P(EfiConsoleTest, NothingIsSentForEmptyText)
{
    run([&] { efi_out_utf8(""); });
    EXPECT_TRUE(fw->output_calls().empty());
}

TEST_P(EfiConsoleTest, WaitKeyReturnsAPressedKey)
{
    fw->press_key(0, 'k');
    run([&] {
        efi_input_key key{}; // the firmware writes it: on the stub's (low) stack
        EXPECT_EQ(efi_wait_key_timeout(5000000, &key), EFI_SUCCESS);
        EXPECT_EQ(key.unicode_char, 'k');
    });
    EXPECT_TRUE(fw->events().empty()) << "the timer was closed";
}

TEST_P(EfiConsoleTest, WaitKeyTimesOut)
{
    run([&] {
        efi_input_key key{};
        // The timeout does not fit in 32 bits, so losing its high half would be noticed.
        // Microseconds become 100-ns units by a factor of ten: 4886718345 turns into 48867183450.
        EXPECT_EQ(efi_wait_key_timeout(0x123456789ull, &key), EFI_TIMEOUT);
    });
    EXPECT_EQ(fw->elapsed_100ns(), 0x123456789ull * 10) << "the 64-bit time in 100-ns units";
    EXPECT_TRUE(fw->events().empty());
}

// The missing input is detected before a timer event is created, so there is nothing to release.
TEST_P(EfiConsoleTest, WaitKeyWithoutConsoleInput)
{
    fw->remove_con_in();
    efi_input_key key{};
    run([&] { EXPECT_EQ(efi_wait_key_timeout(1000, &key), EFI_UNSUPPORTED); });
    EXPECT_EQ(fw->calls(Service::CreateEvent), 0u);
}

TEST_P(EfiConsoleTest, WaitKeyReleasesItsTimerOnFailures)
{
    efi_input_key key{};
    fw->fail(Service::CreateEvent, EFI_OUT_OF_RESOURCES);
    run([&] { EXPECT_EQ(efi_wait_key_timeout(1000, &key), EFI_OUT_OF_RESOURCES); });
    // The event was never created here, so closing it would be wrong.
    EXPECT_EQ(fw->calls(Service::CloseEvent), 0u);

    fw->fail(Service::SetTimer, EFI_INVALID_PARAMETER);
    run([&] { EXPECT_EQ(efi_wait_key_timeout(1000, &key), EFI_INVALID_PARAMETER); });
    fw->fail(Service::WaitForEvent, EFI_UNSUPPORTED);
    run([&] { EXPECT_EQ(efi_wait_key_timeout(1000, &key), EFI_UNSUPPORTED); });
    // The count covers all three runs: one close after the SetTimer failure and one after the
    // WaitForEvent failure. Each injected failure must wear off after use, or the later runs would
    // not get as far as the next service.
    EXPECT_EQ(fw->calls(Service::CloseEvent), 2u);
    EXPECT_TRUE(fw->events().empty());
}

} // namespace
