// SPDX-License-Identifier: GPL-2.0
// Model netfilter NETDEV ingress hooks and the sysfs attributes of network
// devices read through plat_read_file.
#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "model.h"
#include "model_internal.h"
#include "model_types.h"

using namespace model::detail;

namespace {

// ---- Hooks ---------------------------------------------------------------------

struct registration {
	const plat_nf_hook *hook;
	const net_device *dev;
	const net *ns; // registered in
	plat_nf_hookfn fn;
	void *priv;
	int priority;
};

// nf_hook_mutex. Every registration of every device, each device's in the
// order its hooks run. Never taken around a call into the logic.
std::mutex nf_lock;
std::vector<registration> registrations;

// A test's stand-in for another thread (model::nf_interleave); called
// without nf_lock.
std::mutex interleave_lock;
std::function<void(const net_device *, bool)> interleave;

void run_interleave(const net_device *dev, bool registering)
{
	std::function<void(const net_device *, bool)> fn;
	{
		std::lock_guard<std::mutex> g(interleave_lock);
		fn = interleave;
	}
	if (fn)
		fn(dev, registering);
}

// MAX_HOOK_COUNT of net/netfilter/core.c.
constexpr int max_hooks_per_device = 1024;

int hooks_on(const net_device *dev)
{
	return static_cast<int>(std::count_if(registrations.begin(), registrations.end(),
					      [&](const registration &r) { return r.dev == dev; }));
}

// ---- sysfs -------------------------------------------------------------------------

struct sysfs_override {
	const net_device *dev;
	std::string attr;
	std::optional<std::string> text; // nullopt: opening fails with err
	int err;
};
std::mutex sysfs_lock;
std::vector<sysfs_override> overrides;

void set_override(net_device *dev, std::string_view attr, std::optional<std::string> text, int err)
{
	if (dev->dead)
		die("sysfs override on device %s after it was unregistered", dev->name);
	std::lock_guard<std::mutex> g(sysfs_lock);
	std::erase_if(overrides, [&](const sysfs_override &o) { return o.dev == dev && o.attr == attr; });
	overrides.push_back({dev, std::string(attr), std::move(text), err});
}

// The registered device called `name`, found as dev_get_by_name_rcu would;
// model devices are never freed before reset, so the pointer stays usable.
const net_device *find_listed(std::string_view name)
{
	plat_rcu_read_lock();
	const net_device *found = nullptr;
	for (const net_device *d = plat_netdev_first_rcu(); d; d = plat_netdev_next_rcu(d))
		if (name == d->name) {
			found = d;
			break;
		}
	plat_rcu_read_unlock();
	return found;
}

// What net-sysfs's show routines print for the attributes the model knows.
std::optional<std::string> attribute_text(const net_device *dev, std::string_view attr)
{
	{
		std::lock_guard<std::mutex> g(sysfs_lock);
		for (const sysfs_override &o : overrides)
			if (o.dev == dev && o.attr == attr)
				return o.text;
	}
	if (attr == "mtu")
		return std::to_string(plat_netdev_mtu(dev)) + "\n";
	if (attr == "address") {
		const unsigned char *a = dev->dev_addr;
		char buf[32];
		std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x\n", a[0], a[1], a[2], a[3],
			      a[4], a[5]);
		return std::string(buf);
	}
	return std::nullopt;
}

int attribute_error(const net_device *dev, std::string_view attr)
{
	std::lock_guard<std::mutex> g(sysfs_lock);
	for (const sysfs_override &o : overrides)
		if (o.dev == dev && o.attr == attr && !o.text)
			return o.err;
	return -ENOENT;
}

} // namespace

namespace model::detail {

void nf_leaks(std::string &out)
{
	std::lock_guard<std::mutex> g(nf_lock);
	if (registrations.empty())
		return;
	out += std::to_string(registrations.size()) + " netfilter hook(s) still registered (on";
	for (const registration &r : registrations)
		out += std::string(" ") + r.dev->name;
	out += ")\n";
}

void nf_reset()
{
	{
		std::lock_guard<std::mutex> g(nf_lock);
		registrations.clear();
	}
	{
		std::lock_guard<std::mutex> g(interleave_lock);
		interleave = nullptr;
	}
	std::lock_guard<std::mutex> g(sysfs_lock);
	overrides.clear();
}

void nf_device_gone(const net_device *dev)
{
	{
		std::lock_guard<std::mutex> g(sysfs_lock);
		std::erase_if(overrides, [&](const sysfs_override &o) { return o.dev == dev; });
	}
	std::lock_guard<std::mutex> g(nf_lock);
	// The kernel keeps such hooks until the device is freed, and their
	// later unregistration reads the freed device.
	if (int n = hooks_on(dev))
		die("device %s unregistered with %d netfilter hook(s) still registered on it", dev->name, n);
}

} // namespace model::detail

