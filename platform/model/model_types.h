// SPDX-License-Identifier: GPL-2.0
// The model's kernel objects. The logic sees them as incomplete types; the
// model and its own tests see these definitions. Kept minimal and grown as
// the logic needs more of each object.
#pragma once

#include <array>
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
	std::atomic<std::size_t> tx_total{0}, stack_total{0}; // counted without the lock
	std::atomic<bool> keep{true}; // false: count only (benchmarks)
};

struct net_device;
struct plat_netdev_kill_list;

// struct rtnl_link_ops, as far as the model's link types have one.
struct model_link_ops {
	const char *kind;
	// Queues the device on the kill list; null: the type cannot delete.
	void (*dellink)(net_device *dev, plat_netdev_kill_list *kill);
};

// struct net: a network namespace, as far as devices go. The initial one
// is model::init_net(); others come from model::netns_create and stay until
// reset.
struct net {
	std::string name; // for the model's messages
	// The namespace's device list in list order, read under RCU through
	// net_device::next and written under rtnl.
	std::atomic<net_device *> dev_list{nullptr};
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
	// Next device of its namespace's list, read under RCU. An unlisted
	// device keeps it, so a walker standing on it gets back into the list.
	std::atomic<net_device *> next;
	// dev_net(dev); changes under rtnl only, read anywhere.
	std::atomic<net *> nd_net{nullptr};

	// Link type, bridges, MTU limits and unregistration (model_net.cpp).
	const model_link_ops *link_ops = nullptr; // rtnl_link_ops; null: none (a physical device)
	bool is_bridge = false;                   // IFF_EBRIDGE
	unsigned int min_mtu = 68, max_mtu = 65535;
	std::mutex alias_lock;                    // ifalias (RCU-published in the kernel)
	std::string ifalias;
	net_device *unreg_next = nullptr;         // on a kill list (unreg_list)
	bool unreg_queued = false;

	// 802.1Q and bridge ports, for the offload's queries (model_net.cpp,
	// "Offload" block). Changed under RTNL.
	net_device *vlan_real = nullptr;          // an 802.1Q device's real device
	unsigned short vlan_id = 0;
	net_device *master = nullptr;             // the bridge it is a port of
	std::vector<net_device *> lowers;         // a bridge's ports, in the order they joined
	std::vector<std::pair<unsigned short, bool>> br_vlans; // a port's VLANs: id, untagged
	bool not_ether = false;                   // dev->type other than ARPHRD_ETHER

	// A device of the logic's own (plat_alloc_etherdev_priv), model_net.cpp
	// "Offload" block.
	plat_netdev_xmit_fn xmit = nullptr;       // its ndo_start_xmit; null for every other device
	unsigned char *priv_area = nullptr;
	bool noarp = false;
	// The fq qdisc at its defaults in front of the device (model_skb.cpp).
	bool fq = false;
	// A veth whose peer checks the checksum state of what it receives.
	bool veth_peer = false;
	bool freed = false;                       // free_netdev; kept until reset so late use is caught
};

// Routes and neighbours (model_route.cpp). Both are kept until reset so
// that late use is caught: `refcnt` 0 means released, `freed` that the grace
// period after the release is over as well (the kernel's memory is gone).
struct rtable {
	unsigned int mtu;            // RTAX_MTU metric; 0: the device's MTU
	std::atomic<int> refcnt;
	std::atomic<bool> freed;
	net_device *dev;             // dst.dev; null for model::route_create's
	int gw_family;               // rt_gw_family: 0 (none), 4 or 6
	std::uint32_t gw4;           // network order
	std::array<std::uint8_t, 16> gw6;
	bool uses_gateway;           // rt_uses_gateway: its entry has a gateway
	std::uint64_t genid;         // of the routing table it was made from
	bool cached;                 // the route entry's (or exception's) cache holds a reference
	// What the destination's exception (a learned path MTU) gave the route,
	// filled under the table's lock and read by the packet path:
	// rt_pmtu, rt_mtu_locked and dst.expires.
	std::atomic<unsigned int> pmtu;
	std::atomic<bool> mtu_locked;
	std::atomic<unsigned long> expires;
	// dst.obsolete: DST_OBSOLETE_FORCE_CHK while the route may be used;
	// KILL once an exception for its next hop appeared, DEAD once its
	// exception or device went. dst_check fails on anything else.
	std::atomic<int> obsolete;
	plat_rcu_head rcu;
};
constexpr int MODEL_DST_OBSOLETE_FORCE_CHK = -1;
constexpr int MODEL_DST_OBSOLETE_DEAD = 2;
constexpr int MODEL_DST_OBSOLETE_KILL = -2;

// NUD_* states, as the kernel numbers them.
enum : std::uint8_t {
	MODEL_NUD_INCOMPLETE = 0x01,
	MODEL_NUD_REACHABLE = 0x02,
	MODEL_NUD_STALE = 0x04,
	MODEL_NUD_DELAY = 0x08,
	MODEL_NUD_PROBE = 0x10,
	MODEL_NUD_FAILED = 0x20,
	MODEL_NUD_NOARP = 0x40,
	MODEL_NUD_PERMANENT = 0x80,
	MODEL_NUD_NONE = 0x00,
	MODEL_NUD_CONNECTED = MODEL_NUD_PERMANENT | MODEL_NUD_NOARP | MODEL_NUD_REACHABLE,
	MODEL_NUD_VALID = MODEL_NUD_PERMANENT | MODEL_NUD_NOARP | MODEL_NUD_REACHABLE |
			  MODEL_NUD_PROBE | MODEL_NUD_STALE | MODEL_NUD_DELAY,
};

struct neighbour {
	std::atomic<int> refcnt;     // the table's reference included while listed
	std::atomic<bool> freed;
	net_device *dev;             // null for model::neigh_create's
	int family;                  // 4: the ARP table, 6: the IPv6 neighbour table
	std::array<std::uint8_t, 16> key; // the next hop's address, first 4 bytes for IPv4
	bool listed;                 // in its table
	// Guarded by `lock` (neigh->lock).
	std::mutex lock;
	std::uint8_t nud_state;
	// Out of its table: output drops (neigh_blackhole). Written under
	// `lock`, read without it (READ_ONCE(n->dead)).
	std::atomic<bool> dead;
	unsigned char ha[6];
	unsigned int hh_len;         // 0 until the first resolved output (neigh_hh_init)
	unsigned char hh_data[16];   // the cached Ethernet header, right-aligned
	std::vector<sk_buff *> arp_queue;
	std::size_t arp_queue_bytes; // truesize
	plat_rcu_head rcu;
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
	std::int64_t tstamp; // the receive time in ns of the real-time clock; 0: none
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
