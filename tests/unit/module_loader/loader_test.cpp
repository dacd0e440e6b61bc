// The loader's main paths: a signed module loads, links, runs its init and unloads; version and
// magic checks, forced loads and their taints, once-per-boot notices, parameters, unload rules,
// waits on a module still initialising, and lookup at the kernel core's scale.
#include "loader_harness.h"

#include <algorithm>
#include <cstdio>

using namespace kavon;
using namespace kavon::modload;

namespace {

class Loader : public LoaderHarness {
protected:
    // Returns null when no module has the name. The result points to the loader's own record, so
    // it must not be used after that module is unloaded.
    module_entry *entry(const char *name)
    {
        // The walk takes a plain function pointer and a void pointer, so the lambda cannot
        // capture; the name and the result travel in this struct.
        struct arg {
            const char *name;
            module_entry *found;
        } a{name, nullptr};
        loader->for_each_module([](void *p, const module_entry &m) {
            auto *a = static_cast<arg *>(p);
            // The const is cast away because some tests set the state of a module by hand.
            if (std::string(m.name) == a->name)
                a->found = const_cast<module_entry *>(&m);
            // True asks for the next module, so the walk runs to the end of the list.
            return true;
        }, &a);
        return a.found;
    }
    // A second module that imports fixture_Apply from the first: the fixture under another name,
    // its fixture_Apply made an import and its own export tables dropped. It has no version
    // record for the import, so it loads with flag 1.
    module_file importer()
    {
        module_file m = unsigned_fixture;
        // The name stands in .modinfo and in the module record and both must change. The new one
        // has the same length, so nothing moves.
        m.replace_in(".modinfo", "name=fixture", "name=fixturf");
        m.replace_in(".gnu.linkonce.this_module", "fixture", "fixturf");
        // Section index 0 means undefined, which turns the module's own symbol into an import.
        m.sym(m.find_symbol("fixture_Apply")).shndx = 0;
        // Without the ALLOC flag the tables are not part of the loaded module. Left in, they would
        // export the same names as the first module.
        for (const char *s : {"__ksymtab", "__kcrctab"})
            m.sec(m.find(s)).flags &= ~u64(2);
        return m;
    }
};

TEST_F(Loader, SignedModuleLoadsRunsInitAndUnloads)
{
    ASSERT_EQ(load(signed_fixture, "fixture_level=5"), 0) << log_dump();
    module_entry *m = entry("fixture");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->state, MODULE_STATE_LIVE);
    EXPECT_TRUE(m->sig_ok);
    // No taint and, below, no message: this is the baseline the other tests depart from.
    EXPECT_EQ(loader->taints(), 0u) << log_dump();
    EXPECT_TRUE(env.messages.empty()) << log_dump();
    // A live module that nobody uses holds one reference; try_module_get raises it to 2.
    EXPECT_EQ(m->refcount, 1);
    // init ran at the relocated address of init_module, the init region is gone again.
    ASSERT_EQ(env.inits.size(), 1u);
    EXPECT_EQ(env.inits[0], reinterpret_cast<void *>(m->init_fn));
    EXPECT_EQ(m->init.base, nullptr);
    // The module's exports joined the search, with their CRCs.
    find_symbol_result r = loader->find_symbol("fixture_Apply");
    ASSERT_NE(r.sym, nullptr);
    EXPECT_EQ(r.owner, m);
    EXPECT_NE(r.crc, nullptr);
    // One unsigned comparison covers both bounds: an address below the base wraps round to a huge
    // number and fails as well.
    EXPECT_TRUE(reinterpret_cast<u64>(kernel_symbol_value(r.sym)) - reinterpret_cast<u64>(m->core.base) <
                m->core.size);
    EXPECT_NE(loader->find_symbol("fixture__reset").sym, nullptr);
    // The parameter went through param_ops_int and reads back through its get operation.
    char buf[4096];
    // The result is the length of the text, 2 for "5\n".
    EXPECT_EQ(loader->read_module_param("fixture", "fixture_level", buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "5\n");

    ASSERT_EQ(loader->delete_module("fixture", 0), 0);
    ASSERT_EQ(env.exits.size(), 1u);
    EXPECT_EQ(module_count(), 0u);
    EXPECT_EQ(loader->find_symbol("fixture_Apply").sym, nullptr);
}

TEST_F(Loader, AlternativesFollowTheProcessorsFeatures)
{
    ASSERT_EQ(load(signed_fixture), 0) << log_dump();
    // fixture_apply's pv_ops calls became cli/sti: feature 0x110 is absent on this processor.
    u64 apply = kernel_symbol_value(loader->find_symbol("fixture_apply").sym);
    const u8 *p = reinterpret_cast<const u8 *>(apply);
    // 0xfa is cli and 0xfb is sti. std::find returns the end of the range, p + 36, when the byte
    // is absent.
    EXPECT_NE(std::find(p, p + 36, 0xfa), p + 36);
    EXPECT_NE(std::find(p, p + 36, 0xfb), p + 36);
}

TEST_F(Loader, DirectCallAlternativeCallsWhatThePvSlotHolds)
{
    env.features = {0x0075, 0x0110}; // first alternative applies, the second (NOT 0x110) not
    // The slots are filled before the load, because the direct calls are made from their contents
    // while the module is being patched.
    u64 *pv = static_cast<u64 *>(reinterpret_cast<void *>(table->address_of("pv_ops")));
    // Every slot of the table names one routine: both patched calls must reach it.
    u64 routine = table->address_of("kfree");
    for (int i = 0; i < 8; i++)
        pv[i] = routine;
    ASSERT_EQ(load(signed_fixture), 0) << log_dump();
    u64 apply = kernel_symbol_value(loader->find_symbol("fixture_apply").sym);
    const u8 *p = reinterpret_cast<const u8 *>(apply);
    int calls = 0;
    // A direct call takes five bytes, the opcode 0xe8 and a 32-bit distance, so the last possible
    // start within 36 bytes is 31.
    for (int i = 0; i + 5 <= 36; i++)
        if (p[i] == 0xe8) {
            s32 d;
            // The distance can stand at an odd address, so it is copied out and not read through a
            // pointer.
            memcpy(&d, p + i + 1, 4);
            // The distance counts from the instruction after the call: a call at offset 10 reaches
            // apply + 15 + d. An 0xe8 that belongs to another instruction gives some other target
            // and is not counted.
            u64 t = apply + i + 5 + s64(d);
            calls += t == routine;
        }
    EXPECT_EQ(calls, 2);
}

TEST_F(Loader, CompressedFilesAndUnknownFlagsAreRefused)
{
    EXPECT_EQ(load(signed_fixture, "", MODULE_INIT_COMPRESSED_FILE), -err::opnotsupp);
    EXPECT_EQ(load(signed_fixture, "", 8), -err::inval);
    // Both refused loads gave their image back, although neither got as far as the module list.
    EXPECT_EQ(env.images_freed, 2);
    EXPECT_EQ(module_count(), 0u);
}

TEST_F(Loader, SecondLoadOfALiveModuleIsEexist)
{
    ASSERT_EQ(load(signed_fixture), 0);
    env.messages.clear();
    // The module is already live, so there is nothing to wait for and the refusal is silent.
    EXPECT_EQ(load(signed_fixture), -err::exist);
    EXPECT_TRUE(env.messages.empty()) << log_dump();
    EXPECT_EQ(module_count(), 1u);
}

TEST_F(Loader, UnsignedModuleNoticeOncePerBootAndTaint13)
{
    const std::string notice =
        "fixture: module verification failed: signature and/or required key missing - tainting kernel\n";
    ASSERT_EQ(load(unsigned_fixture), 0) << log_dump();
    EXPECT_TRUE(logged_text(5, notice));
    EXPECT_TRUE(loader->test_taint(TAINT_UNSIGNED_MODULE));
    // Compared for equality, so the unsigned taint must be the module's one and only taint.
    EXPECT_EQ(entry("fixture")->taints, u64(1) << TAINT_UNSIGNED_MODULE);
    ASSERT_EQ(loader->delete_module("fixture", 0), 0);
    // The second load in the same boot stays quiet, yet the new record carries the taint again:
    // the notice is tied to the loader, the taint to each module.
    ASSERT_EQ(load(unsigned_fixture), 0);
    EXPECT_EQ(count_text(notice), 1);
    EXPECT_EQ(entry("fixture")->taints, u64(1) << TAINT_UNSIGNED_MODULE);
}

TEST_F(Loader, OtherKeyWithoutEnforcementLoadsAsUnsignedUntilModuleLayout)
{
    // Ruling kept: a module of another build is refused at its module_layout record.
    EXPECT_EQ(load(other_build), -err::noexec);
    EXPECT_TRUE(logged_text(4, "fixture_other: disagrees about version of symbol module_layout\n")) << log_dump();
    // Refused before the taint step: no notice, no taint.
    EXPECT_EQ(loader->taints(), 0u);
}

// One .modinfo key whose absence is reported, and what its absence must cause.
struct KeyCase {
    const char *key;
    const char *message;
    int level;
    // 64 stands for no taint: it is one past the highest bit of a 64-bit mask, and the test skips
    // the taint check for it.
    unsigned taint;
    // True when the message appears once per loader, false when it appears on each load.
    bool once;
};

TEST_F(Loader, InformationKeysTaintOnceOrEveryTime)
{
    const KeyCase cases[] = {
        {"intree=Y", "fixture: loading out-of-tree module taints kernel.\n", 4, TAINT_OOT_MODULE, true},
        {"retpoline=Y", "fixture: loading module not compiled with retpoline compiler.\n", 4, 64, false},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.key);
        env.messages.clear();
        // The copy without a signature is edited, since a change to the signed file would make its
        // signature fail and the load with it.
        module_file m = signed_fixture.unsigned_copy();
        std::string k = c.key;
        std::string patched = k;
        // Changing the first letter ("Xntree=Y") removes the key without altering the section's
        // length.
        patched[0] = 'X';
        m.replace_in(".modinfo", k, patched);
        // Two rounds on one loader separate a message given once from one given every time.
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(load(m), 0) << log_dump();
            ASSERT_EQ(loader->delete_module("fixture", 0), 0);
        }
        EXPECT_EQ(count_text(c.message), c.once ? 1 : 2) << log_dump();
        if (c.taint < 64) {
            EXPECT_TRUE(loader->test_taint(c.taint));
        }
    }
}

