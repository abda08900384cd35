// SPDX-License-Identifier: GPL-2.0
// Model synchronisation: the calling thread's context (softirq, BH, irq
// flags), spin locks, mutexes, RCU on liburcu's memb flavour, and per-CPU
// memory.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include <urcu/urcu-memb.h>

#include "model.h"
#include "model_internal.h"

#if defined(__SANITIZE_THREAD__)
#define KEL_MODEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEL_MODEL_TSAN 1
#endif
#endif

#ifdef KEL_MODEL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace model::detail {

namespace {

// Each thread has its own copy, so the counters in it are plain integers that need no atomics. The
// destructor runs at thread exit.
thread_local thread_ctx tctx;
// Starts at 1 because 0 has two other meanings: a thread without an id yet, and the owner field of
// an unlocked lock.
std::atomic<std::uint32_t> next_thread_id{1};

// TSan cannot see liburcu's grace periods. Every read-side exit releases
// this token and everything that runs after a grace period acquires it, so
// a free after synchronize_rcu (or in a callback) is ordered after the
// readers that could still see the object.
#ifdef KEL_MODEL_TSAN
char rcu_token;
inline void rcu_tsan_release() { __tsan_release(&rcu_token); }
inline void rcu_tsan_acquire() { __tsan_acquire(&rcu_token); }
#else
inline void rcu_tsan_release() {}
inline void rcu_tsan_acquire() {}
#endif

std::atomic<long> rcu_callbacks{0};

// A plain int, not an atomic. Each per-CPU allocation copies it into its header, so a later change
// does not alter the bounds of existing blocks.
int nr_possible = 4;
std::atomic<long> live_pcpu{0};

} // namespace

thread_ctx &ctx() { return tctx; }

// Ids are handed out on a thread's first request and then cached. Relaxed order is enough, since
// only uniqueness matters.
std::uint32_t thread_id()
{
	if (!tctx.id)
		tctx.id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
	return tctx.id;
}

thread_ctx::~thread_ctx()
{
	// liburcu must not lose a reader in the middle of a read section, so an unbalanced exit is
	// fatal here. On liburcu's callback thread rcu_registered stays false, and the unregister
	// below is skipped.
	if (urcu)
		die("thread exits inside an RCU read section (nesting %d)", urcu);
	if (rcu_registered)
		urcu_memb_unregister_thread();
}

// Returns the first match, so the order decides which reason is reported. A softirq_scope raises
// softirq, bh and rcu together and is reported as softirq; plat_spin_lock_bh raises bh and spin
// and is reported as a spin lock. A null result means sleeping is allowed.
const char *atomic_reason()
{
	if (tctx.softirq)
		return "in softirq";
	if (tctx.irqs_off)
		return "with interrupts disabled";
	if (tctx.spin)
		return "holding a spin lock";
	if (tctx.bh)
		return "with bottom halves disabled";
	if (tctx.rcu)
		return "inside an RCU read section";
	return nullptr;
}

void might_sleep(const char *what)
{
	if (const char *why = atomic_reason())
		die("%s may sleep but is called %s", what, why);
}

// A plain RCU read section is left out on purpose: it forbids sleeping in might_sleep, but does
// not count as pinning the thread to a CPU.
bool pinned_to_cpu()
{
	// Bound kworkers cannot migrate either, so work functions qualify.
	return tctx.softirq || tctx.irqs_off || tctx.spin || tctx.bh || tctx.current_work;
}

void rcu_register_self()
{
	// liburcu registers its own callback thread, so registering it again from here must be
	// avoided. For other threads the flag makes this a one-time step.
	if (tctx.rcu_registered || tctx.rcu_lib_thread)
		return;
	urcu_memb_register_thread();
	tctx.rcu_registered = true;
}

// Counts each nested section in urcu, including those opened by spin locks, BH-off and irq-off,
// while tctx.rcu counts only explicit read locks. After plat_spin_lock_bh alone, urcu is 2 and rcu
// is 0.
void rcu_enter()
{
	rcu_register_self();
	urcu_memb_read_lock();
	++tctx.urcu;
}

void rcu_exit()
{
	if (tctx.urcu <= 0)
		die("RCU read unlock without a read section");
	--tctx.urcu;
	// The token must be released before the unlock. Once the outermost unlock is done a grace
	// period may end, and the thread that frees the object could acquire the token too early.
	rcu_tsan_release();
	urcu_memb_read_unlock();
}

