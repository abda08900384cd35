// SPDX-License-Identifier: GPL-2.0
// Tests of the userspace model itself: the host behaviour the logic's tests
// rely on, and the misuse it must refuse loudly.
#include <atomic>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model.h"
#include "platform.h"

namespace {

using namespace std::chrono_literals;

// Runs model::reset() on both sides of a test, so the clock, log, trace, CPU settings, exported
// symbols and armed faults of one test cannot reach the next. A test must therefore release what
// it created: a device, pending work item or allocation still there at the end aborts the run in
// TearDown, not in the test body.
class Model : public ::testing::Test {
protected:
	void SetUp() override { model::reset(); }
	// Aborts when the test left host objects behind, naming them.
	void TearDown() override { model::reset(); }
};

using ModelDeathTest = Model;

// Gives another thread time to do something it must not do yet.
void settle() { std::this_thread::sleep_for(30ms); }

// ---- printk ------------------------------------------------------------------

const std::string &last_line()
{
	EXPECT_FALSE(model::log().empty());
	return model::log().back().text;
}

// Read through volatile: hidden from the compiler's format checks.
const char *volatile null_string = nullptr;
// The volatile applies to the pointer itself, not to what it points at. Reading it is a load at
// run time, so the compiler cannot see a null reaching %pI4 or %pM in the table below and warn
// about it.
const void *volatile null_pointer = nullptr;

// One call makes one log entry, whatever newlines it holds: "two lines\nend\n" is stored whole. A
// missing final newline is added ("100% done" becomes "100% done\n"), an existing one is not
// doubled, and an empty string still logs "\n".
TEST_F(Model, PrintkFormatsLikeTheKernel)
{
	// Static so that the captureless lambdas in the table can name them. The null pointers below
	// are plain locals, which is why the "(null)" row is the one that captures by value.
	static const unsigned char ip[4] = {192, 168, 1, 20};
	static const unsigned char mac[6] = {0x00, 0x1A, 0xb2, 0x03, 0x04, 0xFF};
	const char *null_str = null_string;
	const void *null_ptr = null_pointer;
	struct row {
		const char *expect;
		std::function<void()> print;
	};
	const row rows[] = {
		{"-3|   42|42   |00042|+7\n",
		 [] { plat_printk(6, "%d|%5d|%-5d|%05d|%+d", -3, 42, 42, 42, 7); }},
		{"4000000000 -5 6 -7 18446744073709551615 9 -2\n",
		 [] {
			 // Every argument has to be fetched with the size its length modifier names, or the
			 // ones after it shift. 4000000000 is above INT_MAX and would show as -294967296 if %u
			 // were treated as signed.
			 plat_printk(6, "%u %ld %lu %lld %llu %zu %zd", 4000000000u, -5L, 6UL, -7LL,
				     ULLONG_MAX, static_cast<size_t>(9), static_cast<ssize_t>(-2));
		 }},
		{"-9223372036854775808 deadbeefcafe\n",
		 [] { plat_printk(6, "%ld %lx", LONG_MIN, 0xdeadbeefcafeUL); }},
		{"ff FF 0xff 10 05\n", [] { plat_printk(6, "%x %X %#x %o %02x", 255, 255, 255, 8, 5); }},
		{"ok str|left     |    right|abc\n",
		 [] { plat_printk(6, "%c%c %s|%-9s|%9s|%.3s", 'o', 'k', "str", "left", "right", "abcdef"); }},
		{"   7|8  |xy|5    |\n",
		 [] { plat_printk(6, "%*d|%-*d|%.*s|%*u|", 4, 7, 3, 8, 2, "xyz", -5, 5u); }},
		{"200 60000 -2 9\n",
		 [] {
			 // Variadic arguments arrive promoted to int, so the formatter has to narrow them
			 // again and keep the right signedness: 200 read as a signed char would print -56, and
			 // 60000 read as a signed short would print -5536.
			 plat_printk(6, "%hhu %hu %hd %d", static_cast<unsigned char>(200),
				     static_cast<unsigned short>(60000), static_cast<short>(-2), 9);
		 }},
		{"(null)|(null) (null)\n",
		 [=] { plat_printk(6, "%s|%pI4 %pM", null_str, null_ptr, null_ptr); }},
		{"192.168.1.20 00:1a:b2:03:04:ff\n", [] { plat_printk(6, "%pI4 %pM", ip, mac); }},
		{"[192.168.1.20    ] [ 00:1a:b2:03:04:ff]\n",
		 [] { plat_printk(6, "[%-16pI4] [%18pM]", ip, mac); }},
		{"ip 192.168.1.20: up\n", [] { plat_printk(6, "ip %pI4: up", ip); }},
		{"100% done\n", [] { plat_printk(6, "100%% done"); }},
		{"two lines\nend\n", [] { plat_printk(6, "two lines\nend\n"); }},
		{"\n", [] { plat_printk(6, "%s", ""); }},
	};
	for (const row &r : rows) {
		r.print();
		EXPECT_EQ(last_line(), r.expect);
	}
	// Proves that no row logged a second entry or none at all, which comparing the last line alone
	// would not show.
	EXPECT_EQ(model::log().size(), std::size(rows));
}

TEST_F(Model, PrintkPlainPointerConsumesOneArgument)
{
	int x = 0;
	char want[64];
	// The expected text comes from the host's own snprintf because the address differs from run to
	// run. The 5 that follows is the real check: it comes out right only if a plain %p took
	// exactly one argument.
	std::snprintf(want, sizeof(want), "%p 5\n", static_cast<void *>(&x));
	plat_printk(6, "%p %d", static_cast<void *>(&x), 5);
	EXPECT_EQ(last_line(), want);
}

// log_count counts entries that contain the text anywhere. "failed" occurs in the first and third
// entries and "kel_vamo:" in the first two, so both counts are 2. The size is asserted first
// because the lines after it index the log.
TEST_F(Model, LogKeepsLevelsAndCountsMatches)
{
	plat_printk(PLAT_LOG_ERR, "kel_vamo: failed %d", 1);
	plat_printk(PLAT_LOG_DEBUG, "kel_vamo: debug");
	plat_printk(PLAT_LOG_WARNING, "other: failed");
	ASSERT_EQ(model::log().size(), 3u);
	EXPECT_EQ(model::log()[0].level, PLAT_LOG_ERR);
	EXPECT_EQ(model::log()[1].level, PLAT_LOG_DEBUG);
	EXPECT_EQ(model::log()[2].level, PLAT_LOG_WARNING);
	EXPECT_EQ(model::log_count("failed"), 2);
	EXPECT_EQ(model::log_count("kel_vamo:"), 2);
	EXPECT_EQ(model::log_count("absent"), 0);
	model::clear_log();
	EXPECT_TRUE(model::log().empty());
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, which is what the
// ModelDeathTest alias gains over plain Model. The "threadsafe" style starts the test binary again
// for each death statement instead of only forking, so the code above an EXPECT_DEATH runs in the
// child as well.
TEST_F(ModelDeathTest, PrintkRefusesWhatTheKernelWouldPrintDifferently)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	static const unsigned char ip[16] = {};
	EXPECT_DEATH(plat_printk(6, "%pI6", ip), "unsupported pointer extension %pI6");
	// A letter directly after %pI4 counts as part of the extension and is refused, while
	// punctuation such as the colon in "%pI4: up" simply ends it.
	EXPECT_DEATH(plat_printk(6, "%pI4h", ip), "unsupported pointer extension %pI4h");
	EXPECT_DEATH(plat_printk(6, "%f", 1.0), "unsupported conversion \"%f\"");
}

// ---- /proc/net and seq_printf ---------------------------------------------------

int show_stats(seq_file *m, void *)
{
	static const unsigned char ip[4] = {10, 0, 0, 1};
	// "peers" is padded to 6 columns, then comes the literal space, then 3 right-justified in 5
	// columns. That makes six spaces between the word and the digit in the text the test expects.
	plat_seq_printf(m, "%-6s %5u\n", "peers", 3u);
	plat_seq_printf(m, "gw %pI4\n", ip);
	return 0;
}

// Writes text before it fails, so that the test can tell a discarded partial result from a file
// that printed nothing.
int show_fails(seq_file *m, void *)
{
	plat_seq_printf(m, "partial");
	return -EIO;
}

// The trace notes attempts, not successes: the refused second creation appears as its own
// "proc_create kel_vamo". Removing a null entry leaves no mark, and neither do the reads. After
// removal the file reads as nullopt and its mode as -1.
TEST_F(Model, ProcFileShowsThroughSeqPrintf)
{
	proc_dir_entry *e = plat_proc_create_net_single("kel_vamo", 0444, show_stats);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(model::proc_read("kel_vamo"), "peers      3\ngw 10.0.0.1\n");
	EXPECT_EQ(model::proc_mode("kel_vamo"), 0444);
	EXPECT_EQ(plat_proc_create_net_single("kel_vamo", 0444, show_stats), nullptr)
		<< "a second file of the same name";
	plat_proc_remove(e);
	plat_proc_remove(nullptr);
	EXPECT_EQ(model::proc_read("kel_vamo"), std::nullopt);
	EXPECT_EQ(model::proc_mode("kel_vamo"), -1);

	proc_dir_entry *bad = plat_proc_create_net_single("bad", 0444, show_fails);
	EXPECT_EQ(model::proc_read("bad"), std::nullopt) << "a failing show yields no text";
	plat_proc_remove(bad);

	const std::vector<std::string> want = {"proc_create kel_vamo", "proc_create kel_vamo",
					       "proc_remove kel_vamo", "proc_create bad",
					       "proc_remove bad"};
	EXPECT_EQ(model::trace(), want);
}

// ---- Delayed work ---------------------------------------------------------------

std::vector<std::pair<char, unsigned long>> ran; // (tag, jiffies at run)

// Declared ahead because the constructor of tagged_work passes it to the init call, while its body
// needs the complete tagged_work.
void record(plat_delayed_work *w);

// A work item that carries its own test data. With runs = 5 and every = 4 it queues itself again
// after the first four runs and stops after the fifth. The queue refers to the embedded work by
// address, so the object must stay alive and in place until it has run for the last time or been
// cancelled.
struct tagged_work {
	plat_delayed_work work; // first: the work function recovers the tag
	char tag;
	int runs = 1;          // in all; re-queues itself until done
	unsigned long every = 0; // delay of each re-queue

