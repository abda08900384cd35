// SPDX-License-Identifier: GPL-2.0
//
// Hardware offload: binding to the vendor's packet-processing engine (PPE)
// modules, looked up by name at start, and the offload operations the other
// subsystems call. Without the vendor modules every operation here leaves
// the system in software.
#pragma once

#include "kel_vamo.h"

// ---- Vendor interface ---------------------------------------------------------------
// Only what this system passes or reads; the records' remaining contents are
// the vendor's.
extern "C" {
struct ppe_drv_br_fdb_owner;
struct ppe_drv_iface;
struct ppe_drv_tun_cmn_ctx;
struct ppe_tun_excp;
struct ppe_drv_port_hw_stats;
struct ppe_acl_rule;
struct fal_tunnel_decap_entry_t;
struct fal_tunnel_action_t;
struct fal_vsi_member_t;
struct fal_servcode_config_t;
struct fal_mru_ctrl_t;
struct fal_mtu_ctrl_t;
struct fal_entry_counter_t;
struct fal_vsi_newaddr_lrn_t;

typedef int sw_error_t;
typedef int ppe_acl_ret_t;
typedef u16 ppe_acl_rule_id_t;
typedef u32 fal_port_t;

enum ppe_drv_tun_cmn_ctx_type : int {
	PPE_DRV_TUN_CMN_CTX_TYPE_GRETAP = 1,
	PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN = 2,
};
enum fal_tunnel_op_mode_t : int { FAL_TUNNEL_OP_MODE_INDEX = 1 };
enum fal_vxlan_type_t : int { FAL_VXLAN = 0 };
constexpr sw_error_t SW_OK = 0;
constexpr u8 FAL_TUNNEL_L4_PORT_TYPE_DST = 1;
constexpr u8 FAL_TUNNEL_L4_PORT_TYPE_DST_OR_SRC = 3;

// One UDP decapsulation entry of the engine's VXLAN or GENEVE table.
struct fal_tunnel_udp_entry_t {
	u32 entry_index;             // cursor of getfirst/getnext
	u8 ip_ver;
	u8 udp_type;                 // FAL_TUNNEL_L4_PORT_TYPE_*
	u16 l4_port;                 // host order
};
}

