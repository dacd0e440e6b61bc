// A fake UEFI firmware for host tests of the EFI stub, in either table width.
//
// The fake lays out a real system table, boot-services and runtime-services tables, console
// protocols and configuration-table array in memory below 4 GiB, in the 64-bit or the 32-bit
// layout. The stub's code calls it exactly as it calls firmware:
//   - 64-bit: every function slot holds the address of an ms_abi trampoline;
//   - 32-bit: every slot holds a 32-bit token, and this library's __efi64_thunk dispatches the
//     token with the eight argument words. Outputs that the firmware writes as UINTN or pointers
//     fill only 32 bits, so a caller that forgets to clear a high half sees garbage; statuses come
//     back in their 32-bit form; an argument address that is not in memory the fake knows fails
//     the test (a pointer truncated to 32 bits shows up here).
// Stub code under test runs inside run(): on 32-bit firmware on a thread whose stack lies below
// 4 GiB, and in both widths with a landing place for efi_halt. Test binaries are linked without
// PIE so that the stub's globals lie below 4 GiB too.
//
// Every service that no test primed fails the test when called; every boot-service or protocol
// call after ExitBootServices succeeded fails the test (the tripwire), and after a failed
// ExitBootServices only GetMemoryMap and ExitBootServices are allowed.
#pragma once
#include <kavon/efi/uefi.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake_uefi {

enum class Width { fw64, fw32 };

class Firmware;
[[noreturn]] void fake_halt();

// The arguments of one call, read in order. word() takes a UINTN, pointer, handle or 32-bit
// value (one slot); u64() a UINT64 passed by value (one slot on 64-bit, two words on 32-bit).
class Args {
public:
    Args(bool w32, const u64 *slots, unsigned count) : w32_(w32), slots_(slots), count_(count) {}
    u64 word();
    u64 u64v();

private:
    bool w32_;
    const u64 *slots_;
    unsigned count_;
    unsigned pos_ = 0;
};

using Handler = std::function<efi_status_t(Args &)>;

// The boot services the fake implements, for failure injection and call counts.
enum class Service {
    AllocatePages,
    FreePages,
    GetMemoryMap,
    AllocatePool,
    FreePool,
    CreateEvent,
    SetTimer,
    WaitForEvent,
    CloseEvent,
    HandleProtocol,
    LocateHandle,
    LocateDevicePath,
    InstallConfigurationTable,
    Exit,
    ExitBootServices,
    Stall,
    LocateProtocol,
    Count
};
const char *service_name(Service s);

struct PoolBlock {
    u64 address;
    u64 size;
    u32 type;
};

struct PageBlock {
    u64 address;
    u64 pages;
    u32 type;
};

struct TimerEvent {
    u64 event;
    u32 type;
    bool armed;
    u64 trigger_100ns;
};

class Firmware {
public:
    explicit Firmware(Width width);
    ~Firmware();
    Firmware(const Firmware &) = delete;
    Firmware &operator=(const Firmware &) = delete;

    bool is32() const { return width_ == Width::fw32; }
    // System-table header revision and firmware vendor (UTF-16), as later tests need them.
    void set_revision(u32 revision);
    void set_vendor(const std::u16string &vendor);
    // Replaces the function in a slot of the boot-services or runtime-services table, given the
    // slot's offsets in the 64-bit and the 32-bit table (see FAKE_UEFI_BS_SLOT).
    void set_boot_service(size_t offset64, size_t offset32, const char *name, Handler handler);
    void set_runtime_service(size_t offset64, size_t offset32, const char *name, Handler handler);

    // Makes this firmware the one the stub sees: sets efi_systable_ptr and fw_is_64bit.
    void make_current();
    u64 system_table() const { return systab_; }

    // Runs stub code as the firmware would: on a stack below 4 GiB for 32-bit firmware, with a
    // landing place for efi_halt. Returns true when the code ran to its end, false when it halted.
    bool run(const std::function<void()> &body);
    bool halted() const { return halted_; }

