// SPDX-License-Identifier: GPL-2.0
// printk's formatter: printf conversions plus %pI4 and %pM. Each conversion
// is rebuilt as a one-conversion format and handed to snprintf with the
// argument pulled at the type its length modifier names.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "model_internal.h"

namespace model::detail {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Turns a kernel-style format and its arguments into a std::string. vformat walks the format from
// left to right, copying literal text and parsing each conversion into flags, width and precision,
// length and letter. Arguments must be pulled in exactly that order, a '*' width or precision
// before the value. emit appends one formatted value to the output, and T has to match the
// conversion because the compiler cannot check a format built at run time. Unsupported conversions
// end in die() instead of being printed approximately.
template <typename T> void emit(std::string &out, const std::string &conv_fmt, T v)
{
	char small[128];
	int n = std::snprintf(small, sizeof(small), conv_fmt.c_str(), v);
	if (n < 0)
		die("printk: snprintf failed on \"%s\"", conv_fmt.c_str());
	// snprintf returns the length without the terminator, so 127 fits in small and 128 was already
	// truncated.
	if (static_cast<std::size_t>(n) < sizeof(small)) {
		out.append(small, static_cast<std::size_t>(n));
		return;
	}
	std::size_t at = out.size();
	// One extra byte for the terminator that the second snprintf writes; the last resize drops it
	// again.
	out.resize(at + static_cast<std::size_t>(n) + 1);
	std::snprintf(&out[at], static_cast<std::size_t>(n) + 1, conv_fmt.c_str(), v);
	out.resize(at + static_cast<std::size_t>(n));
}
#pragma GCC diagnostic pop

enum class len { none, hh, h, l, ll, z, t, j };

// Goes back into the rebuilt format, so "%hhx" keeps its narrowing even though its argument is
// pulled at full int width.
const char *len_text(len l)
{
	switch (l) {
	case len::hh: return "hh";
	case len::h: return "h";
	case len::l: return "l";
	case len::ll: return "ll";
	case len::z: return "z";
	case len::t: return "t";
	case len::j: return "j";
	case len::none: break;
	}
	return "";
}

// The kernel's string(): width, precision and '-' apply to %s and to the
// text of pointer extensions; numeric flags mean nothing there.
std::string string_format(const std::string &flags, const std::string &width_prec)
{
	// Flags "-0" with "8.3" give "%-8.3s"; the zero flag is dropped.
	std::string s = "%";
	if (flags.find('-') != std::string::npos)
		s += '-';
	return s + width_prec + "s";
}

} // namespace

