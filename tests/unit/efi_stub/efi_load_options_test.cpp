// Load options: the EFI_LOAD_OPTION repair and the UTF-16 to UTF-8 command line.
#include "test_support.h"

#include "efi_load_options.h"

#include <cstdlib>

using namespace efi_test;
using fake_uefi::Service;

namespace {

// Returns a std::u16string that can be joined to u'\0' with more text after it. A single literal
// with a NUL inside would be cut there when turned into a string.
std::u16string ascii(const std::string &s) { return fake_uefi::utf16(s); }

// An EFI_LOAD_OPTION: attributes, description, device-path nodes, optional data.
struct Descriptor {
    u32 attributes = 1;
    std::u16string description = u"Kavon";
    bool terminate_description = true;
    // Each node begins with a type, a subtype and a little-endian 16-bit length that includes this
    // 4-byte header. The first node is 8 bytes long and carries "\k" in UTF-16; 0x7f, 0xff, 4, 0
    // ends the path. Together they take 12 bytes.
    std::vector<std::vector<u8>> nodes = {{4, 4, 8, 0, '\\', 0, 'k', 0}, {0x7f, 0xff, 4, 0}};
    // Added to the true byte length of the nodes when the header is written, so a nonzero value
    // makes the header disagree with the list.
    int list_length_delta = 0;
    std::vector<u8> optional;