TEST_F(Loader, StagingLivepatchAndTestKeys)
{
    // Keys the fixture lacks, written over keys it does not need.
    module_file m = unsigned_fixture;
    // The replacement must be as long as what it covers: 9 + 1 + 6 characters and three NULs make
    // the 19 of "alias=kavon-fixture". The NULs separate and pad the entries.
    m.replace_in(".modinfo", "alias=kavon-fixture", std::string("staging=Y\0test=Y\0\0\0", 19));
    // 11 characters and 22 NULs fill the 33 of the description entry.
    m.replace_in(".modinfo", "description=Module format fixture", std::string("livepatch=Y") + std::string(22, '\0'));
    ASSERT_EQ(load(m), 0) << log_dump();
    EXPECT_TRUE(logged_text(4, "fixture: module is from the staging directory, the quality is unknown, you have been warned.\n"));
    EXPECT_TRUE(logged_text(5, "fixture: tainting kernel with TAINT_LIVEPATCH\n"));
    EXPECT_TRUE(logged_text(4, "fixture: loading test module taints kernel.\n"));
    module_entry *e = entry("fixture");
    EXPECT_TRUE(e->klp);
    for (unsigned bit : {TAINT_CRAP, TAINT_LIVEPATCH, TAINT_TEST, TAINT_UNSIGNED_MODULE})
        EXPECT_TRUE(e->taints >> bit & 1) << bit;
    ASSERT_EQ(loader->delete_module("fixture", 0), 0);
    // On the second load the livepatch and test messages stay away, while the staging warning
    // comes again.
    ASSERT_EQ(load(m), 0);
    EXPECT_EQ(count_text("fixture: tainting kernel with TAINT_LIVEPATCH\n"), 1);
    EXPECT_EQ(count_text("fixture: loading test module taints kernel.\n"), 1);
    EXPECT_EQ(count_text("fixture: module is from the staging directory, the quality is unknown, you have been warned.\n"), 2);
}

