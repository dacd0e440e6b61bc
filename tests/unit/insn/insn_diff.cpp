// Differential checks of the decoder against two decoders written elsewhere:
//
//   insn_diff sweep ALLOWED [--full] [--random N]
//       every opcode map, prefix variant, opcode and ModRM form, then N seeded random windows,
//       against Zydis: lengths and the sizes of displacement and immediates
//   insn_diff corpus ALLOWED OBJDUMP FILE...
//       objdump's instruction boundaries over real code: each instruction decoded with the bytes
//       that follow it (a 15-byte window), lengths compared
//
// Every disagreement must fall into a class of ALLOWED (the allowed-differences file); each class
// there must have a sample that really disagrees and is sorted into that class. Instructions both
// sides agree on are also cut short in front of an unreadable page: each cut must give -61.
#include <kavon/insn/insn.h>

#include <Zydis/Zydis.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int no_data = -61;

struct Ours {
    int ret;
    int length;
    int disp;     // displacement bytes
    int imm;      // immediate bytes, both fields, memory offsets included
    bool emulate; // an emulate prefix was taken
};

struct Theirs {
    bool ok;
    int length;
    int disp; // displacement bytes, a memory offset included (the oracle counts it there)
    int imm;
    bool knights_corner; // an instruction of the Xeon Phi coprocessor's own set
};

Ours decode_ours(const uint8_t *bytes, size_t size, bool x64)
{
    insn in;
    int ret = insn_decode(&in, bytes, int(size), x64 ? INSN_MODE_64 : INSN_MODE_32);
    Ours o{ret, in.length, in.displacement.nbytes, in.immediate.nbytes + in.immediate2.nbytes,
           in.emulate_prefix_size != 0};
    if (ret == 0 && inat_has_moffset(in.attr)) {
        o.disp = o.imm;
        o.imm = 0;
    }
    return o;
}

class Zydis {
  public:
    Zydis()
    {
        ZydisDecoderInit(&long_mode_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        ZydisDecoderInit(&compat_mode_, ZYDIS_MACHINE_MODE_LONG_COMPAT_32, ZYDIS_STACK_WIDTH_32);
    }
    Theirs decode(const uint8_t *bytes, size_t size, bool x64) const
    {
        ZydisDecoderContext context;
        ZydisDecodedInstruction insn;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(x64 ? &long_mode_ : &compat_mode_, &context, bytes,
                                                        size, &insn)))
            return {false, 0, 0, 0, false};
        return {true, insn.length, insn.raw.disp.size / 8, (insn.raw.imm[0].size + insn.raw.imm[1].size) / 8,
                strncmp(ZydisISAExtGetString(insn.meta.isa_ext), "KNC", 3) == 0};
    }

  private:
    ZydisDecoder long_mode_;
    ZydisDecoder compat_mode_;
};

// --- the classes of allowed differences ----------------------------------------------------------

struct Case {
    const uint8_t *bytes;
    size_t size;
    bool x64;
    Ours ours;
    Theirs theirs;
    bool lengths_only; // objdump gives boundaries only
};

bool is_legacy_prefix(uint8_t b) { return inat_is_legacy_prefix(inat_get_opcode_attribute(b)); }

bool is_rex(uint8_t b, bool x64) { return x64 && (b & 0xF0) == 0x40; }

// Index of the first byte after the legacy prefixes (and a REX prefix in 64-bit code).
size_t skip_legacy(const Case &c, size_t i = 0)
{
    while (i < c.size && is_legacy_prefix(c.bytes[i]))
        i++;
    return i;
}

size_t skip_prefixes(const Case &c)
{
    size_t i = skip_legacy(c);
    if (i < c.size && is_rex(c.bytes[i], c.x64))
        i++;
    return i;
}

bool disagree(const Case &c)
{
    if (!c.theirs.ok)
        return c.ours.ret == 0;
    if (c.ours.ret != 0)
        return true;
    if (c.ours.length != c.theirs.length)
        return true;
    return !c.lengths_only && (c.ours.disp != c.theirs.disp || c.ours.imm != c.theirs.imm);
}

bool prefix_after_rex(const Case &c)
{
    size_t i = skip_legacy(c);
    for (; i + 1 < c.size && is_rex(c.bytes[i], c.x64); i++)
        if (is_legacy_prefix(c.bytes[i + 1]) || is_rex(c.bytes[i + 1], c.x64))
            return true;
    return false;
}