    // Lays the parts out back to back: 4 bytes of attributes, 2 bytes of list length, description,
    // NUL, nodes, optional data. With the defaults that is 6 + 10 + 2 + 12 = 30 bytes, so optional
    // data starts at offset 30.
    std::vector<u8> bytes() const
    {
        std::vector<u8> list;
        for (auto &n : nodes)
            list.insert(list.end(), n.begin(), n.end());
        std::vector<u8> b(6);
        memcpy(b.data(), &attributes, 4);
        // Only the length field takes the delta, never the list itself: 12 bytes of nodes with a
        // delta of 2 are announced as 14. The sum is done in int so that a negative delta works
        // too.
        u16 len = u16(int(list.size()) + list_length_delta);
        memcpy(b.data() + 4, &len, 2);
        auto d = utf16_bytes(description);
        b.insert(b.end(), d.begin(), d.end());
        if (terminate_description)
            b.insert(b.end(), {0, 0});
        b.insert(b.end(), list.begin(), list.end());
        b.insert(b.end(), optional.begin(), optional.end());
        return b;
    }
};

class EfiLoadOptionsTest : public StubTest {
protected:
    // The command line the stub builds from these load options.
    std::string convert(const std::vector<u8> &options)
    {
        return convert_at(make_loaded_image(*fw, options));
    }
    // Runs the conversion inside the fake firmware and returns a copy of the line, after checking
    // how the stub allocated it.
    std::string convert_at(u64 image)
    {
        char *line = nullptr;
        run([&] { line = efi_load_options_to_cmdline(image); });
        // ASSERT_NE cannot be used in a function that returns a value, so a null is recorded here
        // and then replaced by a text that no case expects.
        EXPECT_NE(line, nullptr);
        if (!line)
            return "<null>";
        // The result is its own pool block of exactly its length plus the NUL.
        bool found = false;
        // Pool records hold firmware addresses while the stub returned a host pointer, hence the
        // translation before comparing. Blocks from earlier conversions may still be in the list,
        // so the block is looked up by address.
        for (auto &p : fw->pool())
            if (p.address == fw->low_address(line)) {
                found = true;
                EXPECT_EQ(p.type, u32(EfiLoaderData));
                EXPECT_EQ(p.size, strlen(line) + 1);
            }
        EXPECT_TRUE(found);
        return line;
    }
};
EFI_BOTH_WIDTHS(EfiLoadOptionsTest);

TEST_P(EfiLoadOptionsTest, TextBecomesTheCommandLine)
{
    struct Case {
        const char *what;
        std::vector<u8> options;
        std::string line;
    };
    // The std::u16string parameter also accepts a braced list of code units, which is how unpaired
    // surrogates are written below.
    auto u = [](const std::u16string &s) { return utf16_bytes(s); };
    // The pair 0xd83d, 0xde00 joins to U+1F600 and gives four UTF-8 bytes. An unpaired surrogate
    // becomes U+FFFD, bytes ef bf bd, except a high one in the last unit, which is dropped. Seven
    // bytes hold three whole units, so the last 'd' is lost. The literal before "b" is split
    // because b is a hex digit and would otherwise extend the \xbd escape.
    const Case cases[] = {
        {"no options", {}, ""},
        {"plain", u(u"root=/dev/sda quiet"), "root=/dev/sda quiet"},
        {"ends at a NUL", u(ascii("one two") + u'\0' + ascii("hidden")), "one two"},
        {"ends at a line feed", u(u"one\ntwo"), "one"},
        {"odd last byte ignored", {'a', 0, 'b', 0, 'c', 0, 'd'}, "abc"},
        {"non-ASCII", u({0x00e9, 0x20ac, 0xd83d, 0xde00}), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"lone low surrogate", u({0xdc00}), "\xef\xbf\xbd"},
        {"high surrogate then text", u({0xd800, 'b'}), "\xef\xbf\xbd" "b"},
        {"high surrogate at the very end", u({'a', 0xd800}), "a"},
        {"initrd words stay", u(u"initrd=\\a.img x"), "initrd=\\a.img x"},
    };
    for (const Case &c : cases) {
        fw->clear_output();
        EXPECT_EQ(convert(c.options), c.line) << c.what;
        EXPECT_TRUE(fw->output_calls().empty()) << c.what;
    }
}

TEST_P(EfiLoadOptionsTest, LengthLimitCutsAtTheLastUnquotedBlank)
{
    struct Case {
        std::string text;
        size_t expected_length;
        const char *message;
    };
    // The limit is 2047 bytes of UTF-8, not UTF-16 units: 2045 letters and a two-byte character
    // just fit. 1900 + 1 + 147 is 2048, one too many, so the line ends before the blank at 1900.
    // In the next case the tab at 1501 is the last blank within the limit. A blank inside quotes
    // does not count, and with no usable blank the whole line goes.
    const Case cases[] = {
        {std::string(2047, 'a'), 2047, ""},
        {std::string(2045, 'a') + "\xc3\xa9", 2047, ""},
        {std::string(1900, 'a') + " " + std::string(147, 'b'), 1900,
         "EFI stub: ERROR: Command line is too long: truncated to 1900 bytes\r\n"},
        {std::string(1000, 'a') + " " + std::string(500, 'b') + "\t" + std::string(1499, 'c'), 1501,
         "EFI stub: ERROR: Command line is too long: truncated to 1501 bytes\r\n"},
        {"\"" + std::string(1500, 'a') + " " + std::string(1498, 'b') + "\"", 0,
         "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n"},
        {std::string(3000, 'z'), 0, "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n"},
    };
    for (const Case &c : cases) {
        fw->clear_output();
        std::u16string text;
        for (size_t i = 0; i < c.text.size(); i++) {
            // Where plain char is signed, the byte 0xc3 would be negative and never equal 0xc3, so
            // it is read as unsigned.
            unsigned char ch = c.text[i];
            if (ch == 0xc3) { // the one two-byte character used above
                text.push_back(0xe9);
                i++;
            } else {
                text.push_back(ch);
            }
        }
        std::string line = convert(utf16_bytes(text));
        EXPECT_EQ(line.size(), c.expected_length);
        EXPECT_EQ(line, c.text.substr(0, c.expected_length));
        EXPECT_EQ(fw->con_out_ascii(), c.message);
    }
}

TEST_P(EfiLoadOptionsTest, DescriptorIsRepairedToItsOptionalData)
{
    Descriptor d;
    d.optional = utf16_bytes(u"console=ttyS0");
    EXPECT_EQ(convert(d.bytes()), "console=ttyS0");
    EXPECT_EQ(fw->con_out_ascii(),
              "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
              "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");

    // A second repair in the same boot is silent; an empty OptionalData gives an empty line.
    fw->clear_output();
    // The attributes 0x1f09 must still pass as a descriptor, whereas 0x2 in the malformed cases
    // must not. This conversion has to follow the one above, because its silence depends on the
    // warnings already having been printed.
    Descriptor empty;
    empty.attributes = 0x1f09;
    EXPECT_EQ(convert(empty.bytes()), "");
    EXPECT_TRUE(fw->output_calls().empty());
}

TEST_P(EfiLoadOptionsTest, WorkaroundReportsTheOptionalDataRange)
{
    Descriptor d;
    // Five bytes are not a whole number of UTF-16 units, which shows that the range is reported in
    // bytes and not rounded. The descriptor is 35 bytes long, so options moves forward by 30.
    d.optional = {'x', 0, 'y', 0, 'z'};
    auto bytes = d.bytes();
    u64 address = fw->put_bytes(bytes.data(), bytes.size());
    u64 options = address;
    u32 size = u32(bytes.size());
    run([&] { efi_load_option_workaround(&options, &size); });
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(options, address + bytes.size() - 5);

    // Without optional data both outputs become zero, instead of a pointer to the end of the
    // buffer with size 0.
    Descriptor none;
    bytes = none.bytes();
    options = fw->put_bytes(bytes.data(), bytes.size());
    size = u32(bytes.size());
    run([&] { efi_load_option_workaround(&options, &size); });
    EXPECT_EQ(options, 0u);
    EXPECT_EQ(size, 0u);
}

TEST_P(EfiLoadOptionsTest, MalformedDescriptorsAreTakenAsText)
{
    // Each entry breaks one rule and keeps the defaults elsewhere. In the second, clearing the
    // nodes leaves only "opt" after the description, so no later 16-bit zero can end it. The
    // optional data matters: a descriptor wrongly accepted would move options and shrink size.
    std::vector<Descriptor> bad(6);
    bad[0].attributes = 0x2;                          // a reserved attribute bit
    bad[1].terminate_description = false;             // description without its NUL
    bad[1].nodes.clear();
    bad[2].nodes = {{4, 4, 3, 0}, {0x7f, 0xff, 4, 0}}; // node shorter than its header
    bad[3].nodes = {{4, 4, 200, 0}};                  // node beyond the buffer
    bad[4].list_length_delta = 2;                     // list length does not match the nodes
    bad[5].nodes = {{4, 4, 8, 0, 'a', 0, 'b', 0}};    // no end node
    for (auto &d : bad)
        d.optional = utf16_bytes(u"opt");
    for (size_t i = 0; i < bad.size(); i++) {
        auto bytes = bad[i].bytes();
        u64 address = fw->put_bytes(bytes.data(), bytes.size());
        u64 options = address;
        u32 size = u32(bytes.size());
        run([&] { efi_load_option_workaround(&options, &size); });
        EXPECT_EQ(options, address) << i;
        EXPECT_EQ(size, bytes.size()) << i;
    }
    EXPECT_TRUE(fw->output_calls().empty());

    u64 options = 0;
    u32 size = 100;
    run([&] { efi_load_option_workaround(&options, &size); });
    EXPECT_EQ(size, 100u) << "a null buffer is left alone";
}

TEST_P(EfiLoadOptionsTest, FailedAllocationGivesNull)
{
    u64 image = make_loaded_image(*fw, utf16_bytes(u"quiet"));
    fw->fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
    // Starts as a non-null value, so the null checked below must have been written by the call.
    char *line = reinterpret_cast<char *>(1);
    run([&] { line = efi_load_options_to_cmdline(image); });
    EXPECT_EQ(line, nullptr);
    EXPECT_TRUE(fw->output_calls().empty());
}

// Uses 64-bit firmware alone, since a malloc address need not fit in 32 bits.
TEST(EfiLoadOptionsBoundsTest, NothingIsReadPastTheOptions)
{
    // Options without a NUL in a heap block of exactly their size: the sanitizer sees any read
    // past them (by the count or by the conversion).
    fake_uefi::Firmware fw(Width::fw64);
    // There is no fixture here, so stub state left by an earlier test is cleared by hand.
    reset_stub_state();
    std::u16string at_limit(2047, u'a'); // a pair then takes the count past the limit
    at_limit += {0xd83d, 0xde00};
    // These texts end where a decoder is tempted to look ahead: after a high surrogate, after a
    // full pair, and after one unit that grows to three bytes.
    for (const std::u16string &text : {std::u16string(u"abc"), std::u16string({'a', 0xd83d}),
                                       std::u16string({0xd83d, 0xde00}), std::u16string(u"\u20ac"),
                                       at_limit}) {
        auto bytes = utf16_bytes(text);
        void *heap = malloc(bytes.size());
        memcpy(heap, bytes.data(), bytes.size());
        u64 image = make_loaded_image(fw, u64(uintptr_t(heap)), u32(bytes.size()));
        char *line = nullptr;
        EXPECT_TRUE(fw.run([&] { line = efi_load_options_to_cmdline(image); }));
        ASSERT_NE(line, nullptr);
        free(heap);
    }
}

} // namespace