void rcu_barrier_quiet()
{
	might_sleep("rcu_barrier");
	rcu_register_self();
	urcu_memb_barrier();
	rcu_tsan_acquire();
}

void synchronize_rcu_quiet()
{
	// Checked first because a grace period waits for existing readers: a thread waiting inside its
	// own read section would never return.
	might_sleep("synchronize_rcu");
	urcu_memb_synchronize_rcu();
	rcu_tsan_acquire();
}

void rcu_drain()
{
	// A barrier costs a wake-up of liburcu's callback thread (~10 ms); reset
	// runs often and usually has nothing queued. Callbacks that queue more
	// callbacks need another round.
	for (int round = 0; round < 100; ++round) {
		// The acquire load pairs with the release decrement in rcu_trampoline, so a count of zero
		// means the effects of the finished callbacks are visible. If callbacks still requeue
		// after 100 rounds, the function returns with the count nonzero, which sync_leaks can
		// report.
		if (rcu_callbacks.load(std::memory_order_acquire) == 0) {
			rcu_tsan_acquire();
			return;
		}
		rcu_barrier_quiet();
	}
}

// Appends one line per leftover and leaves the string untouched if there is none. The block and
// callback counts are global, but the context checks see only the calling thread.
void sync_leaks(std::string &out)
{
	long n = live_pcpu.load();
	if (n)
		out += std::to_string(n) + " per-CPU block(s) not freed\n";
	if (tctx.spin)
		out += "the calling thread holds " + std::to_string(tctx.spin) + " spin lock(s)\n";
	if (tctx.bh)
		out += "the calling thread has bottom halves disabled\n";
	if (tctx.irqs_off)
		out += "the calling thread has interrupts disabled\n";
	if (tctx.rcu)
		out += "the calling thread is inside an RCU read section\n";
	if (tctx.softirq)
		out += "the calling thread is inside a softirq scope\n";
	long cbs = rcu_callbacks.load();
	if (cbs)
		out += std::to_string(cbs) + " RCU callback(s) still pending\n";
}

void sync_reset()
{
	// Restores the default CPU count, and the CPU number of the calling thread only. Lock and
	// section counters are left as they are.
	nr_possible = 4;
	tctx.cpu = 0;
}

} // namespace model::detail

using namespace model::detail;

// ---- Spin locks -----------------------------------------------------------

