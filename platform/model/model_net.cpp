// SPDX-License-Identifier: GPL-2.0
// Model networking: the netdevice notifier chain, /proc/net files and devices
// (routes and neighbours: model_route.cpp; frames: model_skb.cpp; generic
// netlink: model_genl.cpp).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "model.h"
#include "model_internal.h"
#include "model_types.h"

using namespace model::detail;

namespace {

// ---- RTNL: the notifier chain and the device list ----------------------------

// rtnl_mutex. The owner is tracked so that ASSERT_RTNL, a second rtnl_lock
// by its holder and a lock-order inversion abort; rtnl_owner is a thread id,
// 0 while free.
std::mutex rtnl_mutex;
std::atomic<std::uint32_t> rtnl_owner{0};

struct notifier {
	plat_notifier *nb;
	plat_netdev_event_fn fn;
};
std::vector<notifier> notifiers;
// Unregistered devices stay (dead) until reset, so late use is caught.
std::vector<net_device *> devices;
// The initial namespace's device list in registration order, read under
// RCU through net_device::next and written under rtnl.
std::atomic<net_device *> dev_list{nullptr};
int next_ifindex = 1; // rtnl

// Caller holds RTNL, as call_netdevice_notifiers' callers do.
void notify(const notifier &n, unsigned long event, net_device *dev)
{
	n.fn(n.nb, event, dev);
	if (!ctx().rtnl)
		die("netdevice notifier %p returned without RTNL", reinterpret_cast<void *>(n.fn));
	if (const char *why = atomic_reason())
		die("netdevice notifier %p returned %s", reinterpret_cast<void *>(n.fn), why);
}

void notify_register(const notifier &n, net_device *dev)
{
	notify(n, PLAT_NETDEV_REGISTER, dev);
	if (dev->up)
		notify(n, PLAT_NETDEV_UP, dev);
}

void notify_unregister(const notifier &n, net_device *dev)
{
	if (dev->up) {
		notify(n, PLAT_NETDEV_GOING_DOWN, dev);
		notify(n, PLAT_NETDEV_DOWN, dev);
	}
	notify(n, PLAT_NETDEV_UNREGISTER, dev);
}

// For calls that take RTNL later, after other waits.
void no_rtnl(const char *what)
{
	might_sleep(what);
	if (ctx().rtnl)
		die("%s: RTNL is held by the caller (deadlock)", what);
}

net_device *live_device(const net_device *dev, const char *what)
{
	if (dev->dead)
		die("%s on device %s after it was unregistered", what, dev->name);
	return const_cast<net_device *>(dev);
}

// list_add_tail_rcu(&dev->dev_list, &net->dev_base_head); caller holds rtnl.
void list_netdevice(net_device *dev)
{
	std::atomic<net_device *> *link = &dev_list;
	while (net_device *d = link->load(std::memory_order_relaxed))
		link = &d->next;
	dev->next.store(nullptr, std::memory_order_relaxed);
	link->store(dev, std::memory_order_release);
}

// list_del_rcu: `dev` keeps its next pointer. Caller holds rtnl.
void unlist_netdevice(net_device *dev)
{
	std::atomic<net_device *> *link = &dev_list;
	while (link->load(std::memory_order_relaxed) != dev)
		link = &link->load(std::memory_order_relaxed)->next;
	link->store(dev->next.load(std::memory_order_relaxed), std::memory_order_release);
}

void need_rcu(const char *what)
{
	if (!ctx().urcu)
		die("%s outside an RCU read section", what);
}

// ---- /proc/net -----------------------------------------------------------------

// Held across show routines: proc_remove waits for readers, as in the kernel.
std::mutex proc_lock;
std::map<std::string, std::unique_ptr<proc_dir_entry>, std::less<>> proc_files;

} // namespace