	explicit tagged_work(char t) : work{}, tag(t) { plat_init_delayed_work(&work, record); }
};

// The cast from the work pointer to the whole object is valid only because work is the first
// member. The run is logged before the re-queue, with the clock as it stands while the item runs.
void record(plat_delayed_work *w)
{
	auto *t = reinterpret_cast<tagged_work *>(w);
	ran.emplace_back(t->tag, plat_jiffies());
	if (t->runs > 1) {
		--t->runs;
		// Queueing from inside the function has to succeed: an item stops being pending once it
		// starts to run, so this is a fresh queueing and not a duplicate.
		EXPECT_TRUE(plat_queue_delayed_work(w, t->every));
	}
}

class Work : public Model {
protected:
	// Overriding SetUp replaces the base version, so the reset has to be called explicitly. The
	// run list is a global of this test program that model::reset() knows nothing about, and runs
	// left from an earlier test would break the exact comparisons.
	void SetUp() override
	{
		Model::SetUp();
		ran.clear();
	}
};

using runs = std::vector<std::pair<char, unsigned long>>;

// Due times are a=5, b=3, c=5, d=3. Nothing is due at tick 2. The next advance covers ticks 3 to 5
// in one call, yet b and d record 3 and not 5: the clock stands at an item's due time while it
// runs. Items due at the same tick keep the order in which they were queued.
TEST_F(Work, RunsByDueTimeThenQueueingOrder)
{
	tagged_work a{'a'}, b{'b'}, c{'c'}, d{'d'};
	EXPECT_TRUE(plat_queue_delayed_work(&a.work, 5));
	EXPECT_TRUE(plat_queue_delayed_work(&b.work, 3));
	EXPECT_TRUE(plat_queue_delayed_work(&c.work, 5));
	EXPECT_TRUE(plat_queue_delayed_work(&d.work, 3));
	EXPECT_EQ(model::pending_work(), 4u);
	model::advance(2);
	EXPECT_TRUE(ran.empty());
	model::advance(3);
	EXPECT_EQ(ran, (runs{{'b', 3}, {'d', 3}, {'a', 5}, {'c', 5}}));
	EXPECT_EQ(model::pending_work(), 0u);
	EXPECT_EQ(model::jiffies(), 5u);
	EXPECT_EQ(plat_jiffies(), 5u);
}

TEST_F(Work, QueueOnPendingItemChangesNothing)
{
	tagged_work a{'a'};
	EXPECT_TRUE(plat_queue_delayed_work(&a.work, 10));
	// The shorter delay is dropped along with the call. If it had taken effect, the item would
	// have run at tick 2 and the list would not be empty after nine ticks.
	EXPECT_FALSE(plat_queue_delayed_work(&a.work, 2));
	model::advance(9);
	EXPECT_TRUE(ran.empty());
	model::advance(1);
	EXPECT_EQ(ran, (runs{{'a', 10}}));
}

// Unlike queueing, mod always leaves the item armed with the new delay; its result only tells
// whether it was pending before. So a moves from tick 10 to 2, and the idle b is queued for 1
// although the call returns false. In the second round the clock is at 12, hence due time 16 for
// both, and b runs first because re-arming put a behind it.
TEST_F(Work, ModRearmsAndReportsWhetherItWasPending)
{
	tagged_work a{'a'}, b{'b'};
	EXPECT_TRUE(plat_queue_delayed_work(&a.work, 10));
	EXPECT_TRUE(plat_mod_delayed_work(&a.work, 2)) << "was pending";
	EXPECT_FALSE(plat_mod_delayed_work(&b.work, 1)) << "was idle";
	EXPECT_FALSE(plat_queue_delayed_work(&a.work, 3));
	model::advance(12);
	EXPECT_EQ(ran, (runs{{'b', 1}, {'a', 2}}));
	// Re-arming later moves it behind an item queued in between.
	EXPECT_TRUE(plat_queue_delayed_work(&a.work, 4));
	EXPECT_TRUE(plat_queue_delayed_work(&b.work, 4));
	EXPECT_TRUE(plat_mod_delayed_work(&a.work, 4));
	model::advance(4);
	EXPECT_EQ(ran, (runs{{'b', 1}, {'a', 2}, {'b', 16}, {'a', 16}}));
}

// The clock moves even when nothing is queued. After the cancel it goes to 10, so the item queued
// again with a delay of 1 runs at 11.
TEST_F(Work, CancelRemovesAndReportsWhetherItWasPending)
{
	tagged_work a{'a'};
	EXPECT_TRUE(plat_queue_delayed_work(&a.work, 5));
	EXPECT_TRUE(plat_cancel_delayed_work_sync(&a.work));
	EXPECT_EQ(model::pending_work(), 0u);
	model::advance(10);
	EXPECT_TRUE(ran.empty());
	EXPECT_FALSE(plat_cancel_delayed_work_sync(&a.work));
	EXPECT_TRUE(plat_queue_delayed_work(&a.work, 1)) << "usable again after cancel";
	model::advance(1);
	EXPECT_EQ(ran, (runs{{'a', 11}}));
}

// The first run is at 4 and each later one is 4 ticks after the run that queued it, up to 20. One
// advance(30) has to pick up items that are queued while it is under way, not just those present
// when it began.
TEST_F(Work, ItemMayRequeueItself)
{
	tagged_work p{'p'};
	p.every = 4;
	p.runs = 5;
	EXPECT_TRUE(plat_queue_delayed_work(&p.work, 4));
	model::advance(30);
	EXPECT_EQ(ran, (runs{{'p', 4}, {'p', 8}, {'p', 12}, {'p', 16}, {'p', 20}}));
	EXPECT_EQ(model::pending_work(), 0u);
}

// Each run of z queues the next with delay 0, so it is due again at once, and run_due_work must go
// on until nothing is due at the current tick. The item due at tick 1 stays pending because the
// clock has not moved; it is cancelled at the end so that TearDown finds nothing left.
TEST_F(Work, NoDelayRunsInTheSamePassWithoutMovingTheClock)
{
	tagged_work z{'z'}, later{'l'};
	z.runs = 3; // no delay: all three runs at the same tick
	EXPECT_TRUE(plat_queue_delayed_work(&later.work, 1));
	EXPECT_TRUE(plat_queue_delayed_work(&z.work, 0));
	model::run_due_work();
	EXPECT_EQ(ran, (runs{{'z', 0}, {'z', 0}, {'z', 0}}));
	EXPECT_EQ(model::jiffies(), 0u);
	EXPECT_EQ(model::pending_work(), 1u);
	EXPECT_TRUE(plat_cancel_delayed_work_sync(&later.work));
}

plat_delayed_work *probe_other;
std::vector<int> probe_seen;

// Appends four numbers per run: whether its own item is current, whether another item is, whether
// this is task context, and the CPU. probe_other must be set before the work runs.
void probe(plat_delayed_work *w)
{
	probe_seen.push_back(plat_current_work_is(w));
	probe_seen.push_back(plat_current_work_is(probe_other));
	probe_seen.push_back(plat_in_task());
	// Bound kworkers cannot migrate: the CPU is stable here.
	probe_seen.push_back(plat_smp_processor_id());
}

TEST_F(Work, WorkFunctionKnowsItIsCurrentAndInTask)
{
	plat_delayed_work w, other;
	plat_init_delayed_work(&w, probe);
	plat_init_delayed_work(&other, probe);
	probe_other = &other;
	probe_seen.clear();
	// The CPU is a per-thread setting of the model. The work function sees the one set on the
	// thread that calls advance, which is where the 2 in the expected list comes from.
	model::set_cpu(2);
	EXPECT_TRUE(plat_queue_delayed_work(&w, 1));
	EXPECT_FALSE(plat_current_work_is(&w));
	model::advance(1);
	EXPECT_EQ(probe_seen, (std::vector<int>{1, 0, 1, 2}));
	// Being current must end with the function. The same question is asked before, during and
	// after the run, and only the middle answer is yes.
	EXPECT_FALSE(plat_current_work_is(&w));
}

// The trace holds the bare call name without delay or result, so the second, refused queueing
// looks just like the first. Initialising the item in the constructor is not recorded.
TEST_F(Work, TraceRecordsWorkqueueCalls)
{
	tagged_work a{'a'};
	plat_queue_delayed_work(&a.work, 1);
	plat_queue_delayed_work(&a.work, 1);
	plat_mod_delayed_work(&a.work, 3);
	plat_cancel_delayed_work_sync(&a.work);
	const std::vector<std::string> want = {"queue_delayed_work", "queue_delayed_work",
					       "mod_delayed_work", "cancel_delayed_work_sync"};
	EXPECT_EQ(model::trace(), want);
}

// A work function that blocks until released, then tries to re-arm.
std::atomic<bool> blocker_started, blocker_release, blocker_finished, blocker_requeued;

// Reports through atomics because it runs on the runner thread while the test thread watches. The
// result of the re-queue is stored before the finished flag is set.
void blocker(plat_delayed_work *w)
{
	blocker_started = true;
	while (!blocker_release)
		std::this_thread::yield();
	blocker_requeued = plat_queue_delayed_work(w, 1);
	blocker_finished = true;
}

// Three threads take part: runner sits inside the work function, canceller waits for it, and the
// test thread decides when the function may go on. The release must come after the canceller has
// entered the cancel, since the refusal being tested applies to a re-queue made while a cancel is
// in progress.
TEST_F(Work, CancelWaitsForTheRunningItemAndRefusesItsRequeue)
{
	plat_delayed_work w;
	plat_init_delayed_work(&w, blocker);
	blocker_started = blocker_release = blocker_finished = blocker_requeued = false;
	ASSERT_TRUE(plat_queue_delayed_work(&w, 1));
	std::thread runner([] { model::advance(1); });
	while (!blocker_started)
		std::this_thread::yield();

	std::atomic<bool> cancelled{false};
	// Starts as true so that the false checked below can only come from the call. A running item
	// is no longer pending, hence false. The variable is not atomic, so it may be read only after
	// the join.
	bool was_pending = true;
	std::thread canceller([&] {
		was_pending = plat_cancel_delayed_work_sync(&w);
		cancelled = true;
	});
	settle();
	EXPECT_FALSE(cancelled) << "cancel returned while the item was running";
	blocker_release = true;
	canceller.join();
	runner.join();
	EXPECT_TRUE(blocker_finished);
	EXPECT_FALSE(was_pending);
	EXPECT_FALSE(blocker_requeued) << "re-queue during cancel must be refused";
	EXPECT_EQ(model::pending_work(), 0u);
}

// Scopes nest, so the model has to count them: leaving the inner one must not bring back task
// context while the outer one is still open.
TEST_F(Model, SoftirqScopeIsNotTask)
{
	EXPECT_TRUE(plat_in_task());
	{
		model::softirq_scope s;
		EXPECT_FALSE(plat_in_task());
		{
			model::softirq_scope nested;
			EXPECT_FALSE(plat_in_task());
		}
		EXPECT_FALSE(plat_in_task());
	}
	EXPECT_TRUE(plat_in_task());
}

// ---- Clock ------------------------------------------------------------------------

TEST_F(Model, ClockAndRate)
{
	EXPECT_EQ(plat_jiffies(), 0u);
	EXPECT_EQ(plat_hz(), 100u);
	// The rate is only reported. advance takes ticks and not time, so seven ticks stay seven at
	// 250 per second just as at 100.
	model::set_hz(250);
	EXPECT_EQ(plat_hz(), 250u);
	model::advance(7);
	EXPECT_EQ(plat_jiffies(), 7u);
	model::run_due_work();
	EXPECT_EQ(plat_jiffies(), 7u);
}

// ---- Locks ---------------------------------------------------------------------------

struct lock_kind {
	const char *name;
	std::function<void(plat_spinlock *)> lock, unlock;
};

// The counter is a plain long and the increment a separate read and write, so the lock alone keeps
// updates from being lost. Four threads adding 20000 each must give exactly 80000; a smaller sum
// means that two threads were inside together. Each kind of lock gets a fresh lock object.
TEST_F(Model, SpinLocksExcludeEachOther)
{
	const lock_kind kinds[] = {
		{"spin", plat_spin_lock, plat_spin_unlock},
		{"bh", plat_spin_lock_bh, plat_spin_unlock_bh},
	};
	for (const lock_kind &k : kinds) {
		plat_spinlock l;
		plat_spin_lock_init(&l);
		long counter = 0;
		std::vector<std::thread> ts;
		for (int t = 0; t < 4; ++t)
			ts.emplace_back([&] {
				for (int i = 0; i < 20000; ++i) {
					k.lock(&l);
					counter = counter + 1;
					k.unlock(&l);
				}
			});
		for (auto &t : ts)
			t.join();
		EXPECT_EQ(counter, 80000) << k.name;
	}
}

// The first save records interrupts on, the second records them off, so the two values differ.
// They have to be restored inner first. Restoring f1 and then f2 would end with interrupts off,
// and the mutex_lock that closes the test would abort as a sleeping call in atomic context.
TEST_F(Model, IrqsaveRestoresTheSavedState)
{
	plat_spinlock outer, inner;
	plat_spin_lock_init(&outer);
	plat_spin_lock_init(&inner);
	unsigned long f1 = plat_spin_lock_irqsave(&outer);
	unsigned long f2 = plat_spin_lock_irqsave(&inner);
	EXPECT_NE(f1, f2) << "the inner save sees interrupts already off";
	plat_spin_unlock_irqrestore(&inner, f2);
	plat_spin_unlock_irqrestore(&outer, f1);
	// Interrupts are on again: a sleeping call is allowed.
	plat_mutex m;
	plat_mutex_init(&m, "after_irqrestore");
	plat_mutex_lock(&m);
	plat_mutex_unlock(&m);
}

TEST_F(Model, MutexExcludesAndTracksItsOwner)
{
	plat_mutex m;
	plat_mutex_init(&m, "counter_lock");
	long counter = 0;
	std::vector<std::thread> ts;
	for (int t = 0; t < 4; ++t)
		ts.emplace_back([&] {
			for (int i = 0; i < 5000; ++i) {
				plat_mutex_lock(&m);
				// Checked while three other threads compete for the same mutex, so it passes only
				// if the recorded owner is the calling thread.
				plat_assert_mutex_held(&m);
				counter = counter + 1;
				plat_mutex_unlock(&m);
			}
		});
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(counter, 20000);
}

// Each init call site is a lock class, as with the kernel's macros.
void init_at_one_site(plat_spinlock *l, const char *name)
{
	// One static key serves every call of this function, so all spin locks initialised through it
	// share a class whatever their names. The recursive locking rows further down depend on that.
	static plat_lock_class_key key;
	plat_spin_lock_init_key(l, name, &key);
}
// Here the class comes from the place where plat_mutex_init is written. That is this one line, so
// the mutexes passed in share a class too.
void init_at_one_site(plat_mutex *m, const char *name) { plat_mutex_init(m, name); }

// Locks of different classes nest in any combination the lock order allows.
TEST_F(Model, LocksOfDifferentClassesNest)
{
	plat_mutex outer_m, inner_m;
	plat_spinlock outer_s, inner_s;
	plat_mutex_init(&outer_m, "outer");
	plat_mutex_init(&inner_m, "inner");
	plat_spin_lock_init(&outer_s);
	plat_spin_lock_init(&inner_s);
	// The mutexes have to come before the spin locks, because taking a mutex may sleep and the
	// model refuses that under a spin lock. Within each pair the two locks were initialised at
	// different places and so differ in class.
	plat_mutex_lock(&outer_m);
	plat_mutex_lock(&inner_m);
	plat_spin_lock_bh(&outer_s);
	plat_spin_lock(&inner_s);
	plat_spin_unlock(&inner_s);
	plat_spin_unlock_bh(&outer_s);
	plat_mutex_unlock(&inner_m);
	plat_mutex_unlock(&outer_m);
	// Released classes may be taken again, in the other order too.
	plat_mutex_lock(&inner_m);
	plat_mutex_unlock(&inner_m);
}

// Each row runs in a child process that has to die in the row's last call, so the locks it leaves
// held do no harm to the rows after it. The message is matched as a regular expression anywhere in
// what the child prints to stderr.
TEST_F(ModelDeathTest, LockMisuseAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct row {
		const char *what;
		std::function<void()> run;
		const char *message;
	};
	const row rows[] = {
		{"spin re-take",
		 [] {
			 plat_spinlock l;
			 plat_spin_lock_init(&l);
			 plat_spin_lock(&l);
			 plat_spin_lock(&l);
		 },
		 "taken again by the thread that holds it"},
		{"bh re-take from softirq",
		 [] {
			 plat_spinlock l;
			 plat_spin_lock_init(&l);
			 plat_spin_lock(&l);
			 // The scope opens on the same thread that holds the lock, as when a softirq
			 // interrupts the holder on its own CPU. The holder could never continue to release
			 // the lock, so the model reports a re-take instead of spinning for ever.
			 model::softirq_scope s;
			 plat_spin_lock_bh(&l);
		 },
		 "taken again by the thread that holds it"},
		{"spin unlock not held",
		 [] {
			 plat_spinlock l;
			 plat_spin_lock_init(&l);
			 plat_spin_unlock(&l);
		 },
		 "does not hold it"},
		{"spin lock without init",
		 [] {
			 // The braces zero the lock, which makes the missing magic certain. Without them the
			 // bytes would be indeterminate.
			 plat_spinlock l{};
			 plat_spin_lock(&l);
		 },
		 "spinlock bad magic"},
		{"two spin locks of one class nested",
		 [] {
			 plat_spinlock a, b;
			 init_at_one_site(&a, "a");
			 init_at_one_site(&b, "b");
			 plat_spin_lock(&a);
			 // a and b are different locks and this pair would not hang. The abort comes from
			 // their shared class, because the model judges nesting by class as lockdep does.
			 plat_spin_lock(&b);
		 },
		 "possible recursive locking: b taken while holding a"},
		{"two mutexes of one class nested",
		 [] {
			 plat_mutex a, b;
			 init_at_one_site(&a, "a");
			 init_at_one_site(&b, "b");
			 plat_mutex_lock(&a);
			 plat_mutex_lock(&b);
		 },
		 "possible recursive locking: b taken while holding a"},
		{"mutex re-take",
		 [] {
			 plat_mutex m;
			 plat_mutex_init(&m, "cfg_lock");
			 plat_mutex_lock(&m);
			 plat_mutex_lock(&m);
		 },
		 "mutex cfg_lock taken again"},
		{"mutex not held",
		 [] {
			 plat_mutex m;
			 plat_mutex_init(&m, "tunnel_lock");
			 plat_assert_mutex_held(&m);
		 },
		 "mutex tunnel_lock is not held"},
		{"mutex held by another thread",
		 [] {
			 plat_mutex m;
			 plat_mutex_init(&m, "mac_lock");
			 // The thread ends without unlocking, so the mutex is still locked when the assertion
			 // runs. It has to fail all the same: what counts is that the calling thread is the
			 // owner, not that someone holds the lock.
			 std::thread([&] { plat_mutex_lock(&m); }).join();
			 plat_assert_mutex_held(&m);
		 },
		 "mutex mac_lock is not held"},
		{"mutex unlock not held",
		 [] {
			 plat_mutex m;
			 plat_mutex_init(&m, "hook_lock");
			 plat_mutex_unlock(&m);
		 },
		 "mutex hook_lock unlocked by a thread that does not hold it"},
		{"mutex without init",
		 [] {
			 plat_mutex m{};
			 plat_mutex_lock(&m);
		 },
		 "used before plat_mutex_init"},
	};
	for (const row &r : rows)
		EXPECT_DEATH(r.run(), r.message) << r.what;
}

TEST_F(ModelDeathTest, SleepingInAtomicContextAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct row {
		const char *what;
		std::function<void()> sleep;
		const char *message;
	};
	const row rows[] = {
		{"mutex under spin lock",
		 [] {
			 plat_spinlock l;
			 plat_spin_lock_init(&l);
			 plat_mutex m;
			 plat_mutex_init(&m, "m");
			 plat_spin_lock(&l);
			 plat_mutex_lock(&m);
		 },
		 "mutex_lock may sleep but is called holding a spin lock"},
		{"mutex in softirq",
		 [] {
			 plat_mutex m;
			 plat_mutex_init(&m, "m");
			 model::softirq_scope s;
			 plat_mutex_lock(&m);
		 },
		 "mutex_lock may sleep but is called in softirq"},
		{"GFP_KERNEL with BH off",
		 [] {
			 plat_spinlock l;
			 plat_spin_lock_init(&l);
			 plat_spin_lock_bh(&l);
			 // The plain unlock drops the lock but leaves bottom halves disabled, as only the _bh
			 // variant turns them on again. That isolates the case: with the lock still held, the
			 // context would also count as holding a spin lock, which is the first row's message.
			 plat_spin_unlock(&l); // BH stays off
			 plat_kzalloc(8, PLAT_GFP_KERNEL);
		 },
		 "kzalloc\\(GFP_KERNEL\\) may sleep but is called with bottom halves disabled"},
		{"synchronize_rcu in read section",
		 [] {
			 plat_rcu_read_lock();
			 plat_synchronize_rcu();
		 },
		 "synchronize_rcu may sleep but is called inside an RCU read section"},
		{"cancel with irqs off",
		 [] {
			 plat_spinlock l;
			 plat_spin_lock_init(&l);
			 plat_delayed_work w;
			 // The item is never queued, so there is nothing to wait for. The cancel must abort
			 // nevertheless, since the rule concerns the context of the call and not whether it
			 // would really have slept this time.
			 plat_init_delayed_work(&w, [](plat_delayed_work *) {});
			 plat_spin_lock_irqsave(&l);
			 plat_cancel_delayed_work_sync(&w);
		 },
		 "may sleep but is called with interrupts disabled"},
	};
	for (const row &r : rows)
		EXPECT_DEATH(r.sleep(), r.message) << r.what;
	// GFP_ATOMIC is what such contexts use.
	model::softirq_scope s;
	// The same kind of request that aborts with GFP_KERNEL has to succeed here. This part runs in
	// the test process itself, so the memory is freed before TearDown looks for leftovers.
	void *p = plat_kzalloc(8, PLAT_GFP_ATOMIC);
	EXPECT_NE(p, nullptr);
	plat_kfree(p);
}

// Waits for the work function that is doing the waiting, which could never end. The model has to
// notice this case and abort.
void cancel_self(plat_delayed_work *w) { plat_cancel_delayed_work_sync(w); }
// Returns with a lock held. The lock is static because it stays locked after the function's frame
// is gone.
void leak_lock(plat_delayed_work *)
{
	static plat_spinlock l;
	plat_spin_lock_init(&l);
	plat_spin_lock(&l);
}

TEST_F(ModelDeathTest, WorkMisuseAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			plat_delayed_work w{};
			plat_queue_delayed_work(&w, 1);
		},
		"used before plat_init_delayed_work");
	EXPECT_DEATH(
		{
			plat_delayed_work w;
			plat_init_delayed_work(&w, cancel_self);
			plat_queue_delayed_work(&w, 1);
			model::advance(1);
		},
		"from its own work function deadlocks");
	EXPECT_DEATH(
		{
			plat_delayed_work w;
			plat_init_delayed_work(&w, leak_lock);
			plat_queue_delayed_work(&w, 1);
			model::advance(1);
		},
		"returned holding a spin lock");
	// Initialising again would wipe the state of an item that the queue still refers to, so a
	// pending item must be cancelled or have run first.
	EXPECT_DEATH(
		{
			plat_delayed_work w;
			plat_init_delayed_work(&w, record);
			plat_queue_delayed_work(&w, 1);
			plat_init_delayed_work(&w, record);
		},
		"INIT_DELAYED_WORK on pending work item");
}