namespace {

// Which side of RTNL each lock class was first seen on, as lockdep learns
// the order of two locks from the first time one is taken holding the
// other. Kept for the process's life, as lockdep keeps it for a boot.
enum class rtnl_side { inside, outside };
std::mutex rtnl_order_lock;
std::map<const void *, rtnl_side> rtnl_order;

// Records `side` for the class, or dies when it was seen on the other.
void rtnl_order_see(const void *key, const char *name, rtnl_side side)
{
	std::lock_guard<std::mutex> g(rtnl_order_lock);
	auto [it, fresh] = rtnl_order.emplace(key, side);
	if (fresh || it->second == side)
		return;
	if (side == rtnl_side::outside)
		die("lockdep: possible circular locking dependency: rtnl_lock takes RTNL while holding %s, "
		    "which nests inside it",
		    name);
	die("lockdep: possible circular locking dependency: %s taken while holding RTNL, which nests "
	    "inside it",
	    name);
}

// lockdep's class check: a lock may not be taken while the thread holds
// another lock of the same class (same init call site).
void class_acquire(const void *key, const char *name)
{
	thread_ctx &c = ctx();
	if (c.rtnl)
		rtnl_order_see(key, name, rtnl_side::inside);
	for (int i = 0; i < c.nheld; ++i)
		if (c.held[i] == key)
			die("lockdep: possible recursive locking: %s taken while holding %s of the same class",
			    name, c.held_name[i]);
	if (c.nheld == thread_ctx::max_held)
		die("lockdep: more than %d locks held", thread_ctx::max_held);
	c.held[c.nheld] = key;
	c.held_name[c.nheld] = name;
	++c.nheld;
}

void class_release(const void *key)
{
	thread_ctx &c = ctx();
	// Searches from the newest entry and closes the gap, so locks may be released in any order.
	// With A, B, C held, releasing B finds i = 1, moves C into slot 1 and leaves nheld at 2.
	for (int i = c.nheld - 1; i >= 0; --i) {
		if (c.held[i] != key)
			continue;
		for (int j = i; j + 1 < c.nheld; ++j) {
			c.held[j] = c.held[j + 1];
			c.held_name[j] = c.held_name[j + 1];
		}
		--c.nheld;
		return;
	}
}

constexpr std::uint32_t spin_magic = 0xdead4ead; // the kernel's SPINLOCK_MAGIC

// `owner` holds the owner's thread id, 0 when unlocked. A zero-filled
// storage has no magic: taking it is the kernel's "spinlock bad magic".
struct model_spinlock {
	std::atomic<std::uint32_t> owner;
	std::uint32_t magic;
	const void *key;
	const char *name;
};
// The lock is built inside the caller's plat_spinlock storage, so it must fit there in both size
// and alignment.
static_assert(sizeof(model_spinlock) <= sizeof(plat_spinlock));
static_assert(alignof(model_spinlock) <= alignof(plat_spinlock));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

model_spinlock *as_lock(plat_spinlock *l)
{
	auto *s = reinterpret_cast<model_spinlock *>(l);
	if (s->magic != spin_magic)
		die("spin lock %p used before plat_spin_lock_init (spinlock bad magic)",
		    static_cast<void *>(l));
	return s;
}

void spin_acquire(plat_spinlock *l)
{
	model_spinlock *s = as_lock(l);
	const std::uint32_t me = thread_id();
	// Relaxed is enough: only this thread ever stores its own id, so it cannot read a stale match.
	if (s->owner.load(std::memory_order_relaxed) == me)
		die("spin lock %s (%p) taken again by the thread that holds it (self-deadlock)", s->name,
		    static_cast<void *>(l));
	class_acquire(s->key, s->name);
	// Holding a spin lock also counts as an RCU read section, so a grace period cannot end while
	// it is held. spin_release closes the section.
	rcu_enter();
	for (;;) {
		// Reset on each pass because a failed exchange overwrites it with the value found. The
		// weak form may also fail without cause, which the loop absorbs.
		std::uint32_t expected = 0;
		if (s->owner.compare_exchange_weak(expected, me, std::memory_order_acquire,
						   std::memory_order_relaxed))
			break;
		std::this_thread::yield();
	}
	++ctx().spin;
}

void spin_release(plat_spinlock *l)
{
	model_spinlock *s = as_lock(l);
	const std::uint32_t owner = s->owner.load(std::memory_order_relaxed);
	if (owner != thread_id())
		die("spin unlock of %s (%p) by a thread that does not hold it (owner %u)", s->name,
		    static_cast<void *>(l), owner);
	// The bookkeeping is undone while the lock is still owned, and s->key is read before the store
	// that lets another thread in. The read section ends last, so memory whose release waits for a
	// grace period outlives that store.
	--ctx().spin;
	class_release(s->key);
	s->owner.store(0, std::memory_order_release);
	rcu_exit();
}

void bh_disable()
{
	++ctx().bh;
	rcu_enter();
}

void bh_enable()
{
	// Tests bh itself rather than the RCU nesting, which may be positive because of other
	// sections.
	if (ctx().bh <= 0)
		die("bottom halves enabled more often than disabled");
	--ctx().bh;
	rcu_exit();
}

// The saved flags carry the x86 interrupt-enable bit, as the kernel's do.
constexpr unsigned long irq_enabled_flag = 0x200;

} // namespace

void plat_spin_lock_init_key(struct plat_spinlock *l, const char *name,
			     struct plat_lock_class_key *key)
{
	// Builds the lock in place, overwriting whatever the storage held. The name pointer is kept,
	// not copied, so the string must outlive the lock.
	new (l) model_spinlock{{0}, spin_magic, key, name ? name : "(unnamed)"};
}

void plat_spin_lock(struct plat_spinlock *l) { spin_acquire(l); }

void plat_spin_unlock(struct plat_spinlock *l) { spin_release(l); }

void plat_spin_lock_bh(struct plat_spinlock *l)
{
	// BH goes off before the lock is taken and comes back on after it is released, so the lock is
	// never held with BH enabled by this pair.
	bh_disable();
	spin_acquire(l);
}

void plat_spin_unlock_bh(struct plat_spinlock *l)
{
	spin_release(l);
	bh_enable();
}

unsigned long plat_spin_lock_irqsave(struct plat_spinlock *l)
{
	thread_ctx &c = ctx();
	// The flags record the state before the call, which makes nesting work. An outer call returns
	// 0x200 and an inner one 0; restoring the inner flags keeps interrupts off, and restoring the
	// outer ones turns them on.
	unsigned long flags = c.irqs_off ? 0 : irq_enabled_flag;
	c.irqs_off = true;
	// This read section belongs to the irq-off state, and spin_acquire opens a second one. The
	// unlock closes both.
	rcu_enter();
	spin_acquire(l);
	return flags;
}