TEST_F(Loader, FlagIgnoreModversionsForcesEveryImportOnce)
{
    ASSERT_EQ(load(signed_fixture, "", MODULE_INIT_IGNORE_MODVERSIONS), 0) << log_dump();
    // The file counts as unsigned, and the first forced name is module_layout.
    EXPECT_TRUE(logged_text(4, "fixture: module_layout: kernel tainted.\n")) << log_dump();
    // _printk is forced as well, but the message belongs to the first forced name, so it is not
    // repeated here.
    EXPECT_EQ(count_text("fixture: _printk: kernel tainted.\n"), 0);
    EXPECT_TRUE(loader->test_taint(TAINT_FORCED_MODULE));
    EXPECT_TRUE(loader->test_taint(TAINT_UNSIGNED_MODULE));
    EXPECT_FALSE(entry("fixture")->sig_ok);
}

TEST_F(Loader, FlagIgnoreVermagicAndMissingVermagicForce)
{
    ASSERT_EQ(load(signed_fixture, "", MODULE_INIT_IGNORE_VERMAGIC), 0) << log_dump();
    EXPECT_TRUE(logged_text(4, "fixture: bad vermagic: kernel tainted.\n")) << log_dump();
    // Masked, because this load can set other taints too.
    EXPECT_EQ(entry("fixture")->taints & (u64(1) << TAINT_FORCED_MODULE), u64(1) << TAINT_FORCED_MODULE);
    ASSERT_EQ(loader->delete_module("fixture", 0), 0);

    module_file m = unsigned_fixture;
    // The key is spoilt at equal length, so the module has no version magic at all. It loads
    // without a flag, but counts as forced.
    m.replace_in(".modinfo", "vermagic=", "vermagiX=");
    ASSERT_EQ(load(m), 0) << log_dump();
    EXPECT_EQ(entry("fixture")->taints >> TAINT_FORCED_MODULE & 1, 1u);
    // Taint 1 was already set: no second message.
    EXPECT_EQ(count_text("fixture: bad vermagic: kernel tainted.\n"), 1);
}

