// SPDX-License-Identifier: GPL-2.0
//
// Test-facing side of the userspace model of the kernel. The logic never
// includes this; tests, benchmarks and the demo drive and inspect the model
// through it. Everything here is deterministic except what a test runs on its
// own threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

struct net_device;
struct rtable;
struct neighbour;
struct nf_conntrack;
struct sk_buff;

namespace model {

// The model is strict where the kernel would hang, oops or warn: it prints
// "model: <what>" and aborts on sleeping calls in atomic context (softirq,
// BH or interrupts off, spin lock held, RCU read section), re-taking a held
// lock, taking a lock while holding another of the same class (one class per
// init call site, as lockdep has it), using a lock before its init ("spinlock
// bad magic"), unlocking a lock the thread does not hold, reference underflows,
// use of released routes and unregistered devices, frame misuse the kernel
// panics or warns on (pushing or putting past the buffer, pulling past the
// linear area, freeing twice, using a freed frame), double registrations and
// unregistering what is not registered, this_cpu_ptr and smp_processor_id
// outside softirq/BH-off/spin-locked/work context, and printk conversions the
// kernel would print differently. As in the kernel, spin-locked, BH-off and
// irq-off regions are RCU readers, RCU callbacks run as softirq, and
// registering the notifier replays REGISTER and then UP for each device (all
// model devices are up); netdev_create sends the same pair. It also aborts on
// registering a netfilter hook twice, unregistering one that is not
// registered, a device whose unregistration ends with hooks still on it, and
// walking the device list outside an RCU read section. RTNL is a real lock
// with an owner: plat_assert_rtnl aborts unless the calling thread holds it,
// and so do taking it twice and taking it while holding any lock of the
// logic (all of them nest inside it). Notifiers, device creation and
// unregistration run under it.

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
// "cancel_delayed_work_sync", "symbol_get <name>", "symbol_put <name>",
// "nf_register_net_hook <device>", "nf_unregister_net_hook <device>",
// "read_file <path>".
const std::vector<std::string> &trace();
void clear_trace();
// Whether host calls are recorded (the default, and again after reset);
// benchmarks switch it off, so that the trace neither grows nor costs a
// lock per packet.
void set_trace(bool on);

// ---- Fault injection ---------------------------------------------------------
// The next call at `point` (after `skip` successful ones) fails with `err`
// (a negative errno; allocation points simply return NULL). Points:
// "kzalloc", "alloc_percpu", "register_netdevice_notifier",
// "genl_register_family", "genlmsg_new", "proc_create", "nf_register_net_hook"
// (e.g. with -EOPNOTSUPP, as a kernel without NETDEV ingress hooks answers),
// "read_file", for frames "alloc_skb", "skb_clone", "skb_copy" and
// "pskb_expand_head" (every head reallocation: cow, pulls, trims and
// linearisation of clones, tag insertion), and for IPv4
// "ip_route_output_key" and "neigh_create", and "module_get" (try_module_get
// fails, as for a module going away; the errno is not used).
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

// ---- Test doubles of other kernel modules --------------------------------------
// A stand-in for another module (a simulated vendor engine) that the model
// consults: `device_gone` hears each device as it is finally freed (after
// its last reference, as free_netdev), `leaks` adds what the double still
// holds to leaks(), and `reset` runs at reset() after the checks. Any may be
// null. Registered once per program; stays registered.
struct test_double {
	void (*device_gone)(net_device *dev);
	void (*leaks)(std::string &out);
	void (*reset)();
};
void add_test_double(const test_double &d);
// Why the calling thread may not sleep (softirq, BH or interrupts off, a
// spin lock held, an RCU read section), or nullptr when it may.
const char *atomic_context();
// The calling thread holds RTNL.
bool holds_rtnl();
// The calling thread is inside an RCU read section (rcu_read_lock_held).
bool rcu_read_held();

// ---- Registrations -------------------------------------------------------------
bool netdevice_notifier_registered();
// register_netdevice_notifier with the block's priority: listeners of a
// higher priority hear each event first (plat_register_netdevice_notifier
// registers with 0; equal priorities hear it in registration order).
int register_netdevice_notifier(plat_notifier *nb, plat_netdev_event_fn fn, int priority);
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
// families. Requests run in the calling thread, as sendmsg runs them; those
// of families that are not parallel one at a time, under the generic
// netlink mutex.
class genl_socket {
public:
	explicit genl_socket(bool net_admin = true);
	~genl_socket(); // a running dump ends, as on close()
	genl_socket(const genl_socket &) = delete;
	genl_socket &operator=(const genl_socket &) = delete;

