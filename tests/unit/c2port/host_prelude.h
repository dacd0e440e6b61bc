// The C library's <sys/types.h> names its own loff_t and dev_t, which the kernel headers define
// differently. Test files include the C++ library (and GoogleTest) through this header first, with
// the C library's two names moved aside, and the kernel headers after it.
#pragma once
#define loff_t libc_loff_t
#define dev_t libc_dev_t
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#undef loff_t
#undef dev_t
