// SPDX-License-Identifier: GPL-2.0
// Model of the user-mode helper (kernel/umh.c, call_usermodehelper with
// UMH_WAIT_PROC | UMH_KILLABLE, and the time limit the kernel shim puts on
// it): the one program it can run is "/sbin/ip", interpreted here for the
// commands the diagnostic interfaces send, on the model's device registry.
// Each command does what iproute2 asks of Linux 6.1 and answers with the
// wait status ip would exit with. A test can make a run hang; it is then
// killed at its time limit and answers -ETIMEDOUT.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model.h"
#include "model_internal.h"
#include "model_types.h"

using namespace model::detail;

namespace {

constexpr char ip_path[] = "/sbin/ip";

// The wait status of a process that exited with `code`, as wait(2) has it.
constexpr int exited(int code) { return code << 8; }
// ip's exit codes: 1 for what it refused itself ("Cannot find device"), 2
// for what the kernel answered with an error ("RTNETLINK answers: ...").
constexpr int ip_refused = exited(1);
constexpr int kernel_refused = exited(2);

// A netdevice event platform.h leaves out: the logic does not act on it.
constexpr unsigned long NETDEV_CHANGEADDR = 0x0008;

// Guards the records below; never held while a command runs, since a
// command calls the listeners and they may call back into the model.
std::mutex lock;
std::vector<model::umh_call> calls;
// The pairs the interpreter made, as each veth end knows its peer. An end a
// test unregistered itself stays here, dead, until its pair is deleted.
std::vector<std::pair<net_device *, net_device *>> pairs;
std::function<void(const model::umh_call &)> after;
std::function<model::umh_fate(const model::umh_call &)> fate;

std::string joined(const std::vector<std::string> &argv)
{
	std::string s;
	for (const std::string &a : argv)
		s += (s.empty() ? "" : " ") + a;
	return s;
}

[[noreturn]] void unknown(const std::vector<std::string> &argv)
{
	die("call_usermodehelper: \"%s\" is not an ip command the model knows", joined(argv).c_str());
}

// dev_valid_name; ip refuses others before it asks the kernel, and the
// logic never builds one.
void need_ifname(const std::vector<std::string> &argv, const std::string &name)
{
	if (name.empty() || name.size() >= PLAT_IFNAMSIZ || name == "." || name == ".." ||
	    name.find_first_of("/: \t\n\v\f\r") != std::string::npos)
		unknown(argv);
}

// The registered device of that name in the initial namespace, or null; no
// reference is kept (ip's request runs under RTNL in the kernel).
net_device *find(const std::string &name)
{
	net_device *dev = plat_dev_get_by_name(name.c_str());
	plat_dev_put(dev);
	return dev;
}

// veth_dellink: the device, then its peer, onto the same kill list.
void veth_dellink(net_device *dev, plat_netdev_kill_list *kill)
{
	net_device *peer = nullptr;
	{
		std::lock_guard<std::mutex> g(lock);
		auto it = pairs.begin();
		while (it != pairs.end() && it->first != dev && it->second != dev)
			++it;
		if (it != pairs.end()) {
			peer = it->first == dev ? it->second : it->first;
			pairs.erase(it);
		}
	}
	unregister_netdevice_queue(dev, kill);
	// An end the test unregistered by itself is gone already.
	if (peer && peer->reg_state.load() == static_cast<int>(model::netreg::registered))
		unregister_netdevice_queue(peer, kill);
}

const model_link_ops veth_link_ops{"veth", veth_dellink};

// veth_newlink: the peer is registered first, then the device itself; a
// listener's veto of either leaves neither.
int link_add(const std::string &name, const std::string &peer)
{
	if (name == peer || find(name) || find(peer))
		return kernel_refused; // -EEXIST
	net_device *p = netdev_register(peer, 1500, &veth_link_ops);
	if (!p)
		return kernel_refused;
	net_device *d = netdev_register(name, 1500, &veth_link_ops);
	if (!d) {
		model::netdev_destroy(p);
		return kernel_refused;
	}
	std::lock_guard<std::mutex> g(lock);
	pairs.emplace_back(d, p);
	return 0;
}

// rtnl_dellink: -EOPNOTSUPP for a device of no link type.
int link_del(const std::string &name)
{
	net_device *dev = find(name);
	if (!dev)
		return ip_refused;
	return model::link_delete(dev) ? kernel_refused : 0;
}

// dev_set_mac_address: eth_mac_addr refuses group and all-zero addresses.
int set_address(const std::vector<std::string> &argv, const std::string &name, const std::string &text)
{
	unsigned char mac[6];
	unsigned int b[6];
	char tail;
	if (text.size() != 17 || text.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos ||
	    std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
			&tail) != 6)
		unknown(argv);
	for (int i = 0; i < 6; i++)
		mac[i] = static_cast<unsigned char>(b[i]);
	net_device *dev = find(name);
	if (!dev)
		return ip_refused;
	const unsigned char zero[6] = {};
	if ((mac[0] & 1) || !std::memcmp(mac, zero, 6))
		return kernel_refused; // -EADDRNOTAVAIL
	model::netdev_set_addr(dev, mac);
	netdev_notify(dev, NETDEV_CHANGEADDR);
	return 0;
}