// ---- RCU ----------------------------------------------------------------------------

struct rcu_obj {
	// Must stay the first member: free_obj casts the head it is given straight to the object.
	plat_rcu_head rcu;
	bool *freed; // plain: only the model's ordering makes its use race-free
	int value;   // what readers check
	int retired; // written by the writer just before call_rcu
};

// Filled in by free_obj with the context it ran in. A test may look at it once rcu_barrier has
// returned.
std::atomic<bool> cb_in_task{true};

// Everything needed from the object is read before the final kfree. The check on retired matters
// mostly for the read itself: it makes the callback touch a plain field that the writer stored
// just before call_rcu, so a missing ordering between the two shows up as a data race. Objects
// made without a freed flag carry null there.
void free_obj(plat_rcu_head *head)
{
	auto *o = reinterpret_cast<rcu_obj *>(head);
	cb_in_task = plat_in_task();
	if (o->freed)
		*o->freed = true;
	EXPECT_GE(o->retired, 0);
	plat_kfree(o);
}

// kzalloc clears the rest of the object, so retired starts at 0 and passes the check in free_obj
// even when no writer sets it. The GFP_KERNEL request means this must not be called in softirq or
// inside a read section.
rcu_obj *new_obj(bool *freed, int value = 0)
{
	auto *o = static_cast<rcu_obj *>(plat_kzalloc(sizeof(rcu_obj), PLAT_GFP_KERNEL));
	o->freed = freed;
	o->value = value;
	return o;
}