TEST_F(Loader, VersionMagicOfAnotherReleaseWithoutVersionsIsRefused)
{
    module_file m = unsigned_fixture;
    // The release part alone differs, tobrel7 against tobrel6; everything after the first blank is
    // equal.
    m.replace_in(".modinfo", "vermagic=6.12.111+tobrel6-rt-amd64", "vermagic=6.12.111+tobrel7-rt-amd64");
    // With __versions only the part after the first blank counts...
    ASSERT_EQ(load(m), 0) << log_dump();
    ASSERT_EQ(loader->delete_module("fixture", 0), 0);
    // ...without it (flag 1) the whole strings differ.
    EXPECT_EQ(load(m, "", MODULE_INIT_IGNORE_MODVERSIONS), -err::noexec);
    EXPECT_TRUE(logged_text(3, "fixture: version magic '6.12.111+tobrel7-rt-amd64 SMP preempt mod_unload modversions ' should be '" +
                                   std::string(KAVON_VERMAGIC) + "'\n"));
}

// One call of same_magic: the two strings, whether version records exist, and the expected answer.
struct MagicCase {
    const char *a, *b;
    bool crcs, equal;
};

TEST(SameMagic, Matrix)
{
    const char *kernel = "6.12.111+tobrel6-rt-amd64 SMP preempt mod_unload modversions ";
    const char *other = "6.12.9-1morvat-rt-amd64 SMP preempt mod_unload modversions ";
    // With crcs set, the comparison starts at the first blank: the two releases in row one then
    // agree, and in row two they do not. Row five differs behind the blank, so crcs cannot help.
    // Row six has no blank, so its empty rest is compared with a full one, while two empty strings
    // are equal.
    const MagicCase cases[] = {
        {other, kernel, true, true},
        {other, kernel, false, false},
        {kernel, kernel, true, true},
        {kernel, kernel, false, true},
        {"6.12.111+tobrel6-rt-amd64 SMP mod_unload modversions ", kernel, true, false},
        {"6.12.111+tobrel6-rt-amd64", kernel, true, false},
        {"", "", true, true},
    };
    for (const MagicCase &c : cases)
        EXPECT_EQ(module_loader::same_magic(c.a, c.b, c.crcs), c.equal) << c.a << " / " << c.crcs;
}

// check_version's remaining rows (equal CRC: every load above; unequal and absent record: the
// refusal table): an owner without a CRC table is accepted without a look at __versions.
TEST_F(Loader, OwnerWithoutCrcTableIsAccepted)
{
    for (auto &e : kernel_entries)
        e.crc ^= 0x5a5a; // would disagree with every record
    configure();
    // The configuration is put together by hand because this one needs a null CRC table. It has to
    // be set after configure(), which would otherwise replace it.
    loader_config c;
    c.kernel_exports = table->table();
    c.kernel_exports.crcs = nullptr;
    c.version_magic = KAVON_VERMAGIC;
    c.param_ops_int = table->param_ops();
    loader->set_config(c);
    ASSERT_EQ(load(signed_fixture), 0) << log_dump();
    EXPECT_TRUE(env.messages.empty()) << log_dump();
}

TEST_F(Loader, ImportsOfAModuleRecordAUseLink)
{
    ASSERT_EQ(load(signed_fixture), 0) << log_dump();
    ASSERT_EQ(load(importer(), "", MODULE_INIT_IGNORE_MODVERSIONS), 0) << log_dump();
    EXPECT_TRUE(logged_text(4, "fixturf: module_layout: kernel tainted.\n")) << log_dump();
    // The resolved import of fixture_Apply is what makes the importer count as a user.
    EXPECT_EQ(entry("fixture")->users, 1u);
    EXPECT_EQ(loader->delete_module("fixture", 0), -err::wouldblock);
    // Users have to go first. Removing the importer drops its link, and the same delete that was
    // refused above then succeeds.
    ASSERT_EQ(loader->delete_module("fixturf", 0), 0);
    EXPECT_EQ(entry("fixture")->users, 0u);
    EXPECT_EQ(loader->delete_module("fixture", 0), 0);
}