bool more_than_four_prefixes(const Case &c)
{
    uint8_t seen[256] = {};
    int distinct = 0;
    for (size_t i = 0; i < c.size && (is_legacy_prefix(c.bytes[i]) || is_rex(c.bytes[i], c.x64)); i++)
        if (is_legacy_prefix(c.bytes[i]) && !seen[c.bytes[i]]++)
            distinct++;
    return distinct > 4;
}

bool emulate_prefix(const Case &c) { return c.ours.emulate; }

bool knights_corner(const Case &c) { return c.theirs.ok && c.theirs.knights_corner; }

bool oracle_rejects(const Case &c) { return !c.theirs.ok && c.ours.ret == 0; }

// Opcode bytes after the prefixes, for the legacy encodings.
bool legacy_opcode(const Case &c, std::initializer_list<uint8_t> opcode, size_t *after = nullptr)
{
    size_t i = skip_prefixes(c);
    for (uint8_t b : opcode) {
        if (i >= c.size || c.bytes[i] != b)
            return false;
        i++;
    }
    if (after)
        *after = i;
    return true;
}

bool mov_control_register_memory_form(const Case &c)
{
    size_t i;
    for (uint8_t op : {0x20, 0x21, 0x22, 0x23})
        if (legacy_opcode(c, {0x0F, op}, &i))
            return i < c.size && (c.bytes[i] >> 6) != 3;
    return false;
}

bool xop(const Case &c)
{
    size_t i = skip_prefixes(c);
    return i + 1 < c.size && c.bytes[i] == 0x8F && ((c.bytes[i + 1] >> 3) & 7) != 0;
}

bool sse4a_two_immediates(const Case &c)
{
    size_t i = skip_legacy(c);
    uint8_t last = 0;
    for (size_t j = 0; j < i; j++)
        if (c.bytes[j] == 0x66 || c.bytes[j] == 0xF2 || c.bytes[j] == 0xF3)
            last = c.bytes[j];
    return (last == 0x66 || last == 0xF2) && legacy_opcode(c, {0x0F, 0x78});
}

// objdump shows FWAIT and the x87 instruction after it as one (FSTSW for 9B DF E0); the processor
// runs two instructions.
bool fwait_joined(const Case &c)
{
    size_t i = skip_legacy(c);
    while (i < c.size && is_rex(c.bytes[i], c.x64))
        i++;
    return c.lengths_only && i < c.size && c.bytes[i] == 0x9B;
}

// objdump reads 0x66 on near branches in 64-bit code as AMD does (a 16-bit displacement); Intel
// processors, Zydis and the decoder ignore it.
bool near_branch_data16(const Case &c)
{
    size_t i = skip_legacy(c);
    bool data16 = false;
    for (size_t j = 0; j < i; j++)
        data16 |= c.bytes[j] == 0x66;
    if (!c.lengths_only || !c.x64 || !data16)
        return false;
    size_t op = skip_prefixes(c);
    if (op >= c.size)
        return false;
    uint8_t b = c.bytes[op];
    return b == 0xE8 || b == 0xE9 || (b == 0x0F && op + 1 < c.size && (c.bytes[op + 1] & 0xF0) == 0x80);
}

// 3DNow! selects its operation with a byte after ModRM and displacement: the decoder's tables
// give it as a 1-byte immediate, Zydis counts it with the opcode. The lengths agree.
bool amd_3dnow_suffix(const Case &c)
{
    return !c.lengths_only && c.theirs.ok && c.ours.ret == 0 && c.ours.length == c.theirs.length &&
           c.ours.imm == c.theirs.imm + 1 && legacy_opcode(c, {0x0F, 0x0F});
}

struct Class {
    const char *name;
    std::function<bool(const Case &)> matches;
};

// In the order they are tried: the first class that matches takes the disagreement.
const Class classes[] = {
    {"emulate-prefix", emulate_prefix},
    {"prefix-after-rex", prefix_after_rex},
    {"more-than-four-prefixes", more_than_four_prefixes},
    {"mov-control-register-memory-form", mov_control_register_memory_form},
    {"xop", xop},
    {"3dnow-suffix", amd_3dnow_suffix},
    {"sse4a-two-immediates", sse4a_two_immediates},
    {"knights-corner", knights_corner},
    {"fwait-joined", fwait_joined},
    {"near-branch-data16", near_branch_data16},
    {"oracle-rejects", oracle_rejects},
};

const char *classify(const Case &c)
{
    for (const auto &k : classes)
        if (k.matches(c))
            return k.name;
    return nullptr;
}

