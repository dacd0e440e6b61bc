// 8250/16550 UART console output (polled).
#pragma once
#include <kavon/ktl/types.h>

void serial_init(u16 port, u32 baud);
void serial_write(const char *s, size_t n);
