// SPDX-License-Identifier: GPL-2.0
// Strict string-to-number parsers with the kernel's kstrto* behaviour, so a
// value written to a module parameter is accepted or refused exactly as the
// kernel's own parameter code would.
//
// The whole string must be the number: an optional '+' ('-' too for the
// signed ones), digits, at most one trailing '\n'. Base 0 detects "0x"/"0X"
// (hexadecimal) and a leading '0' (octal); base 16 also skips a "0x" prefix.
// Returns 0, -EINVAL for anything that is not a number, or -ERANGE when the
// number does not fit (an overflow is reported even when junk follows it).
// `*res` is written only on success.
#pragma once

#include "lib/types.h"

namespace kel {

int kstrtoull(const char *s, unsigned int base, u64 *res);
int kstrtoll(const char *s, unsigned int base, s64 *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int kstrtol(const char *s, unsigned int base, long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtou16(const char *s, unsigned int base, u16 *res);
int kstrtou8(const char *s, unsigned int base, u8 *res);

// Only the first character counts (two for "on"/"off"): y Y t T 1 are true,
// n N f F 0 are false, "o" followed by n/N is true and by f/F false. Anything
// else, and NULL, is -EINVAL.
int kstrtobool(const char *s, bool *res);

} // namespace kel
