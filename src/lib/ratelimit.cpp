// SPDX-License-Identifier: GPL-2.0
// Rate limiting, step for step as the kernel's ___ratelimit, with an atomic
// test-and-set flag in place of its raw spin trylock.

#include "lib/ratelimit.h"

#include "lib/compiler.h"

namespace kel {

namespace {

// msecs_to_jiffies: rounded up, so a non-zero interval is at least a tick.
unsigned long ms_to_ticks(u32 ms)
{
	u64 hz = plat_hz();
	return static_cast<unsigned long>((static_cast<u64>(ms) * hz + 999) / 1000);
}

} // namespace

bool ratelimit(ratelimit_state *rs, const char *func)
{
	// Read once each: a writer may change them while we run.
	u32 interval_ms = read_once(rs->interval_ms);
	int burst = read_once(rs->burst);
	bool ret;

	if (!interval_ms)
		return true;

	// Contended: somebody else is inside and will print, so we are too busy
	// to print as well. Not counted as missed, as in the kernel.
	if (__atomic_test_and_set(&rs->busy, __ATOMIC_ACQUIRE))
		return false;

	unsigned long now = plat_jiffies();
	unsigned long interval = ms_to_ticks(interval_ms);

	// Tick 0 doubles as "not started", as in the kernel: a state first used
	// at tick 0 starts its interval again at the next call.
	if (!rs->begin)
		rs->begin = now;

	if (time_after(now, rs->begin + interval)) {
		if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
			plat_printk(PLAT_LOG_WARNING, "%s: %d callbacks suppressed\n", func, rs->missed);
			rs->missed = 0;
		}
		rs->begin = now;
		rs->printed = 0;
	}
	if (burst && burst > rs->printed) {
		rs->printed++;
		ret = true;
	} else {
		rs->missed++;
		ret = false;
	}
	__atomic_clear(&rs->busy, __ATOMIC_RELEASE);
	return ret;
}

void ratelimit_set_flags(ratelimit_state *rs, unsigned int flags)
{
	rs->flags = flags;
}

void ratelimit_state_exit(ratelimit_state *rs, const char *func)
{
	if (!(rs->flags & RATELIMIT_MSG_ON_RELEASE))
		return;
	if (rs->missed) {
		plat_printk(PLAT_LOG_WARNING, "%s: %d output lines suppressed due to ratelimiting\n",
			    func, rs->missed);
		rs->missed = 0;
	}
}

} // namespace kel
