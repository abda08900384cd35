// SPDX-License-Identifier: GPL-2.0
//
// Core: the global context, the core module parameters, start-up and
// shut-down, the per-CPU counters and the /proc/net/kel_vamo status text.

#include "kel_vamo.h"
#include "kel_vamo_ppe.h"
#include "lib/kstrto.h"
#include "lib/percpu.h"

struct kel_ctx kel_ctx;

extern "C" {
int kel_debug;
u32 tunnel_mtu = 1500;
bool local_switch_default = true;
u32 local_switch_max_age = 30;
struct proc_dir_entry *kel_proc_entry;
}

// "local_switch": offload re-evaluates every VLAN's policy, but only on a real
// change, so rewriting the current value costs nothing.
extern "C" int kel_set_local_switch(const char *val, const struct kernel_param *)
{
	bool old = kel::read_once(local_switch_default);
	bool v;
	int err = kel::kstrtobool(val ? val : "1", &v); // bare name means yes
	if (err)
		return err;
	kel::write_once(local_switch_default, v);
	if (v != old)
		kel_ppe_policy_changed_all();
	return 0;
}

extern "C" int kel_set_ls_max_age(const char *val, const struct kernel_param *)
{
	unsigned int v;
	int err = kel::kstrtouint(val, 0, &v);
	if (err)
		return err;
	if (v == 0 || v > KEL_LS_MAX_AGE_MAX_S)
		return -EINVAL;
	kel::write_once(local_switch_max_age, v);
	return 0;
}

static const char *kel_encap_name(u8 encap)
{
	static constexpr const char *names[] = { "none", "vlan", "vxlan", "gre-udp", "softgre", "geneve" };
	return encap < kel::array_size(names) ? names[encap] : "?";
}

static const char *kel_ppe_state_name(u8 state)
{
	static constexpr const char *names[] = { "off", "pending", "active", "stale", "wait" };
	return state < kel::array_size(names) ? names[state] : "?";
}

static const char *kel_local_switch_desc(u8 ls)
{
	if (ls == KEL_LS_OFF)
		return "false (explicit)";
	if (ls == KEL_LS_ON)
		return "true (explicit)";
	return kel::read_once(local_switch_default) ? "true (inherited)" : "false (inherited)";
}

// Sums `n` consecutive u64 counters starting at `first` of every possible
// CPU's block.
static void kel_sum_pcpu(const void *pcpu, unsigned long first, unsigned int n, u64 *out)
{
	for (unsigned int i = 0; i < n; i++)
		out[i] = 0;
	if (!pcpu)
		return;
	int cpu;
	for_each_possible_cpu(cpu) {
		auto *block = static_cast<const u64 *>(plat_per_cpu_ptr(const_cast<void *>(pcpu), cpu));
		for (unsigned int i = 0; i < n; i++)
			out[i] += kel::read_once(block[first / sizeof(u64) + i]);
	}
}

#define KEL_SUM(pcpu, rec, first, n, out) \
	kel_sum_pcpu(pcpu, offsetof(rec, first), n, out)

void kel_sum_stats(u64 *hook_pkts, u64 *hook_bytes, u64 *tx_pkts, u64 *tx_bytes)
{
	u64 v[4];
	KEL_SUM(kel_ctx.stats, kel_pcpu_stats, vlan_pkts, 4, v);
	*hook_pkts = v[0];
	*hook_bytes = v[1];
	*tx_pkts = v[2];
	*tx_bytes = v[3];
}

void kel_sum_hw_submit(u64 *pkts, u64 *bytes)
{
	u64 v[2];
	KEL_SUM(kel_ctx.stats, kel_pcpu_stats, ppe_cpu_submit_pkts, 2, v);
	*pkts = v[0];
	*bytes = v[1];
}

void kel_sum_local_switch(u64 *ls_pkts, u64 *ls_bytes, u64 *ls_flood, u64 *flaps)
{
	u64 v[4];
	KEL_SUM(kel_ctx.stats, kel_pcpu_stats, local_sw_pkts, 4, v);
	*ls_pkts = v[0];
	*ls_bytes = v[1];
	*ls_flood = v[2];
	*flaps = v[3];
}