namespace model::detail {

void rtnl_acquire(const char *what)
{
	no_rtnl(what);
	thread_ctx &c = ctx();
	// Every lock of the logic nests inside RTNL.
	if (c.nheld)
		die("lockdep: possible circular locking dependency: %s takes RTNL while holding %s, "
		    "which nests inside it",
		    what, c.held_name[c.nheld - 1]);
	rtnl_mutex.lock();
	rtnl_owner.store(thread_id(), std::memory_order_relaxed);
	c.rtnl = 1;
}

void rtnl_release()
{
	thread_ctx &c = ctx();
	if (!c.rtnl)
		die("rtnl_unlock by a thread that does not hold RTNL");
	c.rtnl = 0;
	rtnl_owner.store(0, std::memory_order_relaxed);
	rtnl_mutex.unlock();
}

bool rtnl_held() { return ctx().rtnl != 0; }

void net_leaks(std::string &out)
{
	if (std::uint32_t owner = rtnl_owner.load(std::memory_order_relaxed)) {
		out += owner == thread_id() ? "the calling thread holds RTNL\n"
					    : "RTNL is held by thread " + std::to_string(owner) + "\n";
		return;
	}
	{
		// Without rtnl_acquire's checks: the leak check runs in whatever
		// state the test left the thread in.
		std::lock_guard<std::mutex> g(rtnl_mutex);
		for (const net_device *d : devices)
			if (!d->dead)
				out += "device " + std::string(d->name) + " still registered (" +
				       std::to_string(d->refcnt.load()) + " reference(s))\n";
		if (!notifiers.empty())
			out += std::to_string(notifiers.size()) +
			       " netdevice notifier(s) still registered\n";
	}
	{
		std::lock_guard<std::mutex> g(proc_lock);
		for (const auto &f : proc_files)
			out += "proc file " + f.first + " still present\n";
	}
}

void net_reset()
{
	{
		std::lock_guard<std::mutex> g(rtnl_mutex);
		for (net_device *d : devices)
			delete d;
		devices.clear();
		dev_list.store(nullptr);
		next_ifindex = 1;
	}
}

} // namespace model::detail

// ---- Notifier chain ----------------------------------------------------------

int plat_register_netdevice_notifier(struct plat_notifier *nb, plat_netdev_event_fn fn)
{
	no_rtnl("register_netdevice_notifier");
	trace("register_netdevice_notifier");
	if (auto err = fault("register_netdevice_notifier"))
		return *err;
	rtnl_guard g("register_netdevice_notifier");
	for (const notifier &n : notifiers)
		if (n.nb == nb)
			die("netdevice notifier %p registered twice", static_cast<void *>(nb));
	notifiers.push_back({nb, fn});
	// The kernel replays REGISTER, then UP for devices that are up, over
	// the namespace's device list.
	const notifier n = notifiers.back();
	for (net_device *d = dev_list.load(); d; d = d->next.load())
		notify_register(n, d);
	return 0;
}

void plat_unregister_netdevice_notifier(struct plat_notifier *nb)
{
	no_rtnl("unregister_netdevice_notifier");
	trace("unregister_netdevice_notifier");
	rtnl_guard g("unregister_netdevice_notifier");
	auto it = std::find_if(notifiers.begin(), notifiers.end(),
			       [&](const notifier &n) { return n.nb == nb; });
	if (it == notifiers.end())
		die("unregister of netdevice notifier %p that is not registered",
		    static_cast<void *>(nb));
	const notifier n = *it;
	notifiers.erase(it);
	for (net_device *d = dev_list.load(); d; d = d->next.load())
		notify_unregister(n, d);
}

// ---- RTNL ----------------------------------------------------------------------------

void plat_rtnl_lock(void) { rtnl_acquire("rtnl_lock"); }

void plat_rtnl_unlock(void) { rtnl_release(); }

void plat_assert_rtnl(void)
{
	if (!rtnl_held())
		die("RTNL: assertion failed: the calling thread does not hold RTNL");
}

// ---- /proc/net -------------------------------------------------------------------

