// Port I/O of the decompressor. Every access goes through port_io_hooks so that a TDX guest can
// route it through the TDX module; the members stay null until decompressor_main installs the
// defaults, and on the EFI paths they are never installed.
#pragma once
#include <kavon/ktl/types.h>

struct port_io_ops {
    u8 (*in_byte)(u16 port);
    void (*out_byte)(u8 value, u16 port);
    void (*out_word)(u16 value, u16 port); // installed, not used by the decompressor
};

extern "C" {
extern port_io_ops port_io_hooks;

// The processor's own port instructions (port_io_x86.cpp).
u8 port_in_byte(u16 port);
void port_out_byte(u8 value, u16 port);
void port_out_word(u16 value, u16 port);
}

// Null-safe accessors: before the hooks are installed a read yields 0xff (a floating bus) and a
// write goes nowhere, so code that may run on the EFI paths never calls through a null pointer.
inline u8 port_read8(u16 port)
{
    return port_io_hooks.in_byte ? port_io_hooks.in_byte(port) : 0xff;
}
inline void port_write8(u8 value, u16 port)
{
    if (port_io_hooks.out_byte)
        port_io_hooks.out_byte(value, port);
}
