/*
 * Plays the part of UEFI firmware inside a test process: it builds a system table with boot,
 * runtime and console services in memory below 4 GiB and keeps a memory map, pool, handles, events
 * and configuration tables behind them. A call from the stub arrives through a trampoline (64-bit)
 * or __efi64_thunk (32-bit), goes to dispatch(), which checks that the service may still be
 * called, and on to a handler that reads its arguments through Args. Handlers report misuse as
 * test failures. Code under test runs inside Firmware::run(), which efi_halt leaves by longjmp.
 * One firmware is current at a time.
 */
#include "fake_uefi/fake_uefi.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <utility>

extern "C" {
extern u8 fw_is_64bit;
extern u64 efi_systable_ptr;
// Ends of this executable's image (GNU linkers define them): the stub's globals lie in between.
extern char __executable_start[];
extern char _end[];
}

namespace fake_uefi {

namespace {

// Trampolines and the thunk receive no object pointer, so they find their firmware here.
// make_current() sets it, and the destructor clears it only when it still names the firmware being
// destroyed.
Firmware *g_current = nullptr;

// The number of trampolines built and so the most functions one firmware can have. Slots are not
// reused: filling a service slot again takes a further one.
constexpr unsigned kMaxFunctions = 512;
// On 32-bit firmware a function pointer is a token, kTokenBase + index * 4, not an address that
// can be jumped to. The 512 tokens run from 0xfe000000 to 0xfe0007fc, which fits in 32 bits.
constexpr u32 kTokenBase = 0xfe000000u;
constexpr size_t kArenaSize = 64u << 20;
constexpr size_t kStackSize = 1u << 20;

// MAP_32BIT keeps the mapping in the low part of the address space, so that a pointer into it
// survives being stored in a 32-bit table field.
void *map_low(size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                   -1, 0);
    if (p == MAP_FAILED) {
        ADD_FAILURE() << "fake firmware: no memory below 4 GiB";
        abort();
    }
    return p;
}

// One instance per K gives each function index an address of its own, with the index built in.
// UEFI on x86-64 uses the Microsoft calling convention, hence ms_abi. Eight words are taken
// whatever the caller passed, so those beyond a service's real parameters are garbage and a
// handler must not read them.
template <unsigned K>
__attribute__((ms_abi)) u64 trampoline(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7)
{
    u64 slots[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    return g_current->dispatch(K, slots, 8);
}

using trampoline_fn = u64(__attribute__((ms_abi)) *)(u64, u64, u64, u64, u64, u64, u64, u64);

template <unsigned... K> constexpr auto make_trampolines(std::integer_sequence<unsigned, K...>)
{
    return std::array<trampoline_fn, sizeof...(K)>{&trampoline<K>...};
}
const auto kTrampolines = make_trampolines(std::make_integer_sequence<unsigned, kMaxFunctions>{});

// Moves the error flag from bit 63 to bit 31, as a 32-bit EFI_STATUS has it. EFI_BUFFER_TOO_SMALL,
// 0x8000000000000005, becomes 0x80000005; plain truncation would give 5 and lose the error.
u32 narrow_for_32bit(u64 status)
{
    return (status >> 63) ? (0x80000000u | (u32(status) & 0x7fffffffu)) : u32(status);
}

} // namespace

Firmware *current() { return g_current; }

// Indexed by the enum's value, so the order of the names has to follow that of Service.
// check_tripwire compares two of these names as text, so their spelling matters too.
const char *service_name(Service s)
{
    static const char *names[] = {"AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool",
                                  "FreePool", "CreateEvent", "SetTimer", "WaitForEvent",
                                  "CloseEvent", "HandleProtocol", "LocateHandle", "LocateDevicePath",
                                  "InstallConfigurationTable", "Exit", "ExitBootServices", "Stall",
                                  "LocateProtocol"};
    return names[size_t(s)];
}

// Hands out the next argument word, so a handler must read its parameters in order and also read
// the ones it ignores. On 32-bit firmware the upper half is dropped.
u64 Args::word()
{
    if (pos_ >= count_) {
        ADD_FAILURE() << "fake firmware: a function read more arguments than a call carries";
        return 0;
    }
    return w32_ ? u64(u32(slots_[pos_++])) : slots_[pos_++];
}

// A 64-bit parameter passed by value takes one word on 64-bit firmware but two on 32-bit, low half
// first. Reading it with word() there would lose the high half and shift the parameters after it.
u64 Args::u64v()
{
    if (!w32_)
        return word();
    u64 lo = word();
    u64 hi = word();
    return lo | (hi << 32);
}

// The arena must exist before build_tables(), which allocates from it, and the tables before
// make_current(), which publishes the system table's address.
Firmware::Firmware(Width width) : width_(width)
{
    arena_ = static_cast<u8 *>(map_low(kArenaSize));
    arena_size_ = kArenaSize;
    stack_ = map_low(kStackSize);
    stack_size_ = kStackSize;
    build_tables();
    make_current();
}

Firmware::~Firmware()
{
    if (g_current == this)
        g_current = nullptr;
    munmap(arena_, arena_size_);
    munmap(stack_, stack_size_);
    for (auto &r : backed_)
        munmap(r.first, r.second);
}

// Points the stub's own globals at this firmware as well, so that the stub's calls and the fake's
// dispatch agree on the width and the system table.
void Firmware::make_current()
{
    g_current = this;
    efi_systable_ptr = systab_;
    fw_is_64bit = is32() ? 0 : 1;
}

// Bump allocation from the arena, cleared to zero; align must be a power of two. With 5 bytes used
// and an alignment of 8, the start is (5 + 7) & ~7 = 8. Space comes back only when the firmware is
// destroyed, so freed pool blocks still count against the arena.
void *Firmware::alloc_low(size_t bytes, size_t align)
{
    size_t start = (arena_used_ + align - 1) & ~(align - 1);
    if (start + bytes > arena_size_) {
        ADD_FAILURE() << "fake firmware: arena exhausted";
        abort();
    }
    arena_used_ = start + bytes;
    memset(arena_ + start, 0, bytes);
    return arena_ + start;
}

u64 Firmware::put_bytes(const void *data, size_t bytes)
{
    void *p = alloc_low(bytes ? bytes : 1);
    memcpy(p, data, bytes);
    return low_address(p);
}

// The block is two bytes longer than the counted units and starts out zeroed, so a zero unit
// follows the text even without with_nul.
u64 Firmware::put_utf16(const std::u16string &text, bool with_nul)
{
    size_t units = text.size() + (with_nul ? 1 : 0);
    auto *p = static_cast<char16_t *>(alloc_low(units * 2 + 2));
    memcpy(p, text.data(), text.size() * 2);
    return low_address(p);
}

// Catches pointers that the stub cut to 32 bits. 64-bit firmware accepts any non-null address;
// 32-bit firmware accepts only ranges that lie wholly in the arena, the low stack, this
// executable's image or backed memory. A null address fails the test unless may_be_null is set.
bool Firmware::check_address(u64 address, u64 bytes, const char *what, bool may_be_null)
{
    if (address == 0) {
        if (!may_be_null)
            ADD_FAILURE() << "fake firmware: null " << what;
        return may_be_null;
    }
    if (!is32())
        return true;
    auto inside = [&](const void *base, size_t size) {
        u64 b = u64(uintptr_t(base));
        // Written with subtractions so that a huge address or length cannot wrap around. Eight
        // bytes starting 4 before the end of a region fail, since only 4 remain.
        return address >= b && address - b <= size && bytes <= size - (address - b);
    };
    if (inside(arena_, arena_size_) || inside(stack_, stack_size_) ||
        inside(__executable_start, size_t(_end - __executable_start)))
        return true;
    for (auto &r : backed_)
        if (inside(r.first, r.second))
            return true;
    ADD_FAILURE() << "fake firmware: " << what << " at 0x" << std::hex << address
                  << " is not memory the 32-bit firmware can see (a truncated pointer?)";
    return false;
}

// UINTN and pointers are 4 bytes on 32-bit firmware. Writing 8 there would overwrite whatever
// follows the stub's variable.
void Firmware::write_uintn(u64 address, u64 value)
{
    if (!check_address(address, is32() ? 4 : 8, "UINTN output"))
        return;
    if (is32()) {
        u32 v = u32(value);
        memcpy(at<void>(address), &v, 4);
    } else {
        memcpy(at<void>(address), &value, 8);
    }
}

u64 Firmware::read_uintn(u64 address)
{
    if (!check_address(address, is32() ? 4 : 8, "UINTN input"))
        return 0;
    if (is32()) {
        u32 v;
        memcpy(&v, at<void>(address), 4);
        return v;
    }
    u64 v;
    memcpy(&v, at<void>(address), 8);
    return v;
}

// For fields that are 64 bits wide on both widths, such as a physical address; write_uintn would
// store half of it on 32-bit firmware.
void Firmware::write_u64(u64 address, u64 value)
{
    if (check_address(address, 8, "UINT64 output"))
        memcpy(at<void>(address), &value, 8);
}

u64 Firmware::read_u64(u64 address)
{
    u64 v = 0;
    if (check_address(address, 8, "UINT64 input"))
        memcpy(&v, at<void>(address), 8);
    return v;
}

efi_guid Firmware::read_guid(u64 address)
{
    efi_guid g{};
    if (check_address(address, 16, "GUID"))
        memcpy(&g, at<void>(address), 16);
    return g;
}

// Registers a handler and returns what goes into a table as its function pointer: a token on
// 32-bit firmware, the address of trampoline k on 64-bit. Both lead back to functions_[k] through
// dispatch().
u64 Firmware::make_function(const char *name, Handler handler, bool boot_time)
{
    if (functions_.size() >= kMaxFunctions) {
        ADD_FAILURE() << "fake firmware: too many functions";
        abort();
    }
    unsigned k = unsigned(functions_.size());
    functions_.push_back({name, std::move(handler), boot_time});
    if (is32())
        return kTokenBase + k * 4;
    return u64(uintptr_t(kTrampolines[k]));
}

// Lays out a protocol as function pointers of the firmware's width with the data fields directly
// behind them. With two functions the data starts at offset 8 on 32-bit firmware and at 16 on
// 64-bit.
u64 Firmware::make_protocol(const std::vector<std::pair<const char *, Handler>> &slots,
                            const std::vector<u8> &data)
{
    size_t w = is32() ? 4 : 8;
    u8 *p = static_cast<u8 *>(alloc_low(slots.size() * w + data.size() + 8, 16));
    for (size_t i = 0; i < slots.size(); i++) {
        u64 f = make_function(slots[i].first, slots[i].second);
        memcpy(p + i * w, &f, w);
    }
    if (!data.empty())
        memcpy(p + slots.size() * w, data.data(), data.size());
    return low_address(p);
}

// Enforces the rule for boot-time functions around ExitBootServices. After a success none may be
// called; after a failed attempt only GetMemoryMap and another ExitBootServices may. A breach
// fails the test, but the call still goes ahead.
void Firmware::check_tripwire(const Function &f)
{
    if (!f.boot_time)
        return;
    if (exited_) {
        ADD_FAILURE() << "fake firmware: " << f.name << " called after ExitBootServices";
    } else if (exit_attempted_ && f.name != "GetMemoryMap" && f.name != "ExitBootServices") {
        ADD_FAILURE() << "fake firmware: " << f.name
                      << " called after a failed ExitBootServices (only GetMemoryMap and "
                         "ExitBootServices may follow)";
    }
}

// The common entry for both widths. The status returned is in 64-bit form; the thunk narrows it
// for 32-bit callers.
u64 Firmware::dispatch(unsigned index, const u64 *slots, unsigned count)
{
    if (index >= functions_.size()) {
        ADD_FAILURE() << "fake firmware: call of an unknown function " << index;
        return EFI_UNSUPPORTED;
    }
    Function &f = functions_[index];
    check_tripwire(f);
    Args args(is32(), slots, count);
    return f.handler(args);
}

// Counts the call, then lets the oldest queued failure decide about it. With skip 1 and times 1
// the first call goes through, the second gets the status and uses the entry up, and the third
// reaches the handler. A later entry starts counting only once the ones before it are gone.
bool Firmware::injected(Service s, efi_status_t *status)
{
    call_counts_[size_t(s)]++;
    auto &list = injections_[size_t(s)];
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->skip > 0) {
            it->skip--;
            return false;
        }
        *status = it->status;
        // The erase invalidates the iterator, which is harmless because the loop is left right
        // after it.
        if (--it->times == 0)
            list.erase(it);
        return true;
    }
    return false;
}