void plat_spin_unlock_irqrestore(struct plat_spinlock *l, unsigned long flags)
{
	spin_release(l);
	thread_ctx &c = ctx();
	if (!c.irqs_off)
		die("spin_unlock_irqrestore with interrupts already enabled");
	c.irqs_off = !(flags & irq_enabled_flag);
	rcu_exit();
}

// ---- Mutexes --------------------------------------------------------------

namespace {

constexpr std::uint32_t mutex_magic = 0x6d757478;

// state: 0 unlocked, 1 locked, 2 locked with waiters.
struct model_mutex {
	std::atomic<std::uint32_t> state;
	std::atomic<std::uint32_t> owner;
	const char *name;
	const void *key;
	std::uint32_t magic;
};
static_assert(sizeof(model_mutex) <= sizeof(plat_mutex));
static_assert(alignof(model_mutex) <= alignof(plat_mutex));

model_mutex *as_mutex(const plat_mutex *m)
{
	auto *mm = reinterpret_cast<model_mutex *>(const_cast<plat_mutex *>(m));
	if (mm->magic != mutex_magic)
		die("mutex %p used before plat_mutex_init", static_cast<const void *>(m));
	return mm;
}

} // namespace

void plat_mutex_init_key(struct plat_mutex *m, const char *name, struct plat_lock_class_key *key)
{
	auto *mm = new (m) model_mutex{{0}, {0}, name ? name : "(unnamed)", key, 0};
	mm->magic = mutex_magic;
}

void plat_mutex_lock(struct plat_mutex *m)
{
	model_mutex *mm = as_mutex(m);
	// A mutex may block, so the context is checked even when the lock is free. Holding a mutex
	// raises none of the atomic counters, so its holder may still sleep.
	might_sleep("mutex_lock");
	const std::uint32_t me = thread_id();
	if (mm->owner.load(std::memory_order_relaxed) == me)
		die("mutex %s taken again by the thread that holds it (self-deadlock)", mm->name);
	class_acquire(mm->key, mm->name);
	std::uint32_t c = 0;
	// The uncontended path goes from 0 to 1. On failure c holds the state found, and 2 means a
	// waiter is already marked, so the exchange can be skipped.
	if (!mm->state.compare_exchange_strong(c, 1, std::memory_order_acquire)) {
		if (c != 2)
			c = mm->state.exchange(2, std::memory_order_acquire);
		while (c != 0) {
			mm->state.wait(2, std::memory_order_relaxed);
			// Taking the lock with 2 rather than 1 is deliberate, since other waiters may remain.
			// Example: A holds it at 1; B swaps in 2, gets 1 and sleeps; A's unlock gets 2 and
			// wakes B; B swaps in 2 again, gets 0 and owns the lock. B's unlock then notifies even
			// if nobody waits, which is harmless.
			c = mm->state.exchange(2, std::memory_order_acquire);
		}
	}
	mm->owner.store(me, std::memory_order_relaxed);
}

void plat_mutex_unlock(struct plat_mutex *m)
{
	model_mutex *mm = as_mutex(m);
	if (mm->owner.load(std::memory_order_relaxed) != thread_id())
		die("mutex %s unlocked by a thread that does not hold it", mm->name);
	class_release(mm->key);
	// The owner must be cleared before the state. After the exchange another thread may already
	// have stored its id, and a late clear would erase it.
	mm->owner.store(0, std::memory_order_relaxed);
	if (mm->state.exchange(0, std::memory_order_release) == 2)
		mm->state.notify_one();
}

void plat_assert_mutex_held(const struct plat_mutex *m)
{
	model_mutex *mm = as_mutex(m);
	if (mm->owner.load(std::memory_order_relaxed) != thread_id())
		die("lockdep: mutex %s is not held by the calling thread", mm->name);
}

// ---- RCU ------------------------------------------------------------------

