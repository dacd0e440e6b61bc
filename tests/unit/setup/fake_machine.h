// A fake real-mode machine for the setup program's hosted twin: one megabyte and a bit of
// memory (with the A20 wrap), ports, a BIOS with a call log, and a processor with CPUID tables.
#pragma once
#include <csetjmp>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bios.h"
#include "machine.h"
#include "setup.h"

struct cpuid_regs {
    u32 eax, ebx, ecx, edx;
};

struct bios_call_record {
    u8 intno;
    bios_register_set in;
    bios_register_set out;
};

struct port_access {
    u16 port;
    u32 value;
    bool write;
    int width;
    bool operator==(const port_access &o) const
    {
        return std::tie(port, value, write, width) == std::tie(o.port, o.value, o.write, o.width);
    }
};

enum class machine_stop { none, halted, jumped };

struct fake_machine {
    static constexpr u16 SEGMENT = 0x1000;
    static constexpr u32 MEMORY = 0x110000;

    std::vector<u8> memory = std::vector<u8>(MEMORY);
    bool a20 = false;
    u16 fs = 0, gs = 0;
    u32 sp = 0xFFF0;
    u32 setup_end = 0x5A00;

    // BIOS: services answer by setting fields of out (a copy of in); carry stays set unless a
    // service clears it. INT 10h AH=0Eh is the teletype and lands in screen.
    std::map<u32, std::function<void(const bios_register_set &, bios_register_set &)>> services;
    std::vector<bios_call_record> calls;
    std::string screen;

    // Ports: reads come from port_in (or 0xFF, a floating bus, when unset); every access is logged.
    std::map<u16, std::function<u8()>> port_in;
    std::function<void(u16, u8)> port_out;
    std::vector<port_access> ports;
    std::string serial; // bytes written to the serial base port
    u64 delays = 0;     // writes of 0 to port 0x80

    // Processor.
    std::map<std::pair<u32, u32>, cpuid_regs> cpuid;
    u32 eflags = 0x2;
    u32 eflags_writable = (1u << 18) | (1u << 21) | 0xFFF;
    std::map<u32, u64> msrs;
    std::vector<std::pair<u32, u64>> msr_writes;
    std::function<void()> on_msr_write;
    u32 cr0 = 0x10;
    bool fpu = true;
    int cpuid_calls = 0;

    bool interrupts = true;
    u32 realmode_hook_called = 0;
    std::vector<u8> idt, gdt;
    u32 jump_target = 0, jump_boot_params = 0;
    machine_stop stop = machine_stop::none;
    jmp_buf stop_point;

    fake_machine();
    ~fake_machine();

    u8 *segment() { return &memory[SEGMENT * 16]; }
    u32 linear(u16 seg, u32 off) const
    {
        u32 l = seg * 16u + off;
        return a20 ? l : (l & 0xFFFFF);
    }
    void put_string(u32 linear, const std::string &s);
    // The loader's part: the setup header in the segment at 0x1f1.
    setup_header &loaded_header() { return *reinterpret_cast<setup_header *>(segment() + 0x1F1); }
    void set_cmdline(const std::string &s, u32 at = 0x20000);

    static constexpr u32 WHOLE_INTERRUPT = 0x10000;
    // A handler for every call of one interrupt, whatever AH holds.
    void interrupt(u8 intno, std::function<void(const bios_register_set &, bios_register_set &)> f)
    {
        services[WHOLE_INTERRUPT | intno] = std::move(f);
    }
    void service(u8 intno, u8 ah, std::function<void(const bios_register_set &, bios_register_set &)> f)
    {
        services[intno << 8 | ah] = std::move(f);
    }
    std::vector<bios_call_record> calls_to(u8 intno, u8 ah) const;
    std::vector<port_access> port_log(u16 port) const;

    void give_cpu(const std::string &vendor, u32 family, u32 model, u32 edx1, u32 ext_edx, u32 ecx1 = 0);
};

// The machine the seams of the hosted twin talk to.
extern fake_machine *machine;

// Runs f until the setup program halts or jumps into protected mode.
machine_stop run_until_stop(const std::function<void()> &f);

// Clears the setup program's own state, as the entry code does.
void reset_setup_state();