void Firmware::fail(Service s, efi_status_t status, unsigned skip, unsigned times)
{
    injections_[size_t(s)].push_back({status, skip, times});
}

// Wraps a handler so that its calls are counted and can be made to fail. An injected failure
// returns before the handler runs: no output is written and the fake's state stays as it was.
u64 Firmware::boot_service(Service s, const char *name, Handler h)
{
    return make_function(name, [this, s, h = std::move(h)](Args &a) -> efi_status_t {
        efi_status_t st;
        if (injected(s, &st))
            return st;
        return h(a);
    });
}

Firmware::HandleRec *Firmware::find_handle(u64 handle)
{
    for (auto &h : handles_)
        if (h.first == handle)
            return &h.second;
    return nullptr;
}

// A handle is the address of a small arena block, which makes it unique, non-zero and short enough
// for 32-bit firmware.
u64 Firmware::new_handle()
{
    u64 h = low_address(alloc_low(16));
    handles_.push_back({h, HandleRec{}});
    return h;
}

// Does not look for an earlier interface of the same GUID; lookups return the first match, so the
// one installed first wins.
void Firmware::install_protocol(u64 handle, const efi_guid &guid, u64 interface)
{
    HandleRec *rec = find_handle(handle);
    ASSERT_NE(rec, nullptr) << "fake firmware: install on an unknown handle";
    rec->protocols.push_back({guid, interface});
}