TEST_F(Loader, ImportFromAModuleStillInInitWaitsThirtySecondsThenGivesUp)
{
    int nested = 0;
    // Built outside the hook, which captures it by reference and runs during the load below.
    module_file imp = importer();
    // Loading from inside the init hook is how the test reaches a module in the coming state
    // without threads.
    env.on_init = [&] {
        // Lets the nested load happen once, should the hook run again.
        if (nested++ == 0) {
            // fixture is coming: the importer's resolution of fixture_Apply waits for it.
            EXPECT_EQ(load(imp, "", MODULE_INIT_IGNORE_MODVERSIONS), -err::busy);
        }
        return 0;
    };
    ASSERT_EQ(load(signed_fixture), 0) << log_dump();
    EXPECT_TRUE(logged_text(4, "fixturf: gave up waiting for init of module fixture.\n")) << log_dump();
    // Error -16 is -err::busy, the value the nested load returned.
    EXPECT_TRUE(logged_text(4, "fixturf: Unknown symbol fixture_Apply (err -16)\n")) << log_dump();
    // Timeouts are recorded in milliseconds; 30000 is the thirty seconds of the test's name.
    EXPECT_NE(std::find(env.wait_timeouts.begin(), env.wait_timeouts.end(), 30000u), env.wait_timeouts.end());
}

TEST_F(Loader, WaitForTheOwnerEndsWhenItsInitIsDone)
{
    // The wait's condition is looked at again after the owner's init has finished.
    module_file imp = importer();
    module_entry *coming = nullptr;
    env.on_init = [&] {
        // The importer's load succeeds here and calls this same hook for its own init. By then
        // coming is set, so that call falls through and returns 0.
        if (!coming) {
            coming = entry("fixture");
            env.on_wait = [&] {
                coming->state = MODULE_STATE_LIVE; // as if the owner's init returned meanwhile
                return true;
            };
            EXPECT_EQ(load(imp, "", MODULE_INIT_IGNORE_MODVERSIONS), 0) << log_dump();
            // Puts the state back to what the outer load left, since that load is still in the
            // middle of its init step.
            coming->state = MODULE_STATE_COMING;
        }
        return 0;
    };
    ASSERT_EQ(load(signed_fixture), 0) << log_dump();
    EXPECT_EQ(module_count(), 2u);
}

TEST_F(Loader, LoadWaitsForASameNamedModuleStillLoading)
{
    env.on_init = [&] {
        // Static, so it outlives the hook call; it is counted down again at the end and is back at
        // 0 for another run.
        static int depth;
        if (depth++ == 0) {
            module_entry *first = entry("fixture");
            // Captured by value: the hook stays in env after the local pointer is gone.
            env.on_wait = [first] {
                first->state = MODULE_STATE_LIVE; // the first load finished meanwhile
                return true;
            };
            // After the wait the first module is live, so the second load ends as a duplicate and
            // its init does not run.
            EXPECT_EQ(load(signed_fixture), -err::exist);
            first->state = MODULE_STATE_COMING;
        }
        depth--;
        return 0;
    };
    ASSERT_EQ(load(signed_fixture), 0) << log_dump();
    // The first wait asks for the largest timeout a u64 holds, unlike the 30000 given to an
    // import's owner.
    EXPECT_EQ(env.wait_timeouts.front(), ~u64(0));
}

TEST_F(Loader, LoadWhileASameNamedModuleIsBeingRemovedIsEbusy)
{
    ASSERT_EQ(load(signed_fixture), 0);
    int rc = 0;
    // A module on its way out is neither waited for nor reported as existing. The result is
    // checked after the unload, and rc starts at 0 so a hook that did not run would fail the test.
    env.on_exit = [&] { rc = load(signed_fixture); }; // runs while the first one is going
    ASSERT_EQ(loader->delete_module("fixture", 0), 0);
    EXPECT_EQ(rc, -err::busy);
}