void kel_tunnel_sum_stats(const kel_tunnel *t, u64 *pkts, u64 *bytes, u64 *flood)
{
	u64 v[3];
	KEL_SUM(kel::read_once(t->ls_stats), kel_tunnel_stats, pkts, 3, v);
	*pkts = v[0];
	*bytes = v[1];
	*flood = v[2];
}

void kel_tunnel_sum_link(const kel_tunnel *t, kel_link_stats *out)
{
	u64 v[5];
	KEL_SUM(kel::read_once(t->ls_stats), kel_tunnel_stats, tx_pkts, 5, v);
	*out = { v[0], v[1], v[2], v[3], v[4] };
}

void kel_iface_sum_stats(const kel_iface_hook *h, kel_link_stats *out)
{
	u64 v[3];
	KEL_SUM(h->stats, kel_iface_stats, rx_pkts, 3, v);
	*out = { 0, 0, v[0], v[1], v[2] };
}

kel_tunnel_stats *kel_tunnel_stats_this_cpu(const kel_tunnel *t)
{
	kel_tunnel_stats *s = kel::read_once(t->ls_stats);
	return s ? kel::this_cpu_ptr(s) : nullptr;
}

void kel_sum_drops(u64 (&out)[__KEL_DROP_MAX])
{
	KEL_SUM(kel_ctx.stats, kel_pcpu_stats, drops, __KEL_DROP_MAX, out);
}

// The kernel's reason closest to each of ours.
static constexpr plat_drop_reason kel_host_reason[__KEL_DROP_MAX] = {
	PLAT_DROP_DEV_READY,       // KEL_DROP_NO_UPLINK
	PLAT_DROP_PKT_TOO_SMALL,   // KEL_DROP_TOO_SHORT
	PLAT_DROP_IP_INHDR,        // KEL_DROP_BAD_HEADER
	PLAT_DROP_NOMEM,           // KEL_DROP_NOMEM
	PLAT_DROP_IP_OUTNOROUTES,  // KEL_DROP_NO_ROUTE
	PLAT_DROP_NEIGH_FAILED,    // KEL_DROP_NO_NEIGH
	PLAT_DROP_OTHERHOST,       // KEL_DROP_NO_CLIENT
	PLAT_DROP_UNHANDLED_PROTO, // KEL_DROP_UNSUPPORTED
	PLAT_DROP_PKT_TOO_BIG,     // KEL_DROP_TOO_BIG
};

void kel_drop(sk_buff *skb, kel_drop_reason reason)
{
	if (!skb)
		return;
	if (kel_ctx.stats) {
		u64 &c = kel::this_cpu_ptr(kel_ctx.stats)->drops[reason];
		kel::write_once(c, kel::read_once(c) + 1); // read meanwhile by the status
	}
	plat_kfree_skb_reason(skb, kel_host_reason[reason]);
}

void kel_tunnel_drop(sk_buff *skb, const kel_tunnel *t, kel_drop_reason reason)
{
	if (skb && t)
		if (kel_tunnel_stats *s = kel_tunnel_stats_this_cpu(t))
			kel::write_once(s->drops, kel::read_once(s->drops) + 1);
	kel_drop(skb, reason);
}

static const char *const kel_drop_names[__KEL_DROP_MAX] = {
	"no_uplink", "too_short", "bad_header", "nomem", "no_route", "no_neigh", "no_client", "unsupported", "too_big",
};