void Firmware::set_device_path(u64 handle, const std::vector<u8> &path)
{
    HandleRec *rec = find_handle(handle);
    ASSERT_NE(rec, nullptr);
    rec->device_path = path;
}

bool same_guid(const efi_guid &a, const efi_guid &b) { return memcmp(&a, &b, 16) == 0; }

// Sets up a table as if the firmware had brought it along: no service call is counted. A second
// entry with the same GUID is appended rather than replacing the first, and config_table() returns
// the first.
void Firmware::add_config_table(const efi_guid &guid, u64 table)
{
    config_.push_back({guid, table});
    rebuild_config_array();
}

std::vector<std::pair<efi_guid, u64>> Firmware::config_tables() const { return config_; }

u64 Firmware::config_table(const efi_guid &guid) const
{
    for (auto &c : config_)
        if (same_guid(c.first, guid))
            return c.second;
    return 0;
}

// Copies config_ into a new array in the firmware's layout, a 16-byte GUID followed by a pointer
// of 4 or 8 bytes, and points the system table at it. It has to run after each change of config_.
// The spare entry keeps the allocation from being empty when there are no tables.
void Firmware::rebuild_config_array()
{
    size_t stride = is32() ? sizeof(efi_config_table32) : sizeof(efi_config_table64);
    u8 *array = static_cast<u8 *>(alloc_low(stride * (config_.size() + 1)));
    for (size_t i = 0; i < config_.size(); i++) {
        memcpy(array + i * stride, &config_[i].first, 16);
        memcpy(array + i * stride + 16, &config_[i].second, stride - 16);
    }
    config_array_ = low_address(array);
    if (is32()) {
        auto *st = at<efi_system_table32>(systab_);
        st->number_of_table_entries = u32(config_.size());
        st->configuration_table = u32(config_array_);
    } else {
        auto *st = at<efi_system_table64>(systab_);
        st->number_of_table_entries = config_.size();
        st->configuration_table = config_array_;
    }
}

// The map is kept in address order; coalesce_free_memory() depends on it, as it compares only
// neighbouring entries.
void Firmware::sort_map()
{
    std::sort(map_.begin(), map_.end(),
              [](const efi_memory_desc_t &a, const efi_memory_desc_t &b) { return a.phys_addr < b.phys_addr; });
}

// Adds a description only: there is no memory behind it, so the addresses must not be
// dereferenced. Overlap with existing entries is not checked.
void Firmware::add_memory(u32 type, u64 base, u64 pages, u64 attribute)
{
    efi_memory_desc_t d{};
    d.type = type;
    d.phys_addr = base;
    d.num_pages = pages;
    d.attribute = attribute;
    map_.push_back(d);
    sort_map();
    bump_key();
}

// Unlike add_memory(), this maps real pages below 4 GiB, so code under test can write to what it
// allocates from them. Being listed in backed_ also makes them acceptable to check_address().
u64 Firmware::add_backed_memory(u64 pages, u64 attribute)
{
    size_t bytes = size_t(pages * EFI_PAGE_SIZE);
    void *p = map_low(bytes);
    backed_.push_back({p, bytes});
    add_memory(EfiConventionalMemory, low_address(p), pages, attribute);
    return low_address(p);
}

// Adds exactly count descriptors to the map. The reserved pages lie two pages apart, so no two of
// them touch.
void Firmware::grow_map(unsigned count)
{
    for (unsigned i = 0; i < count; i++) {
        add_memory(EfiReservedMemoryType, grow_base_, 1, 0);
        grow_base_ += 2 * EFI_PAGE_SIZE;
    }
}

// Freed pages join their free neighbours again, as firmware keeps free memory.
void Firmware::coalesce_free_memory()
{
    // After a merge the index stays put, so that the grown entry is compared with its new
    // neighbour; three adjoining free ranges thus become one in a single pass.
    for (size_t i = 1; i < map_.size();) {
        efi_memory_desc_t &a = map_[i - 1];
        const efi_memory_desc_t &b = map_[i];
        if (a.type == EfiConventionalMemory && b.type == EfiConventionalMemory &&
            a.attribute == b.attribute && a.phys_addr + a.num_pages * EFI_PAGE_SIZE == b.phys_addr) {
            a.num_pages += b.num_pages;
            map_.erase(map_.begin() + long(i));
        } else {
            i++;
        }
    }
}