namespace {

// The liburcu head sits in the first 16 bytes; the logic's callback in the
// third pointer.
struct model_rcu_head {
	// Must stay the first member: rcu_trampoline casts the liburcu head straight back to the whole
	// structure.
	struct rcu_head urcu;
	plat_rcu_fn fn;
};
static_assert(sizeof(model_rcu_head) <= sizeof(plat_rcu_head));
static_assert(offsetof(model_rcu_head, fn) == 2 * sizeof(void *));

void rcu_trampoline(struct rcu_head *uh)
{
	rcu_tsan_acquire();
	thread_ctx &c = ctx();
	// Tells rcu_register_self to leave this thread alone if the callback takes locks or read
	// sections.
	c.rcu_lib_thread = true;
	auto *h = reinterpret_cast<model_rcu_head *>(uh);
	// Copied out first, because the callback may free the object that contains the head.
	plat_rcu_fn fn = h->fn;
	// Callbacks run in softirq in the kernel: they may not sleep.
	++c.softirq;
	++c.bh;
	fn(reinterpret_cast<plat_rcu_head *>(h));
	// Both counters were raised by one above, so exactly 1 means the callback was balanced.
	// Anything else would leak into the next callback on this thread.
	if (c.softirq != 1 || c.bh != 1 || c.spin || c.irqs_off || c.rcu)
		die("RCU callback %p returned with a lock, BH-off, irq-off or RCU section left over",
		    reinterpret_cast<void *>(fn));
	--c.softirq;
	--c.bh;
	// Whoever waits in rcu_barrier sees what the callback did.
	rcu_tsan_release();
	// Counted down only after the callback has returned. A callback that queues another adds to
	// the count before this subtraction, so the count does not touch zero between the two.
	rcu_callbacks.fetch_sub(1, std::memory_order_release);
}

} // namespace

void plat_rcu_read_lock(void)
{
	rcu_enter();
	++ctx().rcu;
}

void plat_rcu_read_unlock(void)
{
	thread_ctx &c = ctx();
	// Tests the explicit count, so a stray unlock is caught even while a spin lock or BH-off keeps
	// the liburcu nesting positive.
	if (c.rcu <= 0)
		die("rcu_read_unlock without rcu_read_lock");
	--c.rcu;
	rcu_exit();
}

void plat_synchronize_rcu(void)
{
	might_sleep("synchronize_rcu");
	trace("synchronize_rcu");
	urcu_memb_synchronize_rcu();
	rcu_tsan_acquire();
}

void plat_synchronize_net(void)
{
	might_sleep("synchronize_net");
	trace("synchronize_net");
	urcu_memb_synchronize_rcu();
	rcu_tsan_acquire();
}

// A program may exit (a fuzzer's time limit, say) while liburcu's thread
// still runs callbacks, which use the model's globals. Registered at the
// first call_rcu, after every global exists, the drain runs before any of
// them is destroyed.
static void drain_rcu_at_exit() { rcu_drain(); }

void plat_call_rcu(struct plat_rcu_head *head, plat_rcu_fn fn)
{
	static std::once_flag at_exit;
	std::call_once(at_exit, [] { std::atexit(drain_rcu_at_exit); });
	auto *h = reinterpret_cast<model_rcu_head *>(head);
	h->fn = fn;
	rcu_register_self();
	// Counted before queueing, since the callback may run and subtract at once on liburcu's
	// thread.
	rcu_callbacks.fetch_add(1, std::memory_order_relaxed);
	// What the caller did before call_rcu happens before the callback.
	rcu_tsan_release();
	urcu_memb_call_rcu(&h->urcu, rcu_trampoline);
}

void plat_rcu_barrier(void)
{
	trace("rcu_barrier");
	rcu_barrier_quiet();
}

// ---- Per-CPU memory -------------------------------------------------------

namespace {

constexpr std::uint64_t pcpu_magic = 0x70637075626c6b21ull;

// The cookie the logic holds; its blocks follow in one allocation.
struct pcpu_header {
	std::uint64_t magic;
	// The CPU count at allocation time, which bounds later lookups.
	int nr;
	std::size_t stride;
	std::size_t align;
	unsigned char *blocks;
};

pcpu_header *as_pcpu(void *pcpu)
{
	auto *h = static_cast<pcpu_header *>(pcpu);
	if (h->magic != pcpu_magic)
		die("per-CPU cookie %p is not from plat_alloc_percpu (or was freed)", pcpu);
	return h;
}

} // namespace

