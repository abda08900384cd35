// SPDX-License-Identifier: GPL-2.0
//
// Control interface: the generic netlink family of the management agent, its
// attribute policy, its operations and the layout of every reply; and the
// per-VLAN diagnostic veth pairs it creates and destroys with the ip utility.
//
// Handlers run in process context and may sleep. The family is parallel:
// the generic netlink mutex, which every family that is not parallel shares
// (the controller's lookups by name among them), is not held while a
// request runs, since a diagnostic request waits for the ip utility. Every
// request that changes something runs under kel_genl_lock instead, one at a
// time; status and the dumps only read, under RCU and hook_lock. The host
// parses every request against kel_genl_policy with strict validation and
// refuses admin operations without CAP_NET_ADMIN before a handler runs; a
// handler sees only attributes of the sizes the policy gives. A refusal
// carries its reason in the extended acknowledgement; the kernel log keeps
// its own lines.

#include "kel_vamo.h"
#include "kel_vamo_ppe.h"
#include "kel_vamo_version.h"
#include "lib/byteorder.h"
#include "lib/guard.h"

namespace {

constexpr unsigned int KEL_IFNAME_MAX = 15; // IFNAMSIZ - 1
constexpr u32 KEL_TUNNEL_MTU_MIN = 68;      // IPv4's minimum; 0 switches the cap off
constexpr u32 KEL_VNI_MAX = 0xFFFFFF;
// How long one run of the ip utility may take before it is killed: far
// beyond what a link change takes, short of the hung-task detector.
constexpr unsigned long KEL_IP_TIMEOUT_S = 10;

// Serialises the requests that change something (the family is parallel).
// Taken before RTNL and every other lock of the module.
plat_mutex kel_genl_lock;

struct kel_policy_table {
	plat_nla_policy p[KEL_ATTR_MAX + 1];
};

// Attributes that occur only in replies (or nowhere) have no policy type, so
// strict validation refuses them in requests.
constexpr kel_policy_table kel_genl_policy = [] {
	kel_policy_table t{};
	auto set = [&t](u8 attr, plat_nla_type type, unsigned short len = 0) {
		t.p[attr] = { static_cast<unsigned char>(type), len };
	};
	set(KEL_ATTR_WLAN_IFNAME, PLAT_NLA_NUL_STRING, KEL_IFNAME_MAX);
	set(KEL_ATTR_MAC_ADDR, PLAT_NLA_BINARY, 6);
	set(KEL_ATTR_MAC_AGE, PLAT_NLA_U32);
	set(KEL_ATTR_MAC_TIMEOUT, PLAT_NLA_U32);
	set(KEL_ATTR_NUM_MACS, PLAT_NLA_U32);
	set(KEL_ATTR_PKT_COUNT, PLAT_NLA_U64);
	set(KEL_ATTR_BYTE_COUNT, PLAT_NLA_U64);
	set(KEL_ATTR_VLAN_ID, PLAT_NLA_U16);
	set(KEL_ATTR_ENCAP_TYPE, PLAT_NLA_U8);
	set(KEL_ATTR_REMOTE_IP, PLAT_NLA_U32);
	set(KEL_ATTR_LOCAL_IP, PLAT_NLA_U32);
	set(KEL_ATTR_TUNNEL_KEY, PLAT_NLA_U32);
	set(KEL_ATTR_DST_PORT, PLAT_NLA_U16);
	set(KEL_ATTR_ETH_IFNAME, PLAT_NLA_NUL_STRING, KEL_IFNAME_MAX);
	set(KEL_ATTR_BRIDGE_IFNAME, PLAT_NLA_NUL_STRING, KEL_IFNAME_MAX);
	set(KEL_ATTR_NUM_TUNNELS, PLAT_NLA_U32);
	set(KEL_ATTR_NUM_HOOKS, PLAT_NLA_U32);
	set(KEL_ATTR_TUNNEL_TX_PKTS, PLAT_NLA_U64);
	set(KEL_ATTR_TUNNEL_TX_BYTES, PLAT_NLA_U64);
	set(KEL_ATTR_PORT_IFNAME, PLAT_NLA_NUL_STRING, KEL_IFNAME_MAX);
	set(KEL_ATTR_ABI_VERSION, PLAT_NLA_U32);
	set(KEL_ATTR_LINK_MTU, PLAT_NLA_U32);
	set(KEL_ATTR_TUNNEL_MTU, PLAT_NLA_U32);
	set(KEL_ATTR_EFFECTIVE_MTU, PLAT_NLA_U32);
	set(KEL_ATTR_MODULE_VERSION, PLAT_NLA_NUL_STRING, 63);
	set(KEL_ATTR_MODULE_GIT_HASH, PLAT_NLA_NUL_STRING, 31);
	set(KEL_ATTR_LOCAL_SWITCH, PLAT_NLA_U8);
	set(KEL_ATTR_LOCAL_SWITCH_DEFAULT, PLAT_NLA_U8);
	set(KEL_ATTR_LOCAL_SWITCH_EFF, PLAT_NLA_U8);
	set(KEL_ATTR_LOCAL_SW_PKTS, PLAT_NLA_U64);
	set(KEL_ATTR_LOCAL_SW_BYTES, PLAT_NLA_U64);
	set(KEL_ATTR_LOCAL_SW_FLOOD_PKTS, PLAT_NLA_U64);
	set(KEL_ATTR_LOCAL_SW_MAX_AGE, PLAT_NLA_U32);
	set(KEL_ATTR_MAC_FLAPS, PLAT_NLA_U64);
	set(KEL_ATTR_PPE_HW_TX_PKTS, PLAT_NLA_U64);
	set(KEL_ATTR_MAC_HW_STATE, PLAT_NLA_U8);
	set(KEL_ATTR_PPE_CPU_SUBMIT_PKTS, PLAT_NLA_U64);
	set(KEL_ATTR_PPE_CPU_SUBMIT_BYTES, PLAT_NLA_U64);
	return t;
}();

bool kel_has(const genl_info *info, u8 attr) { return plat_genl_has_attr(info, attr); }

// The refusal's reason for the extended acknowledgement, naming the
// attribute it concerns; returns `err` so that a refusal is one statement.
int kel_refuse(const genl_info *info, int err, u8 attr, const char *msg)
{
	plat_genl_set_err(info, attr, msg);
	return err;
}

// A required attribute the request lacks: -EINVAL, the type sent as missing.
bool kel_lacks(const genl_info *info, u8 attr, const char *msg)
{
	if (kel_has(info, attr))
		return false;
	plat_genl_set_err(info, attr, msg);
	return true;
}

// ---- GET_STATUS --------------------------------------------------------------

// The module's drops, one u64 per reason in reason order.
static int kel_genl_put_drop_reasons(plat_genl_msg *msg)
{
	u64 drops[__KEL_DROP_MAX];
	kel_sum_drops(drops);
	return plat_nla_put(msg, KEL_ATTR_DROP_REASONS, int(sizeof(drops)), drops);
}

static int kel_genl_put_link(plat_genl_msg *msg, const kel_link_stats &s)
{
	return plat_nla_put_u64(msg, KEL_ATTR_TX_PKTS, s.tx_pkts) ||
	       plat_nla_put_u64(msg, KEL_ATTR_TX_BYTES, s.tx_bytes) ||
	       plat_nla_put_u64(msg, KEL_ATTR_RX_PKTS, s.rx_pkts) ||
	       plat_nla_put_u64(msg, KEL_ATTR_RX_BYTES, s.rx_bytes) ||
	       plat_nla_put_u64(msg, KEL_ATTR_DROPS, s.drops);
}

u32 kel_count_tunnels()
{
	kel::rcu_read_guard rcu;
	u32 n = 0;
	kel_tunnel *t;
	list_for_each_entry_rcu(t, &kel_ctx.tunnels, list)
		n++;
	return n;
}

u32 kel_count_hooks()
{
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	u32 n = 0;
	kel_iface_hook *h;
	list_for_each_entry(h, &kel_ctx.hooks, list)
		n++;
	return n;
}

int kel_put_eth_name(plat_genl_msg *msg)
{
	kel::rcu_read_guard rcu; // the uplink's name stays valid
	net_device *eth = kel_eth_dev_rcu();
	return plat_nla_put_string(msg, KEL_ATTR_ETH_IFNAME, eth ? plat_netdev_name(eth) : "(none)");
}

// The attributes in their fixed order; non-zero when one did not fit.
int kel_genl_fill_status(plat_genl_msg *msg)
{
	u32 link = kel::read_once(kel_ctx.eth_mtu);
	u32 cap = kel::read_once(tunnel_mtu);
	u32 effective = cap && cap < link ? cap : link;
	u64 hook_pkts, hook_bytes, tx_pkts, tx_bytes, sub_pkts, sub_bytes;
	u64 ls_pkts, ls_bytes, ls_flood, flaps;
	kel_sum_stats(&hook_pkts, &hook_bytes, &tx_pkts, &tx_bytes);
	kel_sum_hw_submit(&sub_pkts, &sub_bytes);
	kel_sum_local_switch(&ls_pkts, &ls_bytes, &ls_flood, &flaps);
	u8 busy[512];
	kel_ppe_busy_bitmap(busy);

	return plat_nla_put_u32(msg, KEL_ATTR_MAC_TIMEOUT,
				static_cast<u32>(kel::read_once(kel_ctx.mac_timeout) / plat_hz())) ||
	       plat_nla_put_u64(msg, KEL_ATTR_PKT_COUNT, hook_pkts) ||
	       plat_nla_put_u64(msg, KEL_ATTR_BYTE_COUNT, hook_bytes) ||
	       kel_put_eth_name(msg) ||
	       plat_nla_put_u32(msg, KEL_ATTR_NUM_MACS, kel_mac_count()) ||
	       plat_nla_put_u32(msg, KEL_ATTR_NUM_TUNNELS, kel_count_tunnels()) ||
	       plat_nla_put_u32(msg, KEL_ATTR_NUM_HOOKS, kel_count_hooks()) ||
	       plat_nla_put_u64(msg, KEL_ATTR_TUNNEL_TX_PKTS, tx_pkts) ||
	       plat_nla_put_u64(msg, KEL_ATTR_TUNNEL_TX_BYTES, tx_bytes) ||
	       plat_nla_put_u64(msg, KEL_ATTR_PPE_HW_TX_PKTS, kel_ppe_hw_tx_count()) ||
	       plat_nla_put_u64(msg, KEL_ATTR_PPE_CPU_SUBMIT_PKTS, sub_pkts) ||
	       plat_nla_put_u64(msg, KEL_ATTR_PPE_CPU_SUBMIT_BYTES, sub_bytes) ||
	       plat_nla_put_u32(msg, KEL_ATTR_LINK_MTU, link) ||
	       plat_nla_put_u32(msg, KEL_ATTR_TUNNEL_MTU, cap) ||
	       plat_nla_put_u32(msg, KEL_ATTR_EFFECTIVE_MTU, effective) ||
	       plat_nla_put_string(msg, KEL_ATTR_MODULE_VERSION, KEL_VAMO_VERSION) ||
	       plat_nla_put_string(msg, KEL_ATTR_MODULE_GIT_HASH, KEL_VAMO_SRCREV) ||
	       plat_nla_put_u8(msg, KEL_ATTR_PPE_AVAILABLE, kel_ppe_available()) ||
	       plat_nla_put_u8(msg, KEL_ATTR_PPE_OFFLOAD_ON, kel_ppe_offload_enabled()) ||
	       plat_nla_put_u8(msg, KEL_ATTR_LOCAL_SWITCH_DEFAULT, kel::read_once(local_switch_default)) ||
	       plat_nla_put_u32(msg, KEL_ATTR_LOCAL_SW_MAX_AGE, kel::read_once(local_switch_max_age)) ||
	       plat_nla_put_u64(msg, KEL_ATTR_LOCAL_SW_PKTS, ls_pkts) ||
	       plat_nla_put_u64(msg, KEL_ATTR_LOCAL_SW_BYTES, ls_bytes) ||
	       plat_nla_put_u64(msg, KEL_ATTR_LOCAL_SW_FLOOD_PKTS, ls_flood) ||
	       plat_nla_put_u64(msg, KEL_ATTR_MAC_FLAPS, flaps) ||
	       plat_nla_put_u32(msg, KEL_ATTR_PPE_INSTANCES, kel_ppe_instances()) ||
	       plat_nla_put(msg, KEL_ATTR_PPE_BUSY_VLANS, sizeof(busy), busy) ||
	       plat_nla_put_u32(msg, KEL_ATTR_ABI_VERSION, KEL_GENL_ABI_VERSION) ||
	       kel_genl_put_drop_reasons(msg) ||
	       plat_nla_put_u64(msg, KEL_ATTR_EVENTS_LOST, kel_event_lost_count());
}

int kel_genl_get_status(genl_info *info)
{
	plat_genl_msg *msg = plat_genlmsg_new(PLAT_GFP_KERNEL);
	if (!msg)
		return kel_refuse(info, -ENOMEM, 0, "No memory for the status reply");
	void *hdr = plat_genlmsg_put_reply(msg, info, KEL_CMD_GET_STATUS);
	if (!hdr) {
		plat_genlmsg_free(msg);
		return kel_refuse(info, -EMSGSIZE, 0, "The status does not fit in a message");
	}
	if (kel_genl_fill_status(msg)) {
		plat_genlmsg_cancel(msg, hdr);
		plat_genlmsg_free(msg);
		return kel_refuse(info, -EMSGSIZE, 0, "The status does not fit in a message");
	}
	plat_genlmsg_end(msg, hdr);
	return plat_genlmsg_reply(msg, info);
}

// ---- LIST_TUNNELS --------------------------------------------------------------

// Zero addresses, keys and ports are left out. Caller holds the RCU read side.
int kel_genl_fill_tunnel(plat_genl_msg *msg, const kel_tunnel *t)
{
	u64 pkts, bytes, flood;
	kel_tunnel_sum_stats(t, &pkts, &bytes, &flood);
	kel_link_stats link;
	kel_tunnel_sum_link(t, &link);
	u32 remote = kel::be32_to_cpu(t->remote_ip);
	u32 local = kel::be32_to_cpu(t->local_ip);
	u16 port = kel::be16_to_cpu(t->dst_port);

	return plat_nla_put_u16(msg, KEL_ATTR_VLAN_ID, t->vlan_id) ||
	       plat_nla_put_u8(msg, KEL_ATTR_ENCAP_TYPE, t->encap) ||
	       (remote && plat_nla_put_u32(msg, KEL_ATTR_REMOTE_IP, remote)) ||
	       (local && plat_nla_put_u32(msg, KEL_ATTR_LOCAL_IP, local)) ||
	       (t->key && plat_nla_put_u32(msg, KEL_ATTR_TUNNEL_KEY, t->key)) ||
	       plat_nla_put_u8(msg, KEL_ATTR_LOCAL_SWITCH, kel::read_once(t->local_switch)) ||
	       plat_nla_put_u8(msg, KEL_ATTR_LOCAL_SWITCH_EFF, kel_local_switch_on(t)) ||
	       plat_nla_put_u64(msg, KEL_ATTR_LOCAL_SW_PKTS, pkts) ||
	       plat_nla_put_u64(msg, KEL_ATTR_LOCAL_SW_BYTES, bytes) ||
	       plat_nla_put_u64(msg, KEL_ATTR_LOCAL_SW_FLOOD_PKTS, flood) ||
	       (port && plat_nla_put_u16(msg, KEL_ATTR_DST_PORT, port)) ||
	       plat_nla_put_u8(msg, KEL_ATTR_PPE_STATE, kel::read_once(t->ppe_state)) ||
	       plat_nla_put_u8(msg, KEL_ATTR_PPE_REASON, kel::read_once(t->ppe_reason)) ||
	       plat_nla_put_s32(msg, KEL_ATTR_PPE_VP, kel::read_once(t->ppe_vp)) ||
	       kel_genl_put_link(msg, link);
}

// One message per tunnel. The resume slot holds the list position of the
// first tunnel not sent yet; a tunnel that does not fit is sent next round.
int kel_genl_list_tunnels(plat_genl_msg *msg, netlink_callback *cb)
{
	long *resume = plat_genl_dump_args(cb);
	long idx = 0;
	kel::rcu_read_guard rcu;
	kel_tunnel *t;
	list_for_each_entry_rcu(t, &kel_ctx.tunnels, list) {
		if (idx < *resume) {
			idx++;
			continue;
		}
		void *hdr = plat_genlmsg_put_dump(msg, cb, KEL_CMD_LIST_TUNNELS);
		if (!hdr)
			break;
		if (kel_genl_fill_tunnel(msg, t)) {
			plat_genlmsg_cancel(msg, hdr);
			break;
		}
		plat_genlmsg_end(msg, hdr);
		idx++;
	}
	*resume = idx;
	return plat_genlmsg_len(msg);
}

// ---- LIST_IFACES ----------------------------------------------------------------

// One message per hooked interface, in hooking order, resumed at the list
// position of the first one not sent yet.
int kel_genl_list_ifaces(plat_genl_msg *msg, netlink_callback *cb)
{
	long *resume = plat_genl_dump_args(cb);
	long idx = 0;
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	const kel_iface_hook *h;
	list_for_each_entry(h, &kel_ctx.hooks, list) {
		if (idx < *resume) {
			idx++;
			continue;
		}
		void *hdr = plat_genlmsg_put_dump(msg, cb, KEL_CMD_LIST_IFACES);
		if (!hdr)
			break;
		kel_link_stats s;
		kel_iface_sum_stats(h, &s);
		if (plat_nla_put_string(msg, h->is_port ? KEL_ATTR_PORT_IFNAME : KEL_ATTR_WLAN_IFNAME,
					plat_netdev_name(h->dev)) ||
		    plat_nla_put_u16(msg, KEL_ATTR_VLAN_ID, h->vlan_id) ||
		    plat_nla_put_u64(msg, KEL_ATTR_RX_PKTS, s.rx_pkts) ||
		    plat_nla_put_u64(msg, KEL_ATTR_RX_BYTES, s.rx_bytes) ||
		    plat_nla_put_u64(msg, KEL_ATTR_DROPS, s.drops)) {
			plat_genlmsg_cancel(msg, hdr);
			break;
		}
		plat_genlmsg_end(msg, hdr);
		idx++;
	}
	*resume = idx;
	return plat_genlmsg_len(msg);
}

// ---- Configuration ---------------------------------------------------------------

int kel_genl_set_timeout(genl_info *info)
{
	if (kel_lacks(info, KEL_ATTR_MAC_TIMEOUT, "Missing the MAC timeout"))
		return -EINVAL;
	u32 secs = plat_genl_get_u32(info, KEL_ATTR_MAC_TIMEOUT);
	if (!secs)
		return kel_refuse(info, -EINVAL, KEL_ATTR_MAC_TIMEOUT, "The MAC timeout must be at least 1 second");
	kel::write_once(kel_ctx.mac_timeout, static_cast<unsigned long>(u64(secs) * plat_hz()));
	kel_info("MAC timeout set to %u seconds\n", secs);
	return 0;
}

// What an ADD_TUNNEL request asks for, in host order, defaults applied.
struct kel_tunnel_req {
	u16 vlan;
	u8 encap;
	u32 remote;
	u32 local;
	u32 key;
	u16 port;
	u8 local_switch; // KEL_LS_NOT_GIVEN when absent
};

// VXLAN and GENEVE: the VNI defaults to the VLAN and must fit 24 bits; the
// port defaults to the protocol's and may be nothing else.
int kel_genl_check_udp(const genl_info *info, kel_tunnel_req *r)
{
	if (!r->key)
		r->key = r->vlan;
	if (r->key > KEL_VNI_MAX) {
		kel_warn("vlan %u: VNI %u does not fit in 24 bits\n", r->vlan, r->key);
		return kel_refuse(info, -EINVAL, KEL_ATTR_TUNNEL_KEY, "The VNI does not fit in 24 bits");
	}
	bool vxlan = r->encap == KEL_ENCAP_VXLAN;
	u16 want = vxlan ? KEL_VXLAN_PORT : KEL_GENEVE_PORT;
	if (!r->port)
		r->port = want;
	if (r->port != want) {
		if (vxlan) {
			kel_warn("vlan %u: VXLAN supports only UDP port %u\n", r->vlan, want);
			return kel_refuse(info, -EINVAL, KEL_ATTR_DST_PORT, "VXLAN supports only UDP port 4789");
		}
		kel_warn("vlan %u: GENEVE supports only UDP port %u\n", r->vlan, want);
		return kel_refuse(info, -EINVAL, KEL_ATTR_DST_PORT, "GENEVE supports only UDP port 6081");
	}
	return 0;
}

// A gateway is one host: not the unspecified address, not the limited
// broadcast, not a multicast group (224.0.0.0/4). Host order.
bool kel_gateway_unicast(u32 remote)
{
	return remote != 0 && remote != 0xFFFFFFFFu && (remote >> 28) != 0xE;
}

int kel_genl_parse_tunnel(const genl_info *info, kel_tunnel_req *r)
{
	if (kel_lacks(info, KEL_ATTR_VLAN_ID, "Missing the VLAN") ||
	    kel_lacks(info, KEL_ATTR_ENCAP_TYPE, "Missing the encapsulation"))
		return -EINVAL;
	r->vlan = plat_genl_get_u16(info, KEL_ATTR_VLAN_ID);
	r->encap = plat_genl_get_u8(info, KEL_ATTR_ENCAP_TYPE);
	if (r->encap >= __KEL_ENCAP_MAX)
		return kel_refuse(info, -EINVAL, KEL_ATTR_ENCAP_TYPE, "Unknown encapsulation");

	// Every encapsulation but none and plain VLAN needs a gateway, and one
	// host: an address of every host or of a group would send the VLAN's
	// frames nowhere, or everywhere.
	r->remote = 0;
	if (r->encap >= KEL_ENCAP_VXLAN) {
		if (kel_lacks(info, KEL_ATTR_REMOTE_IP, "This encapsulation needs the gateway's address"))
			return -EINVAL;
		r->remote = plat_genl_get_u32(info, KEL_ATTR_REMOTE_IP);
		if (!kel_gateway_unicast(r->remote)) {
			const be32 remote = kel::cpu_to_be32(r->remote);
			kel_warn("vlan %u: gateway %pI4 is not a unicast address\n", r->vlan, &remote);
			return kel_refuse(info, -EINVAL, KEL_ATTR_REMOTE_IP,
					  "The gateway must be a unicast address");
		}
	}

	r->local = kel_has(info, KEL_ATTR_LOCAL_IP) ? plat_genl_get_u32(info, KEL_ATTR_LOCAL_IP) : 0;
	r->key = kel_has(info, KEL_ATTR_TUNNEL_KEY) ? plat_genl_get_u32(info, KEL_ATTR_TUNNEL_KEY) : 0;
	r->port = kel_has(info, KEL_ATTR_DST_PORT) ? plat_genl_get_u16(info, KEL_ATTR_DST_PORT) : 0;
	r->local_switch = KEL_LS_NOT_GIVEN;
	if (kel_has(info, KEL_ATTR_LOCAL_SWITCH)) {
		r->local_switch = plat_genl_get_u8(info, KEL_ATTR_LOCAL_SWITCH);
		if (r->local_switch > KEL_LS_ON)
			return kel_refuse(info, -EINVAL, KEL_ATTR_LOCAL_SWITCH,
					  "Local switching must be 0 (default), 1 (off) or 2 (on)");
	}

	if (kel_encap_is_udp(r->encap))
		return kel_genl_check_udp(info, r);
	if (r->encap == KEL_ENCAP_GRE_UDP) {
		kel_warn("vlan %u: gre-udp is not supported\n", r->vlan);
		return kel_refuse(info, -EINVAL, KEL_ATTR_ENCAP_TYPE, "gre-udp is not supported");
	}
	return 0;
}

// The table checks the VLAN range and the VNI rule. A replaced tunnel is
// released by the table once the VLAN's hook records point past it.
int kel_genl_add_tunnel(genl_info *info)
{
	kel_tunnel_req r;
	int err = kel_genl_parse_tunnel(info, &r);
	if (err)
		return err;
	err = kel_tunnel_add(r.vlan, r.encap, kel::cpu_to_be32(r.remote), kel::cpu_to_be32(r.local), r.key,
			     kel::cpu_to_be16(r.port), r.local_switch);
	switch (err) {
	case 0:
		kel_hook_apply_tunnel(r.vlan, r.encap); // hooks and binds the VLAN's wireless interfaces
		return 0;
	case -EINVAL: // the table's only -EINVAL
		return kel_refuse(info, err, KEL_ATTR_VLAN_ID, "The VLAN must be 0 to 4094");
	case -EEXIST:
		return kel_refuse(info, err, KEL_ATTR_TUNNEL_KEY,
				  "Another VLAN's tunnel of this type has this VNI and gateway");
	case -ENOMEM:
		return kel_refuse(info, err, 0, "No memory for the tunnel");
	default:
		return err;
	}
}

// The VLAN's interfaces are unhooked first, also when it has no tunnel.
int kel_genl_del_tunnel(genl_info *info)
{
	if (kel_lacks(info, KEL_ATTR_VLAN_ID, "Missing the VLAN"))
		return -EINVAL;
	u16 vlan = plat_genl_get_u16(info, KEL_ATTR_VLAN_ID);
	kel_hook_unapply_tunnel(vlan);
	int err = kel_tunnel_del(vlan);
	if (err == -ENOENT)
		return kel_refuse(info, err, KEL_ATTR_VLAN_ID, "The VLAN has no tunnel");
	return err;
}

// ---- Ports and MACs ---------------------------------------------------------------

bool kel_is_uplink(const net_device *dev)
{
	kel::rcu_read_guard rcu;
	return dev == kel_eth_dev_rcu();
}

bool kel_is_hooked(const net_device *dev)
{
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	return kel_hook_find_dev(dev) != nullptr;
}

// What hooks the device carries as a downstream interface.
enum class kel_hooked_as { none, wlan, port };

static kel_hooked_as kel_hooked_kind(const net_device *dev)
{
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	const kel_iface_hook *h = kel_hook_find_dev(dev);
	return !h ? kel_hooked_as::none : h->is_port ? kel_hooked_as::port : kel_hooked_as::wlan;
}

// The lookup's reference becomes the uplink's; the previous uplink's hook is
// gone before its reference is dropped (after a grace period). A failed hook
// registration was logged and leaves the uplink recorded without a hook.
// Under RTNL, like the uplink's UNREGISTER event that tears it down: the
// event comes either before the lookup, which then fails, or after the
// uplink is recorded and hooked. Otherwise a device found just before it
// began to unregister would be recorded and hooked after its event, and
// keep its hook and reference for good.
int kel_genl_set_eth(genl_info *info)
{
	if (kel_lacks(info, KEL_ATTR_ETH_IFNAME, "Missing the uplink's name"))
		return -EINVAL;
	const char *name = plat_genl_get_string(info, KEL_ATTR_ETH_IFNAME);
	kel::rtnl_guard rtnl;
	net_device *dev = plat_dev_get_by_name(name);
	if (!dev) {
		kel_err("ethernet interface %s not found\n", name);
		return kel_refuse(info, -ENODEV, KEL_ATTR_ETH_IFNAME, "No such interface");
	}
	// A downstream interface would carry the uplink's hook beside its own.
	switch (kel_hooked_kind(dev)) {
	case kel_hooked_as::port:
		plat_dev_put(dev);
		kel_err("cannot set-eth on downstream port %s\n", name);
		return kel_refuse(info, -EINVAL, KEL_ATTR_ETH_IFNAME, "The interface is a downstream port");
	case kel_hooked_as::wlan:
		plat_dev_put(dev);
		kel_err("cannot set-eth on hooked wlan interface %s\n", name);
		return kel_refuse(info, -EBUSY, KEL_ATTR_ETH_IFNAME, "The interface is a hooked wireless client interface");
	case kel_hooked_as::none:
		break;
	}
	// The previous uplink comes back if the new one cannot be hooked. RTNL
	// keeps it registered meanwhile; the extra reference keeps it alive.
	net_device *old = kel_ctx.eth_dev;
	if (old)
		plat_dev_hold(old);
	kel_eth_hook_unregister();
	kel_eth_dev_set(dev);
	int err = kel_eth_hook_register(dev);
	if (err) {
		kel_eth_dev_set(old);
		if (old)
			kel_eth_hook_register(old);
		plat_genl_set_err(info, KEL_ATTR_ETH_IFNAME, "The uplink could not be hooked");
		return err;
	}
	if (old)
		plat_dev_put(old);
	kel_tunnel_invalidate_routes();
	kel_info("ethernet interface set to %s\n", name);
	kel_event_uplink(dev);
	return 0;
}

// The hook record keeps no device reference: the lookup's is dropped on
// every path. Look-up and hooking happen under RTNL, so the device found in
// the initial namespace is still there when it is hooked.
int kel_genl_add_port(genl_info *info)
{
	if (kel_lacks(info, KEL_ATTR_PORT_IFNAME, "Missing the port's name") ||
	    kel_lacks(info, KEL_ATTR_VLAN_ID, "Missing the VLAN"))
		return -EINVAL;
	const char *name = plat_genl_get_string(info, KEL_ATTR_PORT_IFNAME);
	u16 vlan = plat_genl_get_u16(info, KEL_ATTR_VLAN_ID);
	kel::rtnl_guard rtnl;
	net_device *dev = plat_dev_get_by_name(name);
	if (!dev) {
		kel_err("port interface %s not found\n", name);
		return kel_refuse(info, -ENODEV, KEL_ATTR_PORT_IFNAME, "No such interface");
	}
	int err;
	if (kel_is_uplink(dev)) {
		kel_err("cannot add-port on upstream eth interface %s\n", name);
		err = kel_refuse(info, -EINVAL, KEL_ATTR_PORT_IFNAME, "The interface is the uplink");
	} else if (kel_is_hooked(dev)) {
		err = kel_refuse(info, -EEXIST, KEL_ATTR_PORT_IFNAME, "The interface is hooked already");
	} else {
		err = kel_hook_add_port(dev, vlan);
		if (err)
			plat_genl_set_err(info, KEL_ATTR_PORT_IFNAME, "The interface could not be hooked");
	}
	plat_dev_put(dev);
	return err;
}

int kel_genl_del_port(genl_info *info)
{
	if (kel_lacks(info, KEL_ATTR_PORT_IFNAME, "Missing the port's name"))
		return -EINVAL;
	const char *name = plat_genl_get_string(info, KEL_ATTR_PORT_IFNAME);
	kel::rtnl_guard rtnl; // as ADD_PORT
	net_device *dev = plat_dev_get_by_name(name);
	if (!dev)
		return kel_refuse(info, -ENODEV, KEL_ATTR_PORT_IFNAME, "No such interface");
	kel_hook_remove_dev(dev); // whatever kind of hook it carries
	kel_mac_remove_by_dev(dev);
	plat_dev_put(dev);
	kel_info("port removed: %s\n", name);
	return 0;
}

int kel_genl_flush_macs(genl_info *)
{
	kel_mac_flush();
	kel_info("MAC table flushed\n");
	return 0;
}

int kel_genl_del_mac(genl_info *info)
{
	if (kel_lacks(info, KEL_ATTR_MAC_ADDR, "Missing the MAC address") ||
	    kel_lacks(info, KEL_ATTR_WLAN_IFNAME, "Missing the interface's name"))
		return -EINVAL;
	unsigned int len;
	const void *mac = plat_genl_get_binary(info, KEL_ATTR_MAC_ADDR, &len);
	if (len != 6)
		return kel_refuse(info, -EINVAL, KEL_ATTR_MAC_ADDR, "A MAC address has 6 bytes");
	int err = kel_mac_forget(static_cast<const u8 *>(mac), plat_genl_get_string(info, KEL_ATTR_WLAN_IFNAME));
	switch (err) {
	case -EINVAL: // the name is empty: the policy keeps it short
		return kel_refuse(info, err, KEL_ATTR_WLAN_IFNAME, "Empty interface name");
	case -ENOENT:
		return kel_refuse(info, err, KEL_ATTR_MAC_ADDR, "The MAC address is not in the table");
	case -EEXIST:
		return kel_refuse(info, err, KEL_ATTR_WLAN_IFNAME, "The client is on another interface now");
	default:
		return err;
	}
}

int kel_genl_set_tunnel_mtu(genl_info *info)
{
	if (kel_lacks(info, KEL_ATTR_TUNNEL_MTU, "Missing the tunnel MTU"))
		return -EINVAL;
	u32 mtu = plat_genl_get_u32(info, KEL_ATTR_TUNNEL_MTU);
	if (mtu && mtu < KEL_TUNNEL_MTU_MIN)
		return kel_refuse(info, -EINVAL, KEL_ATTR_TUNNEL_MTU, "The tunnel MTU must be 0 (no cap) or at least 68");
	kel::write_once(tunnel_mtu, mtu);
	kel_info("tunnel_mtu set to %u\n", mtu);
	return 0;
}

// Both values are checked before either changes.
int kel_genl_set_local_switch(genl_info *info)
{
	if (kel_lacks(info, KEL_ATTR_LOCAL_SWITCH_DEFAULT, "Missing the default"))
		return -EINVAL;
	u8 on = plat_genl_get_u8(info, KEL_ATTR_LOCAL_SWITCH_DEFAULT);
	if (on > 1)
		return kel_refuse(info, -EINVAL, KEL_ATTR_LOCAL_SWITCH_DEFAULT, "The default must be 0 (off) or 1 (on)");
	bool age_given = kel_has(info, KEL_ATTR_LOCAL_SW_MAX_AGE);
	u32 age = age_given ? plat_genl_get_u32(info, KEL_ATTR_LOCAL_SW_MAX_AGE) : 0;
	if (age_given && (age == 0 || age > KEL_LS_MAX_AGE_MAX_S))
		return kel_refuse(info, -EINVAL, KEL_ATTR_LOCAL_SW_MAX_AGE,
				  "The maximum age must be 1 to 3600 seconds");

	if (bool(on) != kel::read_once(local_switch_default)) {
		kel::write_once(local_switch_default, bool(on));
		kel_ppe_policy_changed_all();
	}
	kel_info("local_switch default set to %s\n", on ? "true" : "false");
	if (age_given) {
		kel::write_once(local_switch_max_age, age);
		kel_info("local_switch_max_age set to %us\n", age);
	}
	return 0;
}

// ---- Diagnostic interfaces -----------------------------------------------------------
//
// The kernel's device list is the only state: nothing is recorded here. The
// pair is made by the ip utility, run without a shell; the only things from a
// request that reach its arguments are the VLAN, as decimal digits, and the
// MAC derived from it.

constexpr char KEL_IP_PATH[] = "/sbin/ip";
constexpr char KEL_DIAG_MTU_TEXT[] = "1400";

constexpr unsigned int kel_parse_decimal(const char *s)
{
	unsigned int v = 0;
	for (; *s; s++)
		v = v * 10 + unsigned(*s - '0');
	return v;
}
static_assert(kel_parse_decimal(KEL_DIAG_MTU_TEXT) == KEL_DIAG_MTU);

// Writes the decimal digits of `v` at `p`; returns the end.
char *kel_put_decimal(char *p, u32 v)
{
	char digits[10];
	int n = 0;
	do {
		digits[n++] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		*p++ = digits[--n];
	return p;
}

// "<prefix><vlan>", NUL-terminated; every 16-bit VLAN fits.
template <size_t N> void kel_diag_name(char (&out)[PLAT_IFNAMSIZ], const char (&prefix)[N], u16 vlan)
{
	static_assert(N - 1 + 5 < PLAT_IFNAMSIZ);
	__builtin_memcpy(out, prefix, N - 1);
	*kel_put_decimal(out + N - 1, vlan) = '\0';
}

struct kel_diag_names {
	char host[PLAT_IFNAMSIZ];
	char peer[PLAT_IFNAMSIZ];

	explicit kel_diag_names(u16 vlan)
	{
		kel_diag_name(host, "kel-v", vlan);
		kel_diag_name(peer, "kel-ns-v", vlan);
	}
};

// "%02x:%02x:%02x:%02x:%02x:%02x", as the ip utility reads an address.
void kel_mac_text(const u8 (&mac)[6], char (&out)[18])
{
	constexpr char hex[] = "0123456789abcdef";
	char *p = out;
	for (unsigned int i = 0; i < 6; i++) {
		if (i)
			*p++ = ':';
		*p++ = hex[mac[i] >> 4];
		*p++ = hex[mac[i] & 0xf];
	}
	*p = '\0';
}

// Only whether it exists: the lookup's reference goes at once.
bool kel_dev_exists(const char *name)
{
	net_device *dev = plat_dev_get_by_name(name);
	plat_dev_put(dev);
	return dev != nullptr;
}

// A run of the ip utility that did not finish: killed at its time limit
// (-ETIMEDOUT), or the requester was killed meanwhile (-EINTR).
bool kel_ip_unfinished(int err) { return err == -ETIMEDOUT || err == -EINTR; }

const char *kel_ip_unfinished_msg(int err)
{
	return err == -ETIMEDOUT ? "The ip utility did not finish in time" : "Interrupted by a fatal signal";
}

// Deletes what a run that did not finish may have left of the pair.
void kel_diag_rollback(const kel_diag_names &n)
{
	if (!kel_dev_exists(n.host))
		return;
	const char *const del[] = { KEL_IP_PATH, "link", "del", n.host, nullptr };
	if (int err = kel_run_ip_cmd(del))
		kel_err("failed to delete %s (err=%d)\n", n.host, err);
}

// A step after the pair was made did not finish: the ip utility is stuck
// or the requester is gone, so no further step is tried.
int kel_diag_abandon(const genl_info *info, const kel_diag_names &n, int err)
{
	kel_err("%s: ip did not finish (err=%d), rolling back\n", n.host, err);
	kel_diag_rollback(n);
	return kel_refuse(info, err, 0, kel_ip_unfinished_msg(err));
}

// The address, MTU and link steps only warn: a pair that exists is a
// success even when one of them failed. A step that did not finish ends
// the request with its error, the pair rolled back.
int kel_genl_create_diag(genl_info *info)
{
	if (kel_lacks(info, KEL_ATTR_VLAN_ID, "Missing the VLAN"))
		return -EINVAL;
	const u16 vlan = plat_genl_get_u16(info, KEL_ATTR_VLAN_ID);
	const kel_diag_names n(vlan);
	// Deleting the host end takes its peer with it.
	const char *const del[] = { KEL_IP_PATH, "link", "del", n.host, nullptr };

	if (kel_dev_exists(n.host)) {
		kel_info("diag interface %s already exists\n", n.host);
		return kel_refuse(info, -EEXIST, KEL_ATTR_VLAN_ID, "The VLAN's diagnostic interface exists already");
	}
	const char *const create[] = { KEL_IP_PATH, "link", "add", n.host, "type", "veth", "peer", "name", n.peer,
				       nullptr };
	int err = kel_run_ip_cmd(create);
	if (err) {
		kel_err("failed to create veth pair %s/%s (err=%d)\n", n.host, n.peer, err);
		if (!kel_ip_unfinished(err))
			return kel_refuse(info, -EIO, 0, "The ip utility could not create the veth pair");
		// It may have stuck after the kernel made the pair.
		kel_diag_rollback(n);
		return kel_refuse(info, err, 0, kel_ip_unfinished_msg(err));
	}
	const char *const ends[] = { n.host, n.peer };
	for (const char *end : ends) {
		if (!kel_dev_exists(end)) {
			kel_err("%s not visible after create, rolling back\n", end);
			kel_run_ip_cmd(del);
			return kel_refuse(info, -EIO, 0, "The veth pair is not there after its creation");
		}
	}

	u8 mac[6];
	char mac_text[18];
	kel_diag_compute_peer_mac(vlan, mac);
	kel_mac_text(mac, mac_text);
	const char *const set_mac[] = { KEL_IP_PATH, "link", "set", n.peer, "address", mac_text, nullptr };
	err = kel_run_ip_cmd(set_mac);
	if (err)
		kel_warn("%s mac set failed (err=%d)\n", n.peer, err);
	else
		kel_info("%s assigned %s\n", n.peer, mac_text);
	if (kel_ip_unfinished(err))
		return kel_diag_abandon(info, n, err);

	for (const char *end : ends) {
		const char *const set_mtu[] = { KEL_IP_PATH, "link", "set", end, "mtu", KEL_DIAG_MTU_TEXT, nullptr };
		err = kel_run_ip_cmd(set_mtu);
		if (err)
			kel_warn("%s mtu set failed (err=%d)\n", end, err);
		if (kel_ip_unfinished(err))
			return kel_diag_abandon(info, n, err);
	}

	// The peer stays down for whoever takes it over.
	const char *const up[] = { KEL_IP_PATH, "link", "set", n.host, "up", nullptr };
	err = kel_run_ip_cmd(up);
	if (err)
		kel_warn("%s link up failed (err=%d)\n", n.host, err);
	if (kel_ip_unfinished(err))
		return kel_diag_abandon(info, n, err);

	kel_info("diag veth created: %s + %s (vlan %u, mtu 1400)\n", n.host, n.peer, vlan);
	return 0;
}

// Destroying what is not there succeeds, so the agent can repeat it.
int kel_genl_destroy_diag(genl_info *info)
{
	if (kel_lacks(info, KEL_ATTR_VLAN_ID, "Missing the VLAN"))
		return -EINVAL;
	const u16 vlan = plat_genl_get_u16(info, KEL_ATTR_VLAN_ID);
	const kel_diag_names n(vlan);
	if (!kel_dev_exists(n.host)) {
		kel_info("%s already gone (idempotent destroy)\n", n.host);
		return 0;
	}
	const char *const del[] = { KEL_IP_PATH, "link", "del", n.host, nullptr };
	const int err = kel_run_ip_cmd(del);
	if (err) {
		kel_err("failed to delete %s (err=%d)\n", n.host, err);
		if (kel_ip_unfinished(err))
			return kel_refuse(info, err, 0, kel_ip_unfinished_msg(err));
		return kel_refuse(info, -ENODEV, 0, "The ip utility could not delete the veth pair");
	}
	kel_info("diag veth destroyed: %s (vlan %u)\n", n.host, vlan);
	return 0;
}

// Requests that change something run one at a time.
template <plat_genl_doit_fn fn> int kel_serialised(genl_info *info)
{
	kel::mutex_guard lock(&kel_genl_lock);
	return fn(info);
}

// Commands not listed have no operation and are answered -EOPNOTSUPP by the
// host: SET_BRIDGE by design.
constexpr plat_genl_op kel_genl_ops[] = {
	{ KEL_CMD_GET_STATUS, false, kel_genl_get_status, nullptr },
	{ KEL_CMD_DUMP_MACS, false, nullptr, kel_mac_dump },
	{ KEL_CMD_FLUSH_MACS, true, kel_serialised<kel_genl_flush_macs>, nullptr },
	{ KEL_CMD_SET_TIMEOUT, true, kel_serialised<kel_genl_set_timeout>, nullptr },
	{ KEL_CMD_ADD_TUNNEL, true, kel_serialised<kel_genl_add_tunnel>, nullptr },
	{ KEL_CMD_DEL_TUNNEL, true, kel_serialised<kel_genl_del_tunnel>, nullptr },
	{ KEL_CMD_LIST_TUNNELS, false, nullptr, kel_genl_list_tunnels },
	{ KEL_CMD_SET_ETH, true, kel_serialised<kel_genl_set_eth>, nullptr },
	{ KEL_CMD_CREATE_DIAG, true, kel_serialised<kel_genl_create_diag>, nullptr },
	{ KEL_CMD_DESTROY_DIAG, true, kel_serialised<kel_genl_destroy_diag>, nullptr },
	{ KEL_CMD_ADD_PORT, true, kel_serialised<kel_genl_add_port>, nullptr },
	{ KEL_CMD_DEL_PORT, true, kel_serialised<kel_genl_del_port>, nullptr },
	{ KEL_CMD_SET_TUNNEL_MTU, true, kel_serialised<kel_genl_set_tunnel_mtu>, nullptr },
	{ KEL_CMD_SET_LOCAL_SWITCH, true, kel_serialised<kel_genl_set_local_switch>, nullptr },
	{ KEL_CMD_DEL_MAC, true, kel_serialised<kel_genl_del_mac>, nullptr },
	{ KEL_CMD_LIST_IFACES, false, nullptr, kel_genl_list_ifaces },
};

// Anyone may listen to the events, as anyone may read the status, the
// tunnels and the clients they announce.
constexpr plat_genl_mcgrp kel_genl_mcgrps[] = {
	{ KEL_GENL_MCGRP_EVENTS, false },
};

// Initial namespace only, parallel (kel_genl_lock serialises the changes),
// no user header.
constexpr plat_genl_family_desc kel_genl_family = {
	KEL_GENL_NAME,
	KEL_GENL_VERSION,
	KEL_ATTR_MAX,
	kel_genl_policy.p,
	kel_genl_ops,
	kel::array_size(kel_genl_ops),
	true,
	kel_genl_mcgrps,
	kel::array_size(kel_genl_mcgrps),
};

} // namespace

const plat_genl_family_desc *kel_genl_desc() { return &kel_genl_family; }

bool kel_genl_has_listeners() { return plat_genl_has_listeners(&kel_genl_family, 0); }

int kel_genl_init()
{
	plat_mutex_init(&kel_genl_lock, "kel_genl_lock");
	kel_event_init();
	int err = plat_genl_register_family(&kel_genl_family);
	if (!err)
		kel_event_start();
	return err;
}

// Events stop first: none is sent for a family that is gone.
void kel_genl_exit()
{
	kel_event_stop();
	plat_genl_unregister_family(&kel_genl_family);
}

// A fixed environment: nothing of the caller's reaches the program.
static const char *const kel_ip_envp[] = { "HOME=/", "PATH=/sbin:/usr/sbin:/bin:/usr/bin", nullptr };

int kel_run_ip_cmd(const char *const argv[])
{
	return plat_call_usermodehelper(argv[0], argv, kel_ip_envp, KEL_IP_TIMEOUT_S * plat_hz());
}

// A locally administered unicast prefix: no vendor's, and never a group
// address whatever the anchor holds.
static constexpr u8 kel_diag_prefix[3] = { 0x02, 0x6b, 0x76 };

void kel_diag_compute_peer_mac(u16 vlan, u8 (&mac)[6])
{
	const u8 *anchor = kel_ctx.diag_mac;
	mac[0] = kel_diag_prefix[0];
	mac[1] = kel_diag_prefix[1];
	mac[2] = kel_diag_prefix[2];
	mac[3] = anchor[3];
	mac[4] = static_cast<u8>(anchor[4] ^ (vlan >> 8));
	mac[5] = static_cast<u8>(anchor[5] ^ (vlan & 0xff));
}
