// Random bytes: RDSEED/RDRAND when the processor has them, mixed into a state seeded from boot
// entropy (time-stamp counter, boot_params, command line).
#pragma once
#include <kavon/ktl/types.h>

void random_init(const void *boot_entropy, size_t len);
void random_add_entropy(const void *data, size_t len);
extern "C" void get_random_bytes(void *buf, size_t len);