	std::uint32_t portid() const;
	// setsockopt(SOL_NETLINK, opt): NETLINK_EXT_ACK (errors and
	// acknowledgements carry the extended TLVs) and NETLINK_CAP_ACK (errors
	// without the request's payload); 0, or -ENOPROTOOPT for another option.
	int set_option(int opt, int value);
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
// A registered network device with one reference held by its creator,
// appended to the device list of `ns` (null: the initial namespace). Names
// are unique within a namespace. Interface indexes count from 1 in creation
// order over all namespaces; the address is 02:00:00:00:hi:lo of the index.
// Created as register_netdevice and dev_open do: listeners (whatever the
// namespace) hear REGISTER, then UP. Null when a listener vetoes REGISTER:
// the device is unregistered again at once.
net_device *netdev_create(std::string_view name, unsigned int mtu = 1500, net *ns = nullptr);
// As unregister_netdevice: unregister_netdevice_many of one device, then
// netdev_run_todo when RTNL is released.
void netdev_destroy(net_device *dev);

// ---- Device lifecycle under RTNL (model_net.cpp) -------------------------------------
// unregister_netdevice_many under RTNL, as Linux 6.1 runs it: every
// listener hears GOING_DOWN for each device, then DOWN for each; the devices
// leave the list, readers are waited for, and each device's routes,
// addresses and neighbours go before the listeners hear UNREGISTER; then no
// netfilter hook may be left on it. At rtnl_unlock, netdev_run_todo waits
// for the references: after an RCU barrier, UNREGISTER is sent again while
// any remain (the kernel does so every second), and a device still held
// after ten rounds stops the test with the kernel's "unregister_netdevice:
// waiting for <name> to become free. Usage count = <n>". Then the creator's
// reference goes.
void netdev_destroy_many(const std::vector<net_device *> &devs);
// A Linux bridge, as `ip link add <name> type bridge` makes it: IFF_EBRIDGE,
// link type "bridge" whose delete operation queues it (model bridges have
// no ports).
net_device *bridge_create(std::string_view name);
// As `ip link del <dev>` (rtnl_dellink): the link type's delete operation
// onto a kill list, which unregister_netdevice_many takes; -EOPNOTSUPP and
// nothing done for a device whose link type has none (netdev_create's).
int link_delete(net_device *dev);
// As `ip link set <dev> mtu <n>` (dev_set_mtu under RTNL): 0 and no event
// for the MTU it has; -EINVAL outside 68..65535; else PRECHANGEMTU (a veto
// is returned, nothing changed), the new MTU, CHANGEMTU; a veto of that
// restores the old MTU, announces it with another CHANGEMTU and is returned.
int netdev_set_mtu(net_device *dev, unsigned int mtu);
// As `ip link set <dev> alias <text>` (dev_set_alias): an empty text removes
// the alias; 256 bytes or more: -EINVAL.
int netdev_set_alias(net_device *dev, std::string_view alias);
void netdev_hold(net_device *dev);
int netdev_refs(const net_device *dev);
void netdev_set_addr(net_device *dev, const unsigned char (&addr)[6]);
// Gives a device of netdev_create the link type `kind` (rtnl_link_ops): only
// "veth" so far, which can delete it.
void netdev_set_kind(net_device *dev, std::string_view kind);
// dev->reg_state as the kernel names it.
enum class netreg { registered = 1, unregistering = 2, unregistered = 3 };

// ---- Offload: 802.1Q devices and bridge ports (model_net.cpp) ---------------------
// As `ip link add link <real> name <name> type vlan id <vid>`: an 802.1Q
// device of link type "vlan" (deletable), registered and up, with its real
// device's MTU and address. Unregister it before its real device: the model
// aborts where the kernel would take it along.
net_device *vlan_create(std::string_view name, net_device *real, unsigned short vid);
// As `ip link set <port> master <br>`: the port is the bridge's last lower
// device. A port leaves its bridge (and a bridge its ports) at
// unregistration.
void bridge_add_port(net_device *br, net_device *port);
// As `bridge vlan add dev <dev> vid <vid> [untagged]` on a bridge port or
// bridge; again for the same VLAN changes its untagged flag.
void bridge_vlan_add(net_device *dev, unsigned short vid, bool untagged);
// The device's link type is not Ethernet (dev->type other than ARPHRD_ETHER).
void netdev_set_not_ether(net_device *dev);
// Devices of the logic's own (plat_alloc_etherdev_priv) wait outside the
// list until registered, and are freed by the logic: one allocated and never
// freed, or unregistered and never freed, is a leak. Fault points
// "alloc_netdev" (NULL), "register_netdev" and "dev_change_flags" (the
// given errno). Frames sent through such a device go to its transmit
// operation. IFF_NOARP of a device:
bool netdev_noarp(const net_device *dev);

// ---- Network namespaces and renames (model_net.cpp) ---------------------------------
// The model has the initial namespace and whatever namespaces tests make;
// they stay until reset. Everything the logic reaches by name or by walking
// (plat_dev_get_by_name, the device walks, sysfs, routes) is the initial
// namespace's; the notifier chain is global, so listeners hear the devices
// of every namespace, and registering one replays each namespace in turn.
net *init_net();
// setup_net: a new, empty namespace (`name` is for messages only), after
// every other one in for_each_net order.
net *netns_create(std::string_view name);
net *netdev_net(const net_device *dev);
// As `ip link set <dev> netns <ns>` (dev_change_net_namespace, Linux 6.1):
// -EINVAL unless registered, 0 for its own namespace, -EEXIST when the
// name is taken there. Otherwise the device goes down (GOING_DOWN, DOWN),
// leaves its list, readers are waited for, its routes, addresses and
// neighbours go, and listeners hear UNREGISTER with the device still in the
// old namespace and still registered; then it joins the new namespace's
// list and listeners hear REGISTER (a veto changes nothing). The device is
// down afterwards, its index and name unchanged.
int netdev_move(net_device *dev, net *to);
// As `ip link set <old> name <new>` (dev_change_name): -EBUSY while the
// device is up; 0 for the name it has; -EINVAL for an invalid name, -EEXIST
// for one taken in its namespace. Otherwise the name changes and listeners
// hear CHANGENAME; a veto puts the old name back, sends CHANGENAME again
// and is returned. Name patterns ("%d") stop the test: not modelled.
int netdev_rename(net_device *dev, std::string_view newname);
// As `ip link set <dev> up|down` (dev_open, dev_close): UP; GOING_DOWN and
// DOWN. Nothing for a device already in that state.
void link_up(net_device *dev);
void link_down(net_device *dev);
// Threads waiting in rtnl_lock right now.
int rtnl_waiters();

// ---- The ip utility behind the user-mode helper (model_umh.cpp) -------------------
// plat_call_usermodehelper knows one program, "/sbin/ip" (any other path is
// -ENOENT, as a failed execve), and runs it as a small interpreter of the
// ip commands the diagnostic interfaces use, on the device registry, the
// way veth and the kernel's device calls answer them:
//   link add A type veth peer name B  registers B, then A (veth_newlink),
//                                     of link type veth, both down, MTU
//                                     1500; exit 2 when a name is taken or
//                                     a listener vetoes a registration
//   link set D address XX:..:XX       NETDEV_CHANGEADDR; exit 2 for a group
//                                     or all-zero address
//   link set D mtu N                  as netdev_set_mtu; exit 2 for its
//                                     errors
//   link set D up                     NETDEV_UP unless D is up already
//   link del D                        as link_delete: a veth end takes its
//                                     peer into the same batch; exit 2 for
//                                     a device of no link type
// A missing device is exit status 1 ("Cannot find device"); results are
// wait statuses (exit status << 8). Any other command line stops the test.
// The fault point "call_usermodehelper" makes a call return the given value
// (a negative errno: it could not start, or -EINTR: the caller was killed; a
// positive wait status: it failed) without running it. A call needs a time
// limit of 1 tick to an hour, or the test stops.
struct umh_call {
	std::string path;
	std::vector<std::string> argv, envp;
	int result;
	unsigned long timeout; // ticks
};
// Every call since reset or umh_clear_calls, in order, faulted ones included.
std::vector<umh_call> umh_calls();
void umh_clear_calls();
// Runs after each call has run, before its result is returned, in the
// caller's thread: what another process could do meanwhile (delete an end).
// Cleared by reset; an empty function removes it.
void umh_after(std::function<void(const umh_call &)> fn);
// How a run of the program goes: it finishes; it hangs before it does
// anything; it does its change and then hangs. A hung run is killed at its
// time limit and answers -ETIMEDOUT (the clock does not move). Asked before
// each call (result not yet set); cleared by reset, and an empty function
// lets every run finish.
enum class umh_fate { finishes, hangs, hangs_after };
void umh_set_fate(std::function<umh_fate(const umh_call &)> fn);
// IFF_UP.
bool netdev_is_up(const net_device *dev);

// ---- Netfilter NETDEV ingress hooks ------------------------------------------------
struct nf_hook_entry {
	plat_nf_hookfn fn;
	void *priv;
	int priority;
	const plat_nf_hook *hook; // the registration
};
// The ingress hooks registered on `dev`, in the order they run (ascending
// priority; a hook goes before those of equal priority registered earlier,
// as nf_hook_entries_grow places it). Run them inside an RCU read section
// (softirq_scope), as the kernel does.
std::vector<nf_hook_entry> nf_ingress_hooks(const net_device *dev);
// Registered hooks over all devices.
int nf_hook_count();
// Runs in the caller's thread right after an ingress hook is registered
// (`registering`) and right before one is unregistered: what another thread
// could do meanwhile. The kernel's hooks belong to a namespace: a
// registration in any but the device's is -EINVAL, and an unregistration
// in a namespace the device has left stops the test (netfilter warns and
// leaves the hook on the device, whose later frames still run it). Cleared
// by reset; an empty function removes it.
void nf_interleave(std::function<void(const net_device *dev, bool registering)> fn);

// ---- sysfs: /sys/class/net/<name>/{mtu,address} --------------------------------------
// plat_read_file serves both from the registered device of that name: its
// MTU field as "%u\n" and its address as "%pM\n"; other paths give -ENOENT.
// These make `attr` of `dev` read `text` instead, or fail to open with `err`,
// until cleared or the device is unregistered.
void sysfs_set(net_device *dev, std::string_view attr, std::string_view text);
void sysfs_fail(net_device *dev, std::string_view attr, int err);
void sysfs_clear(net_device *dev, std::string_view attr);

// ---- IPv4 addresses, routes and neighbours (model_route.cpp) -----------------------
// One routing table for the initial namespace (an address or a route on a
// device of another namespace stops the test), answering
// plat_ip_route_output_key for unicast destinations through a device as
// Linux 6.1 does: the longest matching prefix (the earliest added among
// equals), the source from the route's preferred source or else an address
// of its device (one in the gateway's subnet first); a given source must be
// local (-ENETUNREACH) and not multicast, broadcast or 0/8 (-EINVAL); no
// route: -ENETUNREACH. Lookups to 0, multicast, broadcast or local
// destinations stop the test. Each route entry caches one output route,
// handed out with a reference per lookup; any change of the table (an
// address, a route, a device going) makes later lookups build new ones.
// Routes and neighbours are freed an RCU grace period after their last
// reference; a device's unregistration removes its addresses, routes and
// neighbours (entries still referenced turn stray and drop what they get),
// then waits for every reference on routes and neighbours through it.
// Addresses are in network order. Fault points: "ip_route_output_key" (the
// lookup fails with the given errno) and "neigh_create" (creation of a
// missing next hop fails).
//
// An address on `dev`, with the on-link route of its subnet (prefix below
// 32) whose preferred source it is.
void ipv4_addr_add(net_device *dev, std::uint32_t addr, int prefix_len);
struct route_config {
	std::uint32_t dst = 0;
	int prefix_len = 0;
	net_device *dev = nullptr;
	std::uint32_t gateway = 0;                        // 0: destinations are on link
	std::optional<std::array<std::uint8_t, 16>> gateway6{}; // an IPv6 next hop instead
	unsigned int mtu = 0;                             // the MTU metric; 0: the device's
	std::uint32_t prefsrc = 0;
};
void route_add(const route_config &r);
// Removes the first route of that prefix; false when there is none.
bool route_del(std::uint32_t dst, int prefix_len);
// rt_cache_flush: cached output routes are rebuilt on their next lookup.
void route_cache_flush();
// Calls of plat_ip_route_output_key that reached the table (not failed by a
// fault) since reset.
long route_lookups();
// What the kernel learns from an ICMP fragmentation needed quoting a packet
// to `daddr` (ipv4_update_pmtu): a path MTU exception on the route entry
// toward it, for 600 s, only ever lowering the MTU (below 552: 552, locked).
// A new exception makes the entry's cached route fail dst_check; lookups
// then return a route carrying the exception, whose MTU falls back to the
// metric or the device's once it expires (and which the first lookup after
// the expiry replaces).
void pmtu_update(std::uint32_t daddr, unsigned int mtu);
// The kernel's listeners on a carrier loss of `dev` (NETDEV_CHANGE):
// cached routes are flushed and the device's neighbours other than
// permanent ones leave the table dead (neigh_carrier_down); entries still
// referenced turn stray.
void carrier_down(net_device *dev);
// An administrator's neighbour delete (RTM_DELNEIGH): the entry fails (its
// queue dropped), leaves the table and is dead.
void neigh_delete(neighbour *n);
// A route of no device and no table, one reference held by the caller
// (released by ip_rt_put).
rtable *route_create(unsigned int mtu);
int route_refs(const rtable *rt);
bool route_freed(const rtable *rt);

// Neighbours follow net/core/neighbour.c for the ARP table of Ethernet
// devices: created (state none, the table's reference) by
// plat_ip_neigh_for_gw for a next hop of a device with an IPv4 address;
// neigh_output sends with the cached header while connected, otherwise
// resolves: none or failed become incomplete and broadcast one ARP request
// (from the frame's source when local), incomplete queues the frame (212992
// bytes of truesize at most, the oldest dropped first), stale becomes delay
// and sends. A stray entry (its device gone) drops every frame with
// -ENETDOWN. Timers do not run: neigh_update changes states.
// A neighbour with one reference held by the caller, of no device and table.
neighbour *neigh_create();
int neigh_refs(const neighbour *n);
bool neigh_freed(const neighbour *n);
// The listed entry of that next hop on `dev`, without a reference; null when
// there is none.
neighbour *neigh_find(const net_device *dev, std::uint32_t addr);
neighbour *neigh_find6(const net_device *dev, const std::array<std::uint8_t, 16> &addr);
enum class nud : std::uint8_t {
	none = 0x00, incomplete = 0x01, reachable = 0x02, stale = 0x04, delay = 0x08,
	probe = 0x10, failed = 0x20, noarp = 0x40, permanent = 0x80,
};
nud neigh_state(const neighbour *n);
bool neigh_dead(const neighbour *n);
std::size_t neigh_queued(const neighbour *n);
// As neigh_update does on an ARP reply (reachable), a timeout (stale,
// failed) or an administrator: a valid state sends the queued frames with
// the address, failed drops them.
void neigh_update(neighbour *n, nud state, const std::array<std::uint8_t, 6> &lladdr);

// ---- IPv4 reassembly (model_defrag.cpp) ----------------------------------------------
// plat_ip_defrag as Linux 6.1's ip_defrag; model_defrag.cpp says what it
// follows and what not. Queues expire as the clock moves (model::advance).
std::size_t defrag_queues();
// Memory in queues as the kernel counts it (queue records and truesize).
std::size_t defrag_mem();
// ipfrag_high_thresh (bytes), ipfrag_time (seconds), ipfrag_max_dist; reset
// restores 4 MiB, 30 and 64.
void defrag_set_limits(std::size_t high_thresh, unsigned long timeout_s, unsigned int max_dist);
// Every queue goes as if it expired, and the sources' fragment counts with
// them: a fuzzer starts each input from no reassembly state.
void defrag_flush();

// ---- Frames ---------------------------------------------------------------------
// Frames follow Linux 6.1's sk_buff (see model_skb.cpp for the routines and
// their failure cases). A frame leaked by a test, or freed twice, fails it.
// plat_skb_gso_segment handles TCP and UDP (SKB_GSO_UDP_L4) over IPv4 and
// aborts on any other kind.

// Where the bytes of a test frame go.
struct skb_layout {
	unsigned int headroom = 64; // NET_SKB_PAD, as a driver's receive buffer
	unsigned int tailroom = 0;
	unsigned int paged = 0;     // the last `paged` bytes go to page fragments
	unsigned int frag_size = 0; // size of each fragment; 0: one fragment
};

// A linear frame of `len` zero bytes owned by the caller, data and MAC header
// at its start.
sk_buff *skb_alloc(unsigned int len);
// A frame holding `bytes` from data on, laid out as `layout` says; data and
// the MAC header at the first byte, no device, protocol 0.
sk_buff *skb_from(std::span<const std::uint8_t> bytes, const skb_layout &layout = {});
long live_skbs();
// Frames dropped (kfree_skb, kfree_skb_reason) with `reason` since reset, as
// the skb:kfree_skb tracepoint would have reported them.
std::uint64_t dropped_skbs(plat_drop_reason reason);

// A frame as tests see it: its bytes and every piece of metadata. Positions
// are relative to data and absent when unset; EtherTypes in host order.
struct frame {
	std::vector<std::uint8_t> bytes; // data .. data + len, paged part included
	unsigned int headlen = 0;
	unsigned int headroom = 0;
	std::optional<int> mac, network, transport;
	const net_device *dev = nullptr;
	std::uint16_t protocol = 0;
	bool vlan_present = false;
	std::uint16_t vlan_proto = 0;
	std::uint16_t vlan_tci = 0;
	unsigned int gso_size = 0, gso_segs = 0, gso_type = 0;
	bool encapsulation = false;
	int ip_summed = 0;
	int csum_start = 0; // relative to data
	unsigned int csum_offset = 0;
	std::uint32_t csum = 0;
	std::uint32_t hash = 0;
	bool l4_hash = false, sw_hash = false;
	int pkt_type = 0;
	std::uint32_t priority = 0;
	int skb_iif = 0;
	std::int64_t tstamp = 0; // receive time, ns of the real-time clock
	bool ignore_df = false;
	std::array<std::uint8_t, 48> cb{};
	bool conntrack = false;
	const rtable *dst = nullptr;
	bool cloned = false;    // skb_cloned: the data is shared right now
	unsigned long jiffies = 0; // when it was captured