// A reader thread that holds a read section until told to leave it.
struct held_reader {
	std::atomic<bool> inside{false}, leave{false};
	// The defaults make it a plain RCU reader; another pair may be assigned before start. Both
	// functions run on thread t, which matters for locks, since the model lets only the holder
	// unlock.
	std::function<void()> enter = plat_rcu_read_lock, exit = plat_rcu_read_unlock;
	std::thread t;

	// Returns only once the reader is inside its section, so whatever the caller does next falls
	// within that section.
	void start()
	{
		t = std::thread([this] {
			enter();
			inside = true;
			while (!leave)
				std::this_thread::yield();
			exit();
		});
		while (!inside)
			std::this_thread::yield();
	}
	// Has to be called before the object goes away, because destroying a std::thread that was not
	// joined ends the program.
	void stop()
	{
		leave = true;
		t.join();
	}
};

// The reader enters before call_rcu, so the grace period cannot end until it leaves. The order at
// the end is needed too: rcu_barrier waits for the callback and the callback waits for the reader,
// so calling it before r.stop() would hang. After the barrier the plain bool can be read without a
// race.
TEST_F(Model, ReaderDelaysCallRcuCallback)
{
	held_reader r;
	r.start();
	bool freed = false;
	plat_call_rcu(&new_obj(&freed)->rcu, free_obj);
	EXPECT_EQ(model::rcu_pending(), 1);
	settle();
	EXPECT_FALSE(freed) << "callback ran while a pre-existing reader was inside";
	r.stop();
	plat_rcu_barrier();
	EXPECT_TRUE(freed);
	EXPECT_EQ(model::rcu_pending(), 0);
	EXPECT_FALSE(cb_in_task) << "callbacks run in softirq context";
	EXPECT_EQ(model::live_allocations(), 0);
}

TEST_F(Model, SynchronizeWaitsForEveryKindOfReader)
{
	struct row {
		const char *kind;
		std::function<void()> enter, exit;
	};
	// Static so that the captureless lambdas can reach them. The flags saved by the irqsave row
	// are written and read on the same reader thread.
	static plat_spinlock l;
	static unsigned long flags;
	plat_spin_lock_init(&l);
	const row rows[] = {
		{"rcu_read_lock", plat_rcu_read_lock, plat_rcu_read_unlock},
		{"spin_lock_bh", [] { plat_spin_lock_bh(&l); }, [] { plat_spin_unlock_bh(&l); }},
		{"spin_lock", [] { plat_spin_lock(&l); }, [] { plat_spin_unlock(&l); }},
		{"irqsave", [] { flags = plat_spin_lock_irqsave(&l); },
		 [] { plat_spin_unlock_irqrestore(&l, flags); }},
	};
	// For each kind the writer must still be blocked after the pause and must finish once the
	// reader leaves. Spin lock sections count as readers because, as in current kernels, a grace
	// period also waits for code that runs with preemption, bottom halves or interrupts off.
	for (const row &k : rows) {
		held_reader r;
		r.enter = k.enter;
		r.exit = k.exit;
		r.start();
		std::atomic<bool> done{false};
		std::thread writer([&] {
			plat_synchronize_rcu();
			done = true;
		});
		settle();
		EXPECT_FALSE(done) << "synchronize_rcu returned during a " << k.kind << " section";
		r.stop();
		writer.join();
		EXPECT_TRUE(done) << k.kind;
	}
	// softirq_scope is a reader too.
	std::atomic<bool> inside{false}, leave{false}, done{false};
	// The scope lasts as long as its object and so has no separate enter and exit to hand to
	// held_reader. The same handshake is written out here by hand.
	std::thread softirq([&] {
		model::softirq_scope s;
		inside = true;
		while (!leave)
			std::this_thread::yield();
	});
	while (!inside)
		std::this_thread::yield();
	std::thread writer([&] {
		plat_synchronize_net();
		done = true;
	});
	settle();
	EXPECT_FALSE(done) << "synchronize_net returned during a softirq scope";
	leave = true;
	softirq.join();
	writer.join();
	// Four rows give four synchronize_rcu entries, and the last part adds a single
	// synchronize_net. The second call is traced under its own name only.
	std::vector<std::string> want(std::size(rows), "synchronize_rcu");
	want.push_back("synchronize_net");
	EXPECT_EQ(model::trace(), want);
}

// A thread that has ended must not leave a trace of itself that a grace period would wait for; if
// it did, synchronize_rcu would hang here. The expected trace also shows that call_rcu is not
// recorded, while the barrier after it is.
TEST_F(Model, ExitedReaderThreadsDoNotBlockGracePeriods)
{
	std::vector<std::thread> ts;
	for (int i = 0; i < 32; ++i)
		ts.emplace_back([] {
			plat_rcu_read_lock();
			plat_rcu_read_unlock();
		});
	for (auto &t : ts)
		t.join();
	plat_synchronize_rcu();
	bool freed = false;
	plat_call_rcu(&new_obj(&freed)->rcu, free_obj);
	plat_rcu_barrier();
	EXPECT_TRUE(freed);
	const std::vector<std::string> want = {"synchronize_rcu", "rcu_barrier"};
	EXPECT_EQ(model::trace(), want);
}