// Gives part of one descriptor a new type and splits off what remains on either side. Taking 4
// pages at 0x104000 out of 16 pages at 0x100000 leaves 4 pages before and 8 pages from 0x108000.
// The range must lie within a single descriptor, otherwise the map stays unchanged and the result
// is false.
bool Firmware::carve(u64 base, u64 pages, u32 type, u64)
{
    u64 len = pages * EFI_PAGE_SIZE;
    for (size_t i = 0; i < map_.size(); i++) {
        efi_memory_desc_t d = map_[i];
        u64 b = d.phys_addr, e = d.phys_addr + d.num_pages * EFI_PAGE_SIZE;
        if (base < b || base + len > e)
            continue;
        map_.erase(map_.begin() + long(i));
        if (base > b) {
            efi_memory_desc_t lo = d;
            lo.num_pages = (base - b) / EFI_PAGE_SIZE;
            map_.push_back(lo);
        }
        efi_memory_desc_t mid = d;
        mid.type = type;
        mid.phys_addr = base;
        mid.num_pages = pages;
        map_.push_back(mid);
        if (base + len < e) {
            efi_memory_desc_t hi = d;
            hi.phys_addr = base + len;
            hi.num_pages = (e - base - len) / EFI_PAGE_SIZE;
            map_.push_back(hi);
        }
        sort_map();
        bump_key();
        return true;
    }
    return false;
}

// Finds room in a single free descriptor: the lowest one that fits for any-pages, the highest
// possible base for max-address, or exactly the requested address. On entry *address is the limit
// or the wanted address, and it is changed only on success.
efi_status_t Firmware::allocate_pages(u32 kind, u32 type, u64 pages, u64 *address)
{
    if (pages == 0 || type > EfiUnacceptedMemoryType)
        return EFI_INVALID_PARAMETER;
    u64 len = pages * EFI_PAGE_SIZE;
    bool found = false;
    u64 pick = 0;
    for (auto &d : map_) {
        if (d.type != EfiConventionalMemory)
            continue;
        u64 b = d.phys_addr, e = d.phys_addr + d.num_pages * EFI_PAGE_SIZE;
        if (kind == EFI_ALLOCATE_ANY_PAGES) {
            if (e - b >= len && !found) {
                pick = b;
                found = true;
            }
        } else if (kind == EFI_ALLOCATE_MAX_ADDRESS) {
            // The limit names the last usable byte. With free memory [0x100000, 0x200000), a limit
            // of 0x17ffff and 16 pages, top is 0x17ffff and the base becomes 0x180000 - 0x10000 =
            // 0x170000.
            u64 top = std::min(e - 1, *address); // inclusive
            if (top < b || top - b + 1 < len)
                continue;
            // Rounding down to a page can push the base below the descriptor's start, hence the
            // second check.
            u64 base = (top + 1 - len) & ~(EFI_PAGE_SIZE - 1);
            if (base < b)
                continue;
            if (!found || base > pick) {
                pick = base;
                found = true;
            }
        } else if (kind == EFI_ALLOCATE_ADDRESS) {
            if (*address % EFI_PAGE_SIZE)
                return EFI_INVALID_PARAMETER;
            // The last condition rejects an address so high that adding the length wraps around.
            if (*address >= b && *address + len <= e && *address + len > *address) {
                pick = *address;
                found = true;
            }
        } else {
            return EFI_INVALID_PARAMETER;
        }
    }
    if (!found)
        return kind == EFI_ALLOCATE_ADDRESS ? EFI_NOT_FOUND : no_pages_status;
    carve(pick, pages, type, 0);
    // FreePages looks the allocation up here, so a block carved out of the map without this entry
    // could not be freed.
    page_blocks_.push_back({pick, pages, type});
    *address = pick;
    return EFI_SUCCESS;
}

// A request of size 0 still gets an address of its own, so FreePool can find it. The map key
// changes as well, so a pool allocation made after GetMemoryMap leaves the caller's key stale for
// ExitBootServices.
u64 Firmware::add_pool(u64 size, u32 type)
{
    u8 *p = static_cast<u8 *>(alloc_low(size ? size_t(size) : 1, 8));
    memset(p, 0xcc, size_t(size)); // firmware pool is not cleared
    pool_.push_back({low_address(p), size, type});
    bump_key();
    return low_address(p);
}

std::u16string Firmware::con_out() const
{
    std::u16string all;
    for (auto &s : output_calls_)
        all += s;
    return all;
}

std::string Firmware::con_out_ascii() const
{
    std::string s;
    for (char16_t c : con_out()) {
        // Each unit is meant to hold one byte; a larger one fails the test instead of being cut to
        // its low byte unnoticed.
        if (c > 0xff)
            ADD_FAILURE() << "fake firmware: console unit 0x" << std::hex << unsigned(c)
                          << " is not a byte";
        s.push_back(char(c));
    }
    return s;
}

void Firmware::remove_con_in()
{
    con_in_ = 0;
    if (is32())
        at<efi_system_table32>(systab_)->con_in = 0;
    else
        at<efi_system_table64>(systab_)->con_in = 0;
}

void Firmware::set_revision(u32 revision)
{
    if (is32())
        at<efi_system_table32>(systab_)->hdr.revision = revision;
    else
        at<efi_system_table64>(systab_)->hdr.revision = revision;
}

void Firmware::set_vendor(const std::u16string &vendor)
{
    u64 address = put_utf16(vendor);
    if (is32())
        at<efi_system_table32>(systab_)->firmware_vendor = u32(address);
    else
        at<efi_system_table64>(systab_)->firmware_vendor = address;
}

// Puts a handler straight into the table, without the wrapper of boot_service(): calls to it are
// not counted and failures queued with fail() do not reach it. Two offsets are needed because the
// table layouts differ between the widths.
void Firmware::set_boot_service(size_t offset64, size_t offset32, const char *name, Handler handler)
{
    u64 f = make_function(name, std::move(handler));
    memcpy(at<u8>(boot_services_) + (is32() ? offset32 : offset64), &f, is32() ? 4 : 8);
}

// Registered as not boot-time, so the ExitBootServices check lets it be called at any point.
void Firmware::set_runtime_service(size_t offset64, size_t offset32, const char *name, Handler handler)
{
    u64 f = make_function(name, std::move(handler), false);
    memcpy(at<u8>(runtime_services_) + (is32() ? offset32 : offset64), &f, is32() ? 4 : 8);
}

