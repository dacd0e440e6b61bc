/*
 * Plays the target's side of the C2 link, turning line changes into frames and frames into
 * register and flash operations. set_clock takes a low phase as a strobe or a reset, or holds the
 * decision open until the host's next move. strobe advances the frame decoder, which calls
 * register_write or register_read at the WAIT strobe that reports ready. FPDAT traffic goes on to
 * fpi_write and fpi_read, which step through a command and queue its answers with respond. Nothing
 * runs by itself: time is the latest now_ns given to set_clock, and the poll delays count down as
 * status_byte is called.
 */
#include "c2_target.h"

namespace c2sim {

namespace {
constexpr u64 reset_low_ns = 20'000; // a clock held low this long resets the target
constexpr u8 reg_device_id = 0x00, reg_revision_id = 0x01, reg_fpctl = 0x02, reg_fpdat = 0xb4;
constexpr u8 cmd_erase = 0x03, cmd_block_read = 0x06, cmd_block_write = 0x07;
constexpr u8 status_ok = 0x0d, status_bad_params = 0x00;
constexpr u8 erase_key[] = {0xde, 0xad, 0xa5};

void fill(u8 *p, u32 n, u8 v)
{
    for (u32 i = 0; i < n; i++)
        p[i] = v;
}
} // namespace

// Recording does not stop the simulation; most callers carry on after it. last_error keeps the
// pointer, not a copy, so the text must outlive the call, as the literals used here do.
void C2Target::error(const char *what)
{
    error_count++;
    last_error = what;
    if (error_hook)
        error_hook(error_context, what);
}

void C2Target::set_access(bool on)
{
    // Switching access is not the move that would confirm a START or a WAIT strobe, so a long
    // pulse still undecided here counts as a reset.
    if (reset_pending_)
        resolve_reset();
    if (wait_pending_) {
        wait_pending_ = false;
        reset();
    }
    if (on && !access_ && clock_ == 0)
        error("access switched on with C2CK low");
    access_ = on;
    if (!on)
        target_drives_ = false;
}

void C2Target::set_direction(int dir)
{
    if (access_ && dir == 0 && target_drives_)
        error("host drives C2D while the target drives it");
    // Taking C2D right after the long pulse is how a host begins the INS field, so the frame
    // already opened by that pulse stands.
    if (dir == 0 && reset_pending_ && frame_ == Frame::ins && bit_ == 0) {
        reset_pending_ = false; // the long pulse was a stretched START
        stretch(pending_uninterrupted_);
    }
    dir_ = dir;
}

void C2Target::set_data(int level) { host_data_ = level ? 1 : 0; }

int C2Target::get_data()
{
    if (wait_pending_) { // the host samples after a WAIT strobe, never after a reset
        // Cleared before strobe runs, which would otherwise take the pending pulse for a reset.
        // The delayed strobe then sets the level returned below.
        wait_pending_ = false;
        stretch(pending_uninterrupted_);
        strobe();
    }
    if (!access_)
        return 0;
    if (host_drives())
        return host_data_;
    return target_drives_ ? out_ : 0; // an undriven line reads low
}

void C2Target::set_clock(int level, u64 now_ns, bool irqs_off)
{
    // Updated even with access off, because the flash busy time and the settling time are measured
    // against it.
    now_ns_ = now_ns;
    int previous = clock_;
    clock_ = level ? 1 : 0;
    if (!access_)
        return;
    // Acts on edges alone, so setting the same level twice does nothing. The low phase is judged
    // at its rising edge, when its length is known.
    if (previous == 1 && clock_ == 0) {
        // A zero rise_ns_ means no rising edge has been seen yet, so there is no high phase to
        // measure.
        if (rise_ns_ && now_ns - rise_ns_ < min_high_ns)
            error("C2CK high phase shorter than the minimum");
        fall_ns_ = now_ns;
        fall_irqs_off_ = irqs_off;
    } else if (previous == 0 && clock_ == 1) {
        rise_ns_ = now_ns;
        u64 low = now_ns - fall_ns_;
        if (low < min_low_ns)
            error("C2CK low phase shorter than the minimum");
        bool uninterrupted = fall_irqs_off_ && irqs_off;
        // A low phase of exactly 20000 ns already counts as a reset length.
        if (low < reset_low_ns) {
            if (!uninterrupted)
                error("clock pulse with interrupts enabled");
            strobe();
        } else if (!stretch_tolerant)
            reset();
        else if (frame_ == Frame::wait) {
            // A WAIT strobe, or a reset after the host gave up waiting: its next move tells.
            wait_pending_ = true;
            pending_uninterrupted_ = uninterrupted;
        } else if (frame_ != Frame::idle) {
            // In the middle of a frame a long pulse is taken as a bit at once; only a WAIT strobe
            // or the first pulse of a frame is left open.
            stretch(uninterrupted);
            strobe();
        } else {
            // A START or a reset: the host's next move tells.
            strobe();
            reset_pending_ = true;
            pending_uninterrupted_ = uninterrupted;
        }
    }
}

// A low phase over the reset length taken as a clock pulse: only the emulator can have stretched
// it while the host had interrupts off; with them on, the host itself let it run long.
void C2Target::stretch(bool uninterrupted)
{
    if (uninterrupted)
        stretched++;
    else
        error("clock pulse stretched with interrupts enabled");
}

// Flash contents, the busy time and the test counters survive a reset. Programming is disabled
// again, so the host must repeat the FPCTL sequence before any flash command.
void C2Target::reset()
{
    resets++;
    frame_ = Frame::idle;
    target_drives_ = false;
    address_ = 0;
    fpctl_step_ = 0;
    fpi_enabled_ = false;
    fpi_ = Fpi::idle;
    out_ready_ = false;
    in_busy_left_ = 0;
}

// The long pulse taken for a START was a reset: undo the START, then reset.
void C2Target::resolve_reset()
{
    reset_pending_ = false;
    // Takes back the counts the assumed START added, so a reset pulse shows up only in resets.
    strobes--;
    frames--;
    reset();
}

bool C2Target::wait_done()
{
    if (wait_strobes < 0)
        return false;
    // The count is compared before it grows: with wait_strobes at 2, two strobes answer 0 and the
    // third answers ready.
    return waited_++ >= wait_strobes;
}

void C2Target::strobe()
{
    if (reset_pending_)
        resolve_reset(); // a second strobe without the host taking C2D
    if (wait_pending_) { // a strobe without the host sampling the WAIT
        wait_pending_ = false;
        reset();
    }
    strobes++;
    // Collects a host bit, lowest first, and returns how many have arrived. Bits 0 then 1 give 2,
    // an address read. An undriven line is reported, but the last host level is still used.
    auto host_bit = [&](const char *undriven) {
        if (!host_drives())
            error(undriven);
        shift_ |= u8(host_data_ << bit_);
        return ++bit_;
    };
    auto target_must_drive = [&](const char *contention) {
        if (host_drives())
            error(contention);
        target_drives_ = true;
    };

    switch (frame_) {
    case Frame::idle:
        if (host_drives())
            error("START with the host driving C2D");
        frames++;
        frame_ = Frame::ins;
        bit_ = 0;
        shift_ = 0;
        break;
    case Frame::ins:
        if (host_bit("INS bit on an undriven line") < 2)
            break;
        ins_ = Ins(shift_);
        bit_ = 0;
        shift_ = 0;
        if (ins_ == Ins::address_write)
            frame_ = Frame::address_bits;
        else if (ins_ == Ins::address_read) {
            address_reads++;
            // The status is captured once, before its bits go out, so all eight belong to the same
            // moment. An address read has no WAIT phase.
            shift_ = status_byte();
            frame_ = Frame::read_bits;
        } else
            frame_ = Frame::length;
        break;
    case Frame::length:
        if (host_bit("LENGTH bit on an undriven line") < 2)
            break;
        if (shift_ != 0)
            error("LENGTH field other than one byte");
        bit_ = 0;
        shift_ = 0;
        waited_ = 0;
        // A write sends its data before the WAIT, a read receives it after.
        frame_ = ins_ == Ins::data_write ? Frame::data_bits : Frame::wait;
        break;
    case Frame::address_bits:
        if (host_bit("address bit on an undriven line") < 8)
            break;
        address_ = shift_;
        frame_ = Frame::stop;
        break;
    case Frame::data_bits:
        if (host_bit("data bit on an undriven line") < 8)
            break;
        waited_ = 0;
        frame_ = Frame::wait;
        break;
    case Frame::wait:
        target_must_drive("WAIT strobe with the host driving C2D");
        if (!wait_done()) {
            out_ = 0;
            break;
        }
        out_ = 1;
        if (ins_ == Ins::data_write) {
            // shift_ still holds the data byte from before the WAIT. The write takes effect here,
            // once, at the strobe that reports ready; a frame abandoned earlier changes no
            // register.
            register_write(shift_);
            frame_ = Frame::stop;
        } else {
            shift_ = register_read();
            bit_ = 0;
            frame_ = Frame::read_bits;
        }
        break;
    case Frame::read_bits:
        target_must_drive("read strobe with the host driving C2D");
        out_ = (shift_ >> bit_) & 1;
        if (++bit_ == 8)
            frame_ = Frame::stop;
        break;
    case Frame::stop:
        if (host_drives())
            error("STOP with the host driving C2D");
        target_drives_ = false;
        frame_ = Frame::idle;
        break;
    }
}

u8 C2Target::status_byte()
{
    // Bit 1 reports input busy and bit 0 output ready. Both are worked out before the counters
    // drop, so a delay of 1 shows on one read and is gone on the next. A counter of -1 is neither
    // zero nor positive, so it stays stuck.
    u8 status = 0;
    if (in_busy_left_ != 0)
        status |= 0x02;
    if (out_ready_ && out_delay_ == 0 && !busy())
        status |= 0x01;
    if (in_busy_left_ > 0)
        in_busy_left_--;
    if (out_ready_ && out_delay_ > 0)
        out_delay_--;
    return status;
}

void C2Target::register_write(u8 value)
{
    if (address_ == reg_fpctl) {
        // Programming is enabled by 0x02 followed directly by 0x01. Any other value, a second 0x02
        // included, returns to the start. The time is kept because fpi_start refuses commands
        // until the settling time has passed.
        if (fpctl_step_ == 0 && value == 0x02)
            fpctl_step_ = 1;
        else if (fpctl_step_ == 1 && value == 0x01) {
            fpctl_step_ = 0;
            fpi_enabled_ = true;
            enabled_at_ns_ = now_ns_;
        } else
            fpctl_step_ = 0;
        return;
    }
    if (address_ != reg_fpdat) {
        error("data write to a read-only register");
        return;
    }
    // Both mistakes are recorded, yet the byte is still delivered.
    if (in_busy_left_ != 0)
        error("data write to FPDAT while input busy");
    if (busy())
        error("data write to FPDAT while the flash is busy");
    fpi_write(value);
    in_busy_left_ = in_busy_reads;
}

u8 C2Target::register_read()
{
    switch (address_) {
    case reg_device_id:
        return device_id;
    case reg_revision_id:
        return revision_id;
    case reg_fpdat:
        if (!out_ready_ || out_delay_ != 0 || busy())
            error("FPDAT read with output not ready");
        return fpi_read();
    default:
        error("data read from an unknown register");
        return 0xff;
    }
}

void C2Target::respond(u8 value, int delay)
{
    out_value_ = value;
    out_ready_ = true;
    out_delay_ = delay;
}

// Drops any unread answer and queues the acceptance or refusal. The next state waits in next_
// until the host reads that answer; after a refusal it is idle, so the following byte counts as a
// new command.
void C2Target::fpi_start(u8 command)
{
    out_ready_ = false;
    command_ = command;
    bool known = command == cmd_erase || command == cmd_block_read || command == cmd_block_write;
    bool ok = fpi_enabled_ && now_ns_ - enabled_at_ns_ >= enable_settle_ns && known &&
              command != refuse_command;
    respond(ok ? status_ok : refusal_status, out_ready_reads);
    fpi_ = Fpi::status;
    param_count_ = 0;
    key_step_ = 0;
    if (!ok)
        next_ = Fpi::idle;
    else
        next_ = command == cmd_erase ? Fpi::erase_key : Fpi::params;
}

void C2Target::fpi_write(u8 value)
{
    switch (fpi_) {
    case Fpi::idle:
    case Fpi::done:
        fpi_start(value);
        break;
    case Fpi::status:
        error("FPDAT write before the pending answer was read");
        break;
    case Fpi::erase_key:
        // The key bytes get no answer of their own. A wrong one abandons the erase without queuing
        // a response, and the flash stays untouched.
        if (value != erase_key[key_step_]) {
            error("wrong erase key byte");
            fpi_ = Fpi::idle;
            break;
        }
        if (++key_step_ == sizeof erase_key) {
            fill(flash, flash_size, 0xff);
            // The array is wiped at once; the busy time only delays when the answer shows as
            // ready.
            busy_until_ns_ = now_ns_ + erase_busy_ns;
            respond(status_ok, erase_out_ready_reads);
            fpi_ = Fpi::done;
        }
        break;
    case Fpi::params: {
        params_[param_count_++] = value;
        if (param_count_ < 3)
            break;
        // The parameters are address high, address low and length, with length 0 meaning 256.
        // Bytes 0x12, 0x00, 0 select 256 bytes at 0x1200.
        block_address_ = u32(params_[0]) << 8 | params_[1];
        block_length_ = params_[2] ? params_[2] : 256;
        block_done_ = 0;
        // Keeps the block inside the array, so the flash accesses below need no check of their
        // own. The sum is at most 65535 + 256 and cannot overflow.
        bool ok = block_address_ + block_length_ <= flash_size;
        respond(ok ? status_ok : status_bad_params, out_ready_reads);
        fpi_ = Fpi::status;
        next_ = !ok ? Fpi::idle : command_ == cmd_block_read ? Fpi::data_out : Fpi::data_in;
        break;
    }
    case Fpi::data_in:
        // A byte holding 0x5a that is written with 0xf0 becomes 0x50, so a block needs an erase
        // before new data.
        flash[block_address_ + block_done_] &= value; // programming only clears bits
        if (++block_done_ == block_length_) {
            // The whole block's time is charged after its last byte: 256 bytes at the default
            // 20000 ns take 5.12 ms.
            busy_until_ns_ = now_ns_ + write_busy_ns_per_byte * block_length_;
            respond(status_ok, out_ready_reads);
            fpi_ = Fpi::done;
        }
        break;
    case Fpi::data_out:
        error("FPDAT write during a block read");
        break;
    }
}

u8 C2Target::fpi_read()
{
    // Saved first, because respond below replaces out_value_ with the next answer.
    u8 value = out_value_;
    out_ready_ = false;
    switch (fpi_) {
    case Fpi::status:
        fpi_ = next_;
        // Reading the status queues the first data byte, and each data read queues the one after
        // it. For a block of three, the third data read finds nothing left and returns to idle.
        if (fpi_ == Fpi::data_out)
            respond(flash[block_address_], out_ready_reads);
        break;
    case Fpi::data_out:
        if (++block_done_ < block_length_)
            respond(flash[block_address_ + block_done_], out_ready_reads);
        else
            fpi_ = Fpi::idle;
        break;
    default:
        // Reading the final answer of an erase or block write ends the command here. A read amid
        // key, parameter or write data bytes abandons it too.
        fpi_ = Fpi::idle;
        break;
    }
    return value;
}

} // namespace c2sim
