// The two cascaded 8259 interrupt controllers.
#pragma once
#include <kavon/ktl/types.h>

void pic_init(u8 vector_base);
void pic_mask(unsigned irq);
void pic_unmask(unsigned irq);
void pic_eoi(unsigned irq);
// A line 7 or 15 request with its in-service bit clear is spurious and needs no (full) EOI.
bool pic_is_spurious(unsigned irq);