struct proc_dir_entry *plat_proc_create_net_single(const char *name, unsigned short mode,
						   plat_show_fn show)
{
	might_sleep("proc_create_net_single");
	trace(std::string("proc_create ") + name);
	if (fault("proc_create"))
		return nullptr;
	std::unique_lock<std::mutex> g(proc_lock);
	if (proc_files.count(std::string_view(name))) {
		g.unlock();
		plat_printk(PLAT_LOG_WARNING, "proc_dir_entry 'net/%s' already registered\n", name);
		return nullptr;
	}
	auto e = std::make_unique<proc_dir_entry>(proc_dir_entry{name, mode, show});
	proc_dir_entry *raw = e.get();
	proc_files.emplace(name, std::move(e));
	return raw;
}

void plat_proc_remove(struct proc_dir_entry *e)
{
	if (!e)
		return;
	might_sleep("proc_remove");
	std::lock_guard<std::mutex> g(proc_lock);
	auto it = std::find_if(proc_files.begin(), proc_files.end(),
			       [&](const auto &f) { return f.second.get() == e; });
	if (it == proc_files.end())
		die("proc_remove of entry %p that is not registered", static_cast<void *>(e));
	trace("proc_remove " + it->first);
	proc_files.erase(it);
}

void plat_seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	m->buf += vformat(fmt, ap);
	va_end(ap);
}

// ---- Devices ----------------------------------------------------------------------

const char *plat_netdev_name(const struct net_device *dev)
{
	return live_device(dev, "netdev_name")->name;
}

int plat_netdev_ifindex(const struct net_device *dev)
{
	return live_device(dev, "netdev_ifindex")->ifindex;
}

unsigned int plat_netdev_mtu(const struct net_device *dev)
{
	return std::atomic_ref<unsigned int>(live_device(dev, "netdev_mtu")->mtu)
		.load(std::memory_order_relaxed);
}

const unsigned char *plat_netdev_addr(const struct net_device *dev)
{
	return live_device(dev, "netdev_addr")->dev_addr;
}

bool plat_netdev_registered(const struct net_device *dev)
{
	return live_device(dev, "netdev_registered")->reg_state.load(std::memory_order_acquire) ==
	       static_cast<int>(model::netreg::registered);
}

const char *plat_netdev_kind(const struct net_device *dev)
{
	const net_device *d = live_device(dev, "netdev_kind");
	return d->kind.empty() ? nullptr : d->kind.c_str();
}

struct net_device *plat_netdev_first_rcu(void)
{
	need_rcu("for_each_netdev_rcu");
	return dev_list.load(std::memory_order_acquire);
}

struct net_device *plat_netdev_next_rcu(const struct net_device *dev)
{
	need_rcu("for_each_netdev_rcu");
	return dev->next.load(std::memory_order_acquire);
}

struct net_device *plat_dev_get_by_name(const char *name)
{
	// dev_get_by_name_rcu and dev_hold inside one read section, which the
	// unlisting side waits for before it counts references.
	rcu_enter();
	net_device *found = nullptr;
	for (net_device *d = dev_list.load(std::memory_order_acquire); d;
	     d = d->next.load(std::memory_order_acquire)) {
		if (std::strncmp(d->name, name, sizeof(d->name)) == 0) {
			d->refcnt.fetch_add(1, std::memory_order_relaxed);
			found = d;
			break;
		}
	}
	rcu_exit();
	return found;
}

void plat_dev_hold(struct net_device *dev)
{
	live_device(dev, "dev_hold")->refcnt.fetch_add(1, std::memory_order_relaxed);
}

void plat_dev_put(struct net_device *dev)
{
	if (!dev)
		return;
	live_device(dev, "dev_put");
	// The creator's reference is the model's: dropping it is an underflow.
	int old = dev->refcnt.load(std::memory_order_relaxed);
	do {
		if (old <= 1)
			die("dev_put on %s without a matching reference", dev->name);
	} while (!dev->refcnt.compare_exchange_weak(old, old - 1, std::memory_order_release,
						    std::memory_order_relaxed));
}

