// SPDX-License-Identifier: GPL-2.0
// The model's kernel objects. The logic sees them as incomplete types; the
// model and its own tests see these definitions. Kept minimal and grown as
// the logic needs more of each object.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "model.h"
#include "platform.h"

// What a device transmitted, and what its stack accepted from the ingress
// path, in order; guarded by `lock` (transmits come from any CPU). The totals
// count every frame, kept or not.
struct model_capture {
	std::mutex lock;
	std::vector<model::frame> tx, stack;
	std::size_t tx_total = 0, stack_total = 0;
	std::atomic<bool> keep{true}; // false: count only (benchmarks)
};

struct net_device {
	char name[16];
	unsigned int mtu;
	// LL_RESERVED_SPACE's inputs: an Ethernet device's by default.
	unsigned short hard_header_len = 14;
	unsigned short needed_headroom = 0;
	model_capture capture;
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

// ---- Frames -------------------------------------------------------------------
// The kernel's layout where the logic can observe it: a head buffer with the
// linear data between data and tail, page fragments for the rest, and
// skb_shared_info shared by the clones of one head. Positions are offsets
// from head, as in the kernel's 64-bit build.

// A page (or part of one) holding fragment data; fragments reference it.
struct skb_page {
	std::atomic<int> refcnt;
	unsigned char *bytes;
};

struct skb_frag {
	skb_page *page;
	unsigned int off;
	unsigned int size;
};

constexpr unsigned int MODEL_MAX_SKB_FRAGS = 17; // 65536 / 4096 + 1

// skb_shared_info, kept beside the head buffer and shared with it.
struct skb_shared_info {
	std::atomic<int> dataref; // sk_buffs using the head (no nohdr split)
	unsigned int nr_frags;
	unsigned int gso_size;
	unsigned int gso_segs;
	unsigned int gso_type;
	skb_frag frags[MODEL_MAX_SKB_FRAGS];
};

// A connection-tracking entry, as far as a frame's reference goes.
struct nf_conntrack {
	std::atomic<int> use; // 0: released; kept until reset
};

constexpr std::uint16_t MODEL_SKB_HDR_UNSET = 0xffff; // (typeof(skb->mac_header))~0U

struct sk_buff {
	std::uint32_t magic; // changed on free: catches double frees
	sk_buff *next;       // segment lists
	net_device *dev;
	unsigned char *head;
	unsigned char *data;
	unsigned int tail; // offsets from head
	unsigned int end;
	unsigned int len;      // linear and paged
	unsigned int data_len; // paged
	std::uint16_t mac_header;
	std::uint16_t network_header;
	std::uint16_t transport_header;
	std::uint16_t protocol; // network order
	// The out-of-band tag; present when either is non-zero (6.1's vlan_all).
	std::uint16_t vlan_proto; // network order
	std::uint16_t vlan_tci;
	std::uint8_t pkt_type;
	std::uint8_t ip_summed;
	bool cloned;
	bool encapsulation;
	bool ignore_df;
	bool l4_hash;
	bool sw_hash;
	std::uint32_t hash;
	std::uint32_t priority;
	int skb_iif;
	// The kernel overlays csum with csum_start/csum_offset; kept apart here.
	std::uint32_t csum;
	std::uint16_t csum_start; // offset from head
	std::uint16_t csum_offset; // from csum_start
	alignas(8) unsigned char cb[PLAT_SKB_CB_SIZE];
	nf_conntrack *nfct; // one reference, or null
	rtable *dst;        // one reference, or null
	skb_shared_info *shinfo;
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
