/*
 * Joins the C2 port core to simulated targets. A line callback finds its board through the
 * device's ops table, records the event with the current interrupt state, and passes the level on
 * to the board's C2Target. The attribute helpers take the core's callbacks from the first class in
 * the fake kernel and call them directly. The fixture resets that kernel before loading the core,
 * then unregisters ports, unloads the core and checks the errors gathered on the way.
 */
#include "c2port_harness.h"

namespace c2sim {

namespace {
std::map<const c2port_ops *, SimBoard *> &boards()
{
    static std::map<const c2port_ops *, SimBoard *> b;
    return b;
}
// A delay names no device, so it is credited to the board that last registered or had a line
// callback.
SimBoard *recording_board; // the board whose events the delay hook appends to
} // namespace

// A `target_flash` of 0 takes the declared size: 16 blocks of 1024 bytes give 16384 bytes of 0xff,
// the erased state. `flash` is declared before `target`, so its buffer exists when the target
// receives the pointer.
SimBoard::SimBoard(uint16_t blocks_num, uint16_t block_bytes, uint32_t target_flash)
    : flash(target_flash ? target_flash : uint32_t(blocks_num) * block_bytes, 0xff),
      target(flash.data(), uint32_t(flash.size()))
{
    // The core keeps each clock phase at least 1 us long: the target holds it to that.
    target.min_low_ns = target.min_high_ns = 1000;
    target.error_context = this;
    target.error_hook = [](void *self, const char *what) {
        static_cast<SimBoard *>(self)->target_errors.push_back(what);
    };
    ops.blocks_num = blocks_num;
    ops.block_bytes = block_bytes;
    ops.set_access = set_access;
    ops.c2d_dir = c2d_dir;
    ops.c2d_get = c2d_get;
    ops.c2d_set = c2d_set;
    ops.c2ck_set = c2ck_set;
    // The address of `ops` is the key of() looks up, which ties the entry to this object; the
    // class is not copyable.
    boards()[&ops] = this;
}

SimBoard::~SimBoard()
{
    // A later delay would otherwise append to the events of a destroyed board.
    if (recording_board == this)
        recording_board = nullptr;
    boards().erase(&ops);
}

c2port_device *SimBoard::register_port(const char *name)
{
    recording_board = this;
    fake::kernel().delay_hook = [](const fake::Delay &d) {
        if (recording_board)
            recording_board->events.push_back({'W', int(d.us), d.irqs_off});
    };
    c2port_device *p = c2port_device_register(name, &ops, nullptr);
    // On failure `port` stays null and the error pointer goes only to the caller, so TearDown()
    // has nothing to unregister.
    if (!IS_ERR(p))
        port = p;
    return p;
}

void SimBoard::unregister_port()
{
    c2port_device_unregister(port);
    port = nullptr;
}

SimBoard *SimBoard::of(c2port_device *dev)
{
    auto it = boards().find(dev->port_ops);
    return it == boards().end() ? nullptr : it->second;
}

// The event is recorded even when the mutex check fails. Until register_port() has stored `port`,
// a callback that needs the mutex counts as an error too.
void SimBoard::line(char kind, int value, bool needs_mutex)
{
    recording_board = this;
    events.push_back({kind, value, fake::kernel().irqs_off});
    if (needs_mutex && (!port || !fake::mutex_held(&port->mutex)))
        errors.push_back(std::string("line callback '") + kind + "' without the port mutex");
}

void SimBoard::set_access(c2port_device *dev, int on)
{
    SimBoard *b = of(dev);
    b->line('A', on, false);
    b->target.set_access(on);
}

void SimBoard::c2d_dir(c2port_device *dev, int dir)
{
    SimBoard *b = of(dev);
    b->line('D', dir, true);
    b->target.set_direction(dir);
}

int SimBoard::c2d_get(c2port_device *dev)
{
    SimBoard *b = of(dev);
    // Sampled before recording, so the event carries the level the host gets.
    int v = b->target.get_data();
    b->line('G', v, true);
    return v ? 0x40 : 0; // any non-zero level counts as 1
}

void SimBoard::c2d_set(c2port_device *dev, int level)
{
    SimBoard *b = of(dev);
    b->line('S', level, true);
    b->target.set_data(level);
}

void SimBoard::c2ck_set(c2port_device *dev, int level)
{
    SimBoard *b = of(dev);
    b->line('K', level, true);
    b->target.set_clock(level, fake::kernel().now_ns, fake::kernel().irqs_off);
    // Time moves only after the target has seen the falling edge. With a stretch of 30,000 ns and
    // a 1 us delay in the core, the rising edge comes about 31,000 ns later.
    if (level == 0) // the host held up after the falling edge: the low phase lasts longer
        fake::kernel().now_ns += b->stretch_low_ns;
}

std::vector<LineEvent> SimBoard::lines(bool with_delays) const
{
    std::vector<LineEvent> out;
    for (auto &e : events)
        if (with_delays || e.kind != 'W')
            out.push_back(e);
    return out;
}

// The line is taken as high at the start, so the values 1, 0, 1, 1 count as one pulse, and a
// rising edge whose falling edge was cleared away is not counted.
int SimBoard::clock_pulses() const
{
    int n = 0;
    int level = 1;
    for (auto &e : events)
        if (e.kind == 'K') {
            n += level == 0 && e.value == 1;
            level = e.value;
        }
    return n;
}

const attribute_group *port_group()
{
    auto &classes = fake::kernel().classes;
    if (classes.empty() || !classes[0]->dev_groups)
        return nullptr;
    return classes[0]->dev_groups[0];
}

device_attribute *port_attribute(const char *name)
{
    const attribute_group *g = port_group();
    if (!g)
        return nullptr;
    for (attribute **a = g->attrs; *a; a++)
        if (std::strcmp((*a)->name, name) == 0)
            return reinterpret_cast<device_attribute *>(*a); // attr is the first member
    return nullptr;
}

bin_attribute *flash_data_attribute()
{
    const attribute_group *g = port_group();
    return g && g->bin_attrs ? g->bin_attrs[0] : nullptr;
}

Shown show(c2port_device *port, const char *name)
{
    device_attribute *a = port_attribute(name);
    // -999 marks a missing callback, apart from the error numbers the core returns.
    if (!a || !a->show)
        return {-999, "no show callback"};
    std::vector<char> page(4096, '\0');
    ssize_t ret = a->show(port->port_dev, a, page.data());
    return {ret, ret > 0 ? std::string(page.data(), size_t(ret)) : std::string()};
}

ssize_t store(c2port_device *port, const char *name, const std::string &text)
{
    device_attribute *a = port_attribute(name);
    if (!a || !a->store)
        return -999;
    std::string page = text; // NUL-terminated like the device model's page
    return a->store(port->port_dev, a, page.c_str(), page.size());
}

ssize_t flash_read(c2port_device *port, long long offset, size_t count, std::vector<uint8_t> &out)
{
    bin_attribute *a = flash_data_attribute();
    // The spare byte gives a real buffer even for a count of 0, and the 0x5a fill shows up bytes
    // that were reported as read but not written.
    std::vector<char> buf(count + 1, '\x5a');
    ssize_t ret = a->read(nullptr, dev_to_kobj(port->port_dev), a, buf.data(), offset, count);
    out.assign(buf.begin(), buf.begin() + (ret > 0 ? ret : 0));
    return ret;
}

ssize_t flash_write(c2port_device *port, long long offset, const std::vector<uint8_t> &data)
{
    bin_attribute *a = flash_data_attribute();
    std::vector<char> buf(data.begin(), data.end());
    // The extra byte is not part of the count passed below; it keeps the buffer non-empty for an
    // empty write.
    buf.push_back(0);
    return a->write(nullptr, dev_to_kobj(port->port_dev), a, buf.data(), offset, data.size());
}

int log_count(int level, const std::string &text)
{
    int n = 0;
    for (auto &l : fake::kernel().log)
        n += l.level == level && l.text.find(text) != std::string::npos;
    return n;
}

void C2PortTest::SetUp()
{
    fake::reset();
    // A failed ASSERT leaves SetUp() here, so `loaded_` stays false and TearDown() does not unload
    // a core that never loaded.
    ASSERT_EQ(c2port_host_init(), 0);
    loaded_ = true;
}

void C2PortTest::TearDown()
{
    for (auto &b : boards_) {
        // Ports go before the core is unloaded, because class_destroy() reports devices still in
        // the class. A test may have unregistered its port already.
        if (b->port)
            b->unregister_port();
        EXPECT_EQ(b->errors, std::vector<std::string>{});
        if (!expect_protocol_errors) {
            EXPECT_EQ(b->target_errors, std::vector<std::string>{});
        }
    }
    if (loaded_)
        c2port_host_exit();
    // Checked after unloading, so that errors and leaks of the exit path count as well.
    EXPECT_EQ(fake::kernel().errors, std::vector<std::string>{});
    EXPECT_EQ(fake::kernel().live_allocations, 0u);
    EXPECT_TRUE(fake::kernel().held.empty());
    EXPECT_FALSE(fake::kernel().irqs_off);
    fake::kernel().delay_hook = nullptr;
}

} // namespace c2sim
