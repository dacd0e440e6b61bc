// A simulated Silicon Labs C2 target, driven only through the host's line levels: it decodes the
// frames clock pulse by clock pulse (START, INS, LENGTH, address and data bits, WAIT, STOP), holds
// the C2 registers and a flash programming interface with a flash array, and answers on C2D.
// Protocol mistakes of the host (a bit on an undriven line, contention, a missing poll, a
// command out of order) are recorded as errors, so a test fails when the host breaks the rules.
#pragma once
#include "host_prelude.h"

namespace c2sim {

class C2Target {
public:
    explicit C2Target(uint32_t flash_size, uint8_t device_id = 0x0f, uint8_t revision_id = 0x02);

    // Host line levels (the board forwards its callbacks here). `now_ns` is the simulated time.
    void set_access(bool on);
    void set_clock(int level, uint64_t now_ns);
    void set_direction(int dir); // 0: host drives C2D, 1: host releases it
    void set_data(int level);
    int get_data() const;        // what the host samples

    // Behaviour knobs.
    int wait_strobes = 0;          // WAIT strobes answered 0 before readiness (-1: never ready)
    int in_busy_reads = 0;         // status reads that show input busy after each data write (-1: stuck)
    int out_ready_reads = 0;       // status reads before a response is ready (-1: never)
    int erase_out_ready_reads = 3; // status reads until an erase is done
    uint8_t refuse_command = 0;    // a command answered with refusal_status instead of 0x0D
    uint8_t refusal_status = 0x0e;
    uint64_t enable_settle_ns = 20'000'000; // flash commands are refused before this after enabling

    // State a test may look at.
    std::vector<uint8_t> flash;
    uint8_t device_id, revision_id;
    std::vector<std::string> errors; // protocol mistakes of the host
    int strobes = 0;                 // clock pulses seen with access on
    int resets = 0;
    int address_reads = 0;
    int frames = 0;
    bool programming_enabled() const { return fpi_enabled_; }
    uint8_t address_register() const { return address_; }

private:
    enum class Frame { idle, ins, length, address_bits, data_bits, wait, read_bits, stop };
    enum class Ins { data_read = 0, data_write = 1, address_read = 2, address_write = 3 };
    enum class Fpi { idle, status, erase_key, params, data_in, data_out, done };

    void strobe();
    void reset();
    void error(const std::string &what);
    bool host_drives() const { return dir_ == 0; }
    uint8_t status_byte();
    bool wait_done();
    void register_write(uint8_t value);
    uint8_t register_read();
    void fpi_write(uint8_t value);
    uint8_t fpi_read();
    void respond(uint8_t value, int delay);
    void fpi_start(uint8_t command);

    // Lines.
    bool access_ = false;
    int clock_ = 1, dir_ = 1, host_data_ = 0;
    int out_ = 0;          // what the target drives when it drives
    bool target_drives_ = false;
    uint64_t fall_ns_ = 0;

    // Frame decoder.
    Frame frame_ = Frame::idle;
    Ins ins_ = Ins::data_read;
    int bit_ = 0;
    uint8_t shift_ = 0;
    int waited_ = 0;

    // Registers.
    uint8_t address_ = 0;
    int fpctl_step_ = 0;
    bool fpi_enabled_ = false;
    uint64_t enabled_at_ns_ = 0, now_ns_ = 0;

    // Flash programming interface.
    Fpi fpi_ = Fpi::idle, next_ = Fpi::idle; // next_: after the pending answer is read
    uint8_t command_ = 0;
    int in_busy_left_ = 0;
    bool out_ready_ = false;
    int out_delay_ = 0;
    uint8_t out_value_ = 0;
    std::vector<uint8_t> params_;
    unsigned key_step_ = 0;
    uint32_t block_address_ = 0, block_length_ = 0, block_done_ = 0;
};

} // namespace c2sim
