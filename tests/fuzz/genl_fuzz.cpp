// SPDX-License-Identifier: GPL-2.0
// Fuzzes the control interface: one sendmsg of arbitrary bytes from a
// process with or without CAP_NET_ADMIN, then every reply read, dumps
// continued to their end, with kel_vamo loaded in the model. The model
// aborts on what the kernel would punish; the sanitizers report the rest;
// every few thousand inputs the module is unloaded, its interfaces and the
// diagnostic pairs requests made deleted, and nothing may be left.
//
// Input: byte 0 holds flags, the rest is the datagram.
//   bit 0  the sender has CAP_NET_ADMIN
//   bit 1  every message is addressed to kel_vamo (its nlmsg_type set to the
//          family's id, as netlink_rcv_skb walks them), else left as given
//   bit 2  read with 4 KiB buffers instead of 32 KiB
#include <linux/netlink.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel_vamo.h"
#include "model.h"

namespace {

constexpr long reload_every = 4000;
long runs;
// Interfaces the requests can name: two wireless ones of VLAN 10 (a tunnel
// of VLAN 10 hooks them) and a wired one for ports.
const char *const device_names[] = {"wlan0-v10", "wlan1-v10", "eth1"};
std::vector<net_device *> devices;

void load()
{
	for (const char *name : device_names)
		devices.push_back(model::netdev_create(name));
	kel_debug = 0;
	tunnel_mtu = 1500;
	local_switch_default = true;
	local_switch_max_age = 30;
	if (kel_vamo_init() != 0)
		std::abort();
}

// The diagnostic pairs requests made, deleted by their host end as
// destroy-diag deletes them.
void delete_diag_pairs()
{
	std::vector<std::string> hosts;
	plat_rcu_read_lock();
	for (net_device *d = plat_netdev_first_rcu(); d; d = plat_netdev_next_rcu(d))
		if (!std::strncmp(plat_netdev_name(d), "kel-v", 5))
			hosts.emplace_back(plat_netdev_name(d));
	plat_rcu_read_unlock();
	for (const std::string &host : hosts) {
		const char *const argv[] = {"/sbin/ip", "link", "del", host.c_str(), nullptr};
		const char *const envp[] = {nullptr};
		if (plat_call_usermodehelper(argv[0], argv, envp, 10 * plat_hz()) != 0)
			std::abort();
	}
}

// Unloads, checks that nothing is left and resets the model, which frees
// the devices unregistered meanwhile.
void unload()
{
	kel_vamo_exit();
	delete_diag_pairs();
	for (net_device *d : devices)
		model::netdev_destroy(d); // aborts while a reference is held
	devices.clear();
	plat_rcu_barrier();
	std::string left = model::leaks();
	if (!left.empty()) {
		std::fprintf(stderr, "genl_fuzz: left after unloading:\n%s", left.c_str());
		std::abort();
	}
	model::reset();
}

void reload()
{
	unload();
	load();
}

void address_family(std::vector<std::uint8_t> &d, std::uint16_t id)
{
	std::size_t off = 0;
	while (d.size() - off >= NLMSG_HDRLEN) {
		auto *nlh = reinterpret_cast<nlmsghdr *>(d.data() + off);
		nlh->nlmsg_type = id;
		if (nlh->nlmsg_len < NLMSG_HDRLEN || nlh->nlmsg_len > d.size() - off)
			return;
		off += std::min<std::size_t>(NLMSG_ALIGN(nlh->nlmsg_len), d.size() - off);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	model::reset();
	load();
	// Before the leak check at exit: the model keeps unregistered devices
	// (the deleted diagnostic pairs) until a reset.
	std::atexit(unload);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 1)
		return 0;
	const std::uint8_t flags = data[0];
	std::vector<std::uint8_t> msg(data + 1, data + size);
	// netlink_rcv_skb reads headers in place: keep them aligned as an skb's.
	if (flags & 2)
		address_family(msg, model::genl_family_id("kel_vamo"));
	{
		model::genl_socket sock(flags & 1);
		sock.send(msg);
		std::vector<std::uint8_t> buf;
		long n;
		while ((n = sock.recv(buf, flags & 4 ? 4096 : 32768)) != -EAGAIN)
			if (n < 0 && n != -ENOBUFS)
				std::abort();
	}
	model::clear_log();
	model::clear_trace();
	model::umh_clear_calls();
	if (++runs % reload_every == 0)
		reload();
	return 0;
}
