// SPDX-License-Identifier: GPL-2.0
// The model's kernel objects. The logic sees them as incomplete types; the
// model and its own tests see these definitions. Kept minimal and grown as
// the logic needs more of each object.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform.h"

struct net_device {
	char name[16];
	unsigned int mtu;
	std::atomic<int> refcnt; // the creator's reference included
	bool up;
	bool dead; // unregistered; kept until reset so late use is caught

	// Identity and registration. reg_state: model::netreg values.
	int ifindex;
	unsigned char dev_addr[6];
	std::atomic<int> reg_state;
	// Next device of the initial namespace's list, read under RCU. An
	// unlisted device keeps it, so a walker standing on it gets back into
	// the list.
	std::atomic<net_device *> next;
};

struct rtable {
	unsigned int mtu;
	std::atomic<int> refcnt; // 0: released; kept until reset
};

struct neighbour {
	std::atomic<int> refcnt; // 0: released; kept until reset
};

struct sk_buff {
	std::uint32_t magic; // cleared on free: catches double frees
	unsigned char *data;
	unsigned int len;
};

// What a /proc/net show routine writes into.
struct seq_file {
	std::string buf;
};

struct proc_dir_entry {
	std::string name;
	unsigned short mode;
	plat_show_fn show;
};

// Handed to the logic's parameter setters, as the kernel does.
struct kernel_param {
	const char *name;
	void *arg; // the parameter's variable
	unsigned short perm;
};