int kel_proc_show(seq_file *m, void *)
{
	u64 path[2];
	KEL_SUM(kel_ctx.stats, kel_pcpu_stats, tunnel_hw_pkts, 2, path);
	u64 hook_pkts, hook_bytes, tx_pkts, tx_bytes, ls_pkts, ls_bytes, ls_flood, flaps;
	kel_sum_stats(&hook_pkts, &hook_bytes, &tx_pkts, &tx_bytes);
	kel_sum_local_switch(&ls_pkts, &ls_bytes, &ls_flood, &flaps);

	plat_seq_printf(m, "vlan_pkts: %llu  vlan_bytes: %llu  macs: %u  timeout: %lus\n",
			(unsigned long long)hook_pkts, (unsigned long long)hook_bytes, kel_mac_count(),
			kel::read_once(kel_ctx.mac_timeout) / plat_hz());
	plat_seq_printf(m, "mac_table_max: %u  mac_table_full_drops: %llu\n", 4096u,
			(unsigned long long)kel_mac_full_count());
	plat_seq_printf(m, "tunnel_tx_pkts: %llu  tunnel_tx_bytes: %llu\n", (unsigned long long)tx_pkts,
			(unsigned long long)tx_bytes);
	u64 sub_pkts, sub_bytes;
	kel_sum_hw_submit(&sub_pkts, &sub_bytes);
	plat_seq_printf(m, "ppe_cpu_submit_pkts: %llu  ppe_cpu_submit_bytes: %llu  ppe_hw_tx_pkts: %llu\n",
			(unsigned long long)sub_pkts, (unsigned long long)sub_bytes,
			(unsigned long long)kel_ppe_hw_tx_count());
	plat_seq_printf(m, "tunnel_hw_pkts: %llu  tunnel_sw_pkts: %llu\n", (unsigned long long)path[0],
			(unsigned long long)path[1]);

	u32 link = kel::read_once(kel_ctx.eth_mtu);
	u32 cap = kel::read_once(tunnel_mtu);
	{
		kel::rcu_read_guard rcu; // the uplink's name stays valid
		net_device *eth = kel_eth_dev_rcu();
		plat_seq_printf(m, "eth: %s  link_mtu: %u  tunnel_mtu: %u  effective: %u\n",
				eth ? plat_netdev_name(eth) : "(none)", link, cap,
				cap && cap <= link ? cap : link);
	}
	plat_seq_printf(m, "ppe: %s\n",
			kel_ppe_available() ? "available"
					    : "unavailable (vendor modules not loaded) — software encap path");
	{
		u8 busy[512];
		kel_ppe_busy_bitmap(busy);
		plat_seq_printf(m, "ppe_offload: %s  ppe_instances: %u  busy_vlans:",
				kel_ppe_offload_enabled() ? "Y" : "N", kel_ppe_instances());
		bool any = false;
		for (unsigned int v = 0; v < 4096; v++) {
			if (busy[v / 8] & (1u << (v % 8))) {
				plat_seq_printf(m, " %u", v);
				any = true;
			}
		}
		plat_seq_printf(m, "%s\n", any ? "" : " none");
	}
	plat_seq_printf(m, "local_switch: %s (global default)  max_age: %us\n",
			kel::read_once(local_switch_default) ? "true" : "false",
			kel::read_once(local_switch_max_age));
	plat_seq_printf(m, "local_sw_pkts: %llu  local_sw_bytes: %llu  local_sw_flood: %llu  mac_flaps: %llu\n",
			(unsigned long long)ls_pkts, (unsigned long long)ls_bytes,
			(unsigned long long)ls_flood, (unsigned long long)flaps);

	plat_seq_printf(m, "\nTunnels:\n");
	plat_seq_printf(m, "  VLAN  Type      Remote           Key       Port   LocalSw           Pkts       Bytes      Flood      PPE\n");
	{
		kel::rcu_read_guard rcu;
		kel_tunnel *t;
		list_for_each_entry_rcu(t, &kel_ctx.tunnels, list) {
			u64 pkts, bytes, flood;
			kel_tunnel_sum_stats(t, &pkts, &bytes, &flood);
			plat_seq_printf(m, "  %-5u %-9s %pI4  %-9u %-6u %-17s %-10llu %-10llu %-10llu %s/%d\n",
					t->vlan_id, kel_encap_name(t->encap), &t->remote_ip, t->key,
					kel::be16_to_cpu(t->dst_port),
					kel_local_switch_desc(kel::read_once(t->local_switch)),
					(unsigned long long)pkts, (unsigned long long)bytes,
					(unsigned long long)flood, kel_ppe_state_name(kel::read_once(t->ppe_state)),
					kel::read_once(t->ppe_vp));
		}
	}

	plat_seq_printf(m, "\nIngress hooks:\n");
	{
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		const kel_iface_hook *h;
		list_for_each_entry(h, &kel_ctx.hooks, list)
			plat_seq_printf(m, "  %s (vlan %u)%s\n", plat_netdev_name(h->dev), h->vlan_id,
					h->is_port ? " [port]" : "");
	}

	plat_seq_printf(m, "\nMAC                Interface      VLAN  Age(s)\n");
	{
		kel::rcu_read_guard rcu;
		const unsigned long now = plat_jiffies();
		kel_mac_for_each([&](const kel_mac_entry *e) {
			const long age = static_cast<long>(now - kel::read_once(e->last_seen));
			plat_seq_printf(m, "%pM   %-14s %-5u %lu\n", e->mac, plat_netdev_name(e->dev), e->vlan,
					static_cast<unsigned long>(kel_ticks_to_msecs(age > 0 ? age : 0) / 1000));
		});
	}

	// Appended after every older section, so a reader of those finds them
	// unchanged.
	plat_seq_printf(m, "\nStatistics:\n");
	plat_seq_printf(m, "  VLAN  TxPkts       TxBytes        RxPkts       RxBytes        Drops\n");
	{
		kel::rcu_read_guard rcu;
		kel_tunnel *t;
		list_for_each_entry_rcu(t, &kel_ctx.tunnels, list) {
			kel_link_stats s;
			kel_tunnel_sum_link(t, &s);
			plat_seq_printf(m, "  %-5u %-12llu %-14llu %-12llu %-14llu %llu\n", t->vlan_id,
					(unsigned long long)s.tx_pkts, (unsigned long long)s.tx_bytes,
					(unsigned long long)s.rx_pkts, (unsigned long long)s.rx_bytes,
					(unsigned long long)s.drops);
		}
	}
	plat_seq_printf(m, "  Interface       RxPkts       RxBytes        Drops\n");
	{
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		const kel_iface_hook *h;
		list_for_each_entry(h, &kel_ctx.hooks, list) {
			kel_link_stats s;
			kel_iface_sum_stats(h, &s);
			plat_seq_printf(m, "  %-15s %-12llu %-14llu %llu\n", plat_netdev_name(h->dev),
					(unsigned long long)s.rx_pkts, (unsigned long long)s.rx_bytes,
					(unsigned long long)s.drops);
		}
	}
	u64 drops[__KEL_DROP_MAX];
	kel_sum_drops(drops);
	plat_seq_printf(m, "  drops:");
	for (unsigned int i = 0; i < __KEL_DROP_MAX; i++)
		plat_seq_printf(m, " %s: %llu", kel_drop_names[i], (unsigned long long)drops[i]);
	plat_seq_printf(m, "\n");

	// The clients of each VLAN in hardware by their hardware state, as
	// `kelctl macs` shows them. A VLAN in software has none in hardware and
	// no line. One walk of the table per such VLAN: their number is bounded
	// by the engine's instances.
	plat_seq_printf(m, "\nHardware clients:\n");
	plat_seq_printf(m, "  VLAN  none      active    no-port   bridged   isolated  full      failed\n");
	{
		kel::rcu_read_guard rcu;
		kel_tunnel *t;
		list_for_each_entry_rcu(t, &kel_ctx.tunnels, list) {
			if (kel::load_acquire(t->ppe_vp) <= 63)
				continue;
			const u16 vlan = t->vlan_id;
			unsigned int n[KEL_MAC_HW_FAILED + 1] = {};
			kel_mac_for_each([&](const kel_mac_entry *e) {
				const u8 hw = kel::read_once(e->hw_state);
				if (e->vlan == vlan && hw <= KEL_MAC_HW_FAILED)
					n[hw]++;
			});
			plat_seq_printf(m, "  %-5u %-9u %-9u %-9u %-9u %-9u %-9u %u\n", vlan, n[KEL_MAC_HW_NONE],
					n[KEL_MAC_HW_ACTIVE], n[KEL_MAC_HW_NO_PORT], n[KEL_MAC_HW_BRIDGED],
					n[KEL_MAC_HW_ISOLATED], n[KEL_MAC_HW_FULL], n[KEL_MAC_HW_FAILED]);
		}
	}
	return 0;
}