std::string hex(const uint8_t *bytes, size_t size)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < size; i++) {
        snprintf(buf, sizeof buf, i ? " %02x" : "%02x", bytes[i]);
        s += buf;
    }
    return s;
}

std::string describe(const Case &c)
{
    char buf[200];
    snprintf(buf, sizeof buf, "%s [%s] ours: ret %d len %d disp %d imm %d; oracle: %s len %d disp %d imm %d",
             hex(c.bytes, c.size).c_str(), c.x64 ? "64" : "32", c.ours.ret, c.ours.length, c.ours.disp,
             c.ours.imm, c.theirs.ok ? "ok" : "rejects", c.theirs.length, c.theirs.disp, c.theirs.imm);
    return buf;
}

// --- truncation in front of an unreadable page -----------------------------------------------------

class GuardPage {
  public:
    GuardPage()
    {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        auto *p = static_cast<uint8_t *>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (p == MAP_FAILED || mprotect(p + page_, page_, PROT_NONE) != 0) {
            perror("insn_diff: guard page");
            exit(2);
        }
        end_ = p + page_;
    }
    // Every cut of a decoded instruction ends right at the unreadable page and must give -61.
    bool check_cuts(const uint8_t *bytes, int length, bool x64, std::string *fault)
    {
        for (int cut = 0; cut < length; cut++) {
            uint8_t *start = end_ - cut;
            memcpy(start, bytes, size_t(cut));
            insn in;
            int ret = insn_decode(&in, start, cut, x64 ? INSN_MODE_64 : INSN_MODE_32);
            if (ret != no_data) {
                *fault = hex(bytes, size_t(length)) + " cut to " + std::to_string(cut) + " bytes gave " +
                         std::to_string(ret);
                return false;
            }
        }
        return true;
    }

  private:
    size_t page_;
    uint8_t *end_;
};

// --- the allowed-differences file ----------------------------------------------------------------

struct Sample {
    Bytes bytes;
    bool x64;
    bool objdump; // the class is one of objdump's; else Zydis's
};

using Allowed = std::map<std::string, Sample>;

Bytes parse_hex(const std::string &text)
{
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte)
        out.push_back(uint8_t(strtoul(byte.c_str(), nullptr, 16)));
    return out;
}

// Lines: "class | oracle | mode | sample bytes | reason"; '#' starts a comment line.
bool load_allowed(const char *path, Allowed *allowed)
{
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "insn_diff: cannot read %s\n", path);
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> parts;
        std::istringstream fields(line);
        std::string part;
        while (std::getline(fields, part, '|'))
            parts.push_back(part);
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(' '));
            s.erase(s.find_last_not_of(' ') + 1);
            return s;
        };
        if (parts.size() != 5 || trim(parts[4]).empty()) {
            fprintf(stderr, "%s:%d: want 'class | zydis or objdump | 32 or 64 | sample | reason'\n", path,
                    number);
            return false;
        }
        std::string name = trim(parts[0]), oracle = trim(parts[1]), mode = trim(parts[2]);
        if ((mode != "32" && mode != "64") || (oracle != "zydis" && oracle != "objdump")) {
            fprintf(stderr, "%s:%d: the oracle is zydis or objdump, the mode 32 or 64\n", path, number);
            return false;
        }
        (*allowed)[name] = Sample{parse_hex(parts[3]), mode == "64", oracle == "objdump"};
    }
    return true;
}

// Each class of the code has its entry in the file and vice versa, and each sample is a real
// disagreement with its oracle that lands in its own class. The samples of one oracle are checked
// in the run that has it (objdump_sample is null in the sweep).
bool check_allowed(const Allowed &allowed, const Zydis &zydis,
                   const std::function<bool(const Sample &, Theirs *)> &objdump_sample)
{
    bool good = true;
    for (const auto &k : classes) {
        auto it = allowed.find(k.name);
        if (it == allowed.end()) {
            fprintf(stderr, "insn_diff: class %s has no entry in the allowed-differences file\n", k.name);
            good = false;
            continue;
        }
        const Sample &sample = it->second;
        Theirs theirs;
        if (sample.objdump) {
            if (!objdump_sample)
                continue;
            if (!objdump_sample(sample, &theirs)) {
                fprintf(stderr, "insn_diff: objdump did not decode the sample of %s\n", k.name);
                good = false;
                continue;
            }
        } else {
            if (objdump_sample)
                continue;
            theirs = zydis.decode(sample.bytes.data(), sample.bytes.size(), sample.x64);
        }
        const Bytes &b = sample.bytes;
        Case c{b.data(), b.size(),      sample.x64, decode_ours(b.data(), b.size(), sample.x64),
               theirs,   sample.objdump};
        const char *got = disagree(c) ? classify(c) : "no disagreement";
        if (!got || strcmp(got, k.name) != 0) {
            fprintf(stderr, "insn_diff: sample of %s is %s: %s\n", k.name, got ? got : "unclassified",
                    describe(c).c_str());
            good = false;
        }
    }
    for (const auto &[name, sample] : allowed) {
        bool known = false;
        for (const auto &k : classes)
            known |= name == k.name;
        if (!known) {
            fprintf(stderr, "insn_diff: the allowed-differences file names %s, which no rule sorts into\n",
                    name.c_str());
            good = false;
        }
    }
    return good;
}

