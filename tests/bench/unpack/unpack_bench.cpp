// Reports the unpacking throughput of the image's freestanding code, run on the host, against the
// host's libzstd in the same run. The comparison is like with like: the image's zstd objects and
// the host library run the same call (ZSTD_decompressDCtx) on the same frame into the same output
// buffer, rounds interleaved so that both see the same machine load, each timed by the processor
// time it took. The image's whole unpacking
// (decoding, segment moves, relocations) is reported beside it as a figure of its own.
//
// Frames: the synthetic kernel core of the unit tests (or a payload given on the command line),
// and a code-like one, an executable of the toolchain given with --code FILE. The reference is
// reached through dlopen so that it is the system library's decoder and not the image's copy
// linked into this program.
//
//   unpack_bench [--code FILE] [PAYLOAD FOOTPRINT WINDOW]
#include "kernel_fixture.h"
#include "unpack/unpack.h"

#include <kavon/zstd_workspace.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using create_dctx_fn = void *(*)();
using decompress_dctx_fn = size_t (*)(void *, void *, size_t, const void *, size_t);
using is_error_fn = unsigned (*)(size_t);

struct host_zstd {
    create_dctx_fn create;
    decompress_dctx_fn decompress;
    is_error_fn is_error;
};

constexpr int rounds = 15;

void report_failure(const char *message) { std::fprintf(stderr, "unpack failed: %s\n", message); }

// The thread's processor time: on a shared machine the wall clock also counts the time other
// work had the processor.
double thread_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double seconds(auto f)
{
    double start = thread_seconds();
    f();
    return thread_seconds() - start;
}

std::vector<uint8_t> read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct measured {
    double ours = 1e30, host = 1e30, unpack = 1e30;
};

// Best of the rounds for each decoder. payload, when given, also times the whole unpacking.
bool measure(const char *what, const std::vector<uint8_t> &frame, uint32_t decoded, const kernel_payload *payload,
             const host_zstd &host)
{
    uint64_t area = payload ? kernel_output_size(*payload) : (decoded + 0x1fffffull) & ~0x1fffffull;
    auto *output = static_cast<uint8_t *>(std::aligned_alloc(0x200000, area));
    alignas(64) static uint8_t workspace[KAVON_ZSTD_DCTX_WORKSPACE_SIZE];
    ZSTD_DCtx *ours = ZSTD_initStaticDCtx(workspace, sizeof(workspace));
    void *theirs = host.create();
    size_t frame_size = frame.size() - 4;
    bool ok = ours && theirs && output;
    measured best;
    std::vector<double> paired; // each round's ratio, the two decodes run back to back
    for (int i = 0; ok && i < rounds; ++i) {
        double mine = seconds([&] {
            size_t n = ZSTD_decompressDCtx(ours, output, decoded, frame.data(), frame_size);
            ok &= !ZSTD_isError(n) && n == decoded;
        });
        double reference = seconds([&] {
            size_t n = host.decompress(theirs, output, decoded, frame.data(), frame_size);
            ok &= !host.is_error(n) && n == decoded;
        });
        best.ours = std::min(best.ours, mine);
        best.host = std::min(best.host, reference);
        paired.push_back(reference / mine);
        if (payload)
            best.unpack = std::min(best.unpack, seconds([&] {
                ok &= unpack_kernel_payload(*payload, reinterpret_cast<uint64_t>(output), kernel_link_address,
                                            report_failure) >= 0;
            }));
    }
    std::free(output);
    if (!ok) {
        std::fprintf(stderr, "%s: a decode failed\n", what);
        return false;
    }
    double mib = decoded / 1048576.0;
    std::printf("%s: %.1f MiB decoded from %zu bytes, best of %d (processor time):\n", what, mib, frame_size,
                rounds);
    std::printf("  decode, the image's zstd build:    %8.1f MiB/s\n", mib / best.ours);
    std::printf("  decode, host libzstd:              %8.1f MiB/s\n", mib / best.host);
    std::printf("  ratio (image build / host):        %8.3f\n", best.host / best.ours);
    std::sort(paired.begin(), paired.end());
    std::printf("  median of the rounds' ratios:      %8.3f\n", paired[paired.size() / 2]);
    if (payload)
        std::printf("  unpack_kernel (decode, move, relocate): %8.1f MiB/s\n", mib / best.unpack);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *code = nullptr;
    if (argc >= 3 && std::strcmp(argv[1], "--code") == 0) {
        code = argv[2];
        argc -= 2;
        argv += 2;
    }
    void *zstd = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    host_zstd host{};
    if (zstd) {
        host.create = reinterpret_cast<create_dctx_fn>(dlsym(zstd, "ZSTD_createDCtx"));
        host.decompress = reinterpret_cast<decompress_dctx_fn>(dlsym(zstd, "ZSTD_decompressDCtx"));
        host.is_error = reinterpret_cast<is_error_fn>(dlsym(zstd, "ZSTD_isError"));
    }
    if (!host.create || !host.decompress || !host.is_error) {
        std::fprintf(stderr, "host libzstd not found: %s\n", dlerror());
        return 2;
    }

    std::vector<uint8_t> frame;
    kernel_payload payload{};
    if (argc == 4) {
        frame = read_file(argv[1]);
        if (frame.size() < 8) {
            std::fprintf(stderr, "%s: not a payload\n", argv[1]);
            return 2;
        }
        uint32_t decoded;
        std::memcpy(&decoded, frame.data() + frame.size() - 4, 4);
        payload = {frame.data(), static_cast<uint32_t>(frame.size()), decoded,
                   static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)),
                   static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0))};
    } else {
        fixture::kernel_image k = fixture::standard_kernel(32u << 20);
        std::vector<uint8_t> data = fixture::decoded(k);
        frame = fixture::compress(data, 19, 4);
        payload = fixture::describe(frame, k, static_cast<uint32_t>(data.size()));
    }
    if (!measure(argc == 4 ? argv[1] : "synthetic kernel core", frame, payload.decompressed_size, &payload, host))
        return 1;

    if (code) {
        std::vector<uint8_t> data = read_file(code);
        if (data.size() < 4096) {
            std::fprintf(stderr, "%s: too small for a code-like frame\n", code);
            return 2;
        }
        std::vector<uint8_t> code_frame = fixture::compress(data, 19, 4);
        if (!measure(code, code_frame, static_cast<uint32_t>(data.size()), nullptr, host))
            return 1;
    }
    return 0;
}