// ---- Platform ----------------------------------------------------------------------

namespace {

// nf_register_net_hook(ns, ops): `ns` null stands for dev_net(dev).
int register_ingress(struct plat_nf_hook *hook, struct net_device *dev, plat_nf_hookfn fn,
		     void *priv, int priority, const net *ns)
{
	might_sleep("nf_register_net_hook");
	if (!dev)
		return -EINVAL;
	if (dev->dead)
		die("nf_register_net_hook on device %s after it was unregistered", dev->name);
	trace(std::string("nf_register_net_hook ") + dev->name + (ns ? " (init_net)" : ""));
	if (auto err = fault("nf_register_net_hook"))
		return *err;
	{
		std::lock_guard<std::mutex> g(nf_lock);
		for (const registration &r : registrations)
			if (r.hook == hook)
				die("netfilter hook %p registered twice", static_cast<void *>(hook));
		// __nf_register_net_hook: a NETDEV hook belongs to its device's
		// namespace.
		const net *dev_ns = dev->nd_net.load(std::memory_order_acquire);
		if (ns && ns != dev_ns)
			return -EINVAL;
		if (hooks_on(dev) >= max_hooks_per_device)
			return -E2BIG;
		// nf_hook_entries_grow: before the first hook of the device whose
		// priority is not lower.
		auto at = std::find_if(registrations.begin(), registrations.end(), [&](const registration &r) {
			return r.dev == dev && r.priority >= priority;
		});
		registrations.insert(at, registration{hook, dev, dev_ns, fn, priv, priority});
	}
	run_interleave(dev, true);
	return 0;
}

} // namespace

int plat_nf_register_ingress(struct plat_nf_hook *hook, struct net_device *dev, plat_nf_hookfn fn,
			     void *priv, int priority)
{
	return register_ingress(hook, dev, fn, priv, priority, nullptr);
}

int plat_nf_register_ingress_init_net(struct plat_nf_hook *hook, struct net_device *dev,
				      plat_nf_hookfn fn, void *priv, int priority)
{
	return register_ingress(hook, dev, fn, priv, priority, model::init_net());
}

void plat_nf_unregister_ingress(struct plat_nf_hook *hook)
{
	might_sleep("nf_unregister_net_hook");
	const net_device *dev = nullptr;
	{
		std::lock_guard<std::mutex> g(nf_lock);
		for (const registration &r : registrations)
			if (r.hook == hook)
				dev = r.dev;
	}
	if (dev)
		run_interleave(dev, false);
	std::lock_guard<std::mutex> g(nf_lock);
	auto it = std::find_if(registrations.begin(), registrations.end(),
			       [&](const registration &r) { return r.hook == hook; });
	if (it == registrations.end())
		die("nf_unregister_net_hook: hook %p not found", static_cast<void *>(hook));
	if (it->dev->dead)
		die("nf_unregister_net_hook on device %s after it was unregistered", it->dev->name);
	// nf_hook_entry_head finds the device's hooks only in its own namespace.
	if (it->ns != it->dev->nd_net.load(std::memory_order_acquire))
		die("WARNING in nf_hook_entry_head: nf_unregister_net_hook on %s in %s, which it has left: "
		    "the hook stays on the device",
		    it->dev->name, it->ns->name.c_str());
	trace(std::string("nf_unregister_net_hook ") + it->dev->name);
	registrations.erase(it);
}