// Readers follow a published pointer while a writer replaces it and frees
// the old object after a grace period. Under ASan a premature free is a
// use-after-free; under TSan the model's annotations must make it clean.
TEST_F(Model, ReplaceAndFreeUnderConcurrentReaders)
{
	struct row {
		const char *how;
		std::function<void(rcu_obj *old, int i)> retire;
	};
	const row rows[] = {
		{"synchronize_rcu then kfree",
		 [](rcu_obj *old, int) {
			 plat_synchronize_rcu();
			 // The pointer was swapped before retire was called, so new readers find the new
			 // object, and after the grace period no earlier reader can still hold the old one.
			 // That is what permits a direct kfree.
			 plat_kfree(old);
		 }},
		// Nothing but call_rcu orders this writer's stores before the
		// callback: it never reads and never waits for a grace period.
		{"call_rcu",
		 [](rcu_obj *old, int i) {
			 old->retired = i;
			 plat_call_rcu(&old->rcu, free_obj);
		 }},
	};
	for (const row &r : rows) {
		rcu_obj *current = new_obj(nullptr, 0);
		std::atomic<bool> stop{false};
		std::atomic<long> reads{0}, bad{0};
		std::vector<std::thread> readers;
		for (int i = 0; i < 3; ++i)
			readers.emplace_back([&] {
				while (!stop) {
					plat_rcu_read_lock();
					// The acquire pairs with the release half of the writer's exchange, so a
					// reader that sees a new pointer also sees the value stored before it was
					// published. Values run from 0 for the first object to 300 for the last;
					// anything else counts as bad.
					rcu_obj *o = __atomic_load_n(&current, __ATOMIC_ACQUIRE);
					if (o->value < 0 || o->value > 300)
						++bad;
					++reads;
					plat_rcu_read_unlock();
				}
			});
		std::thread writer([&] {
			for (int i = 1; i <= 300; ++i) {
				rcu_obj *fresh = new_obj(nullptr, i);
				// The exchange publishes the new object and returns the old one in a single step,
				// so each object is retired exactly once.
				r.retire(__atomic_exchange_n(&current, fresh, __ATOMIC_ACQ_REL), i);
			}
		});
		writer.join();
		// The writer may be done before the readers have got going. Waiting for 1000 reads makes
		// sure that the loop was really exercised before it is stopped.
		while (reads < 1000)
			std::this_thread::yield();
		stop = true;
		for (auto &t : readers)
			t.join();
		// Callbacks may still be queued and their objects still count as live, so the barrier has
		// to come before the count is checked. The object published last was never retired and is
		// freed directly, which is allowed because the readers have been joined.
		plat_rcu_barrier();
		plat_kfree(current);
		EXPECT_EQ(bad, 0) << r.how;
		EXPECT_EQ(model::live_allocations(), 0) << r.how;
	}
}

// ---- Per-CPU ------------------------------------------------------------------------

TEST_F(Model, PerCpuBlocksAreSeparateZeroedAndAligned)
{
	model::set_nr_cpus(3);
	std::vector<int> cpus;
	// The walk starts from -1 and ends at a negative result. With three CPUs it yields 0, 1 and 2.
	for (int c = plat_cpu_next_possible(-1); c >= 0; c = plat_cpu_next_possible(c))
		cpus.push_back(c);
	EXPECT_EQ(cpus, (std::vector<int>{0, 1, 2}));

	struct row {
		unsigned long size, align;
	};
	// Two of the pairs have a size that is not a multiple of the alignment: 1 byte at 64 and 100
	// bytes at 32. Blocks packed by size alone would put CPU 1 at a misaligned address there.
	for (const row &r : {row{12, 4}, row{24, 8}, row{1, 64}, row{100, 32}}) {
		void *pcpu = plat_alloc_percpu(r.size, r.align);
		ASSERT_NE(pcpu, nullptr);
		for (int c = 0; c < 3; ++c) {
			auto *b = static_cast<unsigned char *>(plat_per_cpu_ptr(pcpu, c));
			EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % r.align, 0u) << r.align;
			for (unsigned long i = 0; i < r.size; ++i)
				ASSERT_EQ(b[i], 0) << "CPU " << c << " byte " << i;
			// Each CPU's block gets its own pattern, 0x10, 0x11 and 0x12, and the check is a
			// separate loop after all three are written. If CPU 0's block ran into the next one,
			// its last byte would read 0x11.
			std::memset(b, 0x10 + c, r.size);
		}
		for (int c = 0; c < 3; ++c) {
			auto *b = static_cast<unsigned char *>(plat_per_cpu_ptr(pcpu, c));
			EXPECT_EQ(b[0], 0x10 + c);
			EXPECT_EQ(b[r.size - 1], 0x10 + c) << "blocks overlap";
		}
		{
			// Asking for the current CPU's pointer is refused in preemptible context, so the
			// lookup is done inside a softirq scope.
			model::softirq_scope s;
			model::set_cpu(1);
			EXPECT_EQ(plat_smp_processor_id(), 1);
			EXPECT_EQ(plat_this_cpu_ptr(pcpu), plat_per_cpu_ptr(pcpu, 1));
			model::set_cpu(0);
			EXPECT_EQ(plat_this_cpu_ptr(pcpu), plat_per_cpu_ptr(pcpu, 0));
		}
		EXPECT_EQ(model::live_percpu(), 1);
		plat_free_percpu(pcpu);
	}
	plat_free_percpu(nullptr);
	EXPECT_EQ(model::live_percpu(), 0);
	// Four rounds of one allocation and one free give 8 entries. Freeing null and looking up
	// pointers are not traced.
	EXPECT_EQ(model::trace().size(), 8u);
}

TEST_F(Model, CurrentCpuIsPerThread)
{
	model::set_cpu(3);
	int other = -1;
	// A new thread starts on CPU 0 whatever its creator has set. The variable begins at -1 so that
	// 0 has to come from the call.
	std::thread([&] {
		model::softirq_scope s;
		other = plat_smp_processor_id();
	}).join();
	EXPECT_EQ(other, 0);
	model::softirq_scope s;
	EXPECT_EQ(plat_smp_processor_id(), 3);
}

TEST_F(ModelDeathTest, PerCpuMisuseAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			void *p = plat_alloc_percpu(8, 8);
			plat_this_cpu_ptr(p);
		},
		"this_cpu_ptr from preemptible context");
	// After a reset there are four CPUs, numbered 0 to 3, so 4 is the first number out of range.
	EXPECT_DEATH(
		{
			void *p = plat_alloc_percpu(8, 8);
			plat_per_cpu_ptr(p, 4);
		},
		"CPU 4 is not possible");
	EXPECT_DEATH(model::set_cpu(4), "set_cpu\\(4\\)");
}

// ---- Memory and fault injection ---------------------------------------------------

TEST_F(Model, KzallocIsZeroedAndCounted)
{
	auto *p = static_cast<unsigned char *>(plat_kzalloc(100, PLAT_GFP_KERNEL));
	// A request for zero bytes still returns a pointer that is not null. It counts as a live
	// allocation and has to be freed like any other, hence the count of 2.
	auto *q = static_cast<unsigned char *>(plat_kzalloc(0, PLAT_GFP_ATOMIC));
	ASSERT_NE(p, nullptr);
	EXPECT_NE(q, nullptr);
	EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
	for (int i = 0; i < 100; ++i)
		ASSERT_EQ(p[i], 0);
	EXPECT_EQ(model::live_allocations(), 2);
	plat_kfree(p);
	plat_kfree(q);
	plat_kfree(nullptr);
	EXPECT_EQ(model::live_allocations(), 0);
}

int notify_nothing(plat_notifier *, unsigned long, net_device *) { return PLAT_NOTIFY_DONE; }
int show_nothing(seq_file *, void *) { return 0; }

// Each row turns its call into 0 or an errno and undoes a success at once, so four calls in a row
// leave nothing behind. Releasing the null result of a failed allocation or creation is accepted,
// so those rows need no branch.
TEST_F(Model, FaultsFailTheArmedCallOnce)
{
	static plat_notifier nb;
	static const plat_genl_family_desc fam = {"kel_fault", 1, 4, nullptr, nullptr, 0, false, nullptr, 0};
	struct row {
		const char *point;
		int err;
		// 0 or the errno the call failed with; undoes a success
		std::function<int()> call;
	};
	const row rows[] = {
		{"kzalloc", -ENOMEM,
		 [] {
			 void *p = plat_kzalloc(16, PLAT_GFP_KERNEL);
			 plat_kfree(p);
			 return p ? 0 : -ENOMEM;
		 }},
		{"alloc_percpu", -ENOMEM,
		 [] {
			 void *p = plat_alloc_percpu(16, 8);
			 plat_free_percpu(p);
			 return p ? 0 : -ENOMEM;
		 }},
		{"register_netdevice_notifier", -EBUSY,
		 [] {
			 int err = plat_register_netdevice_notifier(&nb, notify_nothing);
			 if (!err)
				 plat_unregister_netdevice_notifier(&nb);
			 return err;
		 }},
		{"genl_register_family", -EINVAL,
		 [] {
			 int err = plat_genl_register_family(&fam);
			 if (!err)
				 plat_genl_unregister_family(&fam);
			 return err;
		 }},
		{"proc_create", -ENOMEM,
		 [] {
			 proc_dir_entry *e = plat_proc_create_net_single("f", 0444, show_nothing);
			 plat_proc_remove(e);
			 return e ? 0 : -ENOMEM;
		 }},
	};
	for (const row &r : rows) {
		// The last argument is how many calls to let through first. With 2, the first two succeed,
		// the third fails with the given error and the fourth succeeds again because the fault is
		// used up. Without that argument the next call fails.
		model::fail_next(r.point, r.err, 2);
		EXPECT_EQ(r.call(), 0) << r.point << ": skipped call 1";
		EXPECT_EQ(r.call(), 0) << r.point << ": skipped call 2";
		EXPECT_EQ(r.call(), r.err) << r.point << ": armed call";
		EXPECT_EQ(r.call(), 0) << r.point << ": fault is one-shot";
	}
	model::fail_next("kzalloc", -ENOMEM);
	model::clear_faults();
	void *p = plat_kzalloc(1, PLAT_GFP_KERNEL);
	EXPECT_NE(p, nullptr) << "cleared faults stay off";
	plat_kfree(p);
}

TEST_F(ModelDeathTest, BadFreesAndUnknownFaultPointsAbort)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// An unknown name has to abort. A misspelt point would otherwise never fire, and the test that
	// armed it would pass without having tested a failure.
	EXPECT_DEATH(model::fail_next("kmalloc", -ENOMEM), "no fault point \"kmalloc\"");
	// Either wording passes, because the second free may be noticed as such or as an access to
	// memory already given back, for example by ASan.
	EXPECT_DEATH(
		{
			void *p = plat_kzalloc(8, PLAT_GFP_KERNEL);
			plat_kfree(p);
			plat_kfree(p);
		},
		"double free|use-after-free");
	EXPECT_DEATH(
		{
			sk_buff *skb = model::skb_alloc(8);
			plat_kfree_skb(skb);
			plat_kfree_skb(skb);
		},
		"double free|use-after-free");
}