void *plat_alloc_percpu(unsigned long size, unsigned long align)
{
	might_sleep("alloc_percpu");
	trace("alloc_percpu");
	// An injected fault looks to the caller like running out of memory: a null return with nothing
	// allocated.
	if (fault("alloc_percpu"))
		return nullptr;
	// A power of two shares no bit with its predecessor. 16 & 15 is 0 and passes; 24 & 23 is 16
	// and is refused. Zero needs its own test.
	if (align == 0 || (align & (align - 1)))
		die("alloc_percpu: alignment %lu is not a power of two", align);
	if (align < alignof(std::max_align_t))
		align = alignof(std::max_align_t);
	// Rounds the size up so that each CPU's block is aligned. With an alignment of 16, a size of
	// 20 gives 35 / 16 * 16 = 32, so CPU 3's block starts at byte 96. A size of 0 still gets one
	// alignment unit, which keeps the blocks distinct.
	std::size_t stride = (size + align - 1) / align * align;
	if (!stride)
		stride = align;
	auto *blocks = static_cast<unsigned char *>(::operator new(
		stride * static_cast<std::size_t>(nr_possible), std::align_val_t(align), std::nothrow));
	if (!blocks)
		return nullptr;
	std::memset(blocks, 0, stride * static_cast<std::size_t>(nr_possible));
	auto *h = new pcpu_header{pcpu_magic, nr_possible, stride, align, blocks};
	live_pcpu.fetch_add(1, std::memory_order_relaxed);
	return h;
}

void plat_free_percpu(void *pcpu)
{
	// Freeing null does nothing and leaves no trace entry.
	if (!pcpu)
		return;
	pcpu_header *h = as_pcpu(pcpu);
	trace("free_percpu");
	h->magic = 0;
	::operator delete(h->blocks, std::align_val_t(h->align));
	delete h;
	live_pcpu.fetch_sub(1, std::memory_order_relaxed);
}

void *plat_per_cpu_ptr(void *pcpu, int cpu)
{
	pcpu_header *h = as_pcpu(pcpu);
	// Any possible CPU may be asked for from any context; only plat_this_cpu_ptr requires the
	// caller to be pinned.
	if (cpu < 0 || cpu >= h->nr)
		die("per_cpu_ptr: CPU %d is not possible (%d CPUs)", cpu, h->nr);
	return h->blocks + static_cast<std::size_t>(cpu) * h->stride;
}

void *plat_this_cpu_ptr(void *pcpu)
{
	// An unpinned kernel thread could migrate between getting the pointer and using it, so such a
	// call is fatal here although the model's CPU number changes only on request.
	if (!pinned_to_cpu())
		die("this_cpu_ptr from preemptible context (no softirq, BH-off, spin lock or work item)");
	return plat_per_cpu_ptr(pcpu, ctx().cpu);
}

int plat_smp_processor_id(void)
{
	if (!pinned_to_cpu())
		die("smp_processor_id from preemptible context (no softirq, BH-off, spin lock or work item)");
	return ctx().cpu;
}

int plat_cpu_next_possible(int cpu)
{
	// Start with a negative value and stop at -1. With 4 CPUs the sequence is 0, 1, 2, 3, -1.
	int next = cpu < 0 ? 0 : cpu + 1;
	return next < nr_possible ? next : -1;
}

// ---- Test-facing API ------------------------------------------------------

namespace model {

void set_nr_cpus(int n)
{
	if (n < 1 || n > 64)
		die("set_nr_cpus(%d): 1..64 CPUs", n);
	// Live allocations have blocks only for the old count, so a larger one would let iteration
	// reach CPUs they do not cover.
	if (live_pcpu.load())
		die("set_nr_cpus while per-CPU blocks are allocated");
	nr_possible = n;
	// Only the calling thread is moved back to CPU 0; other threads keep their number.
	if (ctx().cpu >= n)
		ctx().cpu = 0;
}

int nr_cpus() { return nr_possible; }

void set_cpu(int cpu)
{
	if (cpu < 0 || cpu >= nr_possible)
		die("set_cpu(%d): %d possible CPUs", cpu, nr_possible);
	ctx().cpu = cpu;
}

long live_percpu() { return live_pcpu.load(); }

long rcu_pending() { return rcu_callbacks.load(); }

// Raises softirq, BH-off and an explicit RCU read section together, so code in the scope may not
// sleep but may use this_cpu_ptr. The destructor undoes them in reverse order.
softirq_scope::softirq_scope()
{
	thread_ctx &c = ctx();
	++c.softirq;
	++c.bh;
	plat_rcu_read_lock();
}

softirq_scope::~softirq_scope()
{
	plat_rcu_read_unlock();
	thread_ctx &c = ctx();
	--c.bh;
	--c.softirq;
}

} // namespace model

namespace model::detail {

void rtnl_order_held()
{
	thread_ctx &c = ctx();
	for (int i = 0; i < c.nheld; ++i)
		rtnl_order_see(c.held[i], c.held_name[i], rtnl_side::outside);
}

} // namespace model::detail
