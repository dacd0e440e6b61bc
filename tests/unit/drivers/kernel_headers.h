// The kernel core's module-facing headers in a hosted translation unit. Two of their type names
// are also the C library's with other types; inside our headers they are renamed, so both can
// be seen at once (drivers never mix them: they see only ours).
#pragma once
#include <sys/types.h>

#define loff_t kavon_loff_t
#define dev_t kavon_dev_t
#include <kavon/kernel/services.h>
#include <kavon/vemoti/vemoti.h>
#undef loff_t
#undef dev_t