// The sequence continues from call to call, so a and b differ, and starts over at reset, so c
// repeats a. Tests can thus rely on the same bytes in each run without getting the same bytes
// twice in a row.
TEST_F(Model, RandomBytesAreDeterministicPerReset)
{
	unsigned char a[13], b[13], c[13];
	plat_get_random_bytes(a, sizeof(a));
	plat_get_random_bytes(b, sizeof(b));
	model::reset();
	plat_get_random_bytes(c, sizeof(c));
	EXPECT_EQ(std::memcmp(a, c, sizeof(a)), 0);
	EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

// ---- Module references and symbols -------------------------------------------------

TEST_F(Model, SymbolsResolveOnlyWhenExportedAndCountReferences)
{
	static int target;
	// Looking up a name that was not exported gives null and takes no reference, but it is traced.
	// That is why three symbol_get entries stand against two symbol_put ones below.
	EXPECT_EQ(plat_symbol_get("br_vlan_helper"), nullptr);
	EXPECT_EQ(model::symbol_refs("br_vlan_helper"), 0);
	model::export_symbol("br_vlan_helper", &target);
	EXPECT_EQ(plat_symbol_get("br_vlan_helper"), &target);
	EXPECT_EQ(plat_symbol_get("br_vlan_helper"), &target);
	EXPECT_EQ(model::symbol_refs("br_vlan_helper"), 2);
	plat_symbol_put("br_vlan_helper");
	plat_symbol_put("br_vlan_helper");
	EXPECT_EQ(model::symbol_refs("br_vlan_helper"), 0);
	const std::vector<std::string> want = {
		"symbol_get br_vlan_helper", "symbol_get br_vlan_helper", "symbol_get br_vlan_helper",
		"symbol_put br_vlan_helper", "symbol_put br_vlan_helper"};
	EXPECT_EQ(model::trace(), want);

	EXPECT_TRUE(plat_module_get());
	EXPECT_TRUE(plat_module_get());
	EXPECT_EQ(model::module_refs(), 2);
	plat_module_put();
	plat_module_put();
	EXPECT_EQ(model::module_refs(), 0);
}

TEST_F(ModelDeathTest, ReferenceUnderflowAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct row {
		const char *what;
		std::function<void()> run;
		const char *message;
	};
	// A created route or neighbour comes with one reference for its creator, so the second release
	// is the one that aborts. A device differs: its first reference belongs to its registration
	// and ends through netdev_destroy, so a lone dev_put already goes too far. Parentheses in the
	// messages are escaped because the text is a regular expression.
	const row rows[] = {
		{"module_put", [] { plat_module_put(); }, "module_put without a matching module_get"},
		{"symbol_put unexported", [] { plat_symbol_put("nothing"); }, "symbol_put\\(nothing\\)"},
		{"symbol_put unheld",
		 [] {
			 static int x;
			 model::export_symbol("sym", &x);
			 plat_symbol_put("sym");
		 },
		 "symbol_put\\(sym\\)"},
		{"dev_put creator's ref",
		 [] { plat_dev_put(model::netdev_create("eth0")); }, "dev_put on eth0 without"},
		{"ip_rt_put twice",
		 [] {
			 rtable *rt = model::route_create(1500);
			 plat_ip_rt_put(rt);
			 plat_ip_rt_put(rt);
		 },
		 "ip_rt_put on a route without"},
		{"neigh_release twice",
		 [] {
			 neighbour *n = model::neigh_create();
			 plat_neigh_release(n);
			 plat_neigh_release(n);
		 },
		 "neigh_release on a neighbour without"},
		{"rt_mtu after release",
		 [] {
			 rtable *rt = model::route_create(1400);
			 plat_ip_rt_put(rt);
			 plat_rt_mtu(rt);
		 },
		 "already released"},
		{"netdev_name after destroy",
		 [] {
			 net_device *d = model::netdev_create("eth1");
			 model::netdev_destroy(d);
			 plat_netdev_name(d);
		 },
		 "after it was unregistered"},
	};
	for (const row &r : rows)
		EXPECT_DEATH(r.run(), r.message) << r.what;
}

// ---- Devices, notifier, routes, frames -------------------------------------------

struct event {
	std::string dev;
	unsigned long what;
	// Lets whole vectors of events be compared at once. The stream operator further down lets a
	// failed comparison print them as "eth0:" and the event number.
	bool operator==(const event &) const = default;
};
std::vector<event> events;
bool hold_on_register;

// When hold_on_register is set, a reference is taken at REGISTER and dropped at UNREGISTER. The
// two must stay paired: without the drop netdev_destroy would abort, still waiting for the device
// to become free.
int record_event(plat_notifier *, unsigned long what, net_device *dev)
{
	events.push_back({plat_netdev_name(dev), what});
	// A listener that keeps a reference while the device exists.
	if (hold_on_register && what == PLAT_NETDEV_REGISTER)
		model::netdev_hold(dev);
	if (hold_on_register && what == PLAT_NETDEV_UNREGISTER)
		plat_dev_put(dev);
	return PLAT_NOTIFY_DONE;
}

std::ostream &operator<<(std::ostream &os, const event &e)
{
	return os << e.dev << ":" << e.what;
}

// A notifier registered late is told about devices that already exist: eth0 gets REGISTER and UP
// replayed, which raises its count to 2. Unregistering it replays the way down for eth0, so the
// listener drops its reference and the count returns to 1. Destroying eth0 afterwards adds no
// event, as nobody is listening.
TEST_F(Model, NotifierSeesDevicesComeAndGoWithReplay)
{
	events.clear();
	hold_on_register = true;
	net_device *eth0 = model::netdev_create("eth0", 1500);
	EXPECT_EQ(plat_netdev_name(eth0), std::string("eth0"));
	EXPECT_EQ(model::netdev_refs(eth0), 1);

	static plat_notifier nb;
	ASSERT_EQ(plat_register_netdevice_notifier(&nb, record_event), 0);
	EXPECT_TRUE(model::netdevice_notifier_registered());
	EXPECT_EQ(model::netdev_refs(eth0), 2);
	net_device *wlan0 = model::netdev_create("wlan0", 1400);
	EXPECT_EQ(model::netdev_refs(wlan0), 2);
	model::netdev_destroy(wlan0);
	plat_unregister_netdevice_notifier(&nb);
	EXPECT_FALSE(model::netdevice_notifier_registered());
	EXPECT_EQ(model::netdev_refs(eth0), 1);
	model::netdev_destroy(eth0);

	const std::vector<event> want = {
		{"eth0", PLAT_NETDEV_REGISTER},   {"eth0", PLAT_NETDEV_UP},
		{"wlan0", PLAT_NETDEV_REGISTER},  {"wlan0", PLAT_NETDEV_UP},
		{"wlan0", PLAT_NETDEV_GOING_DOWN}, {"wlan0", PLAT_NETDEV_DOWN},
		{"wlan0", PLAT_NETDEV_UNREGISTER}, {"eth0", PLAT_NETDEV_GOING_DOWN},
		{"eth0", PLAT_NETDEV_DOWN},       {"eth0", PLAT_NETDEV_UNREGISTER},
	};
	EXPECT_EQ(events, want);
	const std::vector<std::string> calls = {"register_netdevice_notifier",
						"unregister_netdevice_notifier"};
	EXPECT_EQ(model::trace(), calls);
}

// A listener that drops its device reference only after a grace period,
// as packet-path holders do.
struct deferred_put {
	// First member, so that put_after_grace can cast the head back to the whole record.
	plat_rcu_head rcu;
	net_device *dev;
};

void put_after_grace(plat_rcu_head *head)
{
	auto *d = reinterpret_cast<deferred_put *>(head);
	plat_dev_put(d->dev);
	plat_kfree(d);
}

int hold_until_grace(plat_notifier *, unsigned long what, net_device *dev)
{
	EXPECT_TRUE(model::netdevice_notifier_registered()) << "answers under RTNL";
	if (what == PLAT_NETDEV_REGISTER)
		model::netdev_hold(dev);
	if (what == PLAT_NETDEV_UNREGISTER) {
		auto *d = static_cast<deferred_put *>(plat_kzalloc(sizeof(deferred_put), PLAT_GFP_KERNEL));
		d->dev = dev;
		// Only queues the release, so the device still has its extra reference when the notifier
		// returns. netdev_destroy has to cope with that.
		plat_call_rcu(&d->rcu, put_after_grace);
	}
	return PLAT_NOTIFY_DONE;
}

// The count is 2 when destroy begins, and the drop arrives only through an RCU callback. Destroy
// must therefore let pending callbacks run before it decides that a reference has leaked. On
// return none is pending, and the notifier can be taken away.
TEST_F(Model, DestroyWaitsForReferencesDroppedAfterAGracePeriod)
{
	static plat_notifier nb;
	ASSERT_EQ(plat_register_netdevice_notifier(&nb, hold_until_grace), 0);
	net_device *dev = model::netdev_create("wlan1");
	EXPECT_EQ(model::netdev_refs(dev), 2);
	model::netdev_destroy(dev);
	EXPECT_EQ(model::rcu_pending(), 0);
	plat_unregister_netdevice_notifier(&nb);
}

int register_from_notifier(plat_notifier *nb, unsigned long, net_device *)
{
	return plat_register_netdevice_notifier(nb, notify_nothing);
}

TEST_F(ModelDeathTest, DeviceAndNotifierMisuseAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The count of 2 is the registration's own reference plus the extra hold, which nothing ever
	// drops.
	EXPECT_DEATH(
		{
			net_device *d = model::netdev_create("eth0");
			model::netdev_hold(d);
			model::netdev_destroy(d);
		},
		"waiting for eth0 to become free. Usage count = 2");
	EXPECT_DEATH(
		{
			static plat_notifier nb;
			plat_register_netdevice_notifier(&nb, notify_nothing);
			plat_register_netdevice_notifier(&nb, notify_nothing);
		},
		"registered twice");
	EXPECT_DEATH(
		{
			static plat_notifier nb;
			plat_unregister_netdevice_notifier(&nb);
		},
		"not registered");
	// The device has to exist before the notifier is registered: it is the replay for eth0 that
	// calls the function, which then tries to register while RTNL is held.
	EXPECT_DEATH(
		{
			static plat_notifier nb;
			model::netdev_create("eth0");
			plat_register_netdevice_notifier(&nb, register_from_notifier);
		},
		"RTNL is held");
}

// Interface indexes count up from 1 and are not reused: wlan0 has 2, and after it is destroyed a
// new device of the same name gets 3. The default address ends in the index, hence
// 02:00:00:00:00:02 for wlan0.
TEST_F(Model, DevicesHaveIdentityAndAreFoundByName)
{
	net_device *eth0 = model::netdev_create("eth0", 1500);
	net_device *wlan0 = model::netdev_create("wlan0", 0);
	EXPECT_EQ(plat_netdev_ifindex(eth0), 1);
	EXPECT_EQ(plat_netdev_ifindex(wlan0), 2);
	EXPECT_EQ(plat_netdev_mtu(eth0), 1500u);
	EXPECT_EQ(plat_netdev_mtu(wlan0), 0u);
	const unsigned char want[6] = {0x02, 0, 0, 0, 0, 2};
	EXPECT_EQ(std::memcmp(plat_netdev_addr(wlan0), want, 6), 0);
	const unsigned char set[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	model::netdev_set_addr(wlan0, set);
	EXPECT_EQ(std::memcmp(plat_netdev_addr(wlan0), set, 6), 0);
	EXPECT_TRUE(plat_netdev_registered(eth0));

	// A lookup by name returns the device with a reference taken, so the count goes to 2, then to
	// 3 with the hold, and the two puts bring it back to 1. Names must match in full: neither
	// "wlan" nor "wlan00" finds wlan0.
	EXPECT_EQ(plat_dev_get_by_name("wlan0"), wlan0);
	EXPECT_EQ(model::netdev_refs(wlan0), 2);
	plat_dev_hold(wlan0);
	EXPECT_EQ(model::netdev_refs(wlan0), 3);
	plat_dev_put(wlan0);
	plat_dev_put(wlan0);
	EXPECT_EQ(plat_dev_get_by_name("wlan"), nullptr);
	EXPECT_EQ(plat_dev_get_by_name("wlan00"), nullptr);

	model::netdev_destroy(wlan0);
	EXPECT_EQ(plat_dev_get_by_name("wlan0"), nullptr);
	net_device *again = model::netdev_create("wlan0");
	EXPECT_EQ(plat_netdev_ifindex(again), 3);
	model::netdev_destroy(again);
	model::netdev_destroy(eth0);
}

// Copies the names while inside the read section, which the walk needs: the first step aborts
// outside of one.
std::vector<std::string> walk_names()
{
	std::vector<std::string> names;
	plat_rcu_read_lock();
	for (net_device *d = plat_netdev_first_rcu(); d; d = plat_netdev_next_rcu(d))
		names.push_back(plat_netdev_name(d));
	plat_rcu_read_unlock();
	return names;
}

// A walker standing on a device that is being unregistered still gets to
// the rest of the list, and the device's unregistration waits for it.
TEST_F(Model, DeviceWalkToleratesRemovalUnderIt)
{
	net_device *a = model::netdev_create("eth0");
	net_device *b = model::netdev_create("wlan0");
	net_device *c = model::netdev_create("wlan1");
	EXPECT_EQ(walk_names(), (std::vector<std::string>{"eth0", "wlan0", "wlan1"}));

	std::atomic<bool> standing{false}, destroyed{false};
	// The walker reads b after it has left the list. That is allowed because its read section
	// began before the removal and holds back the grace period that netdev_destroy waits for. The
	// loop ends when b is no longer registered, which happens while destroy is still waiting.
	std::thread walker([&] {
		plat_rcu_read_lock();
		net_device *d = plat_netdev_next_rcu(plat_netdev_first_rcu());
		EXPECT_EQ(d, b);
		standing = true;
		while (plat_netdev_registered(b))
			std::this_thread::yield();
		EXPECT_EQ(plat_netdev_next_rcu(plat_netdev_first_rcu()), c) << "unlisted";
		EXPECT_EQ(plat_netdev_next_rcu(d), c) << "the unlisted device leads back into the list";
		settle();
		EXPECT_FALSE(destroyed) << "unregistration waits for the walker";
		plat_rcu_read_unlock();
	});
	while (!standing)
		std::this_thread::yield();
	// Must not start before the walker stands on b, or the walker would find wlan1 in that place.
	// It returns only after the walker has left its read section, and the flag is set after that.
	model::netdev_destroy(b);
	destroyed = true;
	walker.join();
	EXPECT_EQ(walk_names(), (std::vector<std::string>{"eth0", "wlan1"}));
	model::netdev_destroy(a);
	model::netdev_destroy(c);
}

// Two separate functions with different verdicts, so that a listed entry shows whose registration
// it belongs to. The ordering test looks at the entries and does not run them.
unsigned int hook_a(void *, sk_buff *, net_device *) { return PLAT_NF_ACCEPT; }
unsigned int hook_b(void *, sk_buff *, net_device *) { return PLAT_NF_DROP; }

TEST_F(Model, IngressHooksRunInPriorityOrder)
{
	net_device *eth0 = model::netdev_create("eth0");
	net_device *eth1 = model::netdev_create("eth1");
	static plat_nf_hook h[5];
	int tag[5];
	// On eth0 the priorities are h0=10, h1=first, h2=10 and h3=5. Lower values run earlier, giving
	// h1, h3, then the pair at 10 with the later h2 ahead of h0. h4 sits on another device and
	// must not show up in that list.
	const int prio[5] = {10, PLAT_NF_PRI_FIRST, 10, 5, 0};
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(plat_nf_register_ingress(&h[i], eth0, i % 2 ? hook_b : hook_a, &tag[i], prio[i]), 0);
	ASSERT_EQ(plat_nf_register_ingress(&h[4], eth1, hook_a, &tag[4], prio[4]), 0);
	EXPECT_EQ(model::nf_hook_count(), 5);

	auto order = [](const net_device *dev) {
		std::vector<const plat_nf_hook *> out;
		for (const model::nf_hook_entry &e : model::nf_ingress_hooks(dev))
			out.push_back(e.hook);
		return out;
	};
	// Equal priorities: the later registration runs first.
	EXPECT_EQ(order(eth0), (std::vector<const plat_nf_hook *>{&h[1], &h[3], &h[2], &h[0]}));
	EXPECT_EQ(order(eth1), (std::vector<const plat_nf_hook *>{&h[4]}));
	model::nf_hook_entry first = model::nf_ingress_hooks(eth0).front();
	EXPECT_EQ(first.fn, hook_b);
	EXPECT_EQ(first.priv, &tag[1]);
	EXPECT_EQ(first.priority, PLAT_NF_PRI_FIRST);

	plat_nf_unregister_ingress(&h[3]);
	EXPECT_EQ(order(eth0), (std::vector<const plat_nf_hook *>{&h[1], &h[2], &h[0]}));

	// A refused registration leaves nothing behind.
	static plat_nf_hook extra;
	model::fail_next("nf_register_net_hook", -EOPNOTSUPP);
	EXPECT_EQ(plat_nf_register_ingress(&extra, eth0, hook_a, nullptr, 0), -EOPNOTSUPP);
	EXPECT_EQ(plat_nf_register_ingress(&extra, nullptr, hook_a, nullptr, 0), -EINVAL);
	EXPECT_EQ(model::nf_hook_count(), 4);
	// Four accepted registrations plus the one that was made to fail give five entries. The
	// attempt without a device is refused and adds none for eth0.
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "nf_register_net_hook eth0"), 5);

	// h[3] is left out because it was removed above, and removing a hook that is not registered
	// aborts. All hooks must be gone before the devices are destroyed, or that would abort as
	// well.
	for (int i : {0, 1, 2, 4})
		plat_nf_unregister_ingress(&h[i]);
	EXPECT_EQ(model::nf_hook_count(), 0);
	EXPECT_EQ(model::trace().back(), "nf_unregister_net_hook eth1");
	model::netdev_destroy(eth0);
	model::netdev_destroy(eth1);
}

