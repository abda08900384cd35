// SPDX-License-Identifier: GPL-2.0
//
// Test-facing side of the userspace model of the kernel. The logic never
// includes this; tests, benchmarks and the demo drive and inspect the model
// through it. Everything here is deterministic except what a test runs on its
// own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct net_device;
struct rtable;
struct neighbour;
struct sk_buff;

namespace model {

// The model is strict where the kernel would hang, oops or warn: it prints
// "model: <what>" and aborts on sleeping calls in atomic context (softirq,
// BH or interrupts off, spin lock held, RCU read section), re-taking a held
// lock, taking a lock while holding another of the same class (one class per
// init call site, as lockdep has it), using a lock before its init ("spinlock
// bad magic"), unlocking a lock the thread does not hold, reference underflows,
// use of released routes and unregistered devices, double registrations and
// unregistering what is not registered, this_cpu_ptr and smp_processor_id
// outside softirq/BH-off/spin-locked/work context, and printk conversions the
// kernel would print differently. As in the kernel, spin-locked, BH-off and
// irq-off regions are RCU readers, RCU callbacks run as softirq, and
// registering the notifier replays REGISTER and then UP for each device (all
// model devices are up); netdev_create sends the same pair.

// A fresh kernel: clock at tick 0 with 100 ticks per second, 4 possible CPUs,
// current CPU 0, empty log, trace, fault list and registries. Waits for
// pending RCU callbacks first. Aborts when the previous test left host
// objects alive (allocations, per-CPU blocks, devices, routes, frames,
// module references, registrations): leaks fail the test that caused them.
void reset();
// What reset() would complain about, as text; empty when nothing is left.
std::string leaks();

// ---- Clock and workqueue -------------------------------------------------
unsigned long jiffies();
void set_hz(unsigned long hz);
// Moves the clock forward tick by tick and runs, in the calling thread, every
// delayed work item whose time has come (in order of due time, then queueing).
void advance(unsigned long ticks);
// Runs the work items that are due now (delay 0) without moving the clock.
void run_due_work();
// Delayed work items currently queued.
std::size_t pending_work();

// ---- CPUs ------------------------------------------------------------------
// Number of possible CPUs (1..64); only between tests.
void set_nr_cpus(int n);
int nr_cpus();
// Current CPU of the calling thread.
void set_cpu(int cpu);

// ---- Execution context ---------------------------------------------------------
// Runs the enclosing block as the packet path does: in softirq on the current
// CPU, bottom halves disabled, inside an RCU read section. plat_in_task() is
// false and nothing in it may sleep.
class softirq_scope {
public:
	softirq_scope();
	~softirq_scope();
	softirq_scope(const softirq_scope &) = delete;
	softirq_scope &operator=(const softirq_scope &) = delete;
};

// ---- Kernel log --------------------------------------------------------------
struct log_line {
	int level;        // PLAT_LOG_*
	std::string text; // as printk would print it, newline included
};
const std::vector<log_line> &log();
// Number of lines containing `needle`.
int log_count(std::string_view needle);
void clear_log();
// Copy every log line to stderr as it is printed (the demo uses it).
void echo_log(bool on);

// ---- Trace of host calls ------------------------------------------------------
// Notable host calls in the order they happened, e.g.
// "alloc_percpu", "free_percpu", "register_netdevice_notifier",
// "unregister_netdevice_notifier", "genl_register_family kel_vamo",
// "genl_unregister_family kel_vamo", "proc_create kel_vamo",
// "proc_remove kel_vamo", "synchronize_rcu", "synchronize_net",
// "rcu_barrier", "queue_delayed_work", "mod_delayed_work",
// "cancel_delayed_work_sync", "symbol_get <name>", "symbol_put <name>".
const std::vector<std::string> &trace();
void clear_trace();

// ---- Fault injection ---------------------------------------------------------
// The next call at `point` (after `skip` successful ones) fails with `err`
// (a negative errno; allocation points simply return NULL). Points:
// "kzalloc", "alloc_percpu", "register_netdevice_notifier",
// "genl_register_family", "genlmsg_new", "proc_create".
void fail_next(std::string_view point, int err, int skip = 0);
void clear_faults();

// ---- Module parameters (/sys/module/kel_vamo/parameters) -------------------
// Writes as sysfs would: the value text goes to the parameter's setter.
// Returns the setter's result; -ENOENT for an unknown name, -EACCES when the
// parameter is not writable.
int param_write(std::string_view name, std::string_view value);
// The bare name, as on the command line ("insmod kel_vamo.ko local_switch"):
// bool parameters get no value (NULL) at their setter, as the kernel's
// no-argument flag has it; any other type is refused with -EINVAL.
int param_write_bare(std::string_view name);
// Reads through the parameter's getter, newline included as sysfs shows it;
// nullopt for an unknown name.
std::optional<std::string> param_read(std::string_view name);
// Permission bits of a parameter; -1 for an unknown name.
int param_perm(std::string_view name);

// ---- Randomness ------------------------------------------------------------------
// get_random_bytes hands out these bytes first, then its deterministic stream.
void queue_random_bytes(std::vector<unsigned char> bytes);

// ---- Module references and exported symbols ---------------------------------
int module_refs();
// delete_module: unloads the loaded module with kel_vamo_exit, or answers
// -EAGAIN (EWOULDBLOCK) while references are held. While its exit runs,
// plat_module_get fails, as try_module_get does for a module going away.
int rmmod();
// Makes `name` resolvable by plat_symbol_get as if a loaded module exported it.
void export_symbol(std::string_view name, void *addr);
// References plat_symbol_get holds on `name` right now.
int symbol_refs(std::string_view name);

// ---- Registrations -------------------------------------------------------------
bool netdevice_notifier_registered();
bool genl_family_registered(std::string_view name);
// Registers a family of another module, so that the name is taken. It has
// no operations.
void genl_register_foreign_family(std::string_view name);
// The id the controller gives the family, or 0 when it is not registered.
std::uint16_t genl_family_id(std::string_view name);

// ---- Generic netlink sockets -------------------------------------------------------
// A NETLINK_GENERIC socket of a process with or without CAP_NET_ADMIN, bound
// to a port id of its own in the initial namespace. The bytes are real
// netlink messages (nlmsghdr, genlmsghdr, attributes). The controller
// "nlctrl" (id 0x10) answers CTRL_CMD_GETFAMILY by name or id and dumps the
// families. Requests run in the calling thread, as sendmsg runs them, one at
// a time per family (the generic netlink mutex).
class genl_socket {
public:
	explicit genl_socket(bool net_admin = true);
	~genl_socket(); // a running dump ends, as on close()
	genl_socket(const genl_socket &) = delete;
	genl_socket &operator=(const genl_socket &) = delete;

