// SPDX-License-Identifier: GPL-2.0
// Rate limiting with the kernel's ___ratelimit semantics: at most `burst`
// calls are allowed per interval; the rest are counted as missed and
// reported when the next interval starts.
//
// The interval is kept in milliseconds and turned into ticks at each call,
// because the tick rate is only known at run time. A state is plain data
// with a constant initialiser, so it can live at namespace or function scope
// without any constructor.
#pragma once

#include "lib/types.h"
#include "platform.h"

namespace kel {

struct ratelimit_state {
	u32 interval_ms; // 0: no limit
	int burst;       // calls allowed per interval; 0 allows none
	int printed;     // calls allowed in this interval
	int missed;      // calls refused and not yet reported
	unsigned long begin; // tick the interval started at; 0 before the first call
	unsigned int flags;  // RATELIMIT_*
	u8 busy;             // taken by the call updating the state
};

// Report the missed calls only from ratelimit_state_exit().
constexpr unsigned int RATELIMIT_MSG_ON_RELEASE = 1;

// True when the caller may go ahead. A call that finds the state busy with
// another caller is refused without being counted: whoever holds it is about
// to print anyway. `func` names the site in the "callbacks suppressed" line.
bool ratelimit(ratelimit_state *rs, const char *func);

void ratelimit_set_flags(ratelimit_state *rs, unsigned int flags);

// When the state was set to report on release: reports and clears the missed
// calls. Call when the user of the state goes away.
void ratelimit_state_exit(ratelimit_state *rs, const char *func);

} // namespace kel

#define KEL_RATELIMIT_INIT(interval_ms, burst) \
	{ (interval_ms), (burst), 0, 0, 0, 0, 0 }

// The kernel's default: 10 per 5 seconds.
#define KEL_RATELIMIT_DEFAULT KEL_RATELIMIT_INIT(5000, 10)

// printk_ratelimited: each call site has its own default state, reported as
// "kel_vamo: N callbacks suppressed". `fmt` is printed as given.
#define kel_printk_ratelimited(level, fmt, ...)                                      \
	do {                                                                          \
		static constinit ::kel::ratelimit_state kel_rl_site_ = KEL_RATELIMIT_DEFAULT; \
		if (::kel::ratelimit(&kel_rl_site_, "kel_vamo"))                             \
			plat_printk((level), fmt, ##__VA_ARGS__);                             \
	} while (0)