std::vector<u8> device_path_end() { return {EFI_DEV_END, EFI_DEV_END_ENTIRE, 4, 0}; }

// The node is 20 bytes long, 4 of header and 16 of GUID, and the 4-byte end node brings the path
// to 24.
std::vector<u8> vendor_media_path(const efi_guid &guid)
{
    std::vector<u8> p = {EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, 20, 0};
    const u8 *g = reinterpret_cast<const u8 *>(&guid);
    p.insert(p.end(), g, g + 16);
    auto end = device_path_end();
    p.insert(p.end(), end.begin(), end.end());
    return p;
}

std::u16string utf16(const std::string &ascii)
{
    std::u16string s;
    for (unsigned char c : ascii)
        s.push_back(char16_t(c));
    return s;
}

// Length of a device path up to its end node (exclusive), or -1 when it is malformed.
static long device_path_prefix_length(const u8 *p, size_t limit)
{
    size_t pos = 0;
    while (pos + 4 <= limit) {
        // The node length is little-endian and includes the 4-byte header. The result for a path
        // from vendor_media_path() is therefore 20.
        u16 len = u16(p[pos + 2] | (p[pos + 3] << 8));
        if ((p[pos] & 0x7f) == 0x7f && p[pos + 1] == 0xff)
            return long(pos);
        // A length below 4 cannot even cover the header, and 0 would keep the loop in place for
        // ever.
        if (len < 4)
            return -1;
        pos += len;
    }
    return -1;
}

