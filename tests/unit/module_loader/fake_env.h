// A fake kernel core for the module loader's host tests: module memory below 2 GiB (so the
// module's 32-bit relocations reach it), a log that records every message with its level, a lock
// that checks it is never taken twice, scripted init results and wait outcomes.
#pragma once
#include "loader_env.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct logged {
    int level;
    std::string text;
};

class fake_env final : public kavon::modload::loader_env {
public:
    ~fake_env();
    void log(int level, const char *text) override { messages.push_back({level, text}); }
    void dump_stack() override { stack_dumps++; }
    void *module_alloc(size_t size) override;
    void module_free(void *p, size_t size) override;
    void set_protection(void *p, size_t size, kavon::modload::page_protection prot) override;
    void *percpu_alloc(size_t size, size_t align) override;
    void percpu_free(void *p, size_t size) override;
    void *kzalloc(size_t size) override;
    void kfree(void *p) override;
    void free_image(u8 *, size_t) override { images_freed++; }
    void module_mutex_lock() override;
    void module_mutex_unlock() override;
    bool wait_event(bool (*done)(void *arg), void *arg, u64 timeout_ms) override;
    void wake_up_all() override { wakeups++; }
    bool capable_sys_module() override { return privileged; }
    int lockdown_unsigned_module() override { return lockdown_result; }
    bool cpu_has_feature(u16 feature) override { return features.count(feature) != 0; }
    bool kernel_address_readable(u64 addr, size_t len) override;
    int call_init(int (*init)(void)) override;
    void call_exit(void (*exit)(void)) override
    {
        exits.push_back(reinterpret_cast<void *>(exit));
        on_exit();
    }

    // Memory below 2 GiB for the fake kernel core's own tables and routines.
    void *low_alloc(size_t size);

    std::vector<logged> messages;
    std::vector<void *> inits, exits;
    std::function<int()> on_init = [] { return 0; };
    std::function<void()> on_exit = [] {};
    // Called while a wait's condition is false; returns whether to look again (else time-out).
    std::function<bool()> on_wait = [] { return false; };
    std::vector<u64> wait_timeouts;
    std::set<u16> features;
    bool privileged = true;
    int lockdown_result = 0;
    bool fail_module_alloc = false, fail_percpu_alloc = false;
    std::vector<std::pair<size_t, size_t>> percpu_requests; // size, alignment
    int stack_dumps = 0, images_freed = 0, wakeups = 0, lock_depth = 0;
    std::map<void *, size_t> module_memory;
    size_t live_allocations = 0;

private:
    std::vector<std::pair<void *, size_t>> low_;
    std::map<void *, size_t> percpu_;
};