// The same static hook serves several cases because each one runs in its own child process. A
// registration made in one child is unknown to the next, so the lone unregister finds nothing.
TEST_F(ModelDeathTest, HookAndDeviceListMisuseAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	static plat_nf_hook h;
	EXPECT_DEATH(
		{
			net_device *d = model::netdev_create("eth0");
			plat_nf_register_ingress(&h, d, hook_a, nullptr, 0);
			plat_nf_register_ingress(&h, d, hook_a, nullptr, 0);
		},
		"registered twice");
	EXPECT_DEATH(plat_nf_unregister_ingress(&h), "not found");
	EXPECT_DEATH(
		{
			net_device *d = model::netdev_create("wlan0");
			plat_nf_register_ingress(&h, d, hook_a, nullptr, 0);
			model::netdev_destroy(d);
		},
		"wlan0 unregistered with 1 netfilter hook");
	EXPECT_DEATH(plat_netdev_first_rcu(), "outside an RCU read section");
	EXPECT_DEATH(
		{
			plat_rcu_read_lock();
			plat_nf_register_ingress(&h, model::netdev_create("eth0"), hook_a, nullptr, 0);
		},
		"may sleep");
}

// Returns the result of the read unchanged and stores just the bytes that were read, or an empty
// string on error. The count must not exceed the 64 bytes of the buffer.
long read_text(const std::string &path, std::string &out, unsigned long count = 15)
{
	char buf[64] = {};
	long n = plat_read_file(path.c_str(), buf, count);
	out.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
	return n;
}

