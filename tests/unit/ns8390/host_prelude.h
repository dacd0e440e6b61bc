// The C library's <sys/types.h> names its own loff_t and dev_t, which the kernel headers define
// differently: the C++ library and GoogleTest come first with those two names moved aside, the
// kernel headers after them.
#pragma once
#define loff_t libc_loff_t
#define dev_t libc_dev_t
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#undef loff_t
#undef dev_t