TEST_F(Loader, ExportsWithoutCrcTableForceTheLoad)
{
    module_file m = unsigned_fixture;
    // Without ALLOC the CRC table is not loaded, while the export table it belongs to still is.
    m.sec(m.find("__kcrctab")).flags &= ~u64(2);
    ASSERT_EQ(load(m), 0) << log_dump();
    EXPECT_TRUE(logged_text(4, "fixture: no versions for exported symbols: kernel tainted.\n")) << log_dump();
    EXPECT_EQ(entry("fixture")->taints >> TAINT_FORCED_MODULE & 1, 1u);
    // Its names are found, without a CRC to compare.
    find_symbol_result r = loader->find_symbol("fixture_Apply");
    ASSERT_NE(r.sym, nullptr);
    EXPECT_EQ(r.crc, nullptr);
}

TEST_F(Loader, SuspiciousPositiveInitKeepsTheModule)
{
    env.on_init = [] { return 3; };
    // A positive result is no error code, so the load reports success and the module stays; the
    // odd value earns a warning and one stack dump.
    ASSERT_EQ(load(signed_fixture), 0);
    EXPECT_TRUE(logged_text(4, "do_init_module: 'fixture'->init suspiciously returned 3, it should follow 0/-E convention\n"
                               "do_init_module: loading module anyway...\n")) << log_dump();
    EXPECT_EQ(env.stack_dumps, 1);
    EXPECT_EQ(entry("fixture")->state, MODULE_STATE_LIVE);
}

TEST_F(Loader, PerProcessorData)
{
    module_file m = unsigned_fixture;
    // Under this name the section is no ordinary data any more: its size and alignment, 16 and 8,
    // go to the per-processor allocator.
    m.rename_section(".bss", ".data..percpu");
    ASSERT_EQ(load(m), 0) << log_dump();
    ASSERT_EQ(env.percpu_requests.size(), 1u);
    EXPECT_EQ(env.percpu_requests[0], (std::pair<size_t, size_t>(16, 8)));
    ASSERT_EQ(loader->delete_module("fixture", 0), 0);

    // An alignment above 4096 is not refused. It is lowered to 4096, with a warning, and the
    // request carries the lowered value.
    m.sec(m.find(".data..percpu")).addralign = 8192;
    ASSERT_EQ(load(m), 0) << log_dump();
    EXPECT_TRUE(logged_text(4, "fixture: per-cpu alignment 8192 > 4096\n")) << log_dump();
    EXPECT_EQ(env.percpu_requests.back().second, 4096u);
    ASSERT_EQ(loader->delete_module("fixture", 0), 0);

    // Failing this allocation ends the load, and the module is gone from the list afterwards.
    env.fail_percpu_alloc = true;
    EXPECT_EQ(load(m), -err::nomem);
    EXPECT_TRUE(logged_text(4, "fixture: Could not allocate 16 bytes percpu data\n")) << log_dump();
    EXPECT_EQ(module_count(), 0u);
}

// value is what the parameter reads back as and is ignored when rc is an error. A null message
// means that none is checked.
struct ParamCase {
    const char *args;
    int rc;
    int value;
    const char *message;
};

TEST_F(Loader, ParameterTable)
{
    // The prefix picks the base, so 010 is 8 and 0x2 is 2. A dash in the name equals an
    // underscore, and quotes are stripped. Rows expecting 7 leave the fixture's built-in value
    // alone: no argument, or one after "--". 2147483648 is one more than an int holds, hence range
    // and not inval.
    const ParamCase cases[] = {
        {"fixture_level=5", 0, 5, nullptr},
        {"fixture_level=0x2", 0, 2, nullptr},
        {"fixture_level=010", 0, 8, nullptr},
        {"fixture_level=-3", 0, -3, nullptr},
        {"fixture-level=4", 0, 4, nullptr},
        {"fixture_level=\"9\"", 0, 9, nullptr},
        {"", 0, 7, nullptr},
        {"bogus=1 fixture_level=6", 0, 6, "fixture: unknown parameter 'bogus' ignored\n"},
        {"-- fixture_level=3", 0, 7, "fixture: parameters 'fixture_level=3' after `--' ignored\n"},
        {"fixture_level=2147483647", 0, 2147483647, nullptr},
        {"fixture_level=-2147483648", 0, -2147483647 - 1, nullptr},
        {"fixture_level", -err::inval, 0, "fixture: `' invalid for parameter `fixture_level'\n"},
        {"fixture_level=abc", -err::inval, 0, "fixture: `abc' invalid for parameter `fixture_level'\n"},
        {"fixture_level=2147483648", -err::range, 0, "fixture: `2147483648' invalid for parameter `fixture_level'\n"},
    };
    for (const ParamCase &c : cases) {
        SCOPED_TRACE(c.args);
        env.messages.clear();
        // Each row loads the same module again, so a refused row that left something behind would
        // show as an error in the next one.
        ASSERT_EQ(load(signed_fixture, c.args), c.rc) << log_dump();
        if (c.message) {
            // A refused value is an error; an ignored word a warning.
            EXPECT_TRUE(logged_text(c.rc ? 3 : 4, c.message)) << log_dump();
        }
        if (c.rc == 0) {
            char buf[4096];
            // Reading back goes through the parameter's own get operation, which appends the
            // newline expected below.
            ASSERT_GT(loader->read_module_param("fixture", "fixture_level", buf, sizeof buf), 0);
            EXPECT_EQ(std::string(buf), std::to_string(c.value) + "\n");
            ASSERT_EQ(loader->delete_module("fixture", 0), 0);
        }
    }
}

