// SPDX-License-Identifier: GPL-2.0
// Shared between the model's own files: the calling thread's kernel context,
// fatal checks, trace, faults and the per-subsystem reset and leak hooks.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

struct net_device;
struct neighbour;
struct sk_buff;
struct model_link_ops;
struct plat_netdev_kill_list;

namespace model::detail {

// Prints "model: <message>" and aborts: misuse the real kernel would punish
// with a hang, an oops or a lockdep splat.
[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// What the calling thread is doing, as the kernel would track it in
// preempt_count, irq flags, the RCU nesting and `current`.
struct thread_ctx {
	std::uint32_t id = 0;      // small id for lock owners, assigned lazily
	int cpu = 0;
	int softirq = 0;           // inside a softirq (or an RCU callback)
	int bh = 0;                // bottom halves disabled
	int spin = 0;              // spin locks held
	bool irqs_off = false;
	int rcu = 0;               // plat_rcu_read_lock nesting
	int urcu = 0;              // liburcu read nesting, implicit sections included
	int rtnl = 0;              // holds RTNL (0 or 1: it is not recursive)
	bool rcu_registered = false; // registered by the model
	bool rcu_lib_thread = false; // liburcu's call_rcu thread, registered by liburcu
	const plat_delayed_work *current_work = nullptr;
	// Classes (init call-site keys) of the locks held, innermost last, as
	// lockdep tracks them: taking a second lock of a held class is a
	// recursive-locking report.
	static constexpr int max_held = 16;
	const void *held[max_held] = {};
	const char *held_name[max_held] = {};
	int nheld = 0;

	~thread_ctx();
};

thread_ctx &ctx();
std::uint32_t thread_id();
// lockdep's order against RTNL, about to be taken: each lock class held
// now is one taken outside it (the first sighting of a class fixes its side;
// the other side later is a circular dependency).
void rtnl_order_held();

// Dies when the calling thread may not sleep (might_sleep).
void might_sleep(const char *what);
// Whether the calling thread cannot migrate (this_cpu_ptr is allowed).
bool pinned_to_cpu();
// Why the calling thread is atomic, or nullptr when it may sleep.
const char *atomic_reason();

// Implicit RCU read sections: BH-off, irq-off and spin-locked regions are
// RCU readers in the kernel, so they are in the model too.
void rcu_enter();
void rcu_exit();
void rcu_register_self();

// RTNL (model_net.cpp): rtnl_lock/rtnl_unlock for the model's own device
// and notifier code, with the checks plat_rtnl_lock makes; rtnl_held: the
// calling thread holds it.
void rtnl_acquire(const char *what);
// __rtnl_unlock.
void rtnl_release();
// rtnl_unlock: releases RTNL, then waits for the references of the devices
// unregistered meanwhile (netdev_run_todo).
void rtnl_unlock_run_todo();
bool rtnl_held();
struct rtnl_guard {
	explicit rtnl_guard(const char *what) { rtnl_acquire(what); }
	~rtnl_guard() { rtnl_release(); }
	rtnl_guard(const rtnl_guard &) = delete;
	rtnl_guard &operator=(const rtnl_guard &) = delete;
};

void trace(std::string entry);
// Consumes an armed fault at `point`: the errno to fail with, or nothing.
std::optional<int> fault(std::string_view point);

std::string vformat(const char *fmt, va_list ap);

// free_netdev of `dev`: the test doubles hear it (model::add_test_double).
void test_doubles_device_gone(net_device *dev);

// Per-subsystem reset and leak reporting, called by model::reset/leaks.
void sync_leaks(std::string &out);
void sync_reset();
void rcu_barrier_quiet();
// Waits until no call_rcu callback is queued or running.
void rcu_drain();
// synchronize_rcu without a trace entry, for the model's own waits.
void synchronize_rcu_quiet();
void work_leaks(std::string &out);
// `ticks` pass while this thread waits: timers and work run as other CPUs
// would run them. Not from inside a work function (the clock stays, as its
// item cannot run twice).
void work_wait(unsigned long ticks);
void work_reset();
void net_leaks(std::string &out);
void net_reset();
void genl_leaks(std::string &out);
void genl_reset();
void skb_leaks(std::string &out);
void skb_reset();
void module_leaks(std::string &out);
void module_reset();
void nf_leaks(std::string &out);
void nf_reset();
// A device's last reference is gone and it is freed: dies when netfilter
// hooks are still registered on it. Forgets its sysfs overrides.
void nf_device_gone(const net_device *dev);

// Devices the ip utility adds and changes (model_net.cpp). register_netdevice
// of a device of link type `ops`, left down as a new virtual device is.
net_device *netdev_register(std::string_view name, unsigned int mtu, const model_link_ops *ops);
// unregister_netdevice_queue, from a link type's dellink (under RTNL).
void unregister_netdevice_queue(net_device *dev, plat_netdev_kill_list *kill);
// dev_open under RTNL: UP for a device that was down.
void netdev_open(net_device *dev);
// call_netdevice_notifiers(event, dev) under RTNL, for a change the caller
// has made.
void netdev_notify(net_device *dev, unsigned long event);
// The user-mode helper (model_umh.cpp).
void umh_reset();

// The ingress path accepted `skb` into `dev`'s stack: captured, then freed.
void stack_accept(net_device *dev, sk_buff *skb);

// A packet tap on the receive path (model::set_rx_tap): the clone an
// AF_PACKET socket's packet_rcv takes of each frame before the ingress
// hooks, and the bytes it holds. tap_take gives none when no tap is set;
// tap_check stops the test when the bytes changed under the clone (a write
// into data the frame shares), then frees it.
struct rx_tap {
	sk_buff *clone = nullptr;
	std::vector<std::uint8_t> bytes;
};
rx_tap tap_take(sk_buff *skb);
void tap_check(rx_tap &tap);

// Frames, for the reassembly and the neighbours (model_skb.cpp).
// SKB_TRUESIZE of the frame's buffers.
std::size_t skb_truesize(const sk_buff *skb);
// skb_morph(dst, src) then consume_skb(src): `dst` takes over everything of
// `src` (data, metadata, references); its own data and state are released.
void skb_morph_consume(sk_buff *dst, sk_buff *src);
// Appends `bytes` behind the frame's data as page fragments.
void skb_append_pages(sk_buff *skb, std::span<const std::uint8_t> bytes);

// Routes and neighbours (model_route.cpp).
void route_leaks(std::string &out);
void route_reset();
// Frames waiting in neighbour queues: the kernel's, not leaks.
long route_held_skbs();
// A device's unregistration flushes its routes, addresses and neighbours
// before the listeners hear of it, as the kernel's own listeners do first.
void route_device_gone(const net_device *dev);
// References still held on routes and neighbours through `dev`.
int route_refs_on(const net_device *dev);
// neigh_output(n, skb, skip_cache): plat_neigh_output, which never skips the
// cached header; the IP output skips it for an IPv6 next hop.
int neigh_output(neighbour *n, sk_buff *skb, bool skip_cache);

// IPv4 reassembly (model_defrag.cpp).
void defrag_reset();
long defrag_held_skbs();
// The clock moved: queues whose time is up expire.
void defrag_tick();

} // namespace model::detail
