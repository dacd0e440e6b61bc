// The types of the type-information fixture: one of each kind the encoder writes.
#pragma once
namespace fx {
enum class state : unsigned char { down, up = 3 };
enum wide : unsigned long { far_away = 1ul << 40 };
struct counted { int refs; };
struct device : counted {
    char name[16];
    device *next;
    const volatile unsigned *regs;
    unsigned flags : 3, mode : 5;
    state st;
    int (*open)(device &, long, ...);
    union { long a; short grid[2][3]; } u;
    wide w;
};
typedef device device_t;
} // namespace fx