TEST_F(Loader, AsyncProbeParameterSetsTheFlag)
{
    // The module declares no such parameter; the loader takes the word itself, so no warning about
    // an unknown parameter appears.
    ASSERT_EQ(load(signed_fixture, "async_probe"), 0);
    EXPECT_TRUE(entry("fixture")->async_probe_requested);
    EXPECT_TRUE(env.messages.empty()) << log_dump();
}

TEST_F(Loader, UnloadRules)
{
    ASSERT_EQ(load(signed_fixture), 0);
    EXPECT_EQ(loader->delete_module("", 0), -err::noent);
    // A name of 56 characters gets the same answer as one that is not loaded.
    EXPECT_EQ(loader->delete_module(std::string(56, 'x').c_str(), 0), -err::noent);
    EXPECT_EQ(loader->delete_module("nothere", 0), -err::noent);
    // The module exists and is idle at this point, so the missing privilege is the sole reason for
    // the refusal.
    env.privileged = false;
    EXPECT_EQ(loader->delete_module("fixture", 0), -err::perm);
    env.privileged = true;
    // A reference held elsewhere: refused, and the count is as it was.
    ASSERT_TRUE(loader->try_module_get("fixture"));
    EXPECT_EQ(loader->delete_module("fixture", 0), -err::wouldblock);
    EXPECT_EQ(entry("fixture")->refcount, 2);
    // Repeated on purpose: had the first refusal used up a reference, this call would find the
    // module free and remove it.
    EXPECT_EQ(loader->delete_module("fixture", 0), -err::wouldblock);
    EXPECT_EQ(entry("fixture")->refcount, 2);
    loader->module_put("fixture");
    EXPECT_FALSE(loader->test_taint(TAINT_FORCED_RMMOD));
    EXPECT_EQ(loader->delete_module("fixture", 0), 0);
}

TEST_F(Loader, ForcedUnloadTaints)
{
    ASSERT_EQ(load(signed_fixture), 0);
    ASSERT_TRUE(loader->try_module_get("fixture"));
    // The reference taken above is still held; the force flag overrides it at the price of a
    // taint.
    EXPECT_EQ(loader->delete_module("fixture", O_TRUNC_FORCE), 0);
    EXPECT_TRUE(loader->test_taint(TAINT_FORCED_RMMOD));
}

TEST_F(Loader, ModuleWithInitButNoExitUnloadsOnlyForced)
{
    module_file m = unsigned_fixture;
    // The record's exit field loses its relocation: no exit routine.
    auto *rel = reinterpret_cast<elf::rela *>(m.data(m.find(".rela.gnu.linkonce.this_module")));
    for (int i = 0; i < 2; i++)
        if (rel[i].offset == 0x4b0)
            rel[i].info = rel[i].info & ~u64(0xffffffff);
    ASSERT_EQ(load(m), 0) << log_dump();
    EXPECT_EQ(entry("fixture")->exit_fn, nullptr);
    // Nobody uses the module, so the answer is busy and not wouldblock: without an exit routine
    // its init cannot be undone.
    EXPECT_EQ(loader->delete_module("fixture", 0), -err::busy);
    EXPECT_EQ(loader->delete_module("fixture", O_TRUNC_FORCE), 0);
    EXPECT_TRUE(loader->test_taint(TAINT_FORCED_RMMOD));
    // Even a forced unload has no routine to call.
    EXPECT_TRUE(env.exits.empty());
}