// The vendor entry points, in lookup and release order: X(name, return type,
// (parameters)). All required ones must resolve for offload to exist; the
// optional ones may stay null and every user checks its slot first.
#define KEL_PPE_REQUIRED_SYMS(X) \
	X(ppe_drv_br_fdb_owner_get_v1, ppe_drv_br_fdb_owner *, (net_device *br)) \
	X(ppe_drv_br_fdb_owner_valid_v1, bool, (ppe_drv_br_fdb_owner *o, net_device *dev)) \
	X(ppe_drv_br_fdb_owner_cleanup_v1, bool, (ppe_drv_br_fdb_owner *o, net_device *dev)) \
	X(ppe_drv_br_fdb_owner_leave_v2, bool, (ppe_drv_br_fdb_owner *o, net_device *dev)) \
	X(ppe_drv_br_fdb_owner_hold_member_v1, int, (ppe_drv_br_fdb_owner *o, net_device *dev)) \
	X(ppe_drv_br_fdb_owner_put_v1, void, (ppe_drv_br_fdb_owner *o)) \
	X(ppe_tun_alloc, bool, (net_device *dev, ppe_drv_tun_cmn_ctx_type type)) \
	X(ppe_tun_configure, bool, (net_device *dev, ppe_drv_tun_cmn_ctx *hdr, ppe_tun_excp *excp)) \
	X(ppe_tun_configure_vxlan_dport, bool, (u16 port)) \
	X(ppe_tun_activate, bool, (net_device *dev)) \
	X(ppe_tun_deactivate, bool, (net_device *dev)) \
	X(ppe_tun_decap_enable, bool, (net_device *dev)) \
	X(ppe_tun_decap_disable, bool, (net_device *dev)) \
	X(ppe_tun_deconfigure, bool, (net_device *dev)) \
	X(ppe_tun_free, bool, (net_device *dev)) \
	X(ppe_tun_mtu_set, bool, (net_device *dev, u32 mtu)) \
	X(ppe_drv_iface_get_by_dev, ppe_drv_iface *, (net_device *dev)) \
	X(ppe_drv_br_fdb_add, int, (ppe_drv_iface *iface, const u8 *mac, bool is_static, u32 port_id)) \
	X(ppe_drv_br_fdb_del_bymac_checked_v1, int, (ppe_drv_iface *iface, const u8 *mac)) \
	X(ppe_drv_port_num_from_dev, s32, (net_device *dev)) \
	X(ppe_drv_port_get_vp_stats, bool, (s16 vp, ppe_drv_port_hw_stats *stats)) \
	X(ppe_drv_port_xcpn_mode_set, bool, (u16 vp, u8 mode)) \
	X(ppe_vp_tx_to_vp, bool, (s32 vp, sk_buff *skb)) \
	X(nss_ppe_bridge_mgr_join_bridge, int, (net_device *dev, net_device *br)) \
	X(nss_ppe_bridge_mgr_leave_bridge, int, (net_device *dev, net_device *br)) \
	X(fal_tunnel_decap_entry_getnext, sw_error_t, (u32 dev_id, fal_tunnel_op_mode_t mode, fal_tunnel_decap_entry_t *e)) \
	X(fal_tunnel_decap_action_update, sw_error_t, (u32 dev_id, u32 index, fal_tunnel_action_t *a)) \
	X(fal_port_vsi_get, sw_error_t, (u32 dev_id, fal_port_t port, u32 *vsi)) \
	X(fal_vsi_member_get, sw_error_t, (u32 dev_id, u32 vsi, fal_vsi_member_t *m)) \
	X(fal_vsi_member_set, sw_error_t, (u32 dev_id, u32 vsi, fal_vsi_member_t *m)) \
	X(fal_servcode_config_get, sw_error_t, (u32 dev_id, u32 code, fal_servcode_config_t *c)) \
	X(fal_servcode_config_set, sw_error_t, (u32 dev_id, u32 code, fal_servcode_config_t *c)) \
	X(fal_port_mru_get, sw_error_t, (u32 dev_id, fal_port_t port, fal_mru_ctrl_t *c)) \
	X(fal_port_mru_set, sw_error_t, (u32 dev_id, fal_port_t port, fal_mru_ctrl_t *c)) \
	X(fal_port_mtu_get, sw_error_t, (u32 dev_id, fal_port_t port, fal_mtu_ctrl_t *c)) \
	X(fal_port_mtu_set, sw_error_t, (u32 dev_id, fal_port_t port, fal_mtu_ctrl_t *c)) \
	X(fal_vxlan_entry_getfirst, sw_error_t, (u32 dev_id, fal_vxlan_type_t type, fal_tunnel_udp_entry_t *e)) \
	X(fal_vxlan_entry_getnext, sw_error_t, (u32 dev_id, fal_vxlan_type_t type, fal_tunnel_udp_entry_t *e))

#define KEL_PPE_OPTIONAL_SYMS(X) \
	X(ppe_tun_configure_geneve_dport, bool, (u16 port)) \
	X(fal_geneve_entry_getfirst, sw_error_t, (u32 dev_id, fal_tunnel_udp_entry_t *e)) \
	X(fal_geneve_entry_getnext, sw_error_t, (u32 dev_id, fal_tunnel_udp_entry_t *e)) \
	X(ppe_acl_rule_create_checked_v1, ppe_acl_ret_t, (ppe_acl_rule *rule)) \
	X(ppe_acl_rule_destroy_checked_v1, ppe_acl_ret_t, (ppe_acl_rule_id_t id)) \
	X(ppe_acl_rule_get_acl_hw_index, u16, (ppe_acl_rule_id_t id)) \
	X(fal_acl_counter_get, sw_error_t, (u32 dev_id, u32 index, fal_entry_counter_t *c)) \
	X(fal_vsi_newaddr_lrn_get, sw_error_t, (u32 dev_id, u32 vsi, fal_vsi_newaddr_lrn_t *l)) \
	X(fal_vsi_newaddr_lrn_set, sw_error_t, (u32 dev_id, u32 vsi, fal_vsi_newaddr_lrn_t *l))

