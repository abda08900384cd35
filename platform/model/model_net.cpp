// SPDX-License-Identifier: GPL-2.0
// Model networking: the netdevice notifier chain, /proc/net files and devices
// (routes and neighbours: model_route.cpp; frames: model_skb.cpp; generic
// netlink: model_genl.cpp).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "model.h"
#include "model_internal.h"
#include "model_types.h"

using namespace model::detail;

namespace {

// ---- RTNL: the notifier chain and the device list ----------------------------

// rtnl_mutex. The owner is tracked so that ASSERT_RTNL, a second rtnl_lock
// by its holder and a lock-order inversion abort; rtnl_owner is a thread id,
// 0 while free. rtnl_waiting counts the threads blocked in rtnl_lock.
std::mutex rtnl_mutex;
std::atomic<std::uint32_t> rtnl_owner{0};
std::atomic<int> rtnl_waiting{0};

struct notifier {
	plat_notifier *nb;
	plat_netdev_event_fn fn;
	int priority; // notifier_block.priority: higher runs first
};
std::vector<notifier> notifiers;
// Unregistered devices stay (dead) until reset, so late use is caught.
std::vector<net_device *> devices;
// net_namespace_list: the initial namespace, then the others in creation
// order (for_each_net). Namespaces stay until reset; guarded by rtnl.
net init_net_ns{"init_net"};
std::vector<std::unique_ptr<net>> other_nets;
// Interface indexes are unique over all namespaces, so a device keeps its
// index when it moves (dev_change_net_namespace's no-conflict case).
int next_ifindex = 1; // rtnl

std::vector<net *> all_nets()
{
	std::vector<net *> out{&init_net_ns};
	for (const auto &n : other_nets)
		out.push_back(n.get());
	return out;
}

// Devices whose unregistration waits for their references when RTNL is
// released (net_todo_list); guarded by RTNL.
std::vector<net_device *> todo;

// Events only the model sends; the logic ignores them.
constexpr unsigned long NETDEV_PRECHANGEMTU = 23;

// Caller holds RTNL, as call_netdevice_notifiers' callers do.
int notify(const notifier &n, unsigned long event, net_device *dev)
{
	const int ret = n.fn(n.nb, event, dev);
	if (!ctx().rtnl)
		die("netdevice notifier %p returned without RTNL", reinterpret_cast<void *>(n.fn));
	if (const char *why = atomic_reason())
		die("netdevice notifier %p returned %s", reinterpret_cast<void *>(n.fn), why);
	return ret;
}

// notifier_to_errno.
int notifier_errno(int ret)
{
	ret &= ~PLAT_NOTIFY_STOP_MASK;
	return ret > PLAT_NOTIFY_OK ? PLAT_NOTIFY_OK - ret : 0;
}

// call_netdevice_notifiers: every listener in registration order until one
// sets the stop bit; the errno a veto carries, or 0.
int call_chain(unsigned long event, net_device *dev)
{
	int ret = PLAT_NOTIFY_DONE;
	for (const notifier &n : notifiers) {
		ret = notify(n, event, dev);
		if (ret & PLAT_NOTIFY_STOP_MASK)
			break;
	}
	return notifier_errno(ret);
}

// call_netdevice_register_notifiers: a veto of REGISTER is the result.
int notify_register(const notifier &n, net_device *dev)
{
	if (int err = notifier_errno(notify(n, PLAT_NETDEV_REGISTER, dev)))
		return err;
	if (dev->up)
		notify(n, PLAT_NETDEV_UP, dev);
	return 0;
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

// list_add_tail_rcu(&dev->dev_list, &net->dev_base_head) in the device's
// namespace; caller holds rtnl.
void list_netdevice(net_device *dev)
{
	std::atomic<net_device *> *link = &dev->nd_net.load()->dev_list;
	while (net_device *d = link->load(std::memory_order_relaxed))
		link = &d->next;
	dev->next.store(nullptr, std::memory_order_relaxed);
	link->store(dev, std::memory_order_release);
}

// list_del_rcu: `dev` keeps its next pointer. Caller holds rtnl.
void offload_links_drop(net_device *dev);
void own_device_leaks(std::string &out);
void own_devices_reset();

void unlist_netdevice(net_device *dev)
{
	offload_links_drop(dev);
	std::atomic<net_device *> *link = &dev->nd_net.load()->dev_list;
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
	// A lock held now is one taken outside RTNL: it must never be taken
	// inside it.
	rtnl_order_held();
	rtnl_waiting.fetch_add(1);
	rtnl_mutex.lock();
	rtnl_waiting.fetch_sub(1);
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
		own_device_leaks(out);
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
		todo.clear();
		own_devices_reset();
		for (net_device *d : devices)
			delete d;
		devices.clear();
		init_net_ns.dev_list.store(nullptr);
		other_nets.clear();
		next_ifindex = 1;
	}
}

} // namespace model::detail