// --- tallies ----------------------------------------------------------------------------------------

class Tally {
  public:
    explicit Tally(GuardPage *guard) : guard_(guard) {}
    void add(const Case &c)
    {
        checked_++;
        if (!disagree(c)) {
            if (c.ours.ret == 0) {
                agreed_++;
                std::string fault;
                if (!c.ours.emulate && !guard_->check_cuts(c.bytes, c.ours.length, c.x64, &fault) &&
                    truncation_faults_++ < 20)
                    fprintf(stderr, "truncation: %s\n", fault.c_str());
            }
            return;
        }
        const char *name = classify(c);
        if (!name) {
            if (unexplained_++ < 40 || getenv("INSN_DIFF_VERBOSE"))
                fprintf(stderr, "disagreement: %s\n", describe(c).c_str());
            return;
        }
        per_class_[name]++;
        const char *show = getenv("INSN_DIFF_SHOW"); // a class whose members to print
        if (show && !strcmp(show, name))
            fprintf(stderr, "%s: %s\n", name, describe(c).c_str());
    }
    bool report(const char *what) const
    {
        printf("%s: %" PRIu64 " checked, %" PRIu64 " decoded alike, %" PRIu64 " unexplained, %" PRIu64
               " truncation faults\n",
               what, checked_, agreed_, unexplained_, truncation_faults_);
        for (const auto &[name, count] : per_class_)
            printf("  allowed %-34s %" PRIu64 "\n", name.c_str(), count);
        return unexplained_ == 0 && truncation_faults_ == 0;
    }

  private:
    GuardPage *guard_;
    uint64_t checked_ = 0, agreed_ = 0, unexplained_ = 0, truncation_faults_ = 0;
    std::map<std::string, uint64_t> per_class_;
};

// --- the sweep ----------------------------------------------------------------------------------------

// ModRM forms with what follows them: register and memory forms, with and without SIB and
// displacement. The full set is every ModRM byte (with SIB bases that do and do not take a
// displacement); the sampled set keeps one of each shape for every reg field.
std::vector<Bytes> modrm_forms(bool full)
{
    std::vector<Bytes> forms;
    for (int modrm = 0; modrm < 256; modrm++) {
        int mod = modrm >> 6, rm = modrm & 7;
        if (!full && !(rm == 0 && mod != 1) && !(rm == 4 && mod == 0) && !(rm == 5 && mod < 2) &&
            !(rm == 4 && mod == 1))
            continue;
        if (rm == 4 && mod != 3) {
            for (uint8_t sib : {0x24, 0x25, 0x8D})
                if (full || sib == (mod == 0 ? 0x25 : 0x24))
                    forms.push_back({uint8_t(modrm), sib});
        } else {
            forms.push_back({uint8_t(modrm)});
        }
    }
    return forms;
}

constexpr uint8_t filler[15] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08,
                                0x19, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f};

class Sweep {
  public:
    Sweep(const Zydis &zydis, Tally *tally, bool full)
        : zydis_(zydis), tally_(tally), forms_(modrm_forms(full))
    {
    }

    void run()
    {
        for (bool x64 : {false, true}) {
            legacy(x64);
            vex(x64);
        }
    }

    void random(uint64_t count)
    {
        std::mt19937_64 rng(0x6b61766f6e);
        uint8_t window[15];
        for (uint64_t n = 0; n < count; n++) {
            for (auto &b : window)
                b = uint8_t(rng());
            check(window, sizeof window, n & 1);
        }
    }

  private:
    void check(const uint8_t *bytes, size_t size, bool x64)
    {
        Case c{bytes, size, x64, decode_ours(bytes, size, x64), zydis_.decode(bytes, size, x64), false};
        tally_->add(c);
    }