// One slot per entry point, named like it; null when not resolved.
struct kel_ppe_ops {
#define KEL_PPE_SLOT(name, ret, args) ret(*name) args;
	KEL_PPE_REQUIRED_SYMS(KEL_PPE_SLOT)
	KEL_PPE_OPTIONAL_SYMS(KEL_PPE_SLOT)
#undef KEL_PPE_SLOT
};

constexpr u16 KEL_VXLAN_PORT = 4789;
constexpr u16 KEL_GENEVE_PORT = 6081;

extern kel_ppe_ops sdk;

// ---- Start and stop -------------------------------------------------------------------
int kel_ppe_init();
void kel_ppe_start();
void kel_ppe_exit();
void kel_ppe_release_stack();
bool kel_ppe_acquire_syms();
void kel_ppe_release_syms();
bool kel_ppe_available();
bool kel_ppe_offload_enabled();
// The bridges the agent made for the offload: "kelbr<vlan>" with this alias.
constexpr char KEL_PPE_VSI_ALIAS[] = "kel_vamo-ppe-vsi";
// `dev` is a bridge whose alias is exactly KEL_PPE_VSI_ALIAS. Any context.
bool kel_ppe_bridge_is_ours(const net_device *dev);
// Deletes every "kelbr" bridge that is ours, in one batch. Process context,
// takes RTNL: no lock held.
void kel_ppe_reap_bridges();
// `dev` is unregistering: its hardware bridge membership, if it has one, is
// to be released. Notifier context (RTNL); does not sleep.
void kel_ppe_wlan_gone(net_device *dev);

// ---- Tunnel offload, called by the tunnel table with tunnel_lock held ----------------
void kel_ppe_tunnel_setup(kel_tunnel *t);
net_device *kel_ppe_tunnel_detach(kel_tunnel *t);
// After tunnel_lock is released; accepts null.
void kel_ppe_dev_destroy(net_device *dev);
// `dev` is going away: a tunnel in hardware whose path uses it stops.
void kel_ppe_tunnel_quiesce_egress(kel_tunnel *t, const net_device *dev);
void kel_ppe_policy_changed(u16 vlan_id);
void kel_ppe_policy_changed_all();

// ---- Client forwarding mirror, called by the MAC table ----------------------------------
// Queues an add (with the client's device) or a delete (device ignored) for
// the VLAN's hardware forwarding table. Any context, never sleeps; called
// with kel_mac_slock held so that events keep the order of the table's
// changes.
void kel_ppe_mac_event(const u8 *mac, net_device *dev, u16 vlan_id, bool add);
// The VLAN's tunnel has a hardware virtual port. Any context.
bool kel_ppe_vlan_offloaded(u16 vlan_id);
// A hardware instance of the VLAN exists or is being built. Any context.
bool kel_ppe_vlan_hw_held(u16 vlan_id);
// Generation of the VLAN's last published hardware instance; 0 before the
// first. Any context.
u32 kel_ppe_activity_epoch(u16 vlan_id);

// ---- Hardware transmit, called by the client ingress path -------------------------------
// What became of a client frame offered to the tunnel's hardware port.
enum kel_ppe_tx_result : u8 {
	KEL_PPE_TX_SW = 0,         // hardware not used; the frame is untouched and still the caller's
	KEL_PPE_TX_SW_SENT = 1,    // segmented here, at least one segment sent by software encapsulation
	KEL_PPE_TX_SW_DROPPED = 2, // segmented here, software encapsulation sent no segment
	KEL_PPE_TX_SENT = 3,       // handed to the engine
	KEL_PPE_TX_DROPPED = 4,    // the engine accepted nothing, or segmentation failed
};
// `skb` in the receive state (data after its Ethernet header), `t` its
// tunnel. Every result but KEL_PPE_TX_SW consumes the frame. Packet path,
// RCU read side.
kel_ppe_tx_result kel_ppe_tx(sk_buff *skb, kel_tunnel *t);
// A client frame for `dst_mac` is about to enter `t`: lets the offload learn
// destinations behind the gateway. Packet path, RCU read side.
void kel_ppe_upstream_learn(kel_tunnel *t, const u8 *dst_mac, u16 vlan_id);

// ---- Worker ---------------------------------------------------------------------------
// Requests a run of the offload worker; any context.
void kel_ppe_kick();
u64 kel_ppe_hw_tx_count();
