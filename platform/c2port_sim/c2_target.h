// A simulated Silicon Labs C2 target, driven only through the host's line levels: it decodes the
// frames clock pulse by clock pulse (START, INS, LENGTH, address and data bits, WAIT, STOP), holds
// the C2 registers and a flash programming interface with a flash array, and answers on C2D.
// Protocol mistakes of the host (a bit on an undriven line, contention, a missing poll, a
// command out of order) are recorded as errors, so a test fails when the host breaks the rules.
//
// Freestanding: the test board module runs it in the kernel, the host tests link it directly.
#pragma once
#include <kavon/ktl/types.h>

namespace c2sim {

class C2Target {
public:
    // `flash` (flash_size bytes, owned by the caller, given erased to 0xff) holds the target's
    // flash. Constant-initialisable, so a module can hold one without a static constructor.
    constexpr C2Target(u8 *flash, u32 flash_size, u8 device_id = 0x0f, u8 revision_id = 0x02)
        : flash(flash), flash_size(flash_size), device_id(device_id), revision_id(revision_id)
    {
    }

    // Host line levels (the board forwards its callbacks here). `now_ns` is the simulated time;
    // `irqs_off` tells whether the host processor had local interrupts off at the clock edge (the
    // board samples the processor's flag).
    void set_access(bool on);
    void set_clock(int level, u64 now_ns, bool irqs_off);
    void set_direction(int dir); // 0: host drives C2D, 1: host releases it
    void set_data(int level);
    int get_data();              // what the host samples

    // Behaviour knobs.
    int wait_strobes = 0;          // WAIT strobes answered 0 before readiness (-1: never ready)
    int in_busy_reads = 0;         // status reads that show input busy after each data write (-1: stuck)
    int out_ready_reads = 0;       // status reads before a response is ready (-1: never)
    int erase_out_ready_reads = 3; // status reads until an erase is done
    u8 refuse_command = 0;    // a command answered with refusal_status instead of 0x0D
    u8 refusal_status = 0x0e;
    u64 enable_settle_ns = 20'000'000; // flash commands are refused before this after enabling
    // Time the flash is busy: the output shows ready only after it, and nothing else is accepted.
    u64 erase_busy_ns = 10'000'000;
    u64 write_busy_ns_per_byte = 20'000;
    // Shortest clock phases the target takes; a shorter one is a protocol error.
    u64 min_low_ns = 20, min_high_ns = 20;
    // The host must keep local interrupts off over every clock pulse's low phase, so that nothing
    // of its own can stretch it: a pulse shorter than a reset with interrupts on at either edge is
    // a protocol error (a reset pulse may run with them on).
    // A clock held low over 20 us resets the target. A guest under an emulator sets this: the
    // emulator may stretch a low phase however briefly the guest has interrupts off. A long pulse
    // inside a frame is then a clock pulse, tolerated and counted in `stretched` when interrupts
    // were off at both its edges and a protocol error otherwise. One between frames is a reset
    // only when the host does not take C2D for a frame right after; one at a WAIT strobe (where
    // the host may have given up on the frame) is a reset unless the host samples C2D after it.
    bool stretch_tolerant = false;

    // State a test may look at.
    u8 *flash;
    u32 flash_size;
    u8 device_id, revision_id;
    // Protocol mistakes of the host: counted, the latest kept, and each passed to the hook.
    int error_count = 0;
    const char *last_error = nullptr;
    void (*error_hook)(void *context, const char *what) = nullptr;
    void *error_context = nullptr;
    int strobes = 0;                 // clock pulses seen with access on
    int stretched = 0;               // of them, low phases over the reset length tolerated as pulses
    int resets = 0;
    int address_reads = 0;
    int frames = 0;
    bool programming_enabled() const { return fpi_enabled_; }
    u8 address_register() const { return address_; }

private:
    enum class Frame { idle, ins, length, address_bits, data_bits, wait, read_bits, stop };
    enum class Ins { data_read = 0, data_write = 1, address_read = 2, address_write = 3 };
    enum class Fpi { idle, status, erase_key, params, data_in, data_out, done };

    void strobe();
    void reset();
    void resolve_reset();
    void stretch(bool uninterrupted);
    // Kept out of line: the module may call through the one indirect-branch thunk it imports.
    [[gnu::noinline]] void error(const char *what);
    bool host_drives() const { return dir_ == 0; }
    u8 status_byte();
    bool wait_done();
    void register_write(u8 value);
    u8 register_read();
    void fpi_write(u8 value);
    u8 fpi_read();
    void respond(u8 value, int delay);
    void fpi_start(u8 command);

    // Lines.
    bool access_ = false;
    int clock_ = 1, dir_ = 1, host_data_ = 0;
    int out_ = 0;          // what the target drives when it drives
    bool target_drives_ = false;
    u64 fall_ns_ = 0, rise_ns_ = 0;
    bool fall_irqs_off_ = false;
    u64 busy_until_ns_ = 0; // the flash is busy erasing or programming until then
    bool busy() const { return now_ns_ < busy_until_ns_; }
    bool reset_pending_ = false;
    bool wait_pending_ = false;          // a long pulse at a WAIT strobe, not yet taken
    bool pending_uninterrupted_ = false; // interrupts were off over the pending long pulse

    // Frame decoder.
    Frame frame_ = Frame::idle;
    Ins ins_ = Ins::data_read;
    int bit_ = 0;
    u8 shift_ = 0;
    int waited_ = 0;

    // Registers.
    u8 address_ = 0;
    int fpctl_step_ = 0;
    bool fpi_enabled_ = false;
    u64 enabled_at_ns_ = 0, now_ns_ = 0;

    // Flash programming interface.
    Fpi fpi_ = Fpi::idle, next_ = Fpi::idle; // next_: after the pending answer is read
    u8 command_ = 0;
    int in_busy_left_ = 0;
    bool out_ready_ = false;
    int out_delay_ = 0;
    u8 out_value_ = 0;
    u8 params_[3] = {};
    unsigned param_count_ = 0;
    unsigned key_step_ = 0;
    u32 block_address_ = 0, block_length_ = 0, block_done_ = 0;
};

} // namespace c2sim
