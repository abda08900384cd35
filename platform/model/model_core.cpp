// SPDX-License-Identifier: GPL-2.0
// Model core: reset and leak checks, memory accounting, the trace of host
// calls, fault injection, the kernel log and randomness.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "model.h"
#include "model_internal.h"

namespace model::detail {

// Prints one prefixed line to stderr and aborts. It does not return, so callers need no recovery
// path after it.
void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fputs("model: ", stderr);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
	va_end(ap);
	std::fflush(stderr);
	std::abort();
}

namespace {

std::mutex trace_lock;
std::vector<std::string> trace_entries;
// Read before trace_lock is taken, so a disabled trace costs no locking.
std::atomic<bool> tracing{true};

struct armed_fault {
	int err;
	int skip;
};
std::mutex fault_lock;
std::map<std::string, armed_fault, std::less<>> faults;
const char *const fault_points[] = {
	"kzalloc", "alloc_percpu", "register_netdevice_notifier",
	"genl_register_family", "genlmsg_new", "proc_create", "nf_register_net_hook", "read_file",
	"alloc_skb", "skb_clone", "skb_copy", "pskb_expand_head", "ip_route_output_key",
	"neigh_create", "call_usermodehelper", "module_get", "alloc_netdev", "register_netdev",
	"dev_change_flags",
};

std::mutex log_lock;
std::vector<log_line> log_lines;
std::atomic<bool> echo{false};

// kzalloc header: lets kfree reject pointers it never handed out and
// double frees, also in builds without ASan. The magic sits past the bytes
// the C library's allocator reuses for its free lists.
constexpr std::uint64_t alloc_magic = 0x6b7a616c6c6f6321ull;
constexpr std::uint64_t freed_magic = 0x6672656564212121ull;
// The header takes 16 + 8 + 8 = 32 bytes, and with the 16-byte alignment the payload right behind
// it stays aligned to 16.
struct alignas(16) alloc_header {
	std::uint64_t allocator_scratch[2];
	std::uint64_t size;
	std::uint64_t magic;
};
std::atomic<long> live_allocs{0};
std::atomic<long> live_bytes{0};

constexpr std::uint64_t random_seed = 0x6b656c5f76616d6full;
std::atomic<std::uint64_t> random_state{random_seed};
std::mutex random_lock;
std::vector<unsigned char> random_queued; // handed out first, front to back

} // namespace

void trace(std::string entry)
{
	if (!tracing.load(std::memory_order_relaxed))
		return;
	std::lock_guard<std::mutex> g(trace_lock);
	trace_entries.push_back(std::move(entry));
}

// A fault fires once. Armed with skip 2, the first two calls count it down and return nullopt, the
// third returns err and disarms the point, and the fourth passes again.
std::optional<int> fault(std::string_view point)
{
	std::lock_guard<std::mutex> g(fault_lock);
	auto it = faults.find(point);
	if (it == faults.end())
		return std::nullopt;
	if (it->second.skip > 0) {
		--it->second.skip;
		return std::nullopt;
	}
	// Copied out first, because the erase invalidates the iterator.
	int err = it->second.err;
	faults.erase(it);
	return err;
}

} // namespace model::detail

using namespace model::detail;

// ---- Kernel log -----------------------------------------------------------

void plat_printk(int level, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string text = vformat(fmt, ap);
	va_end(ap);
	// printk ends a record that lacks a newline.
	if (text.empty() || text.back() != '\n')
		text += '\n';
	// Must stay ahead of the push_back below, which moves text away.
	if (echo.load(std::memory_order_relaxed))
		std::fprintf(stderr, "<%d>%s", level, text.c_str());
	std::lock_guard<std::mutex> g(log_lock);
	log_lines.push_back({level, std::move(text)});
}

// ---- Memory ---------------------------------------------------------------

void *plat_kzalloc(unsigned long size, enum plat_gfp gfp)
{
	if (gfp == PLAT_GFP_KERNEL)
		might_sleep("kzalloc(GFP_KERNEL)");
	// Only the presence of a fault matters here: its err value is dropped and the caller sees a
	// null pointer.
	if (fault("kzalloc"))
		return nullptr;
	void *raw = std::calloc(1, sizeof(alloc_header) + size);
	if (!raw)
		return nullptr;
	auto *h = static_cast<alloc_header *>(raw);
	h->magic = alloc_magic;
	h->size = size;
	live_allocs.fetch_add(1, std::memory_order_relaxed);
	live_bytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
	// Callers get the address just past the header; plat_kfree steps back by one header to find it
	// again.
	return h + 1;
}

void plat_kfree(const void *p)
{
	if (!p)
		return;
	auto *h = const_cast<alloc_header *>(static_cast<const alloc_header *>(p)) - 1;
	if (h->magic == freed_magic)
		die("kfree(%p): double free", p);
	if (h->magic != alloc_magic)
		die("kfree(%p): not a kzalloc pointer (or its header was overwritten)", p);
	h->magic = freed_magic;
	live_allocs.fetch_sub(1, std::memory_order_relaxed);
	// The size comes from the header, so this has to precede the free.
	live_bytes.fetch_sub(static_cast<long>(h->size), std::memory_order_relaxed);
	std::free(h);
}

// ---- Randomness -----------------------------------------------------------

