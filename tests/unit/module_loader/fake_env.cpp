/*
 * Plays the kernel core for the loader on the host, with real pages from mmap and test
 * expectations where the loader could break a rule. Module and per-processor blocks are entered in
 * a map when handed out and must be found there when freed; loader records are only counted. The
 * destructor expects all three to be back, so the loader has to release its memory before this
 * object goes. Waits and init calls are answered by callbacks that a test can replace.
 */
#include "fake_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/mman.h>

using kavon::modload::page_protection;

// On x86-64, MAP_32BIT places the mapping in the low 2 GiB. The pages start out zeroed, and a
// failed mapping is reported as null.
static void *map_low(size_t size)
{
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

fake_env::~fake_env()
{
    // low_alloc blocks have no free call of their own and stay mapped until here.
    for (auto &[p, n] : low_)
        munmap(p, n);
    EXPECT_EQ(module_memory.size(), 0u) << "module memory left allocated";
    EXPECT_EQ(live_allocations, 0u) << "loader records left allocated";
    EXPECT_TRUE(percpu_.empty()) << "per-processor data left allocated";
}

void *fake_env::low_alloc(size_t size)
{
    // Rounds up to whole pages: 1 becomes 4096, 4096 stays, 4097 becomes 8192.
    size = (size + 4095) & ~size_t(4095);
    void *p = map_low(size);
    EXPECT_NE(p, nullptr);
    low_.push_back({p, size});
    return p;
}

void *fake_env::module_alloc(size_t size)
{
    EXPECT_EQ(size % 4096, 0u);
    if (fail_module_alloc)
        return nullptr;
    void *p = map_low(size);
    if (p)
        module_memory[p] = size;
    return p;
}

void fake_env::module_free(void *p, size_t size)
{
    auto it = module_memory.find(p);
    // ASSERT leaves the function here, so an unknown address never reaches the use of the end
    // iterator below.
    ASSERT_NE(it, module_memory.end()) << "freeing memory that is not module memory";
    EXPECT_EQ(it->second, size);
    munmap(p, size);
    module_memory.erase(it);
}

void fake_env::set_protection(void *p, size_t size, page_protection prot)
{
    int flags = prot == page_protection::read_execute ? PROT_READ | PROT_EXEC
                : prot == page_protection::read_only  ? PROT_READ
                                                      : PROT_READ | PROT_WRITE;
    // The real permissions, so that a write after the loader sealed the text faults.
    EXPECT_EQ(mprotect(p, size, flags), 0);
}

// Below 2 GiB too: module code reaches its per-processor data with 32-bit displacements here.
void *fake_env::percpu_alloc(size_t size, size_t align)
{
    percpu_requests.push_back({size, align});
    if (fail_percpu_alloc)
        return nullptr;
    // A size of 0 still gets one page, because mmap refuses an empty mapping. The map keeps the
    // rounded size for munmap, while percpu_requests keeps the size asked for. The alignment is
    // only recorded; page alignment satisfies values up to 4096.
    size_t n = (size + 4095) & ~size_t(4095);
    void *p = map_low(n ? n : 4096);
    if (p)
        percpu_[p] = n ? n : 4096;
    return p;
}

void fake_env::percpu_free(void *p, size_t size)
{
    auto it = percpu_.find(p);
    ASSERT_NE(it, percpu_.end());
    EXPECT_EQ(percpu_requests.back().first, size);
    munmap(p, it->second);
    percpu_.erase(it);
}

void *fake_env::kzalloc(size_t size)
{
    live_allocations++;
    return std::calloc(1, size);
}

void fake_env::kfree(void *p)
{
    // Freeing null is allowed and must not lower the count.
    if (p)
        live_allocations--;
    std::free(p);
}

void fake_env::module_mutex_lock()
{
    EXPECT_EQ(lock_depth, 0) << "module list lock taken twice";
    lock_depth++;
}

void fake_env::module_mutex_unlock()
{
    EXPECT_EQ(lock_depth, 1);
    lock_depth--;
}

bool fake_env::wait_event(bool (*done)(void *arg), void *arg, u64 timeout_ms)
{
    EXPECT_EQ(lock_depth, 0) << "waiting with the module list lock held";
    wait_timeouts.push_back(timeout_ms);
    // Nothing sleeps here. The condition is tested, on_wait gets a chance to change it, and the
    // test repeats for at most 100 rounds; when on_wait returns false, the wait times out at once,
    // whatever timeout_ms says.
    for (int round = 0; round < 100; round++) {
        if (done(arg))
            return true;
        if (!on_wait())
            break;
    }
    // All bits set asks for a wait without limit, for which a time-out is no possible answer, so
    // the run stops.
    if (timeout_ms == ~u64(0)) {
        ADD_FAILURE() << "an unbounded wait would never end";
        std::abort();
    }
    return false;
}

int fake_env::call_init(int (*init)(void))
{
    // The address is only recorded and the module's own code doesn't run; the result comes from
    // on_init.
    inits.push_back(reinterpret_cast<void *>(init));
    return on_init();
}

bool fake_env::kernel_address_readable(u64 addr, size_t len)
{
    for (auto &[p, n] : low_) {
        u64 base = reinterpret_cast<u64>(p);
        // Testing len <= n first keeps n - len from wrapping, and addr + len, which could
        // overflow, is never formed. In a 4096-byte block, 16 bytes are readable up to offset
        // 4080. The range must lie within one low_alloc block.
        if (addr >= base && len <= n && addr - base <= n - len)
            return true;
    }
    return false;
}