// Readers took the uplink inside RCU read sections and use it, its name
// included, only there: after a grace period none still holds the old one.
static void kel_eth_dev_release(net_device *old)
{
	if (!old)
		return;
	plat_synchronize_rcu();
	plat_dev_put(old);
}

void kel_eth_dev_set(net_device *dev)
{
	kel_eth_dev_release(kel::xchg(kel_ctx.eth_dev, dev));
}

bool kel_eth_dev_clear(net_device *dev)
{
	// Only the writer that swaps `dev` out drops its reference, so a clear
	// racing a set leaves exactly one owner of each reference.
	if (!dev || kel::cmpxchg(kel_ctx.eth_dev, dev, static_cast<net_device *>(nullptr)) != dev)
		return false;
	kel_eth_dev_release(dev);
	return true;
}

int kel_vamo_init(void)
{
	int err;

	kel_ctx.mac_timeout = KEL_MAC_TIMEOUT_S * plat_hz();
	kel_ctx.eth_dev = nullptr;

	// Unicast, locally administered; replaced by the uplink's MAC once set.
	plat_get_random_bytes(kel_ctx.diag_mac, sizeof(kel_ctx.diag_mac));
	kel_ctx.diag_mac[0] = (kel_ctx.diag_mac[0] & ~0x01) | 0x02;

	kel_ctx.stats = kel::alloc_percpu<kel_pcpu_stats>();
	if (!kel_ctx.stats)
		return -ENOMEM;

	err = kel_tunnel_init();
	if (err)
		goto free_stats;
	err = kel_ppe_init();
	if (err)
		goto tunnel_exit;
	err = kel_mac_init();
	if (err)
		goto ppe_exit;
	err = kel_hook_init();
	if (err)
		goto mac_exit;
	kel_mac_gc_start();
	err = kel_genl_init();
	if (err)
		goto hook_exit;

	// Loading goes on without the status file: it is only a view.
	kel_proc_entry = plat_proc_create_net_single("kel_vamo", 0444, kel_proc_show);

	kel_ppe_start();
	kel_info("module loaded (unified ingress, timeout=%lus)\n", kel_ctx.mac_timeout / plat_hz());
	return 0;

hook_exit:
	kel_mac_gc_stop();
	kel_hook_exit();
	plat_synchronize_net();
mac_exit:
	kel_ppe_exit();
	kel_mac_exit();
	goto tunnel_exit;
ppe_exit:
	kel_ppe_exit();
tunnel_exit:
	kel_tunnel_exit();
	kel_ppe_release_stack();
free_stats:
	plat_free_percpu(kel_ctx.stats);
	kel_ctx.stats = nullptr;
	return err;
}

void kel_vamo_exit(void)
{
	if (kel_proc_entry) {
		plat_proc_remove(kel_proc_entry);
		kel_proc_entry = nullptr;
	}
	// Control requests first: ADD_TUNNEL, ADD_PORT and SET_ETH register
	// hooks, and one arriving after the hooks were removed would leave them
	// calling into a module that is gone. Unregistering waits for the
	// request in progress.
	kel_genl_exit();
	kel_mac_gc_stop();
	kel_hook_exit();
	plat_synchronize_net(); // no hook invocation is still running
	kel_ppe_exit();
	kel_tunnel_exit();
	kel_ppe_reap_bridges();
	plat_rcu_barrier(); // deferred frees of tunnels and routes are done
	kel_mac_exit();
	kel_ppe_release_stack();
	kel_eth_dev_set(nullptr); // drops the uplink's reference, if any
	plat_free_percpu(kel_ctx.stats);
	kel_ctx.stats = nullptr;
	kel_info("module unloaded\n");
}
