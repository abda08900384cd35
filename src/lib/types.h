// SPDX-License-Identifier: GPL-2.0
// Fixed-width integer names of the kernel, for the logic.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

// IPv4 addresses and on-wire words kept in network order, by name only.
typedef u32 be32;
typedef u16 be16;
