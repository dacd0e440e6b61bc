// One row per refusal of the load order: a patched copy of the fixture module, the message the
// loader prints (with its level) and the error it returns. Nothing of the refused module stays:
// the fake checks that every page and record came back and that the image was freed.
#include "loader_harness.h"

#include <functional>

using namespace kavon;
using namespace kavon::modload;

namespace {

// A row can stop after rc: setup and use_signed have defaults, so a row names them when its
// refusal depends on loader or environment state, or on a signature.
struct Refusal {
    const char *what;
    // A null patch is not the same as one that does nothing. The test body reads null as a request
    // for the other build's module, so rows that leave the file alone pass an empty lambda.
    std::function<void(module_file &)> patch;
    // Rows with -1 here also have an empty message, so the level is not compared.
    int level;
    // May hold {shnum}, {shnum-1} or {.data}, which expand() fills in before the comparison. An
    // empty message skips the text check and leaves the return code and the cleanup to be tested.
    std::string message;
    int rc;
    // Runs on the harness before the load, for conditions that lie outside the file: the kernel's
    // exports, boot parameters, keys and hashes, or a failure of the fake environment.
    std::function<void(LoaderHarness &)> setup = nullptr;
    // Rows that patch sigrec() need the signed file, since the unsigned one would take the
    // unsigned path.
    bool use_signed = false;
};

class LoaderRefusal : public LoaderHarness, public ::testing::WithParamInterface<Refusal> {
public:
    void apply_setup(const Refusal &r)
    {
        if (r.setup)
            r.setup(*this);
    }
};

unsigned sym_of(module_file &m, const char *name) { return m.find_symbol(name); }

// A std::string, so that the version magic row can join it into its expected message with +.
const std::string kernel_magic = KAVON_VERMAGIC;

// Runs when the suite is instantiated, before a harness exists. Patches and setups are therefore
// stored as functions and get their file or harness when the test calls them.
std::vector<Refusal> refusals()
{
    std::vector<Refusal> r;
    // Ten bytes are fewer than the 64 of a 64-bit ELF header, so the length has to be judged
    // before the later fields.
    r.push_back({"short header", [](module_file &m) { m.bytes.resize(10); }, 3,
                 "Invalid ELF header len 10\n", -err::noexec});
    // \177 is octal on purpose: a hex escape would take the E that follows as one more digit.
    r.push_back({"magic", [](module_file &m) { m.bytes[1] = 'e'; }, 3,
                 "Invalid ELF header magic: != \177ELF\n", -err::noexec});
    // Type 2 is an executable; a module is a relocatable object, type 1.
    r.push_back({"type", [](module_file &m) { m.hdr().type = 2; }, 3,
                 "Invalid ELF header type: 2 != 1\n", -err::noexec});
    r.push_back({"machine", [](module_file &m) { m.hdr().machine = 3; }, 3,
                 "Invalid architecture in ELF header: 3\n", -err::noexec});
    // ident[4] is the class byte and 1 means 32-bit. The machine field is untouched, which is why
    // the message still prints 62.
    r.push_back({"class", [](module_file &m) { m.hdr().ident[4] = 1; }, 3,
                 "Invalid module architecture in ELF header: 62\n", -err::noexec});
    // 40 is the size of a 32-bit section header; the 64-bit one takes 64 bytes.
    r.push_back({"shentsize", [](module_file &m) { m.hdr().shentsize = 40; }, 3,
                 "Invalid ELF section header size\n", -err::noexec});
    // Starting 64 bytes before the end leaves room for one header, so a table of several runs past
    // the file.
    r.push_back({"section headers past the end", [](module_file &m) { m.hdr().shoff = m.bytes.size() - 64; },
                 3, "Invalid ELF section header overflow\n", -err::noexec});
    r.push_back({"shstrndx 0", [](module_file &m) { m.hdr().shstrndx = 0; }, 3,
                 "Invalid ELF section name index: 0 || e_shstrndx (0) >= e_shnum ({shnum})\n", -err::noexec});
    // The count itself is the first index that is out of range, so this row sits exactly on the
    // boundary.
    r.push_back({"shstrndx too large", [](module_file &m) { m.hdr().shstrndx = m.hdr().shnum; }, 3,
                 "Invalid ELF section name index: {shnum} || e_shstrndx ({shnum}) >= e_shnum ({shnum})\n", -err::noexec});
    r.push_back({"name table outside", [](module_file &m) { m.sec(m.hdr().shstrndx).offset = 1u << 30; }, 3,
                 "Invalid ELF section hdr(type 3)\n", -err::noexec});
    r.push_back({"name table empty", [](module_file &m) { m.sec(m.hdr().shstrndx).size = 0; }, 3,
                 "empty section name table\n", -err::noexec});
    // One byte less cuts off the closing NUL, and the last name would then run on past the table.
    r.push_back({"name table unterminated", [](module_file &m) { m.sec(m.hdr().shstrndx).size -= 1; }, 3,
                 "ELF Spec violation: section name table isn't null terminated\n", -err::noexec});
    r.push_back({"section 0", [](module_file &m) { m.sec(0).type = 1; }, 3,
                 "ELF Spec violation: section 0 type(1)!=SH_NULL or non-zero len or addr\n", -err::noexec});
    // The link of a symbol table names its string table; 0 is the undefined section and cannot be
    // one.
    r.push_back({"symtab link", [](module_file &m) { m.sec(m.find(".symtab")).link = 0; }, 3,
                 "Invalid ELF sh_link!=SHN_UNDEF(0) or (sh_link(0) >= hdr->e_shnum({shnum})\n", -err::noexec});
    // The type is left at 1, so the message reports section 1 type 1 and the size alone causes the
    // refusal.
    r.push_back({"section data past the end", [](module_file &m) { m.sec(1).size = 1u << 30; }, 3,
                 "Invalid ELF section in module (section 1 type 1)\n", -err::noexec});
    r.push_back({"section name outside", [](module_file &m) { m.sec(1).name = 0xffff; }, 3,
                 "Invalid ELF section name in module (section 1 type 1)\n", -err::noexec});
    // Sections are told apart by name. Giving .comment the name offset of .modinfo makes a second
    // .modinfo without adding a section or moving data.
    r.push_back({"two .modinfo", [](module_file &m) { m.sec(m.find(".comment")).name = m.sec(m.find(".modinfo")).name; },
                 3, "Only one .modinfo section must exist.\n", -err::noexec});
    // The section keeps its name but becomes plain data (type 1), so no section of symbol table
    // type is left.
    r.push_back({"no symbol table", [](module_file &m) { m.sec(m.find(".symtab")).type = 1; }, 4,
                 "fixture: module has no symbols (stripped?)\n", -err::noexec});
    r.push_back({"two module records",
                 [](module_file &m) { m.sec(m.find(".comment")).name = m.sec(m.find(".gnu.linkonce.this_module")).name; },
                 3, "module fixture: Only one .gnu.linkonce.this_module section must exist.\n", -err::noexec});
    // Type 8 is NOBITS: the section has a size but no bytes in the file to take the record from.
    r.push_back({"module record without data",
                 [](module_file &m) { m.sec(m.find(".gnu.linkonce.this_module")).type = 8; }, 3,
                 "module fixture: .gnu.linkonce.this_module section must have a size set\n", -err::noexec});
    // Flag 2 is ALLOC. The mask is built as u64 so that the upper half of the 64-bit flags
    // survives.
    r.push_back({"module record not allocated",
                 [](module_file &m) { m.sec(m.find(".gnu.linkonce.this_module")).flags &= ~u64(2); }, 3,
                 "module fixture: .gnu.linkonce.this_module must occupy memory during process execution\n",
                 -err::noexec});
    r.push_back({"module record size", [](module_file &m) { m.sec(m.find(".gnu.linkonce.this_module")).size = 1279; },
                 3,
                 "module fixture: .gnu.linkonce.this_module section size must match the kernel's built struct module size at run time\n",
                 -err::noexec});
    // The key is renamed at equal length, so no other offset moves. The wrong record size then
    // provokes a message, which shows the text printed where the module's name would be.
    r.push_back({"no name key: the record's name",
                 [](module_file &m) {
                     m.replace_in(".modinfo", "name=fixture", "nam_=fixture");
                     m.sec(m.find(".gnu.linkonce.this_module")).size = 1279;
                 },
                 3,
                 "module (missing .modinfo section or name field): .gnu.linkonce.this_module section size must match the kernel's built struct module size at run time\n",
                 -err::noexec});
    // The module is second in the list, so a match on the first entry alone would not do. The file
    // itself is fine, hence perm and not noexec.
    r.push_back({"blacklisted", [](module_file &) {}, 3, "Module fixture is blacklisted\n", -err::perm,
                 [](LoaderHarness &h) { ASSERT_EQ(h.loader->kernel_param("module_blacklist", "dummy,fixture"), 1); }});
    // A list as long as the command line can carry still refuses what it names.
    r.push_back({"blacklisted at the end of a long list", [](module_file &) {}, 3, "Module fixture is blacklisted\n",
                 -err::perm, [](LoaderHarness &h) {
                     std::string list;
                     // Each filler name carries the list's current length, so the entries differ.
                     // The wanted name comes last, after more than 2000 characters, where a
                     // shortened copy of the list would lose it.
                     while (list.size() < 2000)
                         list += "unrelated_module_" + std::to_string(list.size()) + ",";
                     list += "fixture";
                     ASSERT_EQ(h.loader->kernel_param("module_blacklist", list.c_str()), 1);
                 }});
    // The explicit length 12 keeps the embedded NUL: 5 for "name=", 1 for the NUL, 6 for "ixture",
    // the same as "name=fixture". The value ends right after the equals sign.
    r.push_back({"empty name",
                 [](module_file &m) { m.replace_in(".modinfo", "name=fixture", std::string("name=\0ixture", 12)); },
                 3, "module has an empty name\n", -err::noexec});
    // Flag 1 is WRITE. The row passes no arguments, so the parameter's location is checked even
    // when nothing is to be stored there.
    r.push_back({"parameter in read-only data", [](module_file &m) { m.sec(m.find(".data")).flags &= ~u64(1); }, 3,
                 "fixture: parameter fixture_level does not lie in the module's writable data\n", -err::noexec});
    // With a null patch, the word "other" in the title selects the other build's module; keep it
    // when renaming the row.
    r.push_back({"other build's module_layout", nullptr, 4,
                 "fixture_other: disagrees about version of symbol module_layout\n", -err::noexec});
    // The change lies after the first blank, in the part that still counts when the module has
    // version records. It keeps the string's length.
    r.push_back({"version magic",
                 [](module_file &m) { m.replace_in(".modinfo", "SMP preempt", "SMP preemPT"); }, 3,
                 "fixture: version magic '6.12.111+tobrel6-rt-amd64 SMP preemPT mod_unload modversions ' should be '" +
                     kernel_magic + "'\n",
                 -err::noexec});
    // Flag 4 is EXECINSTR, added to a section that is already writable.
    r.push_back({"writable and executable",
                 [](module_file &m) { m.sec(m.find(".data")).flags |= 4; }, 3,
                 "fixture: section .data (index {.data}) has invalid WRITE|EXEC flags\n", -err::noexec});
    r.push_back({"no memory", [](module_file &) {}, -1, "", -err::nomem,
                 [](LoaderHarness &h) { h.env.fail_module_alloc = true; }});
    // configure() follows the edit so that the loader gets a table without the name. Error -2 is
    // -err::noent, the value the load returns.
    r.push_back({"unknown symbol", [](module_file &) {}, 4, "fixture: Unknown symbol _printk (err -2)\n",
                 -err::noent, [](LoaderHarness &h) {
                     std::erase_if(h.kernel_entries, [](auto &e) { return e.name == "_printk"; });
                     h.configure();
                 }});
    // The name stays in the table and one bit of its CRC flips, so the same message now ends in
    // -22 instead of -2.
    r.push_back({"import CRC mismatch", [](module_file &) {}, 4, "fixture: Unknown symbol _printk (err -22)\n",
                 -err::inval, [](LoaderHarness &h) {
                     for (auto &e : h.kernel_entries)
                         if (e.name == "_printk")
                             e.crc ^= 1;
                     h.configure();
                 }});
    // Both strings are given as 8 bytes to include the NUL, so the match ends where the name ends.
    // The kernel still exports _printk; what is absent is the module's record for it.
    r.push_back({"no version record for an import",
                 [](module_file &m) { m.replace_in("__versions", std::string("_printk\0", 8), std::string("_printX\0", 8)); },
                 4, "fixture: no symbol version for _printk\n", -err::inval});
    // 0xfff2 is the reserved index for common symbols, which have no section of their own.
    r.push_back({"common symbol", [](module_file &m) { m.sym(sym_of(m, "fixture_Apply")).shndx = 0xfff2; }, 4,
                 "fixture: please compile with -fno-common\n", -err::noexec});
    // 500 is beyond the fixture's sections but below the reserved indices from 0xff00 on, so it is
    // judged as an ordinary index.
    r.push_back({"symbol section index", [](module_file &m) { m.sym(sym_of(m, "fixture_Apply")).shndx = 500; }, 3,
                 "fixture: Symbol fixture_Apply has an invalid section index 500 (max {shnum-1})\n", -err::noexec});
    // Type 9 marks relocations without an addend field.
    r.push_back({"REL relocations", [](module_file &m) { m.sec(m.find(".rela.text")).type = 9; }, 3,
                 "module fixture: REL relocation unsupported\n", -err::noexec});
    // The kernel table gains the name that the fixture itself exports, so the clash is found on
    // the export side and the message names the kernel as owner.
    r.push_back({"duplicate export", [](module_file &) {}, 3,
                 "fixture: exports duplicate symbol fixture_Apply (owned by kernel)\n", -err::noexec,
                 [](LoaderHarness &h) {
                     h.kernel_entries.push_back({"fixture_Apply", 1});
                     h.configure();
                 }});
    // The test body supplies "fixture_level" without a value for this title, hence the empty
    // quotes in the message. The init hook reports a failure, which proves that the refusal comes
    // before init runs.
    r.push_back({"bad parameter", [](module_file &) {}, 3,
                 "fixture: `' invalid for parameter `fixture_level'\n", -err::inval,
                 [](LoaderHarness &h) { h.env.on_init = [] { ADD_FAILURE() << "init ran"; return 0; }; }});
    // When init runs the module already has memory and an entry in the list, so the shared checks
    // at the end show that both are taken back.
    r.push_back({"init fails", [](module_file &) {}, -1, "", -err::io,
                 [](LoaderHarness &h) { h.env.on_init = [] { return -err::io; }; }});
    // Beyond the format's own list: every offset the loader follows is checked.
    r.push_back({"symbol name offset", [](module_file &m) { m.sym(3).name = 0x7fffffff; }, 3,
                 "fixture: symbol 3 has an invalid name\n", -err::noexec});
    r.push_back({"symbol value outside its section", [](module_file &m) { m.sym(sym_of(m, "fixture_Apply")).value = 1u << 20; },
                 3, "fixture: Symbol fixture_Apply lies outside its section\n", -err::noexec});
    r.push_back({"relocation offset",
                 [](module_file &m) { reinterpret_cast<elf::rela *>(m.data(m.find(".rela.text")))[0].offset = 0x10000; },
                 3, "fixture: relocation 0 in .rela.text is out of range\n", -err::noexec});
    r.push_back({"relocation symbol index",
                 [](module_file &m) {
                     auto &rel = reinterpret_cast<elf::rela *>(m.data(m.find(".rela.text")))[0];
                     // The symbol index is the upper half of info and the type the lower half. The
                     // type is kept, and the index is widened before the shift so that it is not
                     // lost.
                     rel.info = (u64(100000) << 32) | u32(rel.info);
                 },
                 3, "fixture: relocation 0 in .rela.text is out of range\n", -err::noexec});
    r.push_back({"32-bit relocation overflow",
                 [](module_file &m) {
                     auto &rel = reinterpret_cast<elf::rela *>(m.data(m.find(".rela.text")))[0];
                     // Type 2 stores a signed 32-bit distance, which reaches about 2 GiB either
                     // way. An addend of 2^40 cannot fit.
                     rel.info = (rel.info & ~u64(0xffffffff)) | 2;
                     rel.addend = s64(1) << 40;
                 },
                 3, "fixture: relocation 0 in .rela.text overflows (type 2)\n", -err::noexec});
    r.push_back({"unknown relocation type",
                 [](module_file &m) {
                     auto &rel = reinterpret_cast<elf::rela *>(m.data(m.find(".rela.text")))[0];
                     // The symbol half stays valid, so the type is the one thing left to object
                     // to.
                     rel.info = (rel.info & ~u64(0xffffffff)) | 37;
                 },
                 3, "fixture: Unknown rela relocation: 37\n", -err::noexec});
    // One byte less leaves a size that is no whole number of entries.
    r.push_back({"export table size", [](module_file &m) { m.sec(m.find("__ksymtab")).size -= 1; }, 3,
                 "fixture: section __ksymtab has an invalid size\n", -err::noexec});
    r.push_back({"lock prefix site",
                 [](module_file &m) {
                     // The sites in .smp_locks are filled in by relocations, so a site is moved
                     // through its addend and not through the section's data.
                     auto *rel = reinterpret_cast<elf::rela *>(m.data(m.find(".rela.smp_locks")));
                     rel[0].addend += 1; // the site no longer holds a lock prefix
                 },
                 3, "fixture: invalid patch site in .smp_locks\n", -err::noexec});
    r.push_back({"function-entry site",
                 [](module_file &m) {
                     auto *rel = reinterpret_cast<elf::rela *>(m.data(m.find(".rela__mcount_loc")));
                     // An offset of 1 MiB carries the site beyond the fixture's code.
                     rel[0].addend += 0x100000;
                 },
                 3, "fixture: invalid patch site in __mcount_loc\n", -err::noexec});
    // The signature step, with enforcement on.
    auto enforce = [](LoaderHarness &h) { h.loader->set_module_sig_enforced(); };
    r.push_back({"unsigned, enforced", [](module_file &) {}, 5, "Loading of unsigned module is rejected\n",
                 -err::keyrejected, enforce});
    r.push_back({"other key, enforced", nullptr, 5, "Loading of module with unavailable key is rejected\n",
                 -err::keyrejected, enforce});
    r.push_back({"id_type 1, enforced", [](module_file &m) { m.sigrec().id_type = 1; }, 5,
                 "Loading of module with unsupported crypto is rejected\n", -err::keyrejected, enforce, true});
    // Same patch as the row before: one load prints two messages at different levels, and a row
    // can expect one.
    r.push_back({"id_type 1 message", [](module_file &m) { m.sigrec().id_type = 1; }, 3,
                 "module: not signed with expected PKCS#7 message\n", -err::keyrejected, enforce, true});
    // No enforcement here, and still refused: a malformed signature record is an error of its own,
    // not a reason to treat the file as unsigned.
    r.push_back({"non-zero algo", [](module_file &m) { m.sigrec().algo = 1; }, 3,
                 "module: PKCS#7 signature info has unexpected non-zero params\n", -err::badmsg, nullptr, true});
    // This is the top byte of a big-endian length, so the claimed signature is at least 0x7f000000
    // bytes, far longer than the file.
    r.push_back({"sig_len too large", [](module_file &m) { m.sigrec().sig_len_be[0] = 0x7f; }, -1, "",
                 -err::badmsg, nullptr, true});
    // Byte 100 lies behind the 64-byte ELF header. Without enforcement an unsigned file loads, but
    // one whose signature does not match its contents is refused.
    r.push_back({"one byte of the ELF data changed", [](module_file &m) { m.bytes[100] ^= 1; }, -1, "",
                 -err::keyrejected, nullptr, true});
    // The message contains the digest, which is computed at run time, so the text is left empty
    // here and its shape is checked in the test body.
    r.push_back({"blacklisted hash", [](module_file &) {}, 3, "", -err::keyrejected,
                 [](LoaderHarness &h) {
                     u8 digest[modsig::sha256_size];
                     modsig::sha256(modsig::bytes(h.signed_fixture.bytes.data(), h.signed_fixture.bytes.size()), digest);
                     ASSERT_EQ(h.loader->blacklisted_hashes().add(digest), 0);
                 },
                 true});
    r.push_back({"lockdown refuses unsigned", [](module_file &) {}, -1, "", -err::perm,
                 [](LoaderHarness &h) { h.env.lockdown_result = -err::perm; }});
    return r;
}

// Messages that name section counts and indices take them from the fixture as built.
std::string expand(std::string text, module_file m)
{
    // Replaces every occurrence, as {shnum} can appear three times in one message. The loop ends
    // because digits cannot form the key again.
    auto put = [&](const std::string &key, unsigned value) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), std::to_string(value));
    };
    put("{shnum}", m.hdr().shnum);
    put("{shnum-1}", m.hdr().shnum - 1u);
    if (text.find("{.data}") != std::string::npos)
        put("{.data}", m.find(".data"));
    return text;
}