	std::uint32_t portid() const;
	// sendmsg: every message in `bytes` is processed (netlink_rcv_skb);
	// replies, acknowledgements and errors are queued for recv. The
	// length sent, or -EMSGSIZE over the send buffer.
	long send(const std::vector<std::uint8_t> &bytes);
	// recvmsg(MSG_DONTWAIT) into a buffer of `buflen` bytes: one datagram
	// (it may hold several messages), cut to buflen (`truncated` then set).
	// Returns the bytes copied; -EAGAIN when nothing is queued, -ENOBUFS
	// once after replies were lost to a full receive queue. A running dump
	// continues with its next round here; larger buffers let later rounds
	// carry more (up to 32 KiB, as the kernel grows them).
	long recv(std::vector<std::uint8_t> &out, std::size_t buflen = 32768, bool *truncated = nullptr);
	bool dump_running() const;

private:
	struct state;
	state *s_;
};
// Text of a /proc/net file produced by its show routine; nullopt when absent.
std::optional<std::string> proc_read(std::string_view name);
int proc_mode(std::string_view name);

// ---- RCU ---------------------------------------------------------------------------
// Call-RCU callbacks queued and not yet run.
long rcu_pending();

// ---- Accounting ------------------------------------------------------------------
long live_allocations();
long live_percpu();

// ---- Objects (devices, routes, neighbours, frames) -------------------------------
// A registered network device with one reference held by its creator.
net_device *netdev_create(std::string_view name, unsigned int mtu = 1500);
// Drops the creator's reference; the device must have no other reference.
void netdev_destroy(net_device *dev);
void netdev_hold(net_device *dev);
int netdev_refs(const net_device *dev);

// A route with one reference held by the caller (released by ip_rt_put).
rtable *route_create(unsigned int mtu);
int route_refs(const rtable *rt);
neighbour *neigh_create();
int neigh_refs(const neighbour *n);

// A frame of `len` bytes (all zero) owned by the caller.
sk_buff *skb_alloc(unsigned int len);
long live_skbs();

} // namespace model
