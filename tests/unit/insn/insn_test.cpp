// The decoder on hand-picked instructions: field splits, prefix bookkeeping, immediates and their
// sign rules, the error numbers, and the attribute words of the entries the #VC path relies on.
#include <gtest/gtest.h>

#include <kavon/insn/insn.h>

#include <cstdint>
#include <vector>

namespace {

// Results are negated Linux errno values. -61 is ENODATA, expected wherever the buffer ends before
// the instruction does, and also for the far pointer with a 64-bit operand.
constexpr int no_data = -61;
// -22 is EINVAL: enough bytes are present, but the opcode, group member or map does not accept the
// encoding used.
constexpr int invalid = -22;
// Neither 0 nor -1 could mark an unchecked field, since both are real expectations: zero immediate
// bytes, no ModRM byte, or an immediate of -1.
constexpr int64_t any = INT64_MIN; // a field the case does not check

class Insn : public ::testing::Test {
protected:
    // googletest runs this once, before the first test of the suite. Tests that call the decoder
    // or the attribute lookups directly therefore belong on this fixture too.
    static void SetUpTestSuite() { decoder_tables_init(); }
};

// One row of DecodeTable. Rows use designated initializers, which must follow the declaration
// order here, so a new field has to be placed where existing rows can still name theirs in
// sequence. A field left out keeps its default and is not compared.
struct DecodeCase {
    const char *what;
    std::vector<uint8_t> bytes;
    insn_mode mode;
    int ret;
    int64_t length = any;
    int64_t opcode_nbytes = any;
    int64_t modrm = any; // -1: no ModRM byte
    int64_t disp_nbytes = any;
    int64_t imm_value = any;
    int64_t imm_nbytes = any;
    int64_t imm2_nbytes = any;
    int64_t opnd_bytes = any;
    int64_t addr_bytes = any;
    int64_t attr = any;
};

// Both sides are widened to int64_t, so negative immediates and unsigned attribute words compare
// without a sign surprise. EXPECT rather than ASSERT lets one run report every wrong field of a
// case.
void check(const char *what, const char *field, int64_t expected, int64_t actual)
{
    if (expected != any) {
        EXPECT_EQ(actual, expected) << what << ": " << field;
    }
}

TEST_F(Insn, DecodeTable)
{
    // The mov rax, imm64 row splits these into two little-endian halves: 0x11 0x22 0x33 0x44
    // becomes the first immediate, 0x44332211, and the other four bytes go to the second. With REX
    // and opcode the length is 1 + 1 + 8 = 10.
    const uint8_t i8[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // Lengths count every byte consumed: 0x66 0x68 0x00 0x80 is one prefix, one opcode and two
    // immediate bytes, so 4, and the word 0x8000 sign-extends to -32768. A row may carry bytes
    // beyond its instruction, as INC does with 0x90 behind it; the expected length then shows
    // where decoding stopped. Rows that end in an error mostly check just the return value, and
    // those for a disallowed VEX or EVEX form also want the attribute word to be 0.
    const DecodeCase cases[] = {
        {.what = "cpuid", .bytes = {0x0F, 0xA2}, .mode = INSN_MODE_64, .ret = 0, .length = 2, .opcode_nbytes = 2, .modrm = -1,
         .imm_nbytes = 0, .attr = 0},
        {.what = "rdtscp", .bytes = {0x0F, 0x01, 0xF9}, .mode = INSN_MODE_64, .ret = 0, .length = 3, .modrm = 0xF9, .attr = 0x8000},
        {.what = "in al, 0x80: immediate sign-extended", .bytes = {0xE4, 0x80}, .mode = INSN_MODE_64, .ret = 0, .length = 2,
         .imm_value = -128, .imm_nbytes = 1},
        {.what = "mov rax, imm64", .bytes = {0x48, 0xB8, i8[0], i8[1], i8[2], i8[3], i8[4], i8[5], i8[6], i8[7]}, .mode = INSN_MODE_64, .ret = 0, .length = 10, .imm_value = 0x44332211, .imm_nbytes = 4, .imm2_nbytes = 4,
         .opnd_bytes = 8},
        {.what = "mov ax, imm16 under 0x66", .bytes = {0x66, 0xB8, 0x34, 0x12}, .mode = INSN_MODE_64, .ret = 0, .length = 4,
         .imm_value = 0x1234, .imm_nbytes = 2, .opnd_bytes = 2},
        {.what = "mov eax, imm32 in 32-bit code", .bytes = {0xB8, 1, 2, 3, 4}, .mode = INSN_MODE_32, .ret = 0, .length = 5,
         .imm_nbytes = 4, .addr_bytes = 4},
        {.what = "push imm32 sign rules: iz in 64-bit code", .bytes = {0x68, 0xFF, 0xFF, 0xFF, 0xFF}, .mode = INSN_MODE_64, .ret = 0,
         .length = 5, .imm_value = -1, .imm_nbytes = 4},
        {.what = "push imm16 under 0x66 in 64-bit code", .bytes = {0x66, 0x68, 0x00, 0x80}, .mode = INSN_MODE_64, .ret = 0, .length = 4,
         .imm_value = -32768, .imm_nbytes = 2},
        {.what = "push reg is 64-bit", .bytes = {0x50}, .mode = INSN_MODE_64, .ret = 0, .length = 1, .opnd_bytes = 8},
        {.what = "call rel32 ignores 0x66 in 64-bit code", .bytes = {0x66, 0xE8, 1, 2, 3, 4}, .mode = INSN_MODE_64, .ret = 0,
         .length = 6, .imm_nbytes = 4},
        {.what = "enter: word and byte", .bytes = {0xC8, 0x10, 0x00, 0x01}, .mode = INSN_MODE_64, .ret = 0, .length = 4,
         .imm_nbytes = 2, .imm2_nbytes = 1},
        {.what = "mov al, moffs64", .bytes = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8}, .mode = INSN_MODE_64, .ret = 0, .length = 9,
         .imm_nbytes = 4, .imm2_nbytes = 4, .attr = 0x840000},
        {.what = "mov al, moffs32 under 0x67", .bytes = {0x67, 0xA0, 1, 2, 3, 4}, .mode = INSN_MODE_64, .ret = 0, .length = 6,
         .imm_nbytes = 4, .addr_bytes = 4},
        {.what = "mov al, moffs16 under 0x67 in 32-bit code", .bytes = {0x67, 0xA0, 1, 2}, .mode = INSN_MODE_32, .ret = 0, .length = 4,
         .imm_nbytes = 2, .addr_bytes = 2},
        {.what = "far call ptr16:32", .bytes = {0x9A, 1, 2, 3, 4, 0xFF, 0xFF}, .mode = INSN_MODE_32, .ret = 0, .length = 7,
         .imm_nbytes = 4, .imm2_nbytes = 2},
        {.what = "SIB with base 5 and mod 0 takes disp32", .bytes = {0x8B, 0x04, 0x25, 1, 2, 3, 4}, .mode = INSN_MODE_64, .ret = 0,
         .length = 7, .disp_nbytes = 4},
        {.what = "RIP-relative disp32", .bytes = {0x8B, 0x05, 1, 2, 3, 4}, .mode = INSN_MODE_64, .ret = 0, .length = 6, .disp_nbytes = 4},
        {.what = "mod 1: disp8", .bytes = {0x8B, 0x44, 0x24, 0x08}, .mode = INSN_MODE_64, .ret = 0, .length = 4, .disp_nbytes = 1},
        {.what = "16-bit addressing: [bp+si] has no SIB", .bytes = {0x67, 0x8B, 0x04}, .mode = INSN_MODE_32, .ret = 0, .length = 3,
         .disp_nbytes = 0},
        {.what = "16-bit addressing: rm 6 with mod 0 is disp16", .bytes = {0x67, 0x8B, 0x06, 1, 2}, .mode = INSN_MODE_32, .ret = 0,
         .length = 5, .disp_nbytes = 2},
        {.what = "group 6: test takes an immediate", .bytes = {0xF6, 0xC0, 0x01}, .mode = INSN_MODE_64, .ret = 0, .length = 3,
         .imm_nbytes = 1, .attr = 0x9000},
        {.what = "group 6: not takes none", .bytes = {0xF6, 0xD0}, .mode = INSN_MODE_64, .ret = 0, .length = 2, .imm_nbytes = 0,
         .attr = 0x8000},
        {.what = "group 7: test r32, imm32", .bytes = {0xF7, 0xC0, 1, 2, 3, 4}, .mode = INSN_MODE_64, .ret = 0, .length = 6},
        {.what = "group 9: push r/m is 64-bit", .bytes = {0xFF, 0x30}, .mode = INSN_MODE_64, .ret = 0, .length = 2, .opnd_bytes = 8},
        {.what = "three-byte map with immediate", .bytes = {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, .mode = INSN_MODE_64, .ret = 0,
         .length = 6, .opcode_nbytes = 3, .imm_nbytes = 1},
        {.what = "0x67 after 0x66 keeps the 0x66 variant (pshufb)", .bytes = {0x66, 0x67, 0x0F, 0x38, 0x00, 0xC1},
         .mode = INSN_MODE_64, .ret = 0, .length = 6, .modrm = 0xC1, .addr_bytes = 4},
        {.what = "a segment prefix after 0xF3 keeps the 0xF3 variant (popcnt)", .bytes = {0xF3, 0x2E, 0x0F, 0xB8, 0xC0},
         .mode = INSN_MODE_64, .ret = 0, .length = 5, .modrm = 0xC0},
        {.what = "0xF3 before 0x66 still selects (popcnt r16)", .bytes = {0xF3, 0x66, 0x0F, 0xB8, 0xC0},
         .mode = INSN_MODE_64, .ret = 0, .length = 5, .modrm = 0xC0, .opnd_bytes = 2},
        {.what = "0x66 0x0F 0x78: the EVEX reading of the slot", .bytes = {0x66, 0x0F, 0x78, 0xC0}, .mode = INSN_MODE_64, .ret = 0,
         .length = 4},
        {.what = "VEX2 vmovups", .bytes = {0xC5, 0xF8, 0x10, 0x00}, .mode = INSN_MODE_64, .ret = 0, .length = 4},
        {.what = "VEX3 with W: 64-bit operand", .bytes = {0xC4, 0xE2, 0xF8, 0xF7, 0xC0}, .mode = INSN_MODE_64, .ret = 0, .length = 5,
         .opnd_bytes = 8},
        {.what = "VEX group: vpsrlw xmm, imm", .bytes = {0xC5, 0xF1, 0x71, 0xD0, 0x04}, .mode = INSN_MODE_64, .ret = 0, .length = 5},
        {.what = "EVEX vpabsq", .bytes = {0x62, 0xF2, 0xFD, 0x48, 0x1F, 0xC1}, .mode = INSN_MODE_64, .ret = 0, .length = 6},
        {.what = "EVEX map 4 with 0x66: 16-bit immediate", .bytes = {0x62, 0xF4, 0x7D, 0x08, 0x81, 0xC0, 0x34, 0x12}, .mode = INSN_MODE_64, .ret = 0, .length = 8, .imm_nbytes = 2, .opnd_bytes = 2},
        {.what = "REX2, map 0: mov r32, imm32", .bytes = {0xD5, 0x01, 0xB8, 1, 2, 3, 4}, .mode = INSN_MODE_64, .ret = 0, .length = 7,
         .opnd_bytes = 4},
        {.what = "REX2 with W: mov r64, imm64", .bytes = {0xD5, 0x08, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, .mode = INSN_MODE_64, .ret = 0,
         .length = 11, .opnd_bytes = 8},
        {.what = "REX2, map 1: cpuid", .bytes = {0xD5, 0x80, 0xA2}, .mode = INSN_MODE_64, .ret = 0, .length = 3, .opcode_nbytes = 1},
        {.what = "0xD5 in 32-bit code is AAD imm8", .bytes = {0xD5, 0x0A}, .mode = INSN_MODE_32, .ret = 0, .length = 2},
        {.what = "0xC4 with mod != 3 in 32-bit code is LES", .bytes = {0xC4, 0x40, 0x10}, .mode = INSN_MODE_32, .ret = 0, .length = 3,
         .modrm = 0x40, .disp_nbytes = 1},
        {.what = "0x62 with mod != 3 in 32-bit code is BOUND", .bytes = {0x62, 0x00}, .mode = INSN_MODE_32, .ret = 0, .length = 2},
        {.what = "0x40 in 32-bit code is INC", .bytes = {0x40, 0x90}, .mode = INSN_MODE_32, .ret = 0, .length = 1},
        {.what = "emulate prefix", .bytes = {0x0F, 0x0B, 0x6B, 0x76, 0x6D, 0x0F, 0xA2}, .mode = INSN_MODE_64, .ret = 0, .length = 7},
        {.what = "emulate prefix cut short is UD2", .bytes = {0x0F, 0x0B, 0x78, 0x65}, .mode = INSN_MODE_64, .ret = 0, .length = 2},
        {.what = "only 0x0F", .bytes = {0x0F}, .mode = INSN_MODE_64, .ret = no_data},
        {.what = "empty buffer", .bytes = {}, .mode = INSN_MODE_64, .ret = no_data},
        {.what = "prefix then end", .bytes = {0x66}, .mode = INSN_MODE_64, .ret = no_data},
        {.what = "REX then end", .bytes = {0x48}, .mode = INSN_MODE_64, .ret = no_data},
        {.what = "REX2 without payload", .bytes = {0xD5}, .mode = INSN_MODE_64, .ret = no_data},
        {.what = "VEX3 cut in its prefix", .bytes = {0xC4, 0xE2}, .mode = INSN_MODE_64, .ret = no_data},
        {.what = "disp32 cut", .bytes = {0x8B, 0x05, 1, 2, 3}, .mode = INSN_MODE_64, .ret = no_data},
        {.what = "far pointer with a 64-bit operand", .bytes = {0x48, 0x9A, 1, 2, 3, 4, 5, 6}, .mode = INSN_MODE_64, .ret = no_data},
        {.what = "VEX-only opcode without VEX (andn)", .bytes = {0x0F, 0x38, 0xF2, 0xC0}, .mode = INSN_MODE_64, .ret = invalid, .attr = 0},
        {.what = "EVEX-only opcode under VEX (vpabsq)", .bytes = {0xC4, 0xE2, 0xF9, 0x1F, 0xC1}, .mode = INSN_MODE_64, .ret = invalid,
         .attr = 0},
        {.what = "opcode not allowed with VEX (movnti)", .bytes = {0xC5, 0xF8, 0xC3, 0x00}, .mode = INSN_MODE_64, .ret = invalid, .attr = 0},
        {.what = "group member not allowed with VEX", .bytes = {0xC5, 0xF1, 0x71, 0xC0, 0x04}, .mode = INSN_MODE_64, .ret = invalid,
         .attr = 0},
        {.what = "VEX map without a table", .bytes = {0xC4, 0xE8, 0x78, 0x00}, .mode = INSN_MODE_64, .ret = invalid},
    };
    for (const auto &c : cases) {
        // Left uninitialized on purpose of the check: insn_decode has to set every field read
        // below, including when it returns an error.
        insn in;
        int ret = insn_decode(&in, c.bytes.data(), int(c.bytes.size()), c.mode);
        EXPECT_EQ(ret, c.ret) << c.what;
        check(c.what, "length", c.length, in.length);
        // Legacy prefixes are not counted but escape bytes are: pshufb-style 0x66 0x0F 0x3A 0x0F
        // has three opcode bytes. Under REX2 map 1 the map comes from the payload, so cpuid has
        // only one.
        check(c.what, "opcode bytes", c.opcode_nbytes, in.opcode.nbytes);
        // Going through nbytes keeps an absent ModRM byte apart from one whose value is 0, as in
        // the BOUND row.
        check(c.what, "modrm", c.modrm, in.modrm.nbytes ? in.modrm.value : -1);
        check(c.what, "displacement bytes", c.disp_nbytes, in.displacement.nbytes);
        check(c.what, "immediate", c.imm_value, in.immediate.value);
        check(c.what, "immediate bytes", c.imm_nbytes, in.immediate.nbytes);
        // The second immediate holds the upper half of a 64-bit immediate or moffs, the selector
        // of a far pointer, or the trailing byte of enter.
        check(c.what, "second immediate bytes", c.imm2_nbytes, in.immediate2.nbytes);
        // 0x66 brings the operand size to 2 and W raises it to 8, while push is 8 in 64-bit code
        // with no prefix at all.
        check(c.what, "operand size", c.opnd_bytes, in.opnd_bytes);
        // 0x67 halves the address size, 8 to 4 in 64-bit code and 4 to 2 in 32-bit code. The moffs
        // rows depend on it, because the width of a moffs follows the address size and not the
        // operand size.
        check(c.what, "address size", c.addr_bytes, in.addr_bytes);
        check(c.what, "attribute", c.attr, in.attr);
    }
}

// Counting and storing are separate: nbytes advances for each prefix byte, while a repeat takes no
// new slot and does not change the operand size again.
TEST_F(Insn, RepeatedPrefixIsCountedAndAppliedOnce)
{
    const uint8_t bytes[] = {0x66, 0x66, 0xED};
    insn in;
    ASSERT_EQ(insn_decode(&in, bytes, sizeof bytes, INSN_MODE_64), 0);
    EXPECT_EQ(in.prefixes.nbytes, 2);
    EXPECT_EQ(in.prefixes.bytes[0], 0x66);
    EXPECT_EQ(in.prefixes.bytes[1], 0);
    EXPECT_EQ(in.prefixes.bytes[2], 0);
    // Slot 3 is reserved for the prefix that counts as last, so a lone 0x66 appears both here and
    // in slot 0.
    EXPECT_EQ(in.prefixes.bytes[3], 0x66);
    // 0xED is a port read whose operand is 4 bytes by default; 2 shows that the second 0x66 did
    // not switch it back.
    EXPECT_EQ(in.opnd_bytes, 2);
    EXPECT_EQ(in.length, 3);
}

// The distinct prefixes first fill the slots as 0x26, 0x2E, 0x3E, 0x64. The repeated 0x2E then
// moves from slot 1 to slot 3, and the 0x64 it displaces lands in slot 1, so no prefix is lost.
TEST_F(Insn, LastPrefixMovesToTheLastSlot)
{
    // Four distinct prefixes, the last one (0x2E) seen earlier too: it swaps places with slot 3.
    const uint8_t bytes[] = {0x26, 0x2E, 0x3E, 0x64, 0x2E, 0x90};
    insn in;
    ASSERT_EQ(insn_decode(&in, bytes, sizeof bytes, INSN_MODE_64), 0);
    // Five bytes were consumed although only four slots exist; the length depends on this count, 5
    // + 1 opcode byte = 6.
    EXPECT_EQ(in.prefixes.nbytes, 5);
    EXPECT_EQ(in.prefixes.bytes[0], 0x26);
    EXPECT_EQ(in.prefixes.bytes[1], 0x64);
    EXPECT_EQ(in.prefixes.bytes[2], 0x3E);
    EXPECT_EQ(in.prefixes.bytes[3], 0x2E);
    EXPECT_EQ(in.length, 6);
    EXPECT_FALSE(insn_has_rep_prefix(&in));
}

TEST_F(Insn, SelectingPrefixTakesTheLastSlot)
{
    // 0xF3 selects the table variant even with 0x66 and a segment prefix after it (popcnt has a
    // ModRM byte; 0x0F 0xB8 without 0xF3 has none).
    const uint8_t bytes[] = {0x26, 0xF3, 0x66, 0x2E, 0x0F, 0xB8, 0xC0};
    insn in;
    ASSERT_EQ(insn_decode(&in, bytes, sizeof bytes, INSN_MODE_64), 0);
    EXPECT_EQ(in.prefixes.bytes[0], 0x26);
    // In arrival order 0xF3 sat in slot 1 and 0x2E in slot 3; the two have traded places, and 0x66
    // stays in slot 2.
    EXPECT_EQ(in.prefixes.bytes[1], 0x2E);
    EXPECT_EQ(in.prefixes.bytes[2], 0x66);
    EXPECT_EQ(in.prefixes.bytes[3], 0xF3);
    // The ModRM byte is the evidence that the 0xF3 variant was looked up. It also makes the length
    // 4 prefixes + 2 opcode bytes + 1 = 7.
    EXPECT_EQ(in.modrm.nbytes, 1);
    EXPECT_EQ(in.length, 7);
    // Losing the variant selection to 0xF3 does not cancel 0x66, which still sets the operand
    // size.
    EXPECT_EQ(in.opnd_bytes, 2);
    EXPECT_TRUE(insn_has_rep_prefix(&in));
}

// With all four slots taken by different prefixes, a new one ends the prefix scan. A fifth byte
// that repeats an earlier prefix would still be absorbed, as in LastPrefixMovesToTheLastSlot.
TEST_F(Insn, FifthDistinctPrefixIsTheOpcode)
{
    const uint8_t bytes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x90};
    insn in;
    ASSERT_EQ(insn_decode(&in, bytes, sizeof bytes, INSN_MODE_32), 0);
    EXPECT_EQ(in.prefixes.nbytes, 4);
    EXPECT_EQ(in.opcode.bytes[0], 0x64);
    // Four prefixes and 0x64 as a one-byte opcode; the final 0x90 is never reached.
    EXPECT_EQ(in.length, 5);
    EXPECT_FALSE(insn_has_rep_prefix(&in));
}

// The marker is UD2 followed by three letters, five bytes in all. It is skipped before prefixes
// and opcode are read, so the opcode bytes are those of the cpuid behind it, not of the UD2.
TEST_F(Insn, EmulatePrefixIsRecorded)
{
    const uint8_t bytes[] = {0x0F, 0x0B, 'x', 'e', 'n', 0x0F, 0xA2};
    insn in;
    ASSERT_EQ(insn_decode(&in, bytes, sizeof bytes, INSN_MODE_64), 0);
    EXPECT_EQ(in.emulate_prefix_size, 5);
    EXPECT_EQ(in.opcode.bytes[0], 0x0F);
    EXPECT_EQ(in.opcode.bytes[1], 0xA2);
}

// An x86 instruction is at most 15 bytes long, so the decoder must not look further even when the
// caller offers a larger buffer.
TEST_F(Insn, BufferLongerThanFifteenBytesIsCut)
{
    // Fifteen 0x66 bytes and an opcode: with the buffer cut at 15 the opcode is out of reach.
    std::vector<uint8_t> bytes(15, 0x66);
    bytes.push_back(0x90);
    bytes.resize(20, 0x90);
    insn in;
    EXPECT_EQ(insn_decode(&in, bytes.data(), 20, INSN_MODE_64), no_data);
    // The end pointer itself is clamped: 20 bytes were passed in, yet only 15 are visible.
    EXPECT_EQ(in.end_kaddr - in.kaddr, 15);
    // Index 14 is the last byte within reach. Fourteen prefixes and this opcode make exactly 15,
    // the longest form that must still decode.
    bytes[14] = 0x90;
    EXPECT_EQ(insn_decode(&in, bytes.data(), 20, INSN_MODE_64), 0);
    EXPECT_EQ(in.length, 15);
}

TEST_F(Insn, InitSetsModeSizes)
{
    const uint8_t bytes[] = {0x90};
    insn in;
    // The last argument selects 64-bit code. Operands still default to 4 bytes there; only
    // addresses start at 8.
    insn_init(&in, bytes, 1, 1);
    EXPECT_EQ(in.opnd_bytes, 4);
    EXPECT_EQ(in.addr_bytes, 8);
    EXPECT_EQ(in.x86_64, 1);
    // The same object is set up again, so address size and mode have to be overwritten and not
    // merely filled in when empty.
    insn_init(&in, bytes, 1, 0);
    EXPECT_EQ(in.addr_bytes, 4);
    EXPECT_EQ(in.x86_64, 0);
    EXPECT_EQ(in.length, 0);
    // INSN_MODE_KERN stands for the mode of the running build, which is 64-bit here.
    ASSERT_EQ(insn_decode(&in, bytes, 1, INSN_MODE_KERN), 0);
    EXPECT_EQ(in.x86_64, 1);
}

// RIP-relative means mod 0 with rm 5 in 64-bit code. ModRM 0x05 has exactly that; 0x45 has the
// same rm but mod 1, which is rbp plus disp8.
TEST_F(Insn, RipRelative)
{
    const struct {
        std::vector<uint8_t> bytes;
        insn_mode mode;
        int expected;
    } cases[] = {
        {{0x8B, 0x05, 1, 2, 3, 4}, INSN_MODE_64, 1},
        {{0x8B, 0x05, 1, 2, 3, 4}, INSN_MODE_32, 0}, // absolute disp32 outside 64-bit code
        {{0x8B, 0x45, 0x08}, INSN_MODE_64, 0},
        {{0x0F, 0xA2}, INSN_MODE_64, 0},
        {{0x0F}, INSN_MODE_64, 0}, // ModRM does not decode
    };
    for (const auto &c : cases) {
        insn in;
        // Only initialized, not decoded: insn_rip_relative has to run the steps up to ModRM
        // itself, and answer 0 when they fail.
        insn_init(&in, c.bytes.data(), int(c.bytes.size()), c.mode != INSN_MODE_32);
        // The label is the second byte of the row. The modulo falls back to index 0 for the
        // one-byte row, and requires that no row is empty.
        EXPECT_EQ(insn_rip_relative(&in), c.expected) << int(c.bytes[1 % c.bytes.size()]);
    }
}

TEST_F(Insn, StepsRunTheirDependenciesOnce)
{
    const uint8_t bytes[] = {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08};
    insn in;
    insn_init(&in, bytes, sizeof bytes, 1);
    // Asking for the immediate alone must pull in every earlier step, in order.
    ASSERT_EQ(insn_get_immediate(&in), 0);
    // got means the step has run, not that the field exists: ModRM 0xC1 has mod 3, so there is
    // neither SIB nor displacement, yet both are marked.
    EXPECT_TRUE(in.prefixes.got && in.opcode.got && in.modrm.got && in.sib.got && in.displacement.got);
    const insn_byte_t *after = in.next_byte;
    // Repeated calls must return success from the recorded state. If a step ran twice, next_byte
    // would move on and the length would come out too large.
    EXPECT_EQ(insn_get_opcode(&in), 0);
    EXPECT_EQ(insn_get_immediate(&in), 0);
    EXPECT_EQ(in.next_byte, after);
    ASSERT_EQ(insn_get_length(&in), 0);
    EXPECT_EQ(in.length, 6);
}

struct AttrCase {
    uint8_t opcode;
    insn_attr_t attr;
};

// Whole attribute words are compared, so any shift in the bit layout shows up. For REX and the
// 0xB8 to 0xBF moves, the first and last opcode of the range stand for the rest.
TEST_F(Insn, OneByteAttributes)
{
    const AttrCase cases[] = {
        {0x0F, 0x20},   {0x66, 0x1},    {0x67, 0xB},    {0x40, 0xC},    {0x4F, 0xC},
        {0xC4, 0x800E}, {0xC5, 0x800D}, {0x62, 0x800F}, {0xD5, 0x1010}, {0x80, 0x9080},
        {0xC7, 0xE280}, {0xB8, 0x7000}, {0xBF, 0x7000}, {0x6A, 0x11000}, {0xC8, 0x22000},
        {0xA0, 0x840000}, {0xA3, 0x840000}, {0xEC, 0x800000}, {0xEF, 0x800000}, {0x50, 0x10000},
        {0x5F, 0x10000}, {0xF3, 0x2},   {0xF2, 0x3},    {0xF0, 0x4},    {0x2E, 0x5},
        {0x3E, 0x6},    {0x26, 0x7},    {0x64, 0x8},    {0x65, 0x9},    {0x36, 0xA},
    };
    // The cast to int matters: a uint8_t would be streamed as a character instead of a hex number.
    for (const auto &c : cases)
        EXPECT_EQ(inat_get_opcode_attribute(c.opcode), c.attr) << std::hex << int(c.opcode);
}

// 0x20 is the word that OneByteAttributes expects for 0x0F, and 0 means no selecting prefix.
// Opcodes 0x38 and 0x3A answer with escape words of their own, which lead on to the three-byte
// maps.
TEST_F(Insn, TwoByteAttributes)
{
    const AttrCase cases[] = {{0x01, 0x8580}, {0x38, 0x40}, {0x3A, 0x60}, {0xA2, 0}, {0x31, 0x800000}};
    for (const auto &c : cases)
        EXPECT_EQ(inat_get_escape_attribute(c.opcode, 0, 0x20), c.attr) << std::hex << int(c.opcode);
}

TEST_F(Insn, GroupAttributes)
{
    insn_attr_t f6 = inat_get_opcode_attribute(0xF6);
    // Shifting reg by 3 builds a ModRM byte with mod and rm 0. Members 0 and 1 are test and take
    // an immediate, the others do not, which matches DecodeTable: 0xC0 has reg 0 and gives 0x9000,
    // 0xD0 has reg 2 and gives 0x8000.
    for (int reg = 0; reg < 8; reg++)
        EXPECT_EQ(inat_get_group_attribute(uint8_t(reg << 3), 0, f6), reg < 2 ? 0x9000u : 0x8000u) << reg;
    // A group without a table adds nothing: the result is the opcode's word without its group id.
    EXPECT_EQ(inat_get_group_attribute(0x00, 0, inat_get_opcode_attribute(0x80)), 0x9000u);
}

// Only 0x66, 0xF3 and 0xF2 can select a table variant. Other prefixes, and bytes that are no
// prefix, must give 0, or they would steer the lookup to a wrong variant.
TEST_F(Insn, LastPrefixIds)
{
    const struct {
        uint8_t byte;
        int id;
    } cases[] = {{0x66, 1}, {0xF3, 2}, {0xF2, 3}, {0xF0, 0}, {0x67, 0}, {0x2E, 0}, {0x90, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(inat_get_last_prefix_id(c.byte), c.id) << std::hex << int(c.byte);
}

TEST_F(Insn, LookupsIntoMissingTablesGiveZero)
{
    // The arguments are opcode, map and prefix id. Map 32 and prefix id 4 lie just past what the
    // 5-bit and 2-bit VEX fields can hold, so these calls test the bounds checks; map 8 is
    // encodable but has no table.
    EXPECT_EQ(inat_get_avx_attribute(0x10, 32, 0), 0u);
    EXPECT_EQ(inat_get_avx_attribute(0x10, 1, 4), 0u);
    EXPECT_EQ(inat_get_avx_attribute(0x10, 8, 0), 0u);
    EXPECT_EQ(inat_get_avx_attribute(0xF8, 7, 1), 0u); // map 7 has no 0x66 variant
    // The counterpart to the zero above: map 7 does have a table for another prefix id, so that
    // zero comes from the missing variant and not from a missing map.
    EXPECT_NE(inat_get_avx_attribute(0xF8, 7, 2), 0u);
    EXPECT_EQ(inat_get_escape_attribute(0x10, 0, 0), 0u); // escape id 0 has no table
    // VEX map 1 is the 0x0F map, so both lookups share one table, here the 0x66 variant.
    EXPECT_EQ(vex_attr_tables[1][1], escape_attr_tables[1][1]);
}

} // namespace