// Found by googletest through the namespace of Refusal. Without it a failing row would be printed
// as raw bytes.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.what; }

TEST_P(LoaderRefusal, MessageLevelAndError)
{
    Refusal r = GetParam();
    // The numbers come from the unpatched fixture, since a patch may change the very header fields
    // they are read from.
    r.message = expand(r.message, unsigned_fixture);
    // Must come before the load: setups replace the loader's tables, parameters and hooks.
    apply_setup(r);
    module_file m = r.use_signed ? signed_fixture : unsigned_fixture;
    if (!r.patch) // rows without a patch use the other build's module
        m = std::string(r.what).find("other") != std::string::npos ? other_build : m;
    else
        r.patch(m);
    const char *args = std::string(r.what) == "bad parameter" ? "fixture_level" : "";
    EXPECT_EQ(load(m, args), r.rc) << log_dump();
    if (!r.message.empty()) {
        EXPECT_TRUE(logged_text(r.level, r.message)) << "expected <" << r.level << ">" << r.message
                                                     << "got:\n" << log_dump();
    }
    if (std::string(r.what) == "blacklisted hash") {
        bool found = false;
        // The prefix has 12 characters, the SHA-256 digest 64 hex digits and the ending 16, so the
        // text must be 92 long with the ending at position 76.
        for (auto &msg : env.messages)
            found |= msg.level == 3 && msg.text.rfind("Module hash ", 0) == 0 &&
                     msg.text.size() == 12 + 64 + 16 && msg.text.find(" is blacklisted\n") == 12 + 64;
        EXPECT_TRUE(found) << log_dump();
    }
    EXPECT_EQ(module_count(), 0u);
    // The image counts as freed exactly once, also for rows refused at the first header check.
    EXPECT_EQ(env.images_freed, 1);
    EXPECT_TRUE(env.module_memory.empty());
}

std::string row_name(const ::testing::TestParamInfo<Refusal> &info)
{
    // Test names may hold letters, digits and underscores: "id_type 1, enforced" becomes
    // "id_type_1__enforced". Titles must still differ after this, because googletest rejects
    // duplicate names.
    std::string s;
    for (char c : std::string(info.param.what))
        s += std::isalnum(u8(c)) ? c : '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(LoadOrder, LoaderRefusal, ::testing::ValuesIn(refusals()), row_name);

} // namespace