    // Memory below 4 GiB, zeroed, never freed before the firmware goes away.
    void *alloc_low(size_t bytes, size_t align = 16);
    u64 low_address(const void *p) const { return u64(uintptr_t(p)); }
    template <class T> T *at(u64 address) const { return reinterpret_cast<T *>(uintptr_t(address)); }
    // A copy of data in low memory; returns its address.
    u64 put_bytes(const void *data, size_t bytes);
    u64 put_utf16(const std::u16string &text, bool with_nul = true);

    // Width-aware access for handlers: UINTN and pointer outputs are 8 or 4 bytes.
    void write_uintn(u64 address, u64 value);
    u64 read_uintn(u64 address);
    void write_u64(u64 address, u64 value);
    u64 read_u64(u64 address);
    // Checks that [address, address + bytes) lies in memory the stub may hand to this firmware;
    // a failure fails the test. Null is accepted only when may_be_null.
    bool check_address(u64 address, u64 bytes, const char *what, bool may_be_null = false);
    efi_guid read_guid(u64 address);

    // A function the stub can call: an ms_abi address or a 32-bit token. Boot-time functions are
    // covered by the tripwire.
    u64 make_function(const char *name, Handler handler, bool boot_time = true);
    // A protocol record of function slots (8 or 4 bytes each) followed by raw data bytes.
    u64 make_protocol(const std::vector<std::pair<const char *, Handler>> &slots,
                      const std::vector<u8> &data = {});

    // Handles and protocol instances. A handle may carry a device path (UEFI node bytes, end node
    // included) that LocateDevicePath matches.
    u64 new_handle();
    void install_protocol(u64 handle, const efi_guid &guid, u64 interface);
    void set_device_path(u64 handle, const std::vector<u8> &path);

    // Configuration tables, as the system table lists them.
    void add_config_table(const efi_guid &guid, u64 table);
    std::vector<std::pair<efi_guid, u64>> config_tables() const;
    u64 config_table(const efi_guid &guid) const;

    // Memory model. Descriptors are kept sorted; allocations split them, frees give them back.
    void add_memory(u32 type, u64 base, u64 pages, u64 attribute = EFI_MEMORY_WB);
    // Conventional memory that the stub may really write to (mapped below 4 GiB).
    u64 add_backed_memory(u64 pages, u64 attribute = EFI_MEMORY_WB);
    // Adds count small reserved descriptors at high addresses: a map that grows.
    void grow_map(unsigned count);
    const std::vector<efi_memory_desc_t> &memory_map() const { return map_; }
    u64 map_key() const { return map_key_; }
    u32 descriptor_stride = 48;
    u32 descriptor_version = 1;
    // Called at the start of every GetMemoryMap, with the number of the call (0 first).
    std::function<void(int)> before_get_memory_map;
    // Answer of AllocatePages when nothing fits.
    efi_status_t no_pages_status = EFI_OUT_OF_RESOURCES;

    const std::vector<PoolBlock> &pool() const { return pool_; }
    // A pool block as AllocatePool makes it (contents not cleared), for tables a test installs.
    u64 add_pool(u64 size, u32 type);
    // Called by FreePool with the block's address and size before its bytes are scribbled over.
    std::function<void(u64, u64)> before_free_pool;
    const std::vector<PageBlock> &pages() const { return page_blocks_; }
    // Number of FreePool or FreePages calls that named nothing allocated.
    unsigned bad_frees() const { return bad_frees_; }

    // Failure injection: the next `times` calls of a service, after `skip` calls that succeed
    // normally, return status without doing anything.
    void fail(Service s, efi_status_t status, unsigned skip = 0, unsigned times = 1);
    unsigned calls(Service s) const { return call_counts_[size_t(s)]; }