long plat_read_file(const char *path, char *buf, unsigned long count)
{
	might_sleep("kernel_read");
	trace(std::string("read_file ") + path);
	if (auto err = fault("read_file"))
		return *err;
	constexpr std::string_view prefix = "/sys/class/net/";
	std::string_view p(path);
	if (p.substr(0, prefix.size()) != prefix)
		return -ENOENT;
	p.remove_prefix(prefix.size());
	const std::size_t slash = p.find('/');
	if (slash == std::string_view::npos)
		return -ENOENT;
	const std::string_view attr = p.substr(slash + 1);
	const net_device *dev = find_listed(p.substr(0, slash));
	if (!dev || attr.find('/') != std::string_view::npos)
		return -ENOENT;
	const std::optional<std::string> text = attribute_text(dev, attr);
	if (!text)
		return attribute_error(dev, attr);
	const std::size_t n = std::min<std::size_t>(count, text->size());
	std::memcpy(buf, text->data(), n);
	return static_cast<long>(n);
}

// ---- Test-facing API -----------------------------------------------------------------

namespace model {

std::vector<nf_hook_entry> nf_ingress_hooks(const net_device *dev)
{
	std::lock_guard<std::mutex> g(nf_lock);
	std::vector<nf_hook_entry> out;
	for (const registration &r : registrations)
		if (r.dev == dev)
			out.push_back({r.fn, r.priv, r.priority, r.hook});
	return out;
}

int nf_hook_count()
{
	std::lock_guard<std::mutex> g(nf_lock);
	return static_cast<int>(registrations.size());
}

void nf_interleave(std::function<void(const net_device *dev, bool registering)> fn)
{
	std::lock_guard<std::mutex> g(interleave_lock);
	interleave = std::move(fn);
}

static rx_result run_ingress_hooks(net_device *dev, sk_buff *skb);

// nf_hook_ingress and nf_hook_slow, inside the softirq and read section of
// the receive path. The kernel's hook entries are an RCU-published array
// that unregistration replaces without waiting for readers; the copy taken
// here inside the read section stands for it, so a hook unregistered
// meanwhile may still run once, and what it uses lives on for a grace period.
rx_result netdev_rx(net_device *dev, sk_buff *skb)
{
	softirq_scope s;
	skb = skb_receive(dev, skb);
	if (!skb)
		return rx_result::dropped;
	rx_tap tap = tap_take(skb);
	const rx_result res = run_ingress_hooks(dev, skb);
	tap_check(tap);
	return res;
}

// The device's ingress hooks on `skb`, then its stack.
static rx_result run_ingress_hooks(net_device *dev, sk_buff *skb)
{
	struct entry {
		plat_nf_hookfn fn;
		void *priv;
	};
	constexpr std::size_t inline_entries = 8; // no allocation for the usual few hooks
	entry fixed[inline_entries];
	std::vector<entry> more;
	std::size_t n = 0;
	{
		std::lock_guard<std::mutex> g(nf_lock);
		for (const registration &r : registrations) {
			if (r.dev != dev)
				continue;
			if (n < inline_entries)
				fixed[n] = {r.fn, r.priv};
			else
				more.push_back({r.fn, r.priv});
			n++;
		}
	}
	for (std::size_t i = 0; i < n; i++) {
		const entry &e = i < inline_entries ? fixed[i] : more[i - inline_entries];
		// The hook state's input device is the frame's.
		switch (const unsigned int verdict = e.fn(e.priv, skb, plat_skb_dev(skb))) {
		case PLAT_NF_ACCEPT:
			continue;
		case PLAT_NF_DROP:
			plat_kfree_skb(skb);
			return rx_result::dropped;
		case PLAT_NF_STOLEN:
			return rx_result::stolen;
		default:
			die("netfilter ingress hook %p returned verdict %u (WARN_ON_ONCE in nf_hook_slow)",
			    reinterpret_cast<void *>(e.fn), verdict);
		}
	}
	stack_accept(dev, skb);
	return rx_result::accepted;
}

rx_result netdev_rx(net_device *dev, std::span<const std::uint8_t> frame, const skb_layout &layout)
{
	return netdev_rx(dev, skb_from(frame, layout));
}

void sysfs_set(net_device *dev, std::string_view attr, std::string_view text)
{
	set_override(dev, attr, std::string(text), 0);
}

void sysfs_fail(net_device *dev, std::string_view attr, int err)
{
	set_override(dev, attr, std::nullopt, err);
}

void sysfs_clear(net_device *dev, std::string_view attr)
{
	std::lock_guard<std::mutex> g(sysfs_lock);
	std::erase_if(overrides, [&](const sysfs_override &o) { return o.dev == dev && o.attr == attr; });
}

} // namespace model
