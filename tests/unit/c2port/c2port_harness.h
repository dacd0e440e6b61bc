// Test harness of the C2 port core: a board driver whose line callbacks drive a simulated C2
// target (and record every line event), and helpers that call a port's attributes the way the
// kernel's device model does.
#pragma once
#include "fake_kernel.h"

#include <c2_target.h>

#include <kavon/c2port.h>

extern "C" int c2port_host_init(void);
extern "C" void c2port_host_exit(void);

namespace c2sim {

// kind: 'A' set_access, 'K' c2ck_set, 'D' c2d_dir, 'S' c2d_set, 'G' c2d_get (value: what was read),
// 'W' a delay (value: microseconds).
struct LineEvent {
    char kind;
    int value;
    bool irqs_off;
    bool operator==(const LineEvent &) const = default;
};

class SimBoard {
public:
    SimBoard(uint16_t blocks_num, uint16_t block_bytes, uint32_t target_flash = 0);
    ~SimBoard();
    SimBoard(const SimBoard &) = delete;
    SimBoard &operator=(const SimBoard &) = delete;

    c2port_device *register_port(const char *name = "sim");
    void unregister_port();

    // Line events since the last clear, without the delays unless asked.
    std::vector<LineEvent> lines(bool with_delays = false) const;
    int clock_pulses() const; // rising clock edges in the recorded events
    void clear() { events.clear(); }

    c2port_ops ops{};
    std::vector<uint8_t> flash; // the target's flash
    C2Target target;
    std::vector<std::string> target_errors; // protocol mistakes the target saw
    c2port_device *port = nullptr;
    std::vector<LineEvent> events;
    std::vector<std::string> errors; // line callbacks made without the port mutex
    uint64_t stretch_low_ns = 0;     // added to every clock low phase (a host preempted there)

private:
    static SimBoard *of(c2port_device *dev);
    void line(char kind, int value, bool needs_mutex);
    static void set_access(c2port_device *dev, int on);
    static void c2d_dir(c2port_device *dev, int dir);
    static int c2d_get(c2port_device *dev);
    static void c2d_set(c2port_device *dev, int level);
    static void c2ck_set(c2port_device *dev, int level);
};

// A port attribute's result: the callback's return and the text it wrote.
struct Shown {
    ssize_t ret;
    std::string text;
};

const attribute_group *port_group();
device_attribute *port_attribute(const char *name);
bin_attribute *flash_data_attribute();
Shown show(c2port_device *port, const char *name);
ssize_t store(c2port_device *port, const char *name, const std::string &text);
ssize_t flash_read(c2port_device *port, long long offset, size_t count, std::vector<uint8_t> &out);
ssize_t flash_write(c2port_device *port, long long offset, const std::vector<uint8_t> &data);

// Messages at a level that contain a text.
int log_count(int level, const std::string &text);

// Loads the core before each test and unloads it after; fails the test on any misuse of the
// kernel services, on host protocol mistakes the boards' targets saw, and on leaked memory.
class C2PortTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A board owned by the test, checked and unregistered after it.
    SimBoard &make_board(uint16_t blocks_num, uint16_t block_bytes, uint32_t target_flash = 0)
    {
        boards_.push_back(std::make_unique<SimBoard>(blocks_num, block_bytes, target_flash));
        return *boards_.back();
    }
    bool expect_protocol_errors = false;
    bool loaded_ = false;

private:
    std::vector<std::unique_ptr<SimBoard>> boards_;
};

} // namespace c2sim
