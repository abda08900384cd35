// SPDX-License-Identifier: GPL-2.0
// Strict parsers. Each step below mirrors the kernel's, including its quirks,
// because the point is to refuse and accept the very same strings.

#include "lib/kstrto.h"

#include "platform.h"

namespace kel {

namespace {

constexpr unsigned int OVERFLOW_FLAG = 1u << 31;

constexpr bool is_xdigit(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Settles base 0 and steps over a "0x" prefix in base 16. "0x" not followed
// by a hex digit is octal 0 followed by junk, as in the kernel.
const char *fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if ((s[1] | 0x20) == 'x' && is_xdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x')
		s += 2;
	return s;
}

// Digits consumed, or-ed with OVERFLOW_FLAG once the value no longer fits;
// digits go on being consumed after an overflow.
unsigned int parse_digits(const char *s, unsigned int base, u64 *p)
{
	u64 res = 0;
	unsigned int rv = 0;

	for (;; s++) {
		unsigned int c = static_cast<unsigned char>(*s);
		unsigned int lc = c | 0x20;
		unsigned int val;

		if (c >= '0' && c <= '9')
			val = c - '0';
		else if (lc >= 'a' && lc <= 'f')
			val = lc - 'a' + 10;
		else
			break;
		if (val >= base)
			break;
		// Only a value with one of its top four bits set can overflow in
		// base 16 or below; the kernel checks no earlier.
		if (res & (~0ull << 60)) {
			if (res > (~0ull - val) / base)
				rv |= OVERFLOW_FLAG;
		}
		res = res * base + val;
		rv++;
	}
	*p = res;
	return rv;
}

// No sign handling: the callers strip what they allow.
int parse_unsigned(const char *s, unsigned int base, u64 *res)
{
	u64 v;
	unsigned int rv;

	s = fixup_radix(s, &base);
	rv = parse_digits(s, base, &v);
	if (rv & OVERFLOW_FLAG)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = v;
	return 0;
}

} // namespace

int kstrtoull(const char *s, unsigned int base, u64 *res)
{
	if (s[0] == '+')
		s++;
	return parse_unsigned(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, s64 *res)
{
	u64 tmp;
	int rv;

	if (s[0] == '-') {
		// "-+1" is junk: no second sign.
		rv = parse_unsigned(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		if (static_cast<s64>(-tmp) > 0)
			return -ERANGE;
		*res = static_cast<s64>(-tmp);
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		if (static_cast<s64>(tmp) < 0)
			return -ERANGE;
		*res = static_cast<s64>(tmp);
	}
	return 0;
}

// The narrower parsers: parse at full width, refuse what does not fit.
template <typename T, typename Wide, int (*parse)(const char *, unsigned int, Wide *)>
static int kstrto_narrow(const char *s, unsigned int base, T *res)
{
	Wide tmp;
	int rv = parse(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != static_cast<T>(tmp))
		return -ERANGE;
	*res = static_cast<T>(tmp);
	return 0;
}

int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return kstrto_narrow<unsigned long, u64, kstrtoull>(s, base, res);
}

int kstrtol(const char *s, unsigned int base, long *res)
{
	return kstrto_narrow<long, s64, kstrtoll>(s, base, res);
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	return kstrto_narrow<unsigned int, u64, kstrtoull>(s, base, res);
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
	return kstrto_narrow<int, s64, kstrtoll>(s, base, res);
}

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
	return kstrto_narrow<u16, u64, kstrtoull>(s, base, res);
}

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
	return kstrto_narrow<u8, u64, kstrtoull>(s, base, res);
}

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;

	switch (s[0]) {
	case 'y':
	case 'Y':
	case 't':
	case 'T':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case 'f':
	case 'F':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		switch (s[1]) {
		case 'n':
		case 'N':
			*res = true;
			return 0;
		case 'f':
		case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

} // namespace kel