// dev_set_mtu: -EINVAL outside the device's limits, or a listener's veto.
int set_mtu(const std::vector<std::string> &argv, const std::string &name, const std::string &text)
{
	if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
		unknown(argv);
	net_device *dev = find(name);
	if (!dev)
		return ip_refused;
	return model::netdev_set_mtu(dev, static_cast<unsigned int>(std::stoul(text))) ? kernel_refused : 0;
}

int set_up(const std::string &name)
{
	net_device *dev = find(name);
	if (!dev)
		return ip_refused;
	netdev_open(dev);
	return 0;
}

int run_ip(const std::vector<std::string> &a)
{
	const std::size_t n = a.size();
	if (n < 4 || a[1] != "link")
		unknown(a);
	need_ifname(a, a[3]);
	if (n == 9 && a[2] == "add" && a[4] == "type" && a[5] == "veth" && a[6] == "peer" && a[7] == "name") {
		need_ifname(a, a[8]);
		return link_add(a[3], a[8]);
	}
	if (n == 4 && a[2] == "del")
		return link_del(a[3]);
	if (n == 6 && a[2] == "set" && a[4] == "address")
		return set_address(a, a[3], a[5]);
	if (n == 6 && a[2] == "set" && a[4] == "mtu")
		return set_mtu(a, a[3], a[5]);
	if (n == 5 && a[2] == "set" && a[4] == "up")
		return set_up(a[3]);
	unknown(a);
}

std::vector<std::string> strings(const char *const v[])
{
	std::vector<std::string> out;
	for (; v && *v; v++)
		out.emplace_back(*v);
	return out;
}

} // namespace

int plat_call_usermodehelper(const char *path, const char *const argv[], const char *const envp[],
			     unsigned long timeout)
{
	might_sleep("call_usermodehelper");
	model::umh_call call{path, strings(argv), strings(envp), 0, timeout};
	if (call.argv.empty() || call.argv[0] != path)
		die("call_usermodehelper: argv[0] is not the program %s", path);
	if (!timeout || timeout > 3600ul * plat_hz())
		die("call_usermodehelper: %lu ticks is no bound on \"%s\"", timeout, joined(call.argv).c_str());
	model::umh_fate how = model::umh_fate::finishes;
	{
		std::lock_guard<std::mutex> g(lock);
		if (fate)
			how = fate(call);
	}
	if (std::optional<int> injected = fault("call_usermodehelper")) {
		if (*injected == 0)
			die("call_usermodehelper: a fault of 0 is no failure");
		call.result = *injected;
	} else if (call.path != ip_path) {
		call.result = -ENOENT; // kernel_execve finds no such file
	} else if (how == model::umh_fate::hangs) {
		call.result = -ETIMEDOUT; // killed at its limit before it changed anything
	} else {
		call.result = run_ip(call.argv);
		if (how == model::umh_fate::hangs_after)
			call.result = -ETIMEDOUT; // its change made, then stuck until killed
	}
	std::function<void(const model::umh_call &)> fn;
	{
		std::lock_guard<std::mutex> g(lock);
		calls.push_back(call);
		fn = after;
	}
	if (fn)
		fn(call);
	return call.result;
}

namespace model::detail {

void umh_reset()
{
	std::lock_guard<std::mutex> g(lock);
	calls.clear();
	pairs.clear(); // the devices went with net_reset
	after = nullptr;
	fate = nullptr;
}

} // namespace model::detail

namespace model {

std::vector<umh_call> umh_calls()
{
	std::lock_guard<std::mutex> g(lock);
	return calls;
}

void umh_clear_calls()
{
	std::lock_guard<std::mutex> g(lock);
	calls.clear();
}

void umh_after(std::function<void(const umh_call &)> fn)
{
	std::lock_guard<std::mutex> g(lock);
	after = std::move(fn);
}

void umh_set_fate(std::function<umh_fate(const umh_call &)> fn)
{
	std::lock_guard<std::mutex> g(lock);
	fate = std::move(fn);
}

bool netdev_is_up(const net_device *dev) { return dev->up; }

} // namespace model