// Allocates and fills the firmware's tables. The services and console protocols come first because
// the system table stores their addresses.
void Firmware::build_tables()
{
    bool w32 = is32();
    auto unprimed = [](const char *name, bool boot_time) {
        return [name, boot_time](Args &) -> efi_status_t {
            ADD_FAILURE() << "fake firmware: unprimed " << (boot_time ? "boot" : "runtime")
                          << " service " << name << " was called";
            return EFI_UNSUPPORTED;
        };
    };

    // Boot services: every slot starts unprimed, then the implemented ones are filled in.
    size_t bs_size = w32 ? sizeof(efi_boot_services32) : sizeof(efi_boot_services64);
    u8 *bs = static_cast<u8 *>(alloc_low(bs_size));
    boot_services_ = low_address(bs);
    size_t slot = w32 ? 4 : 8;
    // Each slot gets a function that fails the test, so that a call to a service the fake does not
    // implement is reported rather than jumping to address 0.
    for (size_t off = sizeof(efi_table_header); off < bs_size; off += slot) {
        u64 f = make_function("boot service", unprimed("boot service", true));
        memcpy(bs + off, &f, slot);
    }
    auto set_bs = [&](size_t off64, size_t off32, Service s, Handler h) {
        u64 f = boot_service(s, service_name(s), std::move(h));
        memcpy(bs + (w32 ? off32 : off64), &f, slot);
    };
// Yields the two offsets of a service, 64-bit first, in the order set_bs takes them.
#define BS_OFF(name) offsetof(efi_boot_services64, name), offsetof(efi_boot_services32, name)

    set_bs(BS_OFF(allocate_pages), Service::AllocatePages, [this](Args &a) {
        u32 kind = u32(a.word()), type = u32(a.word());
        u64 pages = a.word();
        u64 ptr = a.word();
        // The address is read first because it is an input too, and it is 64 bits wide on both
        // widths.
        u64 address = read_u64(ptr);
        efi_status_t st = allocate_pages(kind, type, pages, &address);
        if (st == EFI_SUCCESS)
            write_u64(ptr, address);
        return st;
    });
    set_bs(BS_OFF(free_pages), Service::FreePages, [this](Args &a) {
        u64 address = a.u64v();
        u64 pages = a.word();
        for (auto it = page_blocks_.begin(); it != page_blocks_.end(); ++it) {
            // Address and page count must both match the allocation; freeing a part of a block is
            // reported as an error.
            if (it->address == address && it->pages == pages) {
                page_blocks_.erase(it);
                carve(address, pages, EfiConventionalMemory, 0);
                coalesce_free_memory();
                return EFI_SUCCESS;
            }
        }
        bad_frees_++;
        ADD_FAILURE() << "fake firmware: FreePages of 0x" << std::hex << address << " (" << pages
                      << " pages) names no allocation";
        return EFI_NOT_FOUND;
    });
    set_bs(BS_OFF(get_memory_map), Service::GetMemoryMap, [this](Args &a) {
        u64 size_ptr = a.word(), map_ptr = a.word(), key_ptr = a.word(), dsize_ptr = a.word(),
            dver_ptr = a.word();
        // Runs before the map is measured, with the number of earlier calls. A test can let the
        // map grow here between the stub's size query and its real fetch.
        if (before_get_memory_map)
            before_get_memory_map(get_memory_map_calls_);
        get_memory_map_calls_++;
        if (!check_address(size_ptr, 4, "memory map size"))
            return EFI_INVALID_PARAMETER;
        u64 capacity = read_uintn(size_ptr);
        // The stride may exceed the size of the descriptor struct, as real firmware is allowed to
        // do, so callers have to step by the size reported to them.
        u64 need = map_.size() * descriptor_stride;
        if (dsize_ptr)
            write_uintn(dsize_ptr, descriptor_stride);
        if (dver_ptr && check_address(dver_ptr, 4, "descriptor version")) {
            u32 v = descriptor_version;
            memcpy(at<void>(dver_ptr), &v, 4);
        }
        // The needed size is reported, but no key: the caller has to come back with a larger
        // buffer.
        if (capacity < need) {
            write_uintn(size_ptr, need);
            return EFI_BUFFER_TOO_SMALL;
        }
        if (!check_address(map_ptr, need, "memory map buffer", need == 0))
            return EFI_INVALID_PARAMETER;
        u8 *out = at<u8>(map_ptr);
        for (size_t i = 0; i < map_.size(); i++) {
            // With a stride of 48 and a 40-byte descriptor, 8 bytes of 0xa5 stay behind each
            // entry. Code that steps by the struct size instead of the stride reads them and goes
            // visibly wrong.
            memset(out + i * descriptor_stride, 0xa5, descriptor_stride);
            memcpy(out + i * descriptor_stride, &map_[i],
                   std::min<size_t>(descriptor_stride, sizeof(efi_memory_desc_t)));
        }
        write_uintn(size_ptr, need);
        if (key_ptr)
            write_uintn(key_ptr, map_key_);
        return EFI_SUCCESS;
    });
    set_bs(BS_OFF(allocate_pool), Service::AllocatePool, [this](Args &a) {
        u32 type = u32(a.word());
        u64 size = a.word();
        u64 out = a.word();
        if (!check_address(out, is32() ? 4 : 8, "pool output"))
            return EFI_INVALID_PARAMETER;
        // Far more than the fake's memory: refused, as firmware refuses what it cannot give. The
        // largest real request tested is a 16 MiB option ROM's copy with its 64-byte header.
        if (size > (32u << 20))
            return EFI_OUT_OF_RESOURCES;
        write_uintn(out, add_pool(size, type));
        return EFI_SUCCESS;
    });
    set_bs(BS_OFF(free_pool), Service::FreePool, [this](Args &a) {
        u64 address = a.word();
        for (auto it = pool_.begin(); it != pool_.end(); ++it) {
            if (it->address == address) {
                // The hook runs while the block still has its contents, so a test can inspect what
                // is being freed.
                if (before_free_pool)
                    before_free_pool(address, it->size);
                // Overwrites the freed block, so that later reads through an old pointer find 0xdd
                // instead of plausible data.
                memset(at<void>(address), 0xdd, size_t(it->size));
                pool_.erase(it);
                bump_key();
                return EFI_SUCCESS;
            }
        }
        bad_frees_++;
        ADD_FAILURE() << "fake firmware: FreePool of 0x" << std::hex << address
                      << " names no allocation";
        return EFI_INVALID_PARAMETER;
    });
    set_bs(BS_OFF(create_event), Service::CreateEvent, [this](Args &a) {
        u32 type = u32(a.word());
        a.word(); // TPL
        u64 notify = a.word();
        a.word(); // context
        u64 out = a.word();
        if (notify)
            ADD_FAILURE() << "fake firmware: notify functions are not modelled";
        // Event values are plain numbers with no memory behind them, and they share one counter
        // with the key event, so they cannot collide.
        u64 ev = next_event_ += 0x10;
        events_[ev] = {ev, type, false, 0};
        write_uintn(out, ev);
        return EFI_SUCCESS;
    });
    set_bs(BS_OFF(set_timer), Service::SetTimer, [this](Args &a) {
        u64 ev = a.word();
        u32 kind = u32(a.word());
        // The trigger time is a UINT64 passed by value, so it takes two words on 32-bit firmware.
        u64 trigger = a.u64v();
        auto it = events_.find(ev);
        if (it == events_.end() || kind != EFI_TIMER_RELATIVE)
            return EFI_INVALID_PARAMETER;
        it->second.armed = true;
        it->second.trigger_100ns = trigger;
        return EFI_SUCCESS;
    });
    // Does not really wait. A queued key is served first, wherever its event stands in the list;
    // otherwise the first armed timer in list order fires, its full time is added to
    // elapsed_100ns_ and it is disarmed. A relative timer of 10,000,000 units thus passes as one
    // second at once. With neither, real firmware would hang, so the test fails instead.
    set_bs(BS_OFF(wait_for_event), Service::WaitForEvent, [this](Args &a) {
        u64 count = a.word(), list = a.word(), index_ptr = a.word();
        size_t w = is32() ? 4 : 8;
        std::vector<u64> evs;
        for (u64 i = 0; i < count; i++)
            evs.push_back(read_uintn(list + i * w));
        for (u64 i = 0; i < evs.size(); i++) {
            if (evs[i] == wait_for_key_event_ && !keys_.empty()) {
                write_uintn(index_ptr, i);
                return EFI_SUCCESS;
            }
        }
        for (u64 i = 0; i < evs.size(); i++) {
            auto it = events_.find(evs[i]);
            if (it != events_.end() && it->second.armed) {
                elapsed_100ns_ += it->second.trigger_100ns;
                it->second.armed = false;
                write_uintn(index_ptr, i);
                return EFI_SUCCESS;
            }
        }
        ADD_FAILURE() << "fake firmware: WaitForEvent would wait for ever";
        return EFI_DEVICE_ERROR;
    });
    set_bs(BS_OFF(close_event), Service::CloseEvent, [this](Args &a) {
        u64 ev = a.word();
        if (events_.erase(ev) == 0) {
            ADD_FAILURE() << "fake firmware: CloseEvent of an unknown event";
            return EFI_INVALID_PARAMETER;
        }
        return EFI_SUCCESS;
    });
    set_bs(BS_OFF(handle_protocol), Service::HandleProtocol, [this](Args &a) {
        u64 handle = a.word(), guid_ptr = a.word(), out = a.word();
        efi_guid g = read_guid(guid_ptr);
        HandleRec *rec = find_handle(handle);
        if (rec)
            for (auto &p : rec->protocols)
                if (same_guid(p.first, g)) {
                    write_uintn(out, p.second);
                    return EFI_SUCCESS;
                }
        // An unknown handle and a known handle without the protocol get the same answer.
        return EFI_UNSUPPORTED;
    });
    set_bs(BS_OFF(locate_protocol), Service::LocateProtocol, [this](Args &a) {
        u64 guid_ptr = a.word();
        a.word(); // registration
        u64 out = a.word();
        efi_guid g = read_guid(guid_ptr);
        for (auto &h : handles_)
            for (auto &p : h.second.protocols)
                if (same_guid(p.first, g)) {
                    write_uintn(out, p.second);
                    return EFI_SUCCESS;
                }
        write_uintn(out, 0);
        return EFI_NOT_FOUND;
    });
    set_bs(BS_OFF(locate_handle), Service::LocateHandle, [this](Args &a) {
        u64 kind = a.word(), guid_ptr = a.word();
        a.word(); // search key
        u64 size_ptr = a.word(), buffer = a.word();
        if (kind != EFI_LOCATE_BY_PROTOCOL) {
            ADD_FAILURE() << "fake firmware: LocateHandle models ByProtocol only";
            return EFI_INVALID_PARAMETER;
        }
        efi_guid g = read_guid(guid_ptr);
        std::vector<u64> found;
        for (auto &h : handles_)
            for (auto &p : h.second.protocols)
                if (same_guid(p.first, g)) {
                    found.push_back(h.first);
                    // One match is enough, so a handle that carries the protocol twice is listed
                    // once.
                    break;
                }
        if (found.empty())
            return EFI_NOT_FOUND;
        size_t w = is32() ? 4 : 8;
        u64 need = found.size() * w;
        // The size is both input and output. Two handles need 8 bytes on 32-bit firmware and 16 on
        // 64-bit; a smaller buffer gets the needed size back and nothing is written to it.
        if (read_uintn(size_ptr) < need) {
            write_uintn(size_ptr, need);
            return EFI_BUFFER_TOO_SMALL;
        }
        for (size_t i = 0; i < found.size(); i++)
            write_uintn(buffer + i * w, found[i]);
        write_uintn(size_ptr, need);
        return EFI_SUCCESS;
    });
    set_bs(BS_OFF(locate_device_path), Service::LocateDevicePath, [this](Args &a) {
        u64 guid_ptr = a.word(), path_ptr = a.word(), handle_out = a.word();
        efi_guid g = read_guid(guid_ptr);
        u64 path = read_uintn(path_ptr);
        if (!check_address(path, 4, "device path"))
            return EFI_INVALID_PARAMETER;
        // Starts at -1 because a device path that consists of the end node alone matches with
        // length 0 and must still count as found.
        long best = -1;
        u64 best_handle = 0;
        for (auto &h : handles_) {
            bool has = false;
            for (auto &p : h.second.protocols)
                has |= same_guid(p.first, g);
            if (!has || h.second.device_path.empty())
                continue;
            long n = device_path_prefix_length(h.second.device_path.data(), h.second.device_path.size());
            // The 4 extra bytes cover the header of the node that follows the matched part, which
            // the caller goes on to read.
            if (n < 0 || !check_address(path, u64(n) + 4, "device path"))
                continue;
            // The longest matching path wins, and between equal ones the handle created first. The
            // end node is left out of the comparison, so a handle's path can match the beginning
            // of a longer one.
            if (memcmp(at<void>(path), h.second.device_path.data(), size_t(n)) == 0 && n > best) {
                best = n;
                best_handle = h.first;
            }
        }
        if (best < 0)
            return EFI_NOT_FOUND;
        // The caller's pointer is moved past the matched nodes. When the whole path matched, it
        // ends up at the end node.
        write_uintn(path_ptr, path + u64(best));
        write_uintn(handle_out, best_handle);
        return EFI_SUCCESS;
    });
    set_bs(BS_OFF(install_configuration_table), Service::InstallConfigurationTable, [this](Args &a) {
        efi_guid g = read_guid(a.word());
        u64 table = a.word();
        // A known GUID has its table replaced, or removed when the new address is null. Removing
        // an unknown GUID is EFI_NOT_FOUND.
        for (auto it = config_.begin(); it != config_.end(); ++it) {
            if (same_guid(it->first, g)) {
                if (table)
                    it->second = table;
                else
                    config_.erase(it);
                rebuild_config_array();
                bump_key();
                return EFI_SUCCESS;
            }
        }
        if (!table)
            return EFI_NOT_FOUND;
        config_.push_back({g, table});
        rebuild_config_array();
        bump_key();
        return EFI_SUCCESS;
    });
    set_bs(BS_OFF(exit), Service::Exit, [this](Args &a) {
        exit_handle_ = a.word();
        exit_status_ = a.word();
        u64 data_size = a.word(), data = a.word();
        if (data_size || data)
            ADD_FAILURE() << "fake firmware: Exit with exit data";
        exit_called_ = true;
        return EFI_SUCCESS; // returns, so that the caller's halt is exercised
    });
    set_bs(BS_OFF(exit_boot_services), Service::ExitBootServices, [this](Args &a) {
        a.word(); // image handle
        u64 key = a.word();
        // Set before the key is compared, so that a refused attempt already restricts which
        // services may follow.
        exit_attempted_ = true;
        // 32-bit callers got only the low half of the key through write_uintn(), so only that half
        // can be compared.
        if (key != (is32() ? u64(u32(map_key_)) : map_key_))
            return EFI_INVALID_PARAMETER;
        exited_ = true;
        return EFI_SUCCESS;
    });
    set_bs(BS_OFF(stall), Service::Stall, [this](Args &a) {
        // Stall takes microseconds: 1000 of them add 10,000 units of 100 ns. No real time passes.
        elapsed_100ns_ += a.word() * 10;
        return EFI_SUCCESS;
    });
#undef BS_OFF
    // The map-key bookkeeping of the injection path: a failed service changes nothing.

    // Runtime services: all unprimed until a test primes them.
    size_t rt_size = w32 ? sizeof(efi_runtime_services32) : sizeof(efi_runtime_services64);
    u8 *rt = static_cast<u8 *>(alloc_low(rt_size));
    runtime_services_ = low_address(rt);
    for (size_t off = sizeof(efi_table_header); off < rt_size; off += slot) {
        // The last argument marks the function as not boot-time, so calling it after
        // ExitBootServices is reported for being unprimed and not for coming too late.
        u64 f = make_function("runtime service", unprimed("runtime service", false), false);
        memcpy(rt + off, &f, slot);
    }

    // Console output: OutputString collects text; the other slots are unprimed.
    std::vector<std::pair<const char *, Handler>> out_slots;
    for (int i = 0; i < 9; i++)
        out_slots.push_back({"ConOut", unprimed("ConOut slot", true)});
    // OutputString is the second function of the protocol, after Reset, hence index 1.
    out_slots[1] = {"OutputString", [this](Args &a) {
                        a.word(); // This
                        u64 text = a.word();
                        std::u16string s;
                        for (u64 p = text;; p += 2) {
                            // Each unit is checked before it is read, so on 32-bit firmware a text
                            // without a terminator ends in a test failure at the edge of visible
                            // memory.
                            if (!check_address(p, 2, "OutputString text"))
                                break;
                            char16_t c;
                            memcpy(&c, at<void>(p), 2);
                            if (c == 0)
                                break;
                            s.push_back(c);
                        }
                        // One entry per call keeps the calls apart, while con_out() joins them.
                        output_calls_.push_back(s);
                        return EFI_SUCCESS;
                    }};
    con_out_ = make_protocol(out_slots);

    // Console input: ReadKeyStroke hands out queued keys; WaitForKey is an event.
    wait_for_key_event_ = next_event_ += 0x10;
    std::vector<u8> event_field(w32 ? 4 : 8, 0);
    // Copies the low 4 or all 8 bytes of the event value. make_protocol() then places them behind
    // the two functions, where WaitForKey belongs.
    memcpy(event_field.data(), &wait_for_key_event_, event_field.size());
    con_in_ = make_protocol({{"ConIn.Reset", unprimed("ConIn.Reset", true)},
                             {"ReadKeyStroke",
                              [this](Args &a) {
                                  a.word(); // This
                                  u64 key = a.word();
                                  if (keys_.empty())
                                      return EFI_NOT_READY;
                                  if (check_address(key, 4, "input key")) {
                                      // An input key is two 16-bit values, the scan code and the
                                      // character, on both widths.
                                      memcpy(at<void>(key), &keys_.front(), 4);
                                      keys_.erase(keys_.begin());
                                  }
                                  return EFI_SUCCESS;
                              }}},
                            event_field);

    static const char16_t vendor[] = u"Fake firmware";
    u64 vendor_addr = put_bytes(vendor, sizeof(vendor));
    if (w32) {
        auto *st = static_cast<efi_system_table32 *>(alloc_low(sizeof(efi_system_table32)));
        st->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
        st->hdr.revision = 0x20046;
        st->hdr.header_size = sizeof(*st);
        st->firmware_vendor = u32(vendor_addr);
        st->con_in = u32(con_in_);
        st->con_out = u32(con_out_);
        st->runtime_services = u32(runtime_services_);
        st->boot_services = u32(boot_services_);
        systab_ = low_address(st);
    } else {
        auto *st = static_cast<efi_system_table64 *>(alloc_low(sizeof(efi_system_table64)));
        st->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
        st->hdr.revision = 0x20046;
        st->hdr.header_size = sizeof(*st);
        st->firmware_vendor = vendor_addr;
        st->con_in = con_in_;
        st->con_out = con_out_;
        st->runtime_services = runtime_services_;
        st->boot_services = boot_services_;
        systab_ = low_address(st);
    }
    // Has to come last, because it writes the array's address and count into the system table
    // through systab_.
    rebuild_config_array();
}