// ---- Notifier chain ----------------------------------------------------------

namespace {

int register_notifier(plat_notifier *nb, plat_netdev_event_fn fn, int priority)
{
	no_rtnl("register_netdevice_notifier");
	trace("register_netdevice_notifier");
	if (auto err = fault("register_netdevice_notifier"))
		return *err;
	rtnl_guard g("register_netdevice_notifier");
	for (const notifier &n : notifiers)
		if (n.nb == nb)
			die("netdevice notifier %p registered twice", static_cast<void *>(nb));
	// notifier_chain_register: after every block of the same or a higher
	// priority.
	auto pos = std::find_if(notifiers.begin(), notifiers.end(),
				[&](const notifier &o) { return priority > o.priority; });
	const notifier n{nb, fn, priority};
	notifiers.insert(pos, n);
	// For each namespace, call_netdevice_register_net_notifiers: REGISTER,
	// then UP for devices that are up, over the namespace's device list. A
	// veto unwinds the namespace's devices before the one vetoed, in
	// reverse, then the namespaces before it (in reverse, each in list
	// order), and the listener goes.
	const std::vector<net *> nets = all_nets();
	for (std::size_t i = 0; i < nets.size(); ++i) {
		std::vector<net_device *> done;
		for (net_device *d = nets[i]->dev_list.load(); d; d = d->next.load()) {
			if (int err = notify_register(n, d)) {
				for (auto it = done.rbegin(); it != done.rend(); ++it)
					notify_unregister(n, *it);
				while (i-- > 0)
					for (net_device *u = nets[i]->dev_list.load(); u; u = u->next.load())
						notify_unregister(n, u);
				std::erase_if(notifiers, [&](const notifier &o) { return o.nb == nb; });
				return err;
			}
			done.push_back(d);
		}
	}
	return 0;
}

} // namespace

int plat_register_netdevice_notifier(struct plat_notifier *nb, plat_netdev_event_fn fn)
{
	return register_notifier(nb, fn, 0);
}

int model::register_netdevice_notifier(plat_notifier *nb, plat_netdev_event_fn fn, int priority)
{
	return register_notifier(nb, fn, priority);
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
	for (net *ns : all_nets())
		for (net_device *d = ns->dev_list.load(); d; d = d->next.load())
			notify_unregister(n, d);
}

// ---- RTNL ----------------------------------------------------------------------------

void plat_rtnl_lock(void) { rtnl_acquire("rtnl_lock"); }

void plat_rtnl_unlock(void) { rtnl_unlock_run_todo(); }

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
	return d->link_ops ? d->link_ops->kind : nullptr;
}

bool plat_netdev_in_init_net(const struct net_device *dev)
{
	return live_device(dev, "dev_net")->nd_net.load(std::memory_order_acquire) == &init_net_ns;
}

