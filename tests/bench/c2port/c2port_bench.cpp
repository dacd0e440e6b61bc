// C2 programming time: the whole flash of a 16 KiB port written and read back through
// flash_data, with the core's delays busy-waiting for real, against the protocol's timing floor
// (every clock pulse of the transactions as run costs at least 2 us: 1 us low, 1 us high).
#include "c2port_harness.h"

using namespace c2sim;

namespace {

// One timed pass: host nanoseconds spent and the clock strobes the simulated target counted
// meanwhile, from which report derives the floor and the ratio.
struct Phase {
    const char *name;
    uint64_t ns;
    int strobes;
};

void report(const Phase &p, size_t bytes)
{
    // At 2000 ns a strobe, 1000 strobes give a floor of 2 ms; a pass that took 3 ms would then
    // show ratio 1.50.
    double floor_ns = double(p.strobes) * 2000.0;
    std::printf("c2port bench: %-5s %6zu bytes in %8.1f ms, %7d clock pulses, floor %8.1f ms, "
                "ratio %.2f, %.0f bytes/s\n",
                p.name, bytes, double(p.ns) / 1e6, p.strobes, floor_ns / 1e6, double(p.ns) / floor_ns,
                double(bytes) * 1e9 / double(p.ns));
}

} // namespace

int main()
{
    fake::reset();
    if (c2port_host_init() != 0)
        return 1;
    fake::kernel().real_time = true;
    fake::kernel().now_ns = fake::host_ns();
    {
        // 32 * 512 = 16384, the size of the image below, which has to cover the whole flash for
        // the final comparison to hold.
        SimBoard board(32, 512);
        board.target.stretch_tolerant = true; // the host may preempt a low phase
        if (IS_ERR(board.register_port("bench")))
            return 1;
        c2port_device *port = board.port;
        if (store(port, "access", "1") != 1 || store(port, "flash_access", "1") != 1 ||
            store(port, "flash_erase", "1") != 1)
            return 1;

        std::vector<uint8_t> image(16384);
        for (size_t i = 0; i < image.size(); i++)
            image[i] = uint8_t(i * 13 + 7);

        // Runs body once and returns its cost as differences, so strobes from set-up or an earlier
        // pass don't count. A body that returns false ends the process with status 1.
        auto timed = [&](const char *name, auto &&body) {
            board.clear();
            int before = board.target.strobes;
            uint64_t start = fake::host_ns();
            if (!body())
                std::exit(1);
            return Phase{name, fake::host_ns() - start, board.target.strobes - before};
        };
        Phase write = timed("write", [&] {
            // The offset advances by what flash_write accepted, so a short write resumes where it
            // stopped; zero counts as failure, which keeps the loop from spinning.
            for (size_t off = 0; off < image.size();) {
                std::vector<uint8_t> chunk(image.begin() + off, image.begin() + std::min(off + 128, image.size()));
                ssize_t n = flash_write(port, off, chunk);
                if (n <= 0)
                    return false;
                off += size_t(n);
                board.clear();
            }
            return true;
        });
        std::vector<uint8_t> back, chunk;
        Phase read = timed("read", [&] {
            // The bytes gathered so far double as the next read offset.
            while (back.size() < image.size()) {
                ssize_t n = flash_read(port, back.size(), 128, chunk);
                if (n <= 0)
                    return false;
                back.insert(back.end(), chunk.begin(), chunk.end());
                board.clear();
            }
            return true;
        });
        // Comparing the simulated flash as well checks the write independently of the read path,
        // before any figure is printed.
        if (back != image || board.flash != image) {
            std::printf("c2port bench: read back differs\n");
            return 1;
        }
        report(write, image.size());
        report(read, image.size());
        board.unregister_port();
    }
    c2port_host_exit();
    return 0;
}
