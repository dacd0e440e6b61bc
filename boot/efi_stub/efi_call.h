// The one convention through which the EFI stub calls the firmware.
//
// The stub always runs in 64-bit mode. On 64-bit firmware a firmware function is called directly
// with the UEFI x64 convention; on 32-bit firmware its 32-bit address goes to __efi64_thunk with
// the arguments as 32-bit words, and the 32-bit status comes back widened. Which one is taken is
// decided by fw_is_64bit at every call.
//
// Arguments are given in one of these forms, so that a call reads the same for both widths:
//   - a pointer, handle, UINTN or enum: one natural word (addresses are below 4 GiB on 32-bit
//     firmware);
//   - efi::u64_arg(v): a UINT64 taken by value (physical address, length, attribute mask): two
//     words on 32-bit firmware, low half first;
//   - efi::out(&x): a u64 location the firmware writes as a UINTN or a pointer. It is cleared
//     before the call, because 32-bit firmware fills only its low half;
//   - efi::inout(&x): a u64 UINTN the firmware reads and writes; its high half is cleared before a
//     call to 32-bit firmware for the same reason.
// EFI_PHYSICAL_ADDRESS outputs (AllocatePages) are 64-bit in both layouts and go as plain pointers.
#pragma once
#include <kavon/efi/uefi.h>
#include <kavon/ktl/utility.h>

extern "C" {
// 1 when the firmware is 64-bit (calls are direct), 0 when it is 32-bit (calls go through the
// thunk). Set by the 32-bit entry points before any firmware call.
extern u8 fw_is_64bit;
// Address of the firmware's system table, in the firmware's layout.
extern u64 efi_systable_ptr;

// Drops to 32-bit protected mode, calls the 32-bit firmware function with up to eight argument
// words on the stack and returns its EAX.
u32 __efi64_thunk(u32 function, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7, u32 a8);

// Address of the first configuration table whose vendor GUID equals guid, or 0.
u64 efi_config_table_by_guid(efi_guid guid);

// Exit(handle, status, 0, null), then a halt for ever should Exit return.
[[noreturn]] void efi_exit_image(u64 handle, efi_status_t status);

// Stops the processor for ever (the processor seam of the stub).
[[noreturn]] void efi_halt(void);

// The lookups as every caller makes them. Interface and buffer addresses land in u64 locations,
// whichever the firmware's width.
// LocateProtocol(guid, null, interface).
efi_status_t efi_locate_protocol(const efi_guid *guid, u64 *interface);
// HandleProtocol(handle, guid, interface).
efi_status_t efi_handle_protocol(u64 handle, const efi_guid *guid, u64 *interface);
// All handles of a protocol: a pool buffer (freed by the caller with FreePool) and its count.
// Any answer of the size query other than EFI_BUFFER_TOO_SMALL means no handles.
efi_status_t efi_locate_handles(const efi_guid *guid, u64 *buffer, u64 *count);
// The two steps of efi_locate_handles apart, for callers whose messages tell them apart. The size
// query: its status, and the bytes it asks for in *bytes.
efi_status_t efi_locate_handle_size(const efi_guid *guid, u64 *bytes);
enum efi_handle_fetch_failure : u8 { efi_handles_fetched, efi_handles_no_pool, efi_handles_not_located };
// A pool buffer of bytes and LocateHandle into it (the buffer is freed when that fails); *failed
// tells which step failed.
efi_status_t efi_fetch_handles(const efi_guid *guid, u64 bytes, u64 *buffer,
                               efi_handle_fetch_failure *failed);
// Whether the system table's firmware vendor string equals name, NUL included. The compare stops
// at the first difference or at the vendor's own NUL, so a shorter string is not read past.
bool efi_firmware_vendor_is(const char16_t *name);
// Handle number index of such a buffer (8-byte or 4-byte entries by the firmware's width).
u64 efi_handle_at(u64 buffer, u64 index);
}