    // Head (prefixes and opcode) followed by each ModRM form and filler up to 15 bytes.
    void with_forms(const Bytes &head, bool x64)
    {
        uint8_t window[15];
        for (const auto &form : forms_) {
            size_t n = 0;
            for (uint8_t b : head)
                window[n++] = b;
            for (uint8_t b : form)
                if (n < sizeof window)
                    window[n++] = b;
            for (size_t i = 0; n < sizeof window; i++)
                window[n++] = filler[i];
            check(window, sizeof window, x64);
        }
    }

    void legacy(bool x64)
    {
        std::vector<Bytes> prefix_sets = {{},     {0x66},       {0xF3},       {0xF2},      {0x67},
                                          {0xF0}, {0x66, 0xF2}, {0xF3, 0x66}, {0x66, 0x67}};
        if (x64)
            for (Bytes rex :
                 {Bytes{0x48}, Bytes{0x41}, Bytes{0x66, 0x48}, Bytes{0xF3, 0x48}, Bytes{0xF2, 0x48}})
                prefix_sets.push_back(rex);
        const Bytes escapes[] = {{}, {0x0F}, {0x0F, 0x38}, {0x0F, 0x3A}};
        for (const auto &prefixes : prefix_sets)
            for (const auto &escape : escapes)
                for (int op = 0; op < 256; op++) {
                    Bytes head = prefixes;
                    head.insert(head.end(), escape.begin(), escape.end());
                    head.push_back(uint8_t(op));
                    with_forms(head, x64);
                }
    }

    void vex(bool x64)
    {
        for (int l = 0; l < 2; l++)
            for (int pp = 0; pp < 4; pp++)
                for (int op = 0; op < 256; op++)
                    with_forms({0xC5, uint8_t(0xF8 | l << 2 | pp), uint8_t(op)}, x64);
        for (int map = 0; map < 9; map++)
            for (int w = 0; w < 2; w++)
                for (int l = 0; l < 2; l++)
                    for (int pp = 0; pp < 4; pp++)
                        for (int op = 0; op < 256; op++)
                            with_forms({0xC4, uint8_t(0xE0 | map), uint8_t(w << 7 | 0x78 | l << 2 | pp),
                                        uint8_t(op)},
                                       x64);
        for (int map = 0; map < 8; map++)
            for (int w = 0; w < 2; w++)
                for (int pp = 0; pp < 4; pp++)
                    for (int ll = 0; ll < 3; ll++)
                        for (int b = 0; b < 2; b++)
                            for (int op = 0; op < 256; op++)
                                with_forms({0x62, uint8_t(0xF0 | map), uint8_t(w << 7 | 0x7C | pp),
                                            uint8_t(ll << 5 | b << 4 | 0x08), uint8_t(op)},
                                           x64);
    }

    const Zydis &zydis_;
    Tally *tally_;
    std::vector<Bytes> forms_;
};

// --- the objdump corpus -------------------------------------------------------------------------------