TEST_F(Model, SysfsServesDeviceStateUnlessTold)
{
	net_device *dev = model::netdev_create("wlan0-v10", 1500);
	std::string text;
	struct row {
		std::function<void()> setup;
		std::string path;
		unsigned long count;
		long result;
		std::string text;
	};
	// The rows are steps on one device and their order matters: mtu is overridden, then emptied,
	// then made to fail, and finally cleared, after which the real 1500 shows again. A count of 2
	// cuts "1500\n" to "15", and an address is 17 characters plus the newline, so 18. The fault in
	// the last row is used up by that row's read.
	const row rows[] = {
		{[] {}, "/sys/class/net/wlan0-v10/mtu", 15, 5, "1500\n"},
		{[] {}, "/sys/class/net/wlan0-v10/mtu", 2, 2, "15"},
		{[] {}, "/sys/class/net/wlan0-v10/address", 32, 18, "02:00:00:00:00:01\n"},
		{[&] { model::sysfs_set(dev, "mtu", "1400\n"); }, "/sys/class/net/wlan0-v10/mtu", 15, 5, "1400\n"},
		{[&] { model::sysfs_set(dev, "mtu", ""); }, "/sys/class/net/wlan0-v10/mtu", 15, 0, ""},
		{[&] { model::sysfs_fail(dev, "mtu", -EIO); }, "/sys/class/net/wlan0-v10/mtu", 15, -EIO, ""},
		{[&] { model::sysfs_clear(dev, "mtu"); }, "/sys/class/net/wlan0-v10/mtu", 15, 5, "1500\n"},
		{[] {}, "/sys/class/net/wlan1/mtu", 15, -ENOENT, ""},
		{[] {}, "/sys/class/net/wlan0-v10/speed", 15, -ENOENT, ""},
		{[] {}, "/sys/class/net/wlan0-v10/mtu/x", 15, -ENOENT, ""},
		{[] {}, "/etc/passwd", 15, -ENOENT, ""},
		{[] { model::fail_next("read_file", -ENOMEM); }, "/sys/class/net/wlan0-v10/mtu", 15, -ENOMEM, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.path);
		r.setup();
		EXPECT_EQ(read_text(r.path, text, r.count), r.result);
		EXPECT_EQ(text, r.text);
	}
	EXPECT_EQ(model::trace().back(), "read_file /sys/class/net/wlan0-v10/mtu");

	// Overrides end with the device.
	model::sysfs_set(dev, "mtu", "9000\n");
	model::netdev_destroy(dev);
	dev = model::netdev_create("wlan0-v10", 1500);
	// The new device has the same name but shows its own mtu, so the override belonged to the old
	// device and not to the path.
	EXPECT_EQ(read_text("/sys/class/net/wlan0-v10/mtu", text), 5);
	EXPECT_EQ(text, "1500\n");
	model::netdev_destroy(dev);
}

TEST_F(Model, RoutesNeighboursAndFrames)
{
	rtable *rt = model::route_create(1420);
	EXPECT_EQ(plat_rt_mtu(rt), 1420u);
	EXPECT_EQ(model::route_refs(rt), 1);
	plat_ip_rt_put(rt);
	plat_ip_rt_put(nullptr);
	EXPECT_EQ(model::route_refs(rt), 0);

	neighbour *n = model::neigh_create();
	EXPECT_EQ(model::neigh_refs(n), 1);
	plat_neigh_release(n);
	plat_neigh_release(nullptr);
	EXPECT_EQ(model::neigh_refs(n), 0);

	// A frame of length zero is a frame like any other and counts as live until it is freed.
	// Freeing null changes no count.
	sk_buff *a = model::skb_alloc(64), *b = model::skb_alloc(0);
	EXPECT_EQ(model::live_skbs(), 2);
	plat_kfree_skb(a);
	plat_kfree_skb(b);
	plat_kfree_skb(nullptr);
	EXPECT_EQ(model::live_skbs(), 0);
	plat_dev_put(nullptr);
}

// ---- Generic netlink -------------------------------------------------------------

TEST_F(Model, GenlFamilyNamesAreExclusive)
{
	const plat_genl_family_desc ours = {"kel_vamo", 5, 20, nullptr, nullptr, 0, false, nullptr, 0};
	const plat_genl_family_desc taken = {"nl80211", 1, 10, nullptr, nullptr, 0, false, nullptr, 0};
	model::genl_register_foreign_family("nl80211");
	// A name can be held by one family at a time, whether another module took it, as here, or this
	// code registered it before. Refused attempts are traced too; the foreign registration is not,
	// since it is test setup.
	EXPECT_EQ(plat_genl_register_family(&taken), -EEXIST);
	ASSERT_EQ(plat_genl_register_family(&ours), 0);
	EXPECT_EQ(plat_genl_register_family(&ours), -EEXIST);
	EXPECT_TRUE(model::genl_family_registered("kel_vamo"));
	plat_genl_unregister_family(&ours);
	EXPECT_FALSE(model::genl_family_registered("kel_vamo"));
	EXPECT_TRUE(model::genl_family_registered("nl80211"));
	const std::vector<std::string> want = {
		"genl_register_family nl80211", "genl_register_family kel_vamo",
		"genl_register_family kel_vamo", "genl_unregister_family kel_vamo"};
	EXPECT_EQ(model::trace(), want);
}

TEST_F(ModelDeathTest, GenlMisuseAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The name does exist, but it was registered as a foreign family. Unregistering goes by who
	// registered it, not by the name alone.
	EXPECT_DEATH(
		{
			model::genl_register_foreign_family("nl80211");
			plat_genl_family_desc d{};
			d.name = "nl80211";
			plat_genl_unregister_family(&d);
		},
		"did not register");
	// The name has 16 characters, one more than the 15 that fit.
	EXPECT_DEATH(
		{
			plat_genl_family_desc d{};
			d.name = "a_name_too_long_";
			plat_genl_register_family(&d);
		},
		"longer than 15");
}

// ---- Leaks and reset -----------------------------------------------------------------

TEST_F(Model, LeaksNameWhatIsLeft)
{
	EXPECT_EQ(model::leaks(), "");
	static plat_notifier nb;
	static const plat_genl_family_desc fam = {"kel_vamo", 5, 20, nullptr, nullptr, 0, false, nullptr, 0};
	static plat_delayed_work w;
	static plat_nf_hook hook;
	struct row {
		const char *needle;
		std::function<void()> leave, clean;
	};
	// Static because one lambda of a row creates the object and the other releases it, and neither
	// captures anything. Rows reuse them, so a row has to clean up before the next one runs.
	static void *p;
	static net_device *dev;
	static rtable *rt;
	static neighbour *n;
	static sk_buff *skb;
	static proc_dir_entry *e;
	const row rows[] = {
		{"1 kzalloc allocation(s) (24 bytes)", [] { p = plat_kzalloc(24, PLAT_GFP_KERNEL); },
		 [] { plat_kfree(p); }},
		{"1 per-CPU block(s)", [] { p = plat_alloc_percpu(8, 8); }, [] { plat_free_percpu(p); }},
		{"1 sk_buff(s)", [] { skb = model::skb_alloc(10); }, [] { plat_kfree_skb(skb); }},
		{"device eth9 still registered (1 reference(s))", [] { dev = model::netdev_create("eth9"); },
		 [] { model::netdev_destroy(dev); }},
		{"1 netfilter hook(s) still registered (on eth8)",
		 [] {
			 dev = model::netdev_create("eth8");
			 plat_nf_register_ingress(&hook, dev, hook_a, nullptr, 0);
		 },
		 [] {
			 plat_nf_unregister_ingress(&hook);
			 model::netdev_destroy(dev);
		 }},
		// Released routes and neighbours are freed after a grace period.
		{"1 route(s)", [] { rt = model::route_create(1500); },
		 [] {
			 plat_ip_rt_put(rt);
			 plat_rcu_barrier();
		 }},
		{"1 neighbour(s)", [] { n = model::neigh_create(); },
		 [] {
			 plat_neigh_release(n);
			 plat_rcu_barrier();
		 }},
		{"1 module reference(s)", [] { plat_module_get(); }, [] { plat_module_put(); }},
		{"symbol peer_sym still held",
		 [] {
			 model::export_symbol("peer_sym", &p);
			 plat_symbol_get("peer_sym");
		 },
		 [] { plat_symbol_put("peer_sym"); }},
		{"netdevice notifier", [] { plat_register_netdevice_notifier(&nb, notify_nothing); },
		 [] { plat_unregister_netdevice_notifier(&nb); }},
		{"genl family kel_vamo", [] { plat_genl_register_family(&fam); },
		 [] { plat_genl_unregister_family(&fam); }},
		{"proc file kel_vamo",
		 [] { e = plat_proc_create_net_single("kel_vamo", 0444, show_nothing); },
		 [] { plat_proc_remove(e); }},
		{"1 delayed work item(s)",
		 [] {
			 plat_init_delayed_work(&w, record);
			 plat_queue_delayed_work(&w, 100);
		 },
		 [] { plat_cancel_delayed_work_sync(&w); }},
		{"inside an RCU read section", plat_rcu_read_lock, plat_rcu_read_unlock},
	};
	for (const row &r : rows) {
		r.leave();
		const std::string left = model::leaks();
		// Looks for the text inside the report instead of comparing the whole, because one row can
		// leave more than one thing: the hook row leaves its device registered too.
		EXPECT_NE(left.find(r.needle), std::string::npos) << left;
		r.clean();
		// The report must be empty again after the cleanup, so that the next row sees nothing but
		// its own leftover. Exporting a symbol is not a leak in itself; holding a reference to it
		// is.
		EXPECT_EQ(model::leaks(), "") << r.needle;
	}
}

TEST_F(ModelDeathTest, ResetAbortsOnLeftovers)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The pattern fixes the order of the report, allocations ahead of devices, with one item per
	// line. The .* stands for the rest of the allocation line.
	EXPECT_DEATH(
		{
			plat_kzalloc(8, PLAT_GFP_KERNEL);
			model::netdev_create("eth3");
			model::reset();
		},
		"left host objects behind:\n1 kzalloc allocation.*\ndevice eth3");
}

// Each setting is moved away from its default first, so that a reset that forgot one of them would
// be caught. The synchronize_rcu call is there to put an entry into the trace.
TEST_F(Model, ResetRestoresDefaults)
{
	model::set_hz(1000);
	model::advance(3);
	model::set_nr_cpus(2);
	model::set_cpu(1);
	plat_printk(6, "x");
	plat_synchronize_rcu();
	model::fail_next("kzalloc", -ENOMEM);
	model::genl_register_foreign_family("other");
	static int x;
	model::export_symbol("sym", &x);

	model::reset();
	EXPECT_EQ(model::jiffies(), 0u);
	EXPECT_EQ(plat_hz(), 100u);
	EXPECT_EQ(model::nr_cpus(), 4);
	{
		model::softirq_scope s;
		EXPECT_EQ(plat_smp_processor_id(), 0);
	}
	EXPECT_TRUE(model::log().empty());
	// Has to be checked before the symbol lookup below, since that call adds an entry of its own.
	EXPECT_TRUE(model::trace().empty());
	EXPECT_FALSE(model::genl_family_registered("other"));
	EXPECT_EQ(plat_symbol_get("sym"), nullptr);
	void *p = plat_kzalloc(1, PLAT_GFP_KERNEL);
	EXPECT_NE(p, nullptr) << "armed faults are cleared";
	plat_kfree(p);
}

} // namespace