struct net_device *plat_netdev_first_rcu(void)
{
	need_rcu("for_each_netdev_rcu");
	return init_net_ns.dev_list.load(std::memory_order_acquire);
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
	for (net_device *d = init_net_ns.dev_list.load(std::memory_order_acquire); d;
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

// ---- Registration and unregistration ------------------------------------------------

namespace {

using model::netreg;

// The kernel's kill list (a LIST_HEAD through dev->unreg_list).
struct model_kill_list {
	net_device *head;
	net_device *tail;
};
static_assert(sizeof(model_kill_list) <= sizeof(plat_netdev_kill_list));

void need_rtnl(const char *what)
{
	if (!rtnl_held())
		die("%s without RTNL", what);
}

// unregister_netdevice_queue(dev, head): list_move_tail onto the kill list.
void kill_list_add(plat_netdev_kill_list *kill, net_device *dev)
{
	auto *k = reinterpret_cast<model_kill_list *>(kill);
	if (dev->unreg_queued)
		die("%s queued for unregistration twice", dev->name);
	dev->unreg_queued = true;
	dev->unreg_next = nullptr;
	if (k->tail)
		k->tail->unreg_next = dev;
	else
		k->head = dev;
	k->tail = dev;
}

// br_dev_delete: a model bridge has no ports to release first.
void bridge_dellink(net_device *dev, plat_netdev_kill_list *kill) { kill_list_add(kill, dev); }

const model_link_ops bridge_link_ops{"bridge", bridge_dellink};

// veth_dellink queues the device and its peer; a device given this type by
// model::netdev_set_kind has no peer.
void veth_dellink(net_device *dev, plat_netdev_kill_list *kill) { kill_list_add(kill, dev); }

const model_link_ops veth_link_ops{"veth", veth_dellink};

// unregister_netdevice_many. Caller holds RTNL; the wait for the devices'
// references comes at rtnl_unlock_run_todo.
void unregister_many_locked(const std::vector<net_device *> &devs)
{
	need_rtnl("unregister_netdevice_many");
	for (net_device *d : devs)
		if (d->reg_state.load() != static_cast<int>(netreg::registered))
			die("unregister_netdevice_many: %s is not registered", d->name);
	// dev_close_many: GOING_DOWN for each, then DOWN for each.
	std::vector<net_device *> up;
	for (net_device *d : devs)
		if (d->up)
			up.push_back(d);
	for (net_device *d : up)
		call_chain(PLAT_NETDEV_GOING_DOWN, d);
	for (net_device *d : up)
		d->up = false;
	for (net_device *d : up)
		call_chain(PLAT_NETDEV_DOWN, d);
	for (net_device *d : devs) {
		unlist_netdevice(d);
		d->reg_state.store(static_cast<int>(netreg::unregistering), std::memory_order_release);
	}
	synchronize_rcu_quiet(); // synchronize_net: walkers that found them are done
	for (net_device *d : devs) {
		// The kernel's own listeners (FIB, ARP) come first on the chain.
		route_device_gone(d);
		call_chain(PLAT_NETDEV_UNREGISTER, d);
	}
	synchronize_rcu_quiet();
	for (net_device *d : devs)
		todo.push_back(d);
}

// netdev_refcnt_read: routes and neighbours through the device count as
// references on it.
int usage_count(const net_device *d) { return d->refcnt.load() + route_refs_on(d); }

// The kernel rebroadcasts UNREGISTER every second while a device is still
// referenced and warns after netdev_unregister_timeout_secs (10); the model
// runs that many rounds without the waits. A holder on another thread (a
// request between its dev_hold and dev_put) may still be at work then, so
// the last round waits for it in real time; a device still held after that
// never becomes free: the unregistering task would hang.
constexpr int unregister_rounds = 10;
constexpr auto unregister_grace = std::chrono::seconds(2);

// netdev_wait_allrefs_any: a device of `list` whose last reference is the
// creator's.
net_device *wait_allrefs_any(const std::vector<net_device *> &list)
{
	auto free_one = [&]() -> net_device * {
		for (net_device *d : list)
			if (usage_count(d) == 1)
				return d;
		return nullptr;
	};
	if (net_device *d = free_one())
		return d;
	for (int round = 0;; ++round) {
		if (round > 0) {
			{
				rtnl_guard g("netdev_wait_allrefs_any");
				for (net_device *d : list)
					call_chain(PLAT_NETDEV_UNREGISTER, d);
			}
			// A second between rebroadcasts, in which the system's timers
			// and workers run: a holder may give its reference back from
			// a work item (one the notification queued, say).
			work_wait(plat_hz());
		}
		// Holders may drop their reference from an RCU callback.
		rcu_drain();
		if (net_device *d = free_one())
			return d;
		if (round < unregister_rounds)
			continue;
		const auto until = std::chrono::steady_clock::now() + unregister_grace;
		while (std::chrono::steady_clock::now() < until) {
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
			rcu_drain();
			if (net_device *d = free_one())
				return d;
		}
		die("unregister_netdevice: waiting for %s to become free. Usage count = %d",
		    list.front()->name, usage_count(list.front()));
	}
}

// dev_close under rtnl: GOING_DOWN, the flag, DOWN.
void close_locked(net_device *dev)
{
	if (!dev->up)
		return;
	call_chain(PLAT_NETDEV_GOING_DOWN, dev);
	dev->up = false;
	call_chain(PLAT_NETDEV_DOWN, dev);
}

// netdev_name_in_use: a live device of `ns` is called `name`. Caller holds
// rtnl.
bool name_in_use(const net *ns, std::string_view name)
{
	for (const net_device *d : devices)
		if (!d->dead && d->nd_net.load() == ns && name == d->name)
			return true;
	return false;
}

// dev_valid_name.
bool valid_name(std::string_view name)
{
	if (name.empty() || name.size() >= sizeof(net_device::name) || name == "." || name == "..")
		return false;
	return std::none_of(name.begin(), name.end(), [](char c) {
		return c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r');
	});
}

// register_netdevice in `ns`, then dev_open. Null when a listener vetoed
// REGISTER: the device is unregistered again.
net_device *register_device(std::string_view name, unsigned int mtu, const model_link_ops *ops,
			    bool bridge, bool open = true, net *ns = &init_net_ns)
{
	no_rtnl("register_netdevice");
	if (name.empty() || name.size() >= sizeof(net_device::name))
		die("device name \"%.*s\" does not fit IFNAMSIZ", static_cast<int>(name.size()),
		    name.data());
	rtnl_acquire("register_netdevice");
	if (name_in_use(ns, name))
		die("device %.*s already exists in %s", static_cast<int>(name.size()), name.data(),
		    ns->name.c_str());
	auto *dev = new net_device{};
	dev->nd_net.store(ns);
	name.copy(dev->name, name.size());
	dev->mtu = mtu;
	dev->refcnt.store(1);
	dev->ifindex = next_ifindex++;
	dev->link_ops = ops;
	dev->is_bridge = bridge;
	const unsigned char addr[6] = {0x02, 0, 0, 0, static_cast<unsigned char>(dev->ifindex >> 8),
				       static_cast<unsigned char>(dev->ifindex)};
	std::memcpy(dev->dev_addr, addr, sizeof(addr));
	dev->reg_state.store(static_cast<int>(netreg::registered));
	devices.push_back(dev);
	list_netdevice(dev);
	if (call_chain(PLAT_NETDEV_REGISTER, dev)) {
		unregister_many_locked({dev});
		rtnl_unlock_run_todo();
		return nullptr;
	}
	// The model's devices come up at once, but for the virtual ones the
	// ip utility adds.
	if (open) {
		dev->up = true;
		call_chain(PLAT_NETDEV_UP, dev);
	}
	rtnl_unlock_run_todo();
	return dev;
}

// rtnl_lock ... rtnl_unlock around a test-facing call.
struct rtnl_guard_todo {
	explicit rtnl_guard_todo(const char *what) { rtnl_acquire(what); }
	~rtnl_guard_todo() { rtnl_unlock_run_todo(); }
	rtnl_guard_todo(const rtnl_guard_todo &) = delete;
	rtnl_guard_todo &operator=(const rtnl_guard_todo &) = delete;
};

} // namespace

namespace model::detail {

void rtnl_unlock_run_todo()
{
	// netdev_run_todo: the list is taken under RTNL, the waits run
	// without it.
	if (!rtnl_held())
		die("rtnl_unlock by a thread that does not hold RTNL");
	std::vector<net_device *> list;
	list.swap(todo);
	rtnl_release();
	if (list.empty())
		return;
	rcu_barrier_quiet();
	while (!list.empty()) {
		net_device *dev = wait_allrefs_any(list);
		std::erase(list, dev);
		rtnl_guard g("netdev_run_todo");
		// free_netdev: a hook still on the device now stays on freed
		// memory. Until here its holder of a reference may still
		// unregister it (a request that hooked the device as it began
		// to go and then saw it going).
		nf_device_gone(dev);
		test_doubles_device_gone(dev);
		dev->refcnt.store(0);
		dev->reg_state.store(static_cast<int>(netreg::unregistered));
		dev->dead = true;
	}
}

} // namespace model::detail

// ---- Device walks under RTNL, bridges, deletion by link type ----------------------

struct net_device *plat_netdev_first(void)
{
	need_rtnl("for_each_netdev");
	return init_net_ns.dev_list.load(std::memory_order_relaxed);
}

struct net_device *plat_netdev_next(const struct net_device *dev)
{
	need_rtnl("for_each_netdev");
	return dev->next.load(std::memory_order_relaxed);
}

bool plat_netif_is_bridge_master(const struct net_device *dev)
{
	return live_device(dev, "netif_is_bridge_master")->is_bridge;
}

int plat_dev_get_alias(const struct net_device *dev, char *buf, unsigned long len)
{
	net_device *d = live_device(dev, "dev_get_alias");
	std::lock_guard<std::mutex> g(d->alias_lock);
	// snprintf(buf, len, "%s", alias): cut, terminated, the full length.
	if (len) {
		const std::size_t n = std::min<std::size_t>(d->ifalias.size(), len - 1);
		std::memcpy(buf, d->ifalias.data(), n);
		buf[n] = '\0';
	}
	return static_cast<int>(d->ifalias.size());
}

void plat_netdev_kill_list_init(struct plat_netdev_kill_list *kill)
{
	*reinterpret_cast<model_kill_list *>(kill) = {nullptr, nullptr};
}

bool plat_netdev_has_dellink(const struct net_device *dev)
{
	const net_device *d = live_device(dev, "rtnl_link_ops");
	return d->link_ops && d->link_ops->dellink;
}

void plat_netdev_dellink(struct net_device *dev, struct plat_netdev_kill_list *kill)
{
	might_sleep("dellink");
	need_rtnl("dellink");
	if (!plat_netdev_has_dellink(dev))
		die("dellink on %s, whose link type has none (NULL dereference)", dev->name);
	dev->link_ops->dellink(dev, kill);
}

void plat_unregister_netdevice_many(struct plat_netdev_kill_list *kill)
{
	might_sleep("unregister_netdevice_many");
	need_rtnl("unregister_netdevice_many");
	auto *k = reinterpret_cast<model_kill_list *>(kill);
	std::vector<net_device *> devs;
	for (net_device *d = k->head; d; d = d->unreg_next) {
		d->unreg_queued = false;
		devs.push_back(d);
	}
	*k = {nullptr, nullptr};
	unregister_many_locked(devs);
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

net_device *netdev_create(std::string_view name, unsigned int mtu, net *ns)
{
	return register_device(name, mtu, nullptr, false, true, ns ? ns : &init_net_ns);
}

net *init_net() { return &init_net_ns; }

net *netns_create(std::string_view name)
{
	no_rtnl("setup_net");
	rtnl_guard g("setup_net");
	other_nets.push_back(std::make_unique<net>());
	other_nets.back()->name = name;
	return other_nets.back().get();
}

net *netdev_net(const net_device *dev) { return live_device(dev, "dev_net")->nd_net.load(); }

int rtnl_waiters() { return rtnl_waiting.load(); }

void link_up(net_device *dev) { detail::netdev_open(dev); }

void link_down(net_device *dev)
{
	no_rtnl("dev_close");
	live_device(dev, "dev_close");
	rtnl_guard_todo g("dev_close");
	close_locked(dev);
}

int netdev_move(net_device *dev, net *to)
{
	no_rtnl("dev_change_net_namespace");
	live_device(dev, "dev_change_net_namespace");
	rtnl_guard_todo g("dev_change_net_namespace");
	net *from = dev->nd_net.load();
	if (dev->reg_state.load() != static_cast<int>(netreg::registered))
		return -EINVAL;
	if (from == to)
		return 0;
	if (name_in_use(to, dev->name))
		return -EEXIST; // no name pattern given: the move is refused
	close_locked(dev);
	unlist_netdevice(dev);
	synchronize_rcu_quiet(); // synchronize_net
	// A mini unregistration: reg_state stays NETREG_REGISTERED, so that
	// listeners can tell a move from a removal. The kernel's own listeners
	// (FIB, ARP, inetdev) drop the device's routes, addresses and
	// neighbours first, as at unregistration.
	route_device_gone(dev);
	call_chain(PLAT_NETDEV_UNREGISTER, dev);
	rcu_barrier_quiet();
	// Then a mini registration in the new namespace; REGISTER cannot be
	// vetoed here.
	dev->nd_net.store(to, std::memory_order_release);
	list_netdevice(dev);
	call_chain(PLAT_NETDEV_REGISTER, dev);
	synchronize_rcu_quiet();
	return 0;
}

int netdev_rename(net_device *dev, std::string_view newname)
{
	no_rtnl("dev_change_name");
	live_device(dev, "dev_change_name");
	rtnl_guard_todo g("dev_change_name");
	if (dev->up)
		return -EBUSY; // no IFF_LIVE_RENAME_OK in the model
	if (newname.substr(0, sizeof(dev->name)) == std::string_view(dev->name))
		return 0;
	if (newname.find('%') != std::string_view::npos)
		die("dev_change_name: name patterns (\"%.*s\") are not modelled", static_cast<int>(newname.size()),
		    newname.data());
	if (!valid_name(newname))
		return -EINVAL;
	if (name_in_use(dev->nd_net.load(), newname))
		return -EEXIST;
	const std::string oldname = dev->name;
	auto set_name = [&](std::string_view n) {
		std::memset(dev->name, 0, sizeof(dev->name));
		n.copy(dev->name, n.size());
	};
	set_name(newname);
	synchronize_rcu_quiet(); // between the name nodes' removal and re-adding
	const int err = call_chain(PLAT_NETDEV_CHANGENAME, dev);
	if (err) {
		// The rollback: the old name back, and everyone hears of it.
		set_name(oldname);
		synchronize_rcu_quiet();
		if (const int again = call_chain(PLAT_NETDEV_CHANGENAME, dev))
			plat_printk(PLAT_LOG_ERR, "%s: name change rollback failed: %d\n", dev->name, again);
	}
	return err;
}

net_device *bridge_create(std::string_view name)
{
	return register_device(name, 1500, &bridge_link_ops, true);
}

void netdev_destroy(net_device *dev) { netdev_destroy_many({dev}); }

void netdev_destroy_many(const std::vector<net_device *> &devs)
{
	no_rtnl("unregister_netdevice");
	for (net_device *d : devs)
		live_device(d, "unregister_netdevice");
	rtnl_acquire("unregister_netdevice");
	unregister_many_locked(devs);
	rtnl_unlock_run_todo();
}

int link_delete(net_device *dev)
{
	no_rtnl("rtnl_dellink");
	live_device(dev, "rtnl_dellink");
	rtnl_acquire("rtnl_dellink");
	// rtnl_dellink then rtnl_delete_link: the type's delete queues, one
	// batch unregisters.
	if (!plat_netdev_has_dellink(dev)) {
		rtnl_unlock_run_todo();
		return -EOPNOTSUPP;
	}
	plat_netdev_kill_list kill;
	plat_netdev_kill_list_init(&kill);
	plat_netdev_dellink(dev, &kill);
	plat_unregister_netdevice_many(&kill);
	rtnl_unlock_run_todo();
	return 0;
}

int netdev_set_mtu(net_device *dev, unsigned int new_mtu)
{
	no_rtnl("dev_set_mtu");
	live_device(dev, "dev_set_mtu");
	rtnl_guard_todo g("dev_set_mtu");
	// dev_set_mtu_ext.
	std::atomic_ref<unsigned int> mtu(dev->mtu);
	if (new_mtu == mtu.load(std::memory_order_relaxed))
		return 0;
	if (new_mtu < dev->min_mtu || (dev->max_mtu && new_mtu > dev->max_mtu))
		return -EINVAL;
	if (int err = call_chain(NETDEV_PRECHANGEMTU, dev))
		return err;
	const unsigned int orig_mtu = mtu.load(std::memory_order_relaxed);
	mtu.store(new_mtu, std::memory_order_relaxed);
	int err = call_chain(PLAT_NETDEV_CHANGEMTU, dev);
	if (err) {
		// Back, and everyone hears of it again to revert what they did.
		mtu.store(orig_mtu, std::memory_order_relaxed);
		call_chain(PLAT_NETDEV_CHANGEMTU, dev);
	}
	return err;
}

int netdev_set_alias(net_device *dev, std::string_view alias)
{
	no_rtnl("dev_set_alias");
	live_device(dev, "dev_set_alias");
	rtnl_guard_todo g("dev_set_alias");
	// dev_set_alias: IFALIASZ is 256, NUL included; empty removes it.
	if (alias.size() >= 256)
		return -EINVAL;
	std::lock_guard<std::mutex> a(dev->alias_lock);
	dev->ifalias.assign(alias);
	return 0;
}

void netdev_hold(net_device *dev) { plat_dev_hold(dev); }

void netdev_set_addr(net_device *dev, const unsigned char (&addr)[6])
{
	std::memcpy(live_device(dev, "netdev_set_addr")->dev_addr, addr, sizeof(addr));
}

int netdev_refs(const net_device *dev) { return dev->refcnt.load(); }

void netdev_set_kind(net_device *dev, std::string_view kind)
{
	if (kind != "veth")
		die("netdev_set_kind: no link type \"%.*s\" in the model", static_cast<int>(kind.size()), kind.data());
	live_device(dev, "netdev_set_kind")->link_ops = &veth_link_ops;
}

} // namespace model

// ---- Devices the ip utility adds and changes (model_umh.cpp) ------------------------

namespace model::detail {

net_device *netdev_register(std::string_view name, unsigned int mtu, const model_link_ops *ops)
{
	return register_device(name, mtu, ops, false, false);
}

void unregister_netdevice_queue(net_device *dev, plat_netdev_kill_list *kill) { kill_list_add(kill, dev); }

void netdev_open(net_device *dev)
{
	no_rtnl("dev_open");
	live_device(dev, "dev_open");
	rtnl_guard_todo g("dev_open");
	if (dev->up)
		return;
	dev->up = true;
	call_chain(PLAT_NETDEV_UP, dev);
}

void netdev_notify(net_device *dev, unsigned long event)
{
	no_rtnl("call_netdevice_notifiers");
	live_device(dev, "call_netdevice_notifiers");
	rtnl_guard_todo g("call_netdevice_notifiers");
	call_chain(event, dev);
}

} // namespace model::detail

// ---- Offload: 802.1Q devices and bridge ports ------------------------------------------
// net/core/dev.c dev_get_by_index, netdev_master_upper_dev_get and
// netdev_lower_get_next; net/8021q/vlan_core.c vlan_dev_real_dev and
// vlan_dev_vlan_id; net/bridge/br_vlan.c br_vlan_get_info.

namespace {

void vlan_dellink(net_device *dev, plat_netdev_kill_list *kill) { kill_list_add(kill, dev); }

const model_link_ops vlan_link_ops{"vlan", vlan_dellink};

} // namespace

namespace {

// A going device leaves its bridge (br_del_if at NETDEV_UNREGISTER), a going
// bridge releases its ports. Caller holds RTNL.
void offload_links_drop(net_device *dev)
{
	if (net_device *br = dev->master) {
		std::erase(br->lowers, dev);
		dev->master = nullptr;
		dev->br_vlans.clear();
	}
	for (net_device *port : dev->lowers) {
		port->master = nullptr;
		port->br_vlans.clear();
	}
	dev->lowers.clear();
	for (const net_device *d : devices)
		if (!d->dead && d->vlan_real == dev && d != dev)
			die("%s unregistered before its 802.1Q device %s (the model does not take VLAN devices along)",
			    dev->name, d->name);
}

} // namespace

struct net_device *plat_dev_get_by_index(int ifindex)
{
	plat_rcu_read_lock();
	net_device *found = nullptr;
	for (net_device *d = init_net_ns.dev_list.load(std::memory_order_acquire); d; d = d->next.load(std::memory_order_acquire))
		if (d->ifindex == ifindex && !d->dead &&
		    d->reg_state.load() == static_cast<int>(model::netreg::registered)) {
			found = d;
			break;
		}
	if (found)
		plat_dev_hold(found);
	plat_rcu_read_unlock();
	return found;
}

bool plat_is_vlan_dev(const struct net_device *dev) { return live_device(dev, "is_vlan_dev")->vlan_real; }

struct net_device *plat_vlan_dev_real_dev(const struct net_device *dev)
{
	const net_device *d = live_device(dev, "vlan_dev_real_dev");
	if (!d->vlan_real)
		die("vlan_dev_real_dev on %s, which is no 802.1Q device (BUG)", d->name);
	return d->vlan_real;
}

unsigned short plat_vlan_dev_vlan_id(const struct net_device *dev)
{
	const net_device *d = live_device(dev, "vlan_dev_vlan_id");
	if (!d->vlan_real)
		die("vlan_dev_vlan_id on %s, which is no 802.1Q device", d->name);
	return d->vlan_id;
}

struct net_device *plat_netdev_master_upper_dev_get(struct net_device *dev)
{
	need_rtnl("netdev_master_upper_dev_get");
	return live_device(dev, "netdev_master_upper_dev_get")->master;
}

int plat_netdev_lowers(struct net_device *dev, struct net_device **out, int max)
{
	need_rtnl("netdev_for_each_lower_dev");
	const net_device *d = live_device(dev, "netdev_for_each_lower_dev");
	int n = 0;
	for (net_device *l : d->lowers)
		if (n < max)
			out[n++] = l;
	return n;
}

bool plat_netdev_is_ether(const struct net_device *dev) { return !live_device(dev, "dev->type")->not_ether; }

int plat_br_vlan_get_info(const struct net_device *dev, unsigned short vid, bool *untagged)
{
	need_rtnl("br_vlan_get_info");
	const net_device *d = live_device(dev, "br_vlan_get_info");
	if (!d->master && !d->is_bridge)
		return -EINVAL;
	for (const auto &[id, u] : d->br_vlans)
		if (id == vid) {
			*untagged = u;
			return 0;
		}
	return -ENOENT;
}

namespace model {

net_device *vlan_create(std::string_view name, net_device *real, unsigned short vid)
{
	if (!real || vid == 0 || vid >= 4095)
		die("vlan_create: no real device or VLAN id %u out of 1..4094", vid);
	net_device *dev = register_device(name, real->mtu, &vlan_link_ops, false);
	if (dev) {
		rtnl_guard g("vlan_create");
		dev->vlan_real = real;
		dev->vlan_id = vid;
		std::memcpy(dev->dev_addr, real->dev_addr, 6);
	}
	return dev;
}

void bridge_add_port(net_device *br, net_device *port)
{
	rtnl_guard g("br_add_if");
	if (!br->is_bridge || port->master || port == br)
		die("bridge_add_port: %s cannot become a port of %s", port->name, br->name);
	port->master = br;
	br->lowers.push_back(port);
}

void bridge_vlan_add(net_device *dev, unsigned short vid, bool untagged)
{
	rtnl_guard g("br_vlan_add");
	if (!dev->master && !dev->is_bridge)
		die("bridge_vlan_add: %s is neither a bridge nor a bridge port", dev->name);
	for (auto &[id, u] : dev->br_vlans)
		if (id == vid) {
			u = untagged;
			return;
		}
	dev->br_vlans.emplace_back(vid, untagged);
}

void netdev_set_not_ether(net_device *dev)
{
	rtnl_guard g("dev->type");
	dev->not_ether = true;
}

} // namespace model

// ---- Offload: devices of the module's own ----------------------------------------------
// net/core/dev.c alloc_netdev_mqs, register_netdev (register_netdevice with
// dev_get_valid_name), dev_change_flags, unregister_netdev and free_netdev;
// net/ethernet/eth.c ether_setup and eth_hw_addr_random. Allocated devices
// wait outside the device list (and RTNL) until they are registered.

namespace {

std::mutex own_lock;
std::vector<net_device *> own_unregistered; // allocated, not registered yet

constexpr std::size_t priv_align = 32; // NETDEV_ALIGN

void free_priv(net_device *d)
{
	if (d->priv_area)
		::operator delete(d->priv_area, std::align_val_t{priv_align});
	d->priv_area = nullptr;
}

} // namespace

namespace {

void own_device_leaks(std::string &out)
{
	{
		std::lock_guard<std::mutex> g(own_lock);
		for (const net_device *d : own_unregistered)
			out += "device " + std::string(d->name) + " allocated and never registered or freed\n";
	}
	for (const net_device *d : devices)
		if (d->xmit && d->dead && !d->freed)
			out += "device " + std::string(d->name) + " unregistered and never freed (free_netdev)\n";
}

void own_devices_reset()
{
	std::lock_guard<std::mutex> g(own_lock);
	for (net_device *d : own_unregistered) {
		free_priv(d);
		delete d;
	}
	own_unregistered.clear();
	for (net_device *d : devices)
		free_priv(d);
}

} // namespace

struct net_device *plat_alloc_etherdev_priv(const char *pattern, unsigned int priv_size, plat_netdev_xmit_fn xmit)
{
	might_sleep("alloc_netdev");
	if (std::strlen(pattern) >= sizeof(net_device::name))
		die("alloc_netdev: name \"%s\" does not fit IFNAMSIZ", pattern);
	if (fault("alloc_netdev"))
		return nullptr;
	auto *dev = new net_device{};
	dev->nd_net.store(&init_net_ns); // dev_net_set(dev, &init_net)
	std::strcpy(dev->name, pattern);
	dev->mtu = 1500; // ether_setup
	dev->refcnt.store(1);
	dev->reg_state.store(0); // NETREG_UNINITIALIZED
	dev->xmit = xmit;
	dev->noarp = true;
	dev->priv_area = static_cast<unsigned char *>(::operator new(priv_size ? priv_size : 1, std::align_val_t{priv_align}));
	std::memset(dev->priv_area, 0, priv_size ? priv_size : 1);
	// eth_hw_addr_random: random, then unicast and locally administered.
	plat_get_random_bytes(dev->dev_addr, 6);
	dev->dev_addr[0] = static_cast<unsigned char>((dev->dev_addr[0] & 0xfe) | 0x02);
	std::lock_guard<std::mutex> g(own_lock);
	own_unregistered.push_back(dev);
	return dev;
}

void *plat_netdev_priv(const struct net_device *dev)
{
	if (dev->freed || !dev->priv_area)
		die("netdev_priv of %s, %s", dev->name, dev->freed ? "freed (free_netdev)" : "which has no private area");
	return dev->priv_area;
}

bool plat_netdev_is_own(const struct net_device *dev) { return live_device(dev, "dev->netdev_ops")->xmit; }

int plat_register_netdev(struct net_device *dev)
{
	might_sleep("register_netdev");
	no_rtnl("register_netdev");
	{
		std::lock_guard<std::mutex> g(own_lock);
		if (std::find(own_unregistered.begin(), own_unregistered.end(), dev) == own_unregistered.end())
			die("register_netdev of %s, which is not a newly allocated device (BUG)", dev->name);
	}
	if (auto err = fault("register_netdev"))
		return *err;
	rtnl_acquire("register_netdev");
	auto taken = [dev](const char *name) { return name_in_use(dev->nd_net.load(), name); };
	// dev_get_valid_name: "%d" becomes the lowest number not in use.
	if (const char *p = std::strstr(dev->name, "%d")) {
		const std::string prefix(dev->name, static_cast<std::size_t>(p - dev->name)), suffix(p + 2);
		for (int i = 0;; i++) {
			const std::string name = prefix + std::to_string(i) + suffix;
			if (name.size() >= sizeof(net_device::name)) {
				rtnl_unlock_run_todo();
				return -ENFILE;
			}
			if (!taken(name.c_str())) {
				std::strcpy(dev->name, name.c_str());
				break;
			}
		}
	} else if (taken(dev->name)) {
		rtnl_unlock_run_todo();
		return -EEXIST;
	}
	{
		std::lock_guard<std::mutex> g(own_lock);
		std::erase(own_unregistered, dev);
	}
	dev->ifindex = next_ifindex++;
	dev->reg_state.store(static_cast<int>(netreg::registered));
	devices.push_back(dev);
	list_netdevice(dev);
	if (int err = call_chain(PLAT_NETDEV_REGISTER, dev)) {
		unregister_many_locked({dev});
		rtnl_unlock_run_todo();
		return err < 0 ? err : -EINVAL;
	}
	rtnl_unlock_run_todo();
	return 0;
}

int plat_dev_change_flags_up(struct net_device *dev)
{
	might_sleep("dev_change_flags");
	need_rtnl("dev_change_flags");
	net_device *d = live_device(dev, "dev_change_flags");
	if (auto err = fault("dev_change_flags"))
		return *err;
	if (d->up)
		return 0;
	d->up = true;
	call_chain(PLAT_NETDEV_UP, d);
	return 0;
}

void plat_unregister_netdev(struct net_device *dev)
{
	might_sleep("unregister_netdev");
	rtnl_acquire("unregister_netdev");
	unregister_many_locked({live_device(dev, "unregister_netdev")});
	rtnl_unlock_run_todo();
}

void plat_free_netdev(struct net_device *dev)
{
	{
		std::lock_guard<std::mutex> g(own_lock);
		auto it = std::find(own_unregistered.begin(), own_unregistered.end(), dev);
		if (it != own_unregistered.end()) {
			own_unregistered.erase(it);
			free_priv(dev);
			delete dev;
			return;
		}
	}
	if (dev->freed)
		die("free_netdev of %s twice", dev->name);
	if (!dev->dead)
		die("free_netdev of %s, which is still registered (BUG)", dev->name);
	free_priv(dev);
	dev->freed = true;
}

namespace model {

bool netdev_noarp(const net_device *dev) { return dev->noarp; }

} // namespace model