// The processor seam of the stub: a halt ends the code under test at run()'s landing place.
[[noreturn]] void fake_halt()
{
    Firmware *fw = g_current;
    if (!fw || !fw->halt_landing_) {
        ADD_FAILURE() << "fake firmware: efi_halt outside Firmware::run";
        abort();
    }
    fw->halted_ = true;
    // The jump skips the destructors of the frames it leaves, so objects alive in the halted code
    // are not cleaned up.
    std::longjmp(*fw->halt_landing_, 1);
}

namespace {
// Carries the arguments of run() through the single pointer that a thread function gets. finished
// stays false when the body is left by a halt.
struct RunContext {
    const std::function<void()> *body;
    Firmware *fw;
    std::jmp_buf *landing;
    bool finished;
};

void run_with_landing(RunContext *ctx)
{
    // The landing place has to be set in a frame that outlives the body and on the thread that
    // runs it, which is why this happens here and not in run(). A halt comes back with 1 and skips
    // the body.
    if (setjmp(*ctx->landing) == 0) {
        (*ctx->body)();
        ctx->finished = true;
    }
}

void *run_thread(void *arg)
{
    run_with_landing(static_cast<RunContext *>(arg));
    return nullptr;
}
} // namespace

bool Firmware::run(const std::function<void()> &body)
{
    // A test may hold more than one firmware, so the one asked to run takes over first.
    make_current();
    std::jmp_buf landing;
    RunContext ctx{&body, this, &landing, false};
    halted_ = false;
    halt_landing_ = &landing;
    // Addresses of the stub's local variables must fit in 32 bits for 32-bit firmware, so the body
    // runs on a thread whose stack lies in low memory. The join makes the call as synchronous as
    // the direct one.
    if (is32()) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, stack_, stack_size_);
        pthread_t t;
        if (pthread_create(&t, &attr, run_thread, &ctx) != 0) {
            ADD_FAILURE() << "fake firmware: no thread for the low stack";
            abort();
        }
        pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
    } else {
        run_with_landing(&ctx);
    }
    // The landing place dies with this frame; clearing the pointer turns a later efi_halt into a
    // reported failure rather than a jump into a dead frame.
    halt_landing_ = nullptr;
    return ctx.finished;
}

} // namespace fake_uefi