namespace efi {

inline bool fw64() { return fw_is_64bit == 1; }

// 32-bit status to 64-bit: bit 31 moves to bit 63.
constexpr efi_status_t widen_status(u32 s)
{
    return (u64(s) & 0x7fffffffu) | (u64(s >> 31) << 63);
}
// 64-bit status to 32-bit, for Exit: the OR of both halves.
constexpr u32 narrow_status(efi_status_t s) { return u32(s) | u32(s >> 32); }

struct u64_arg {
    u64 value;
};
struct out_arg {
    u64 *location;
};
struct inout_arg {
    u64 *location;
};
inline out_arg out(u64 *location) { return {location}; }
inline inout_arg inout(u64 *location) { return {location}; }

// A field of a firmware record, placed in both layouts.
struct field {
    u16 offset64, size64, offset32, size32;
};
#define EFI_FIELD(rec64, rec32, name)                                                              \
    ::efi::field{offsetof(rec64, name), sizeof(rec64::name), offsetof(rec32, name),               \
                 sizeof(rec32::name)}
// The same for records written as one template over the slot width.
#define EFI_TFIELD(tmpl, name) EFI_FIELD(tmpl<u64>, tmpl<u32>, name)

u64 load(u64 address, unsigned size);
// The value of a field of the record at base, in the firmware's layout, zero-extended.
inline u64 read_field(u64 base, field f)
{
    return fw64() ? load(base + f.offset64, f.size64) : load(base + f.offset32, f.size32);
}

inline u64 system_table_field(field f) { return read_field(efi_systable_ptr, f); }
#define EFI_SYSTAB(name) ::efi::system_table_field(EFI_FIELD(efi_system_table64, efi_system_table32, name))
inline u64 boot_services() { return EFI_SYSTAB(boot_services); }
inline u64 runtime_services() { return EFI_SYSTAB(runtime_services); }

namespace detail {

template <class T> struct is_pointer {
    static constexpr bool value = false;
};
template <class T> struct is_pointer<T *> {
    static constexpr bool value = true;
};

template <class T> constexpr unsigned word_count()
{
    return ktl::is_same_v<T, u64_arg> ? 2 : 1;
}

template <class T> u64 natural(T v)
{
    if constexpr (ktl::is_same_v<T, u64_arg>) {
        return v.value;
    } else if constexpr (ktl::is_same_v<T, out_arg>) {
        *v.location = 0;
        return u64(uintptr_t(v.location));
    } else if constexpr (ktl::is_same_v<T, inout_arg>) {
        return u64(uintptr_t(v.location));
    } else if constexpr (is_pointer<T>::value) {
        return u64(uintptr_t(v));
    } else {
        return u64(v);
    }
}

template <class T> void push_words(u32 *words, unsigned &n, T v)
{
    if constexpr (ktl::is_same_v<T, u64_arg>) {
        words[n++] = u32(v.value);
        words[n++] = u32(v.value >> 32);
    } else if constexpr (ktl::is_same_v<T, inout_arg>) {
        *v.location &= 0xffffffffu;
        words[n++] = u32(uintptr_t(v.location));
    } else {
        words[n++] = u32(natural(v));
    }
}

template <class> using as_u64 = u64;

template <class... A> u64 call_raw(u64 function, A... args)
{
    if (fw64()) {
        using fn = u64(__attribute__((ms_abi)) *)(as_u64<A>...);
        return reinterpret_cast<fn>(uintptr_t(function))(natural(args)...);
    }
    static_assert((0u + ... + word_count<A>()) <= 8, "the thunk passes at most eight words");
    u32 w[8] = {};
    unsigned n = 0;
    (push_words(w, n, args), ...);
    (void)n;
    return __efi64_thunk(u32(function), w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

} // namespace detail

// Calls a firmware function that returns an EFI_STATUS.
template <class... A> efi_status_t call(u64 function, A... args)
{
    u64 r = detail::call_raw(function, args...);
    return fw64() ? r : widen_status(u32(r));
}

// Calls a firmware function that returns a pointer (zero-extended from 32-bit firmware).
template <class... A> u64 call_value(u64 function, A... args)
{
    u64 r = detail::call_raw(function, args...);
    return fw64() ? r : u64(u32(r));
}

} // namespace efi

// efi_bs_call(AllocatePool-style field name, arguments...): a boot service.
#define efi_bs_call(name, ...)                                                                     \
    ::efi::call(::efi::read_field(::efi::boot_services(), EFI_TFIELD(efi_boot_services, name)),   \
                __VA_ARGS__)
// efi_rt_call(name, arguments...): a runtime service.
#define efi_rt_call(name, ...)                                                                     \
    ::efi::call(::efi::read_field(::efi::runtime_services(), EFI_TFIELD(efi_runtime_services, name)), \
                __VA_ARGS__)
// efi_proto_call(record template, interface address, slot, arguments...): a protocol function.
// The arguments include the interface itself where the function takes it (This).
#define efi_proto_call(tmpl, iface, name, ...)                                                     \
    ::efi::call(::efi::read_field((iface), EFI_TFIELD(tmpl, name)), __VA_ARGS__)
#define efi_proto_call_value(tmpl, iface, name, ...)                                               \
    ::efi::call_value(::efi::read_field((iface), EFI_TFIELD(tmpl, name)), __VA_ARGS__)