std::string vformat(const char *fmt, va_list ap_in)
{
	va_list ap;
	// Arguments are consumed from a copy, which leaves the caller's list where it was.
	va_copy(ap, ap_in);
	std::string out;
	const char *p = fmt;
	while (*p) {
		if (*p != '%') {
			const char *q = std::strchr(p, '%');
			std::size_t n = q ? static_cast<std::size_t>(q - p) : std::strlen(p);
			out.append(p, n);
			p += n;
			continue;
		}
		const char *conv_start = p++;
		if (*p == '%') {
			out += '%';
			++p;
			continue;
		}
		std::string flags;
		// The test of *p is needed because strchr also finds the terminating NUL, and the loop
		// would then run past the end of the format.
		while (*p && std::strchr("-+ #0", *p))
			flags += *p++;
		std::string width_prec;
		if (*p == '*') {
			int w = va_arg(ap, int);
			// A negative '*' width means left-justified: -6 becomes flag '-' and width 6.
			if (w < 0) {
				flags += '-';
				w = -w;
			}
			width_prec += std::to_string(w);
			++p;
		} else {
			while (std::isdigit(static_cast<unsigned char>(*p)))
				width_prec += *p++;
		}
		if (*p == '.') {
			++p;
			std::string prec = ".";
			if (*p == '*') {
				int pr = va_arg(ap, int);
				++p;
				// A negative precision is taken as if it were omitted.
				if (pr >= 0)
					width_prec += prec + std::to_string(pr);
			} else {
				// With no digits the lone "." is kept, which printf reads as precision zero.
				while (std::isdigit(static_cast<unsigned char>(*p)))
					prec += *p++;
				width_prec += prec;
			}
		}
		len l = len::none;
		switch (*p) {
		case 'h':
			l = p[1] == 'h' ? len::hh : len::h;
			p += l == len::hh ? 2 : 1;
			break;
		case 'l':
			l = p[1] == 'l' ? len::ll : len::l;
			p += l == len::ll ? 2 : 1;
			break;
		case 'z': l = len::z; ++p; break;
		case 't': l = len::t; ++p; break;
		case 'j': l = len::j; ++p; break;
		default: break;
		}
		const char conv = *p;
		// Catches formats such as "50%" or "%-5l", where the string ends before a conversion
		// letter.
		if (!conv)
			die("printk: format \"%s\" ends inside a conversion", fmt);
		++p;
		// For "%08lx" the parts are "0", "8", "l" and 'x'. Only the integer cases use this string;
		// the others build their own.
		const std::string conv_fmt = "%" + flags + width_prec + len_text(l) + conv;
		switch (conv) {
		case 'd':
		case 'i':
			switch (l) {
			case len::l: emit(out, conv_fmt, va_arg(ap, long)); break;
			case len::ll: emit(out, conv_fmt, va_arg(ap, long long)); break;
			case len::z: emit(out, conv_fmt, va_arg(ap, std::ptrdiff_t)); break;
			case len::t: emit(out, conv_fmt, va_arg(ap, std::ptrdiff_t)); break;
			case len::j: emit(out, conv_fmt, va_arg(ap, std::intmax_t)); break;
			// Covers h and hh too, since variadic calls promote char and short to int.
			default: emit(out, conv_fmt, va_arg(ap, int)); break;
			}
			break;
		case 'u':
		case 'x':
		case 'X':
		case 'o':
			switch (l) {
			case len::l: emit(out, conv_fmt, va_arg(ap, unsigned long)); break;
			case len::ll: emit(out, conv_fmt, va_arg(ap, unsigned long long)); break;
			case len::z: emit(out, conv_fmt, va_arg(ap, std::size_t)); break;
			case len::t: emit(out, conv_fmt, va_arg(ap, std::size_t)); break;
			case len::j: emit(out, conv_fmt, va_arg(ap, std::uintmax_t)); break;
			default: emit(out, conv_fmt, va_arg(ap, unsigned int)); break;
			}
			break;
		case 'c':
			if (l != len::none)
				die("printk: wide characters in \"%s\"", fmt);
			emit(out, "%" + flags + width_prec + "c", va_arg(ap, int));
			break;
		case 's': {
			if (l != len::none)
				die("printk: wide strings in \"%s\"", fmt);
			const char *s = va_arg(ap, const char *);
			emit(out, string_format(flags, width_prec), s ? s : "(null)");
			break;
		}
		case 'p': {
			// The kernel swallows every alphanumeric after %p as an
			// extension name; only the two the platform promises exist.
			const char *ext = p;
			// Letters right after the extension become part of its name: "%pMx" is looked up as
			// "Mx", while "%pM," ends at the comma.
			while (std::isalnum(static_cast<unsigned char>(*p)))
				++p;
			const std::string_view name(ext, static_cast<std::size_t>(p - ext));
			const void *ptr = va_arg(ap, const void *);
			if (name.empty()) {
				emit(out, "%" + flags + width_prec + "p", ptr);
				break;
			}
			std::string text;
			if (!ptr) {
				text = "(null)";
			} else if (name == "I4") {
				// Octets are printed in memory order, so the address is expected in network byte
				// order.
				const auto *b = static_cast<const unsigned char *>(ptr);
				text = std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' +
				       std::to_string(b[2]) + '.' + std::to_string(b[3]);
			} else if (name == "M") {
				const auto *b = static_cast<const unsigned char *>(ptr);
				// Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
				char mac[18];
				std::snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x",
					      b[0], b[1], b[2], b[3], b[4], b[5]);
				text = mac;
			} else {
				die("printk: unsupported pointer extension %%p%.*s in \"%s\"",
				    static_cast<int>(name.size()), name.data(), fmt);
			}
			// Width applies to the finished text: "%-20pM" pads the 17 characters with three
			// spaces on the right.
			emit(out, string_format(flags, width_prec), text.c_str());
			break;
		}
		default:
			// p is already past the letter, so the message quotes the whole conversion from its
			// '%', for instance "%5f".
			die("printk: unsupported conversion \"%.*s\" in \"%s\"",
			    static_cast<int>(p - conv_start), conv_start, fmt);
		}
	}
	va_end(ap);
	return out;
}

} // namespace model::detail
