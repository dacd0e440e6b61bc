// libFuzzer target over the module loader's parsers of outside input: the CMS signature reader
// and check, the certificate reader of the key rings, and load_module itself (every check,
// layout, binding, relocation, patch list and parameter) against a small fake kernel core. The
// first input byte picks the parser; the rest is its input.
#include "kernel_table.h"
#include "module_loader.h"
#include "pkcs7.h"

#include <kavon/module/version.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <vector>

using namespace kavon::modsig;
using namespace kavon::modload;

namespace {

void *map_low(size_t size)
{
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED)
        std::abort();
    return p;
}

// The kernel core as the fuzzed loads see it: memory below 2 GiB, no waiting (one load at a
// time), init and exit never run (the image is the fuzzer's, not code).
class fuzz_env final : public loader_env {
public:
    void log(int, const char *) override {}
    void dump_stack() override {}
    void *module_alloc(size_t size) override { return size > (64u << 20) ? nullptr : map_low(size); }
    void module_free(void *p, size_t size) override { munmap(p, size); }
    void set_protection(void *, size_t, page_protection) override {}
    void *percpu_alloc(size_t size, size_t) override { return size > (1u << 20) ? nullptr : std::calloc(1, size + 1); }
    void percpu_free(void *p, size_t) override { std::free(p); }
    void *kzalloc(size_t size) override { return std::calloc(1, size); }
    void kfree(void *p) override { std::free(p); }
    void free_image(u8 *, size_t) override {}
    void module_mutex_lock() override {}
    void module_mutex_unlock() override {}
    bool wait_event(bool (*done)(void *), void *arg, u64 timeout_ms) override
    {
        if (done(arg))
            return true;
        if (timeout_ms == ~u64(0))
            std::abort(); // nothing else runs: an unbounded wait would never end
        return false;
    }
    void wake_up_all() override {}
    bool capable_sys_module() override { return true; }
    int lockdown_unsigned_module() override { return 0; }
    bool cpu_has_feature(u16 feature) override { return feature & 1; }
    bool kernel_address_readable(u64 addr, size_t len) override
    {
        u64 base = reinterpret_cast<u64>(kernel_low), size = kernel_low_size;
        return kernel_low && addr >= base && len <= size && addr - base <= size - len;
    }
    int call_init(int (*)(void)) override { return 0; }
    void call_exit(void (*)(void)) override {}

    void *kernel_low = nullptr;
    size_t kernel_low_size = 0;
};

fuzz_env env;
kernel_table *table;
module_loader *loader;

} // namespace

extern "C" void boot_warn(const char *) { std::abort(); }

namespace {
keyring trusted;
std::vector<uint8_t> content(512, 0x5a);

std::vector<uint8_t> read_file(const char *path)
{
    std::vector<uint8_t> v;
    if (FILE *f = std::fopen(path, "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            v.push_back(uint8_t(c));
        std::fclose(f);
    }
    return v;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The certificates the signature seeds were made with, so that fuzzing reaches the
    // signature arithmetic and not only the parser.
    for (const char *var : {"KAVON_FUZZ_CERT_EC", "KAVON_FUZZ_CERT_RSA"})
        if (const char *path = std::getenv(var)) {
            std::vector<uint8_t> cert = read_file(path);
            (void)trusted.add_certificate(bytes(cert.data(), cert.size()));
        }
    if (const char *exports = std::getenv("KAVON_FUZZ_KERNEL_EXPORTS")) {
        table = new kernel_table(
            [](size_t n) {
                env.kernel_low_size = (n + 4095) & ~size_t(4095);
                return env.kernel_low = map_low(env.kernel_low_size);
            },
            read_export_list(exports));
        loader = new module_loader;
        loader->set_env(&env);
        loader_config c;
        c.kernel_exports = table->table();
        c.version_magic = KAVON_VERMAGIC;
        c.param_ops_int = table->param_ops();
        loader->set_config(c);
        if (const char *path = std::getenv("KAVON_FUZZ_CERT_MODULE")) {
            std::vector<uint8_t> cert = read_file(path);
            (void)loader->builtin_keys().add_certificate(bytes(cert.data(), cert.size()));
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bytes input(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        const keyring *rings[] = {&trusted};
        (void)pkcs7_verify(input, bytes(content.data(), content.size()), rings, 1);
        break;
    }
    case 1: {
        keyring ring;
        (void)ring.add_certificate(input);
        break;
    }
    case 2:
    case 3: {
        (void)module_file_has_alias(ktl::span<const u8>(input.data(), input.size()), "kavon-fixture");
        if (!loader)
            break;
        // Selector 3 passes parameters, and loads with the version records ignored.
        std::vector<uint8_t> image(input.begin(), input.end());
        const char *args = data[0] % 4 == 3 ? "fixture_level=3 bogus -- x" : "";
        int flags = data[0] % 4 == 3 ? MODULE_INIT_IGNORE_MODVERSIONS : 0;
        if (loader->load_module(image.data(), image.size(), args, flags) == 0) {
            struct name_of {
                char name[module_name_len];
            } n{};
            loader->for_each_module([](void *arg, const module_entry &m) {
                __builtin_memcpy(static_cast<name_of *>(arg)->name, m.name, module_name_len);
                return false;
            }, &n);
            if (loader->delete_module(n.name, O_TRUNC_FORCE) != 0)
                std::abort();
        }
        break;
    }
    }
    return 0;
}
