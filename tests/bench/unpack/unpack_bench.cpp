// Reports the unpacking throughput of the image's freestanding code, run on the host, as a ratio
// to the host's libzstd decoding the same frame. The reference is reached through dlopen so that
// it is the system library's decoder and not the image's copy linked into this program.
#include "kernel_fixture.h"
#include "unpack/unpack.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using create_dctx_fn = void *(*)();
using decompress_dctx_fn = size_t (*)(void *, void *, size_t, const void *, size_t);
using is_error_fn = unsigned (*)(size_t);

void report_failure(const char *message) { std::fprintf(stderr, "unpack failed: %s\n", message); }

template <class F> double best_seconds(int rounds, F f)
{
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<uint8_t> frame;
    kernel_payload payload{};
    if (argc == 4) {
        std::ifstream in(argv[1], std::ios::binary);
        frame.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
        frame = fixture::compress(data, 19);
        payload = fixture::describe(frame, k, static_cast<uint32_t>(data.size()));
    }

    void *zstd = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    auto create = zstd ? reinterpret_cast<create_dctx_fn>(dlsym(zstd, "ZSTD_createDCtx")) : nullptr;
    auto decompress = zstd ? reinterpret_cast<decompress_dctx_fn>(dlsym(zstd, "ZSTD_decompressDCtx")) : nullptr;
    auto is_error = zstd ? reinterpret_cast<is_error_fn>(dlsym(zstd, "ZSTD_isError")) : nullptr;
    if (!create || !decompress || !is_error) {
        std::fprintf(stderr, "host libzstd not found: %s\n", dlerror());
        return 2;
    }

    uint64_t area = kernel_output_size(payload);
    auto *output = static_cast<uint8_t *>(std::aligned_alloc(0x200000, area));
    std::vector<uint8_t> reference(payload.decompressed_size);
    bool ok = true;
    const int rounds = 5;
    double ours = best_seconds(rounds, [&] {
        ok &= unpack_kernel_payload(payload, reinterpret_cast<uint64_t>(output), kernel_link_address, report_failure) >= 0;
    });
    void *dctx = create();
    double host = best_seconds(rounds, [&] {
        size_t n = decompress(dctx, reference.data(), reference.size(), frame.data(), frame.size() - 4);
        ok &= !is_error(n) && n == reference.size();
    });
    if (!ok) {
        std::fprintf(stderr, "a decode failed\n");
        return 1;
    }
    double mib = payload.decompressed_size / 1048576.0;
    std::printf("unpack throughput over %.1f MiB decoded (%u bytes compressed), best of %d:\n", mib,
                payload.compressed_size, rounds);
    std::printf("  unpack_kernel, freestanding build: %8.1f MiB/s\n", mib / ours);
    std::printf("  host libzstd ZSTD_decompressDCtx:  %8.1f MiB/s\n", mib / host);
    std::printf("  ratio (freestanding / host):       %8.3f\n", host / ours);
    std::free(output);
    return 0;
}