extern "C" [[noreturn]] void efi_halt(void) { fake_uefi::fake_halt(); }

// The boot library reports an overlapping memcpy to whoever links it; no stub code may do that.
extern "C" void boot_warn(const char *msg) { ADD_FAILURE() << "boot_warn: " << msg; }

// The 64-to-32-bit thunk, as the fake's 32-bit firmware sees it: the function is a token, the
// words are what the 32-bit firmware finds on its stack, the result is its EAX.
extern "C" u32 __efi64_thunk(u32 function, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7,
                             u32 a8)
{
    fake_uefi::Firmware *fw = fake_uefi::current();
    if (!fw || !fw->is32()) {
        ADD_FAILURE() << "__efi64_thunk called without 32-bit firmware";
        return 0x80000003u;
    }
    // Rejects anything below the token range or between two tokens, such as a real address cut to
    // 32 bits. A token past the last function is left for dispatch() to refuse.
    if (function < fake_uefi::kTokenBase || (function - fake_uefi::kTokenBase) % 4) {
        ADD_FAILURE() << "__efi64_thunk: 0x" << std::hex << function << " is not a function";
        return 0x80000003u;
    }
    u64 words[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    // Turns the token back into an index: 0xfe000008 is function 2.
    return fake_uefi::narrow_for_32bit(
        fw->dispatch((function - fake_uefi::kTokenBase) / 4, words, 8));
}