TEST_F(Loader, KernelParameters)
{
    EXPECT_EQ(loader->kernel_param("module.sig_enforce", "0"), 1);
    EXPECT_FALSE(loader->is_module_sig_enforced());
    // A parameter given without a value counts as yes.
    EXPECT_EQ(loader->kernel_param("module.sig_enforce", nullptr), 1);
    EXPECT_TRUE(loader->is_module_sig_enforced());
    // Enforcement can be switched on but not off again: the value is well formed, the change is
    // refused and the state stays.
    EXPECT_EQ(loader->kernel_param("module.sig_enforce", "0"), -err::rofs);
    EXPECT_TRUE(loader->is_module_sig_enforced());
    EXPECT_EQ(loader->kernel_param("module.sig_enforce", "maybe"), -err::inval);
    // 0 says that the parameter is not one of the loader's, 1 that it was taken.
    EXPECT_EQ(loader->kernel_param("quiet", nullptr), 0);
    // One entry is longer than the module's name and the other is a part of it; neither may match.
    EXPECT_EQ(loader->kernel_param("module_blacklist", "fixturex,ixture"), 1);
    EXPECT_EQ(load(signed_fixture), 0) << "names are matched whole";
}

TEST_F(Loader, PlatformKeysAreTriedWhenNoTrustedKeyMatches)
{
    std::vector<uint8_t> other_cert = read_file(OTHER_CERT_DER);
    ASSERT_EQ(loader->platform_keys().add_certificate(modsig::bytes(other_cert.data(), other_cert.size())), 0);
    // With enforcement on, an unknown key would end the load at the signature step. Reaching the
    // later module_layout check therefore proves that the platform key was accepted.
    loader->set_module_sig_enforced();
    // The signature is accepted now; the other build's layout CRC still refuses it.
    EXPECT_EQ(load(other_build), -err::noexec);
    EXPECT_TRUE(logged_text(4, "fixture_other: disagrees about version of symbol module_layout\n")) << log_dump();
    EXPECT_EQ(count_text("Loading of module with unavailable key is rejected\n"), 0);
}

TEST_F(Loader, AliasOfAModuleFile)
{
    auto has = [](const module_file &m, const char *alias) {
        return module_file_has_alias(ktl::span<const u8>(m.bytes.data(), m.bytes.size()), alias);
    };
    EXPECT_TRUE(has(signed_fixture, "kavon-fixture"));
    // One letter short, then a mere ending: an alias has to match as a whole.
    EXPECT_FALSE(has(signed_fixture, "kavon-fixtur"));
    EXPECT_FALSE(has(signed_fixture, "fixture"));
    // Every truncation of the file answers, and only a whole section table finds the alias.
    for (size_t n = 0; n < signed_fixture.bytes.size(); n += 7) {
        module_file cut = signed_fixture;
        cut.bytes.resize(n);
        (void)has(cut, "kavon-fixture");
    }
    // The unsigned file is used because the signed one ends in its signature, and losing a byte
    // there would leave the section table whole.
    module_file cut = unsigned_fixture;
    cut.bytes.resize(cut.bytes.size() - 1);
    EXPECT_FALSE(has(cut, "kavon-fixture"));
}

// Lookup at the reference build's scale: 11,224 names, every one found, nothing else.
TEST(ExportTable, LookupOverElevenThousandNames)
{
    // Declared first so that it outlives the table and the loader, which use its memory and its
    // services.
    fake_env env;
    std::vector<table_entry> entries;
    for (int i = 0; i < 11224; i++) {
        char name[32];
        // The first letter cycles through A, _, a and z, and every third name has a capital S: 0
        // gives "ASym_00000", 5 gives "_sym_00005". Upper case, underscore and lower case mix,
        // which tests the ordering the lookup relies on.
        std::snprintf(name, sizeof name, "%c%s_%05d", "A_az"[i % 4], i % 3 ? "sym" : "Sym", i);
        // The CRC is the running number, so a hit on the wrong entry shows as a wrong CRC.
        entries.push_back({name, u32(i)});
    }
    kernel_table t([&](size_t n) { return env.low_alloc(n); }, entries);
    module_loader loader;
    loader.set_env(&env);
    loader_config c;
    c.kernel_exports = t.table();
    loader.set_config(c);
    for (auto &e : entries) {
        find_symbol_result r = loader.find_symbol(e.name.c_str());
        ASSERT_NE(r.sym, nullptr) << e.name;
        EXPECT_EQ(kernel_symbol_name(r.sym), e.name);
        EXPECT_EQ(*r.crc, e.crc);
        // A null owner means the kernel itself.
        EXPECT_EQ(r.owner, nullptr);
    }
    // The empty name lies below all entries in byte order and "\x7f" above them; "_sym_0000" is
    // the beginning of real names and must not match them.
    for (const char *absent : {"", "A", "Asym_00000x", "zzz", "_sym_0000", "\x7f"})
        EXPECT_EQ(loader.find_symbol(absent).sym, nullptr) << absent;
}

} // namespace