// ---- Test-facing API ---------------------------------------------------------------

namespace model {

bool netdevice_notifier_registered()
{
	// Also answers from inside a notifier, where this thread holds RTNL.
	if (rtnl_held())
		return !notifiers.empty();
	rtnl_guard g("netdevice_notifier_registered");
	return !notifiers.empty();
}

std::optional<std::string> proc_read(std::string_view name)
{
	std::lock_guard<std::mutex> g(proc_lock);
	auto it = proc_files.find(name);
	if (it == proc_files.end())
		return std::nullopt;
	seq_file m;
	// single_open passes the start token, which show routines ignore.
	if (it->second->show(&m, nullptr) < 0)
		return std::nullopt;
	return m.buf;
}

int proc_mode(std::string_view name)
{
	std::lock_guard<std::mutex> g(proc_lock);
	auto it = proc_files.find(name);
	return it == proc_files.end() ? -1 : it->second->mode;
}

net_device *netdev_create(std::string_view name, unsigned int mtu)
{
	no_rtnl("netdev_create");
	if (name.empty() || name.size() >= sizeof(net_device::name))
		die("device name \"%.*s\" does not fit IFNAMSIZ", static_cast<int>(name.size()),
		    name.data());
	rtnl_guard g("register_netdevice");
	for (const net_device *d : devices)
		if (!d->dead && name == d->name)
			die("device %s already exists", d->name);
	auto *dev = new net_device{};
	name.copy(dev->name, name.size());
	dev->mtu = mtu;
	dev->refcnt.store(1);
	dev->up = true;
	dev->ifindex = next_ifindex++;
	const unsigned char addr[6] = {0x02, 0, 0, 0, static_cast<unsigned char>(dev->ifindex >> 8),
				       static_cast<unsigned char>(dev->ifindex)};
	std::memcpy(dev->dev_addr, addr, sizeof(addr));
	dev->reg_state.store(static_cast<int>(netreg::registered));
	devices.push_back(dev);
	list_netdevice(dev);
	for (const notifier &n : notifiers)
		notify_register(n, dev);
	return dev;
}

void netdev_destroy(net_device *dev)
{
	no_rtnl("netdev_destroy");
	live_device(dev, "netdev_destroy");
	// unregister_netdevice_many: unlist, wait for the readers that may
	// still have found it, then tell the listeners.
	{
		rtnl_guard g("unregister_netdevice");
		unlist_netdevice(dev);
		dev->reg_state.store(static_cast<int>(netreg::unregistering));
	}
	synchronize_rcu_quiet();
	route_device_gone(dev);
	{
		rtnl_guard g("unregister_netdevice");
		for (const notifier &n : notifiers)
			notify_unregister(n, dev);
		dev->up = false;
	}
	nf_device_gone(dev);
	// netdev_run_todo waits with rcu_barrier: holders may drop their
	// reference from an RCU callback. Routes and neighbours through the
	// device count as references on it.
	if (dev->refcnt.load() != 1 || route_refs_on(dev))
		rcu_drain();
	if (int refs = dev->refcnt.load() + route_refs_on(dev); refs != 1)
		die("unregister_netdevice: waiting for %s to become free. Usage count = %d",
		    dev->name, refs);
	rtnl_guard g("netdev_run_todo");
	dev->refcnt.store(0);
	dev->reg_state.store(static_cast<int>(netreg::unregistered));
	dev->dead = true;
}

void netdev_hold(net_device *dev) { plat_dev_hold(dev); }

void netdev_set_addr(net_device *dev, const unsigned char (&addr)[6])
{
	std::memcpy(live_device(dev, "netdev_set_addr")->dev_addr, addr, sizeof(addr));
}

int netdev_refs(const net_device *dev) { return dev->refcnt.load(); }

void netdev_set_kind(net_device *dev, std::string_view kind)
{
	live_device(dev, "netdev_set_kind")->kind = kind;
}

} // namespace model