	// The bytes as the device puts them on the wire: an out-of-band tag is
	// inserted after the two MAC addresses.
	std::vector<std::uint8_t> wire() const;
};
frame skb_snapshot(const sk_buff *skb);

// The data of `a` and `b` is one head (a clone, or a clone's clone).
bool skb_shares_data(const sk_buff *a, const sk_buff *b);
// skb_shinfo(skb)->dataref: frames using the head.
int skb_dataref(const sk_buff *skb);
// Offload state a driver or the stack would have set.
void skb_set_gso(sk_buff *skb, unsigned int size, unsigned int type, unsigned int segs);
// CHECKSUM_PARTIAL: the checksum over data + `start` .. end goes to
// data + `start` + `offset`.
void skb_set_csum_partial(sk_buff *skb, unsigned int start, unsigned int offset);
// CHECKSUM_COMPLETE with the given sum of the bytes from data on.
void skb_set_csum_complete(sk_buff *skb, std::uint32_t csum);
// Attaches a new reference of `ct` as the frame's connection tracking.
void skb_set_conntrack(sk_buff *skb, nf_conntrack *ct);

// A connection-tracking entry with one reference held by the caller.
nf_conntrack *conntrack_create();
void conntrack_put(nf_conntrack *ct);
int conntrack_refs(const nf_conntrack *ct);

// ---- Receiving --------------------------------------------------------------------
// What the receive path did with a frame.
enum class rx_result {
	dropped,  // a hook said NF_DROP (and the frame was freed), or the untag failed
	stolen,   // a hook consumed it
	accepted, // every hook accepted: it is in the device's stack capture
};
// The receive path up to the ingress hooks, as Linux 6.1 runs it on `dev`
// (eth_type_trans, then __netif_receive_skb_core): `skb` holds a whole
// Ethernet frame from data on (as skb_from makes it). Afterwards its data is
// just after the Ethernet header, its MAC header at that header, its
// protocol and packet type from it, network and transport header (unless
// set) at the data, skb_iif and dev set; an 802.1Q or 802.1ad tag at the
// header's end has gone out of band (skb_vlan_untag, one tag: an inner one
// stays in the frame, as the protocol then says). Returns the frame, or NULL
// when the untag freed it. Aborts on a frame with fewer than 14 linear
// bytes: drivers pull the header in first.
sk_buff *skb_receive(net_device *dev, sk_buff *skb);
// Receive timestamps, as once any socket asks for them (net_enable_timestamp:
// SO_TIMESTAMP, a packet socket, PTP): skb_receive stamps every frame with
// the real-time clock (__net_timestamp), the model's clock since an epoch
// decades before its monotonic zero. Off at reset.
void set_rx_timestamps(bool on);
// Puts the fq qdisc (its defaults: a 10 s horizon, frames beyond it
// dropped) in front of `dev`: plat_dev_queue_xmit reads a frame's tstamp
// as its departure time in the monotonic clock (fq_packet_beyond_horizon)
// and drops one more than 10 s ahead; one without goes now.
void netdev_set_fq(net_device *dev, bool on);
// Frames fq dropped beyond its horizon on `dev` (stat_horizon_drops).
std::size_t fq_horizon_drops(const net_device *dev);
// Makes `dev` a veth whose peer receives what it transmits and checks the
// checksum state of each frame as the kernel's receive path would
// (model_skb.cpp): frames taken, "hw csum failure"s (a complete sum the
// bytes disagree with; also logged), and frames dropped for a wrong UDP or
// TCP checksum found in software. Transmit captures are kept as before.
struct veth_peer_counts {
	std::size_t accepted = 0, csum_faults = 0, csum_errors = 0;
};
void netdev_set_veth_peer(net_device *dev, bool on);
veth_peer_counts veth_peer(const net_device *dev);
// netif_receive_skb: skb_receive, then the device's ingress hooks in the
// order they run, inside softirq on the current CPU and an RCU read section,
// with the verdicts as nf_hook_slow takes them (DROP frees the frame, STOLEN
// ends its way, ACCEPT goes on to the next hook); a frame every hook
// accepted goes into the device's stack capture. Takes the frame.
rx_result netdev_rx(net_device *dev, sk_buff *skb);
// The same for the bytes of a frame laid out as `layout` says.
rx_result netdev_rx(net_device *dev, std::span<const std::uint8_t> frame, const skb_layout &layout = {});

// ---- Device captures ---------------------------------------------------------------
// plat_dev_queue_xmit appends a snapshot of each frame to its device's transmit
// capture and frees the frame; a device that is down drops it (-ENETDOWN).
// Devices offload VLAN insertion, checksums and segmentation, so frames are
// captured as handed over. The stack capture holds the frames the device's
// ingress path accepted into the stack.
std::vector<frame> tx(const net_device *dev);
std::vector<frame> stack(const net_device *dev);
void clear_captures(net_device *dev);
// Whether `dev` keeps snapshots of what it transmits and accepts (the
// default) or only counts them (benchmarks); set before frames flow.
void set_capture(net_device *dev, bool keep);
// Frames transmitted and accepted since creation or clear_captures, kept
// or not.
std::size_t tx_count(const net_device *dev);
std::size_t stack_count(const net_device *dev);
// Writes the frames' wire bytes as a pcap file (Ethernet link type), with
// capture times from their jiffies; aborts when the file cannot be written.
void write_pcap(const std::string &path, const std::vector<frame> &frames);
// Every packet of a pcap file, as libpcap reads it back.
std::vector<std::vector<std::uint8_t>> read_pcap(const std::string &path);

} // namespace model