void plat_get_random_bytes(void *buf, int len)
{
	// splitmix64: deterministic from reset, and safe to call concurrently.
	auto *out = static_cast<unsigned char *>(buf);
	{
		std::lock_guard<std::mutex> g(random_lock);
		// A negative len counts as 0. With 3 bytes queued and len 10, 3 come from the queue and
		// the generator supplies the other 7.
		std::size_t n = std::min(random_queued.size(), static_cast<std::size_t>(len > 0 ? len : 0));
		// An empty vector's data() may be null, which memcpy must not be given.
		if (n)
			std::memcpy(out, random_queued.data(), n);
		random_queued.erase(random_queued.begin(), random_queued.begin() + static_cast<long>(n));
		out += n;
		len -= static_cast<int>(n);
	}
	while (len > 0) {
		// fetch_add returns the old state, so the increment is added again to get this caller's
		// own new state. Concurrent callers therefore never mix the same step.
		std::uint64_t z = random_state.fetch_add(0x9e3779b97f4a7c15ull,
							 std::memory_order_relaxed) +
				  0x9e3779b97f4a7c15ull;
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		z ^= z >> 31;
		// The last block may be partial: len 12 takes 8 bytes, then 4, and the unused 4 are
		// discarded.
		int n = len < 8 ? len : 8;
		std::memcpy(out, &z, static_cast<std::size_t>(n));
		out += n;
		len -= n;
	}
}

// ---- Test-facing API ------------------------------------------------------

namespace model {

namespace {
std::vector<test_double> test_doubles;
} // namespace

void add_test_double(const test_double &d) { test_doubles.push_back(d); }

void detail::test_doubles_device_gone(net_device *dev)
{
	for (const test_double &d : test_doubles)
		if (d.device_gone)
			d.device_gone(dev);
}

const char *atomic_context() { return detail::atomic_reason(); }

bool holds_rtnl() { return detail::rtnl_held(); }

bool rcu_read_held() { return detail::ctx().rcu > 0; }

std::string leaks()
{
	std::string out;
	long n = live_allocs.load();
	if (n)
		out += std::to_string(n) + " kzalloc allocation(s) (" +
		       std::to_string(live_bytes.load()) + " bytes) not freed\n";
	sync_leaks(out);
	work_leaks(out);
	net_leaks(out);
	route_leaks(out);
	genl_leaks(out);
	nf_leaks(out);
	skb_leaks(out);
	module_leaks(out);
	for (const test_double &d : test_doubles)
		if (d.leaks)
			d.leaks(out);
	return out;
}

void reset()
{
	rcu_drain();
	std::string left = leaks();
	if (!left.empty()) {
		std::fprintf(stderr, "model: reset: the previous test left host objects behind:\n%s",
			     left.c_str());
		std::fflush(stderr);
		std::abort();
	}
	sync_reset();
	work_reset();
	defrag_reset();
	route_reset();
	net_reset();
	genl_reset();
	nf_reset();
	skb_reset();
	module_reset();
	umh_reset();
	for (const test_double &d : test_doubles)
		if (d.reset)
			d.reset();
	clear_log();
	clear_trace();
	set_trace(true);
	clear_faults();
	echo_log(false);
	random_state.store(random_seed);
	std::lock_guard<std::mutex> g(random_lock);
	random_queued.clear();
}

// Appends to what is already queued; plat_get_random_bytes uses these bytes up before it generates
// its own.
void queue_random_bytes(std::vector<unsigned char> bytes)
{
	std::lock_guard<std::mutex> g(random_lock);
	random_queued.insert(random_queued.end(), bytes.begin(), bytes.end());
}

long live_allocations() { return live_allocs.load(); }

// Hands out the live vector without log_lock, so read it only while no other thread logs. Later
// records and clear_log() show through the reference.
const std::vector<log_line> &log() { return log_lines; }

// Counts matching records, not occurrences: a record holding the needle twice adds 1, and an empty
// needle matches every record.
int log_count(std::string_view needle)
{
	std::lock_guard<std::mutex> g(log_lock);
	int n = 0;
	for (const auto &l : log_lines)
		if (l.text.find(needle) != std::string::npos)
			++n;
	return n;
}

void clear_log()
{
	std::lock_guard<std::mutex> g(log_lock);
	log_lines.clear();
}

void echo_log(bool on) { echo.store(on); }

// The same terms as log(): a live reference taken without trace_lock, to be read while nothing is
// being traced.
const std::vector<std::string> &trace() { return trace_entries; }

void clear_trace()
{
	std::lock_guard<std::mutex> g(trace_lock);
	trace_entries.clear();
}

// Switching off stops new entries but keeps those already recorded.
void set_trace(bool on) { tracing.store(on); }

// Arms a failure for the call to point that follows skip successful ones. An unknown name or a
// negative skip aborts, so a misspelt point cannot pass as a fault that never fired.
void fail_next(std::string_view point, int err, int skip)
{
	bool known = false;
	for (const char *p : fault_points)
		known = known || point == p;
	if (!known)
		die("fail_next: no fault point \"%.*s\"", static_cast<int>(point.size()),
		    point.data());
	if (skip < 0)
		die("fail_next: negative skip %d", skip);
	std::lock_guard<std::mutex> g(fault_lock);
	// Each point holds one fault at most: arming it again replaces both err and the remaining skip
	// count.
	faults.insert_or_assign(std::string(point), armed_fault{err, skip});
}

void clear_faults()
{
	std::lock_guard<std::mutex> g(fault_lock);
	faults.clear();
}

} // namespace model
