// SPDX-License-Identifier: GPL-2.0
// Model clock and system workqueue: a virtual tick counter, and delayed work
// that runs in the thread that moves the clock.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "model.h"
#include "model_internal.h"

using namespace model::detail;

namespace {

constexpr std::uint32_t work_magic = 0x776f726b;

struct model_work {
	std::uint32_t magic;
	bool pending;   // in `queued`
	bool canceling; // a cancel_delayed_work_sync is waiting on it
	plat_work_fn fn;
	unsigned long due;
	std::uint64_t seq; // queueing order, breaks ties between equal due times
};
static_assert(sizeof(model_work) <= sizeof(plat_delayed_work));
static_assert(alignof(model_work) <= alignof(plat_delayed_work));

std::atomic<unsigned long> now{0};
std::atomic<unsigned long> ticks_per_second{100};

// Guards every model_work field, `queued` and `running`.
std::mutex wq_lock;
std::condition_variable wq_idle;
std::vector<model_work *> queued;
// Identity only: a work function may free its own item.
struct runner {
	const void *work;
	std::uint32_t thread;
};
std::vector<runner> running;
std::uint64_t next_seq = 0;

model_work *as_work(const plat_delayed_work *w)
{
	auto *mw = reinterpret_cast<model_work *>(const_cast<plat_delayed_work *>(w));
	if (mw->magic != work_magic)
		die("delayed work %p used before plat_init_delayed_work", static_cast<const void *>(w));
	return mw;
}

const runner *find_runner(const void *w)
{
	for (const runner &r : running)
		if (r.work == w)
			return &r;
	return nullptr;
}

void enqueue(model_work *mw, unsigned long delay)
{
	mw->pending = true;
	mw->due = now.load(std::memory_order_relaxed) + delay;
	mw->seq = next_seq++;
	queued.push_back(mw);
}

void dequeue(model_work *mw)
{
	queued.erase(std::find(queued.begin(), queued.end(), mw));
	mw->pending = false;
}

// Runs the earliest due item that is not already running; false when none.
bool run_one()
{
	std::unique_lock<std::mutex> g(wq_lock);
	const unsigned long t = now.load(std::memory_order_relaxed);
	model_work *best = nullptr;
	long best_delta = 0;
	for (model_work *mw : queued) {
		const long delta = static_cast<long>(mw->due - t);
		if (delta > 0 || find_runner(mw))
			continue;
		if (!best || delta < best_delta || (delta == best_delta && mw->seq < best->seq)) {
			best = mw;
			best_delta = delta;
		}
	}
	if (!best)
		return false;
	dequeue(best);
	const plat_work_fn fn = best->fn;
	auto *w = reinterpret_cast<plat_delayed_work *>(best);
	running.push_back({w, thread_id()});
	g.unlock();

	thread_ctx &c = ctx();
	c.current_work = w;
	fn(w);
	c.current_work = nullptr;
	if (const char *why = atomic_reason())
		die("work function %p returned %s (leaked lock or atomic section)",
		    reinterpret_cast<void *>(fn), why);

	g.lock();
	running.erase(std::find_if(running.begin(), running.end(),
				   [&](const runner &r) { return r.work == w; }));
	wq_idle.notify_all();
	return true;
}

void run_pass()
{
	if (ctx().current_work)
		die("the model's clock is moved from inside a work function");
	if (const char *why = atomic_reason())
		die("work runs in process context, but the clock is moved %s", why);
	// A kernel worker would spin on such an item forever too.
	constexpr long max_runs = 1000000;
	long runs = 0;
	while (run_one())
		if (++runs > max_runs)
			die("a work item keeps re-queueing itself with no delay");
}

} // namespace

namespace model::detail {

void work_leaks(std::string &out)
{
	std::lock_guard<std::mutex> g(wq_lock);
	if (!queued.empty())
		out += std::to_string(queued.size()) + " delayed work item(s) still pending\n";
	if (!running.empty())
		out += std::to_string(running.size()) + " work item(s) still running\n";
}

void work_wait(unsigned long ticks)
{
	if (!ctx().current_work)
		model::advance(ticks);
}

void work_reset()
{
	std::lock_guard<std::mutex> g(wq_lock);
	now.store(0);
	ticks_per_second.store(100);
	next_seq = 0;
}

} // namespace model::detail

// ---- Platform -------------------------------------------------------------

unsigned long plat_jiffies(void) { return now.load(std::memory_order_relaxed); }

unsigned long plat_hz(void) { return ticks_per_second.load(std::memory_order_relaxed); }

void plat_init_delayed_work(struct plat_delayed_work *w, plat_work_fn fn)
{
	std::lock_guard<std::mutex> g(wq_lock);
	if (std::find(queued.begin(), queued.end(), reinterpret_cast<model_work *>(w)) != queued.end())
		die("INIT_DELAYED_WORK on pending work item %p", static_cast<void *>(w));
	if (find_runner(w))
		die("INIT_DELAYED_WORK on running work item %p", static_cast<void *>(w));
	new (w) model_work{work_magic, false, false, fn, 0, 0};
}

bool plat_queue_delayed_work(struct plat_delayed_work *w, unsigned long delay)
{
	model_work *mw = as_work(w);
	trace("queue_delayed_work");
	std::lock_guard<std::mutex> g(wq_lock);
	if (mw->pending || mw->canceling)
		return false;
	enqueue(mw, delay);
	return true;
}

bool plat_mod_delayed_work(struct plat_delayed_work *w, unsigned long delay)
{
	model_work *mw = as_work(w);
	trace("mod_delayed_work");
	std::lock_guard<std::mutex> g(wq_lock);
	// The kernel reports an item being cancelled as pending and leaves it.
	if (mw->canceling)
		return true;
	const bool was_pending = mw->pending;
	if (was_pending)
		dequeue(mw);
	enqueue(mw, delay);
	return was_pending;
}

bool plat_cancel_delayed_work_sync(struct plat_delayed_work *w)
{
	model_work *mw = as_work(w);
	might_sleep("cancel_delayed_work_sync");
	trace("cancel_delayed_work_sync");
	std::unique_lock<std::mutex> g(wq_lock);
	const runner *r = find_runner(w);
	if (r && r->thread == thread_id())
		die("cancel_delayed_work_sync from its own work function deadlocks");
	const bool was_pending = mw->pending;
	if (was_pending)
		dequeue(mw);
	// Re-queueing from the running function is refused until we return.
	mw->canceling = true;
	wq_idle.wait(g, [&] { return !find_runner(w); });
	mw->canceling = false;
	return was_pending;
}

bool plat_in_task(void) { return ctx().softirq == 0; }

bool plat_current_work_is(const struct plat_delayed_work *w)
{
	return ctx().current_work == w;
}

// ---- Test-facing API ------------------------------------------------------

namespace model {

unsigned long jiffies() { return now.load(); }

void set_hz(unsigned long hz)
{
	if (!hz)
		die("set_hz(0)");
	ticks_per_second.store(hz);
}

void advance(unsigned long ticks)
{
	for (unsigned long i = 0; i < ticks; ++i) {
		now.fetch_add(1, std::memory_order_relaxed);
		defrag_tick(); // the timers of the tick, then the work they make due
		run_pass();
	}
}

void run_due_work() { run_pass(); }

std::size_t pending_work()
{
	std::lock_guard<std::mutex> g(wq_lock);
	return queued.size();
}

} // namespace model