    // Console. Every OutputString call's text, in order.
    const std::vector<std::u16string> &output_calls() const { return output_calls_; }
    std::u16string con_out() const;
    // The console text narrowed to bytes (units above 0xff fail the test).
    std::string con_out_ascii() const;
    void clear_output() { output_calls_.clear(); }
    void press_key(u16 scan, u16 unicode) { keys_.push_back({scan, unicode}); }
    void remove_con_in();
    u64 con_in() const { return con_in_; }
    // 100-ns units that passed in WaitForEvent and Stall.
    u64 elapsed_100ns() const { return elapsed_100ns_; }
    const std::map<u64, TimerEvent> &events() const { return events_; }

    // Exit: whether it was called, with the status word as received.
    bool exit_called() const { return exit_called_; }
    u64 exit_handle() const { return exit_handle_; }
    u64 exit_status() const { return exit_status_; }
    bool boot_services_exited() const { return exited_; }

    // Dispatch (used by the trampolines and the thunk).
    u64 dispatch(unsigned index, const u64 *slots, unsigned count);

private:
    struct Function {
        std::string name;
        Handler handler;
        bool boot_time;
    };
    struct Injection {
        efi_status_t status;
        unsigned skip;
        unsigned times;
    };

    u64 boot_service(Service s, const char *name, Handler h);
    bool injected(Service s, efi_status_t *status);
    void build_tables();
    void rebuild_config_array();
    void bump_key() { map_key_ += 0x11; }
    efi_status_t allocate_pages(u32 kind, u32 type, u64 pages, u64 *address);
    bool carve(u64 base, u64 pages, u32 type, u64 attribute_from_base);
    void sort_map();
    void coalesce_free_memory();
    void check_tripwire(const Function &f);

    Width width_;
    std::vector<std::pair<void *, size_t>> backed_;
    u8 *arena_ = nullptr;
    size_t arena_used_ = 0;
    size_t arena_size_ = 0;
    void *stack_ = nullptr;
    size_t stack_size_ = 0;

    std::vector<Function> functions_;
    u64 systab_ = 0;
    u64 boot_services_ = 0;
    u64 runtime_services_ = 0;
    u64 con_out_ = 0;
    u64 con_in_ = 0;
    u64 wait_for_key_event_ = 0;
    u64 config_array_ = 0;
    std::vector<std::pair<efi_guid, u64>> config_;

    struct HandleRec {
        std::vector<std::pair<efi_guid, u64>> protocols;
        std::vector<u8> device_path;
    };
    std::vector<std::pair<u64, HandleRec>> handles_;
    HandleRec *find_handle(u64 handle);

    std::vector<efi_memory_desc_t> map_;
    u64 map_key_ = 0x1000;
    int get_memory_map_calls_ = 0;
    u64 grow_base_ = 0xf000000000ull;

    std::vector<PoolBlock> pool_;
    std::vector<PageBlock> page_blocks_;
    unsigned bad_frees_ = 0;

    std::vector<Injection> injections_[size_t(Service::Count)];
    unsigned call_counts_[size_t(Service::Count)] = {};

    std::vector<std::u16string> output_calls_;
    std::vector<efi_input_key> keys_;
    std::map<u64, TimerEvent> events_;
    u64 next_event_ = 0x5e000;
    u64 elapsed_100ns_ = 0;

    bool exit_called_ = false;
    u64 exit_handle_ = 0;
    u64 exit_status_ = 0;
    bool exit_attempted_ = false;
    bool exited_ = false;

    bool halted_ = false;
    std::jmp_buf *halt_landing_ = nullptr;
    friend void fake_halt();
};

#define FAKE_UEFI_BS_SLOT(name) offsetof(efi_boot_services64, name), offsetof(efi_boot_services32, name)
#define FAKE_UEFI_RT_SLOT(name) offsetof(efi_runtime_services64, name), offsetof(efi_runtime_services32, name)

// The firmware that the stub currently sees (set by make_current).
Firmware *current();

// Helpers for tests.
std::vector<u8> device_path_end();
std::vector<u8> vendor_media_path(const efi_guid &guid);
std::u16string utf16(const std::string &ascii);
bool same_guid(const efi_guid &a, const efi_guid &b);

} // namespace fake_uefi