// objdump's output, read through a pipe (no shell between us and the file names).
bool run_objdump(const char *objdump, std::vector<std::string> args, std::string *out)
{
    std::vector<char *> argv{const_cast<char *>(objdump)};
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execvp(objdump, argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out->append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Instruction {
    uint64_t address;
    Bytes bytes;
    bool bad;
};

// Splits objdump's listing into runs of consecutive instructions and checks each one.
class Corpus {
  public:
    Corpus(Tally *tally) : tally_(tally) {}

    bool file(const char *objdump, const char *path)
    {
        std::string listing;
        if (!run_objdump(objdump, {"-d", "-w", "--insn-width=15", "-z", path}, &listing)) {
            fprintf(stderr, "insn_diff: %s failed on %s\n", objdump, path);
            return false;
        }
        std::istringstream in(listing);
        std::string line;
        bool x64 = true;
        std::vector<Instruction> run;
        while (std::getline(in, line)) {
            if (line.find("file format elf64-x86-64") != std::string::npos) {
                flush(run, x64);
                x64 = true;
            } else if (line.find("file format elf32-i386") != std::string::npos) {
                flush(run, x64);
                x64 = false;
            }
            Instruction insn;
            if (!parse(line, &insn))
                continue;
            if (!run.empty()) {
                const auto &last = run.back();
                if (last.address + last.bytes.size() != insn.address)
                    flush(run, x64);
            }
            run.push_back(std::move(insn));
        }
        flush(run, x64);
        return true;
    }

    uint64_t bad() const { return bad_; }

  private:
  public:
    // "  401000:\t48 89 e5             \tmov    %rsp,%rbp"
    static bool parse(const std::string &line, Instruction *insn)
    {
        size_t colon = line.find(":\t");
        if (colon == std::string::npos)
            return false;
        char *end = nullptr;
        insn->address = strtoull(line.c_str(), &end, 16);
        if (end != line.c_str() + colon)
            return false;
        size_t tab = line.find('\t', colon + 2);
        std::string hexpart =
            line.substr(colon + 2, tab == std::string::npos ? std::string::npos : tab - colon - 2);
        insn->bytes = parse_hex(hexpart);
        // "(bad)": no instruction; ".byte": objdump stopped at the end of the section or symbol.
        insn->bad = tab != std::string::npos &&
                    (line.find("(bad)", tab) != std::string::npos || line.compare(tab + 1, 5, ".byte") == 0);
        return !insn->bytes.empty();
    }

  private:
    void flush(std::vector<Instruction> &run, bool x64)
    {
        Bytes stream;
        for (const auto &i : run)
            stream.insert(stream.end(), i.bytes.begin(), i.bytes.end());
        size_t offset = 0;
        for (const auto &i : run) {
            size_t window = std::min<size_t>(15, stream.size() - offset);
            if (i.bad) {
                bad_++;
            } else {
                Theirs t{true, int(i.bytes.size()), 0, 0, false};
                Case c{stream.data() + offset,
                       window,
                       x64,
                       decode_ours(stream.data() + offset, window, x64),
                       t,
                       true};
                tally_->add(c);
            }
            offset += i.bytes.size();
        }
        run.clear();
    }

    Tally *tally_;
    uint64_t bad_ = 0;
};

// objdump's reading of the first instruction of a sample, from a file of raw bytes.
bool objdump_first(const char *objdump, const Sample &sample, Theirs *theirs)
{
    char path[] = "/tmp/insn_diff_sampleXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    bool written = write(fd, sample.bytes.data(), sample.bytes.size()) == ssize_t(sample.bytes.size());
    close(fd);
    std::string listing;
    bool ran = written && run_objdump(objdump,
                                      {"-D", "-b", "binary", "-m", sample.x64 ? "i386:x86-64" : "i386", "-w",
                                       "--insn-width=15", path},
                                      &listing);
    unlink(path);
    if (!ran)
        return false;
    std::istringstream in(listing);
    std::string line;
    Instruction insn;
    while (std::getline(in, line))
        if (Corpus::parse(line, &insn)) {
            *theirs = Theirs{!insn.bad, int(insn.bytes.size()), 0, 0, false};
            return true;
        }
    return false;
}

int usage()
{
    fprintf(stderr, "usage: insn_diff sweep ALLOWED [--full] [--random N]\n"
                    "       insn_diff corpus ALLOWED OBJDUMP FILE...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    decoder_tables_init();
    Zydis zydis;
    Allowed allowed;
    if (!load_allowed(argv[2], &allowed))
        return 1;
    GuardPage guard;
    Tally tally(&guard);
    std::string mode = argv[1];
    if (mode == "sweep") {
        bool full = false;
        uint64_t random = 0;
        for (int i = 3; i < argc; i++) {
            if (!strcmp(argv[i], "--full"))
                full = true;
            else if (!strcmp(argv[i], "--random") && i + 1 < argc)
                random = strtoull(argv[++i], nullptr, 0);
            else
                return usage();
        }
        if (!check_allowed(allowed, zydis, nullptr))
            return 1;
        Sweep sweep(zydis, &tally, full);
        sweep.run();
        sweep.random(random);
        return tally.report(full ? "full sweep against Zydis" : "sampled sweep against Zydis") ? 0 : 1;
    }
    if (mode == "corpus" && argc >= 5) {
        const char *objdump = argv[3];
        if (!check_allowed(allowed, zydis, [objdump](const Sample &sample, Theirs *t) {
                return objdump_first(objdump, sample, t);
            }))
            return 1;
        Corpus corpus(&tally);
        for (int i = 4; i < argc; i++)
            if (!corpus.file(argv[3], argv[i]))
                return 1;
        bool good = tally.report("objdump corpus");
        printf("  objdump could not decode %" PRIu64 " instructions (left out)\n", corpus.bad());
        return good ? 0 : 1;
    }
    return usage();
}
