/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The vendor engine's entry points as this system calls them, and the
 * records they take. One header for the offload's logic and for anything
 * that stands in for the engine (the simulators of the tests, in userspace
 * and in a kernel module), so both sides are compiled against the same
 * prototypes.
 *
 * Valid as C and as C++. C++ gets its integer names from lib/types.h; a C
 * includer provides u8..u64, s16, s32 and bool first (<linux/types.h>).
 *
 * The record layouts here are ours: each holds only the fields this system
 * fills or reads, named for what they carry. The vendor's records have more
 * members and their own order; these are not its definitions, and a binary
 * built with them is correct only against an engine built with them too.
 */
#ifndef KEL_VAMO_PPE_VENDOR_H
#define KEL_VAMO_PPE_VENDOR_H

#ifdef __cplusplus
#include "lib/types.h"
#define KEL_PPE_CONST(type, name, value) constexpr type name = value;
extern "C" {
#else
#define KEL_PPE_CONST(type, name, value) enum { name = value };
#endif

struct net_device;
struct sk_buff;

/* Handles the engine hands out; never looked into. */
struct ppe_drv_br_fdb_owner; /* a lease on a bridge's hardware forwarding table */
struct ppe_drv_iface;        /* the engine's interface object of a bridge */

typedef int sw_error_t;
typedef int ppe_acl_ret_t;
typedef u16 ppe_acl_rule_id_t;
typedef u32 fal_port_t;

enum ppe_drv_tun_cmn_ctx_type {
	PPE_DRV_TUN_CMN_CTX_TYPE_GRETAP = 1,
	PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN = 2,
	PPE_DRV_TUN_CMN_CTX_TYPE_GENEVE = 7,
};
typedef enum { FAL_TUNNEL_OP_MODE_INDEX = 1 } fal_tunnel_op_mode_t;
typedef enum { FAL_VXLAN = 0 } fal_vxlan_type_t;

KEL_PPE_CONST(sw_error_t, SW_OK, 0)
KEL_PPE_CONST(u8, FAL_TUNNEL_L4_PORT_TYPE_DST, 1)
KEL_PPE_CONST(u8, FAL_TUNNEL_L4_PORT_TYPE_DST_OR_SRC, 3)
KEL_PPE_CONST(u32, FAL_MAC_RDT_TO_CPU, 3)              /* forwarding action: redirect to the CPU */
KEL_PPE_CONST(unsigned int, L2_SOURCE_SEC_BYP, 5)      /* bit of a service code's second bypass bitmap */
KEL_PPE_CONST(unsigned int, BRIDGING_FWD_BYP, 7)       /* likewise */
KEL_PPE_CONST(unsigned int, FAL_TUNNEL_SERVICE_CODE_UPDATE, 7) /* bit of a decap action's update bitmap */

/* ---- Tunnels (layouts ours) ---------------------------------------------- */

/* GENEVE part of a header context. */
struct kel_ppe_tun_geneve {
	u32 vni;
	u16 src_port_min;
	u16 src_port_max;
	u16 dest_port;                 /* network order */
};

/* The outer headers a tunnel object encapsulates with. */
struct ppe_drv_tun_cmn_ctx {
	u32 type;                      /* enum ppe_drv_tun_cmn_ctx_type */
	struct {
		u8 smac[6];
		u8 dmac[6];
		s32 xmit_port;         /* physical port 1..7 */
		u16 eth_type;          /* 0x0800 */
		u32 flags;             /* 0x20: the VLAN below is present */
		u16 vlan_tpid;
		u16 vlan_id;
	} l2;
	struct {
		u32 saddr;             /* IPv4, network order */
		u32 daddr;
		u32 flags;
		u8 ttl;
		u8 proto;              /* 47 or 17 */
	} l3;
	union {
		struct {
			u32 local_key; /* network order */
			u32 remote_key;
			u32 flags;
		} gre;
		struct {
			u32 vni;       /* the VNI word, network order */
			u32 flags;
			u16 src_port_min;
			u16 src_port_max;
			u16 dest_port; /* network order */
		} vxlan;
		struct kel_ppe_tun_geneve geneve;
	} tun;
};

/* What an exception callback receives: the frame, its device the tunnel's. */
struct ppe_tun_excp_info {
	struct sk_buff *skb;
};
typedef bool (*ppe_tun_excp_fn)(struct ppe_tun_excp_info *info, void *tun_data);

/* The two exception callbacks registered with a tunnel at configure. */
struct ppe_tun_excp {
	ppe_tun_excp_fn src_excp;      /* decapsulated frames the engine does not deliver */
	ppe_tun_excp_fn dest_excp;     /* frames the tunnel port would not encapsulate */
};

/* A virtual port's counters, as far as they are read. */
struct ppe_drv_port_hw_stats {
	u32 tx_pkts;                   /* transmitted packets; wraps */
};

/* ---- Switch layer (layouts ours) ----------------------------------------- */

typedef struct {
	u32 mru_size;                  /* bytes */
} fal_mru_ctrl_t;

typedef struct {
	u32 mtu_size;                  /* bytes */
	u32 action;                    /* for larger frames: FAL_MAC_RDT_TO_CPU sends them to the CPU */
} fal_mtu_ctrl_t;

/* A VSI's port sets; bit n is port n, bit 0 the CPU. */
typedef struct {
	u32 member_ports;
	u32 uuc_ports;                 /* where unknown unicast floods */
	u32 umc_ports;                 /* unknown multicast */
	u32 bc_ports;                  /* broadcast */
} fal_vsi_member_t;

/* A decapsulation entry's action; for an update, update_bitmap selects
 * which fields are written (bit FAL_TUNNEL_SERVICE_CODE_UPDATE: the service
 * code). */
typedef struct {
	u32 update_bitmap;
	u32 src_info_enable;           /* non-zero: src_info says where frames come from */
	u32 src_info_type;             /* 0: a virtual port */
	u32 src_info;                  /* that port */
	u32 service_code;              /* 0: none */
} fal_tunnel_action_t;

typedef struct {
	u32 entry_index;               /* where a walk starts; the entry's own index after it */
	fal_tunnel_action_t action;
} fal_tunnel_decap_entry_t;

/* A service code's configuration, as far as its bypass bitmaps go. */
typedef struct {
	u32 bypass_bitmap[3];
} fal_servcode_config_t;

/* What a VSI does with frames from sources it has not learned. */
typedef struct {
	u32 lrn_en;                    /* learning; 0 = disabled */
	u32 action;                    /* forwarding action, e.g. FAL_MAC_RDT_TO_CPU */
} fal_vsi_newaddr_lrn_t;

/* One UDP decapsulation entry of the engine's VXLAN or GENEVE table. */
typedef struct {
	u32 entry_index;               /* cursor of getfirst/getnext */
	u8 udp_type;                   /* FAL_TUNNEL_L4_PORT_TYPE_* */
	u16 l4_port;                   /* host order */
} fal_tunnel_udp_entry_t;

/* Hit counter of an ACL rule. */
typedef struct {
	u32 matched_pkts;
	u64 matched_bytes;
} fal_entry_counter_t;

/* ---- Counting rules (layout ours) ---------------------------------------- */

/* A counting ACL rule to be created. rule_id: 0xffff asks for a new one, and
 * creation stores the id it chose (0xffff also reads as "none"). */
struct ppe_acl_rule {
	ppe_acl_rule_id_t rule_id;
	u32 valid_flags;               /* which matches apply: KEL_ACL_MATCH_* */
	u32 cmn_flags;                 /* the flags word after them: KEL_ACL_FLAG_COUNT */
	u8 src_type;                   /* KEL_ACL_SRC_DEV: src_dev_name names the source */
	char src_dev_name[16];
	u8 smac[6];                    /* source-MAC match */
	u8 dmac[6];                    /* destination-MAC match */
};
KEL_PPE_CONST(u32, KEL_ACL_MATCH_SMAC, 2)
KEL_PPE_CONST(u32, KEL_ACL_MATCH_DMAC, 4)
KEL_PPE_CONST(u32, KEL_ACL_FLAG_COUNT, 0x200)
KEL_PPE_CONST(u8, KEL_ACL_SRC_DEV, 1)
KEL_PPE_CONST(ppe_acl_rule_id_t, KEL_ACL_NO_RULE, 0xffff)

/* ---- The entry points ------------------------------------------------------
 * X(name, return type, (parameters)), in lookup and release order. All
 * required ones must resolve for offload to exist; the optional ones may be
 * missing. */
#define KEL_PPE_REQUIRED_SYMS(X) \
	X(ppe_drv_br_fdb_owner_get_v1, struct ppe_drv_br_fdb_owner *, (struct net_device *br)) \
	X(ppe_drv_br_fdb_owner_valid_v1, bool, (struct ppe_drv_br_fdb_owner *o, struct net_device *dev)) \
	X(ppe_drv_br_fdb_owner_cleanup_v1, bool, (struct ppe_drv_br_fdb_owner *o, struct net_device *dev)) \
	X(ppe_drv_br_fdb_owner_leave_v2, bool, (struct ppe_drv_br_fdb_owner *o, struct net_device *dev)) \
	X(ppe_drv_br_fdb_owner_hold_member_v1, int, (struct ppe_drv_br_fdb_owner *o, struct net_device *dev)) \
	X(ppe_drv_br_fdb_owner_put_v1, void, (struct ppe_drv_br_fdb_owner *o)) \
	X(ppe_tun_alloc, bool, (struct net_device *dev, enum ppe_drv_tun_cmn_ctx_type type)) \
	X(ppe_tun_configure, bool, (struct net_device *dev, struct ppe_drv_tun_cmn_ctx *hdr, struct ppe_tun_excp *excp)) \
	X(ppe_tun_configure_vxlan_dport, bool, (u16 port)) \
	X(ppe_tun_activate, bool, (struct net_device *dev)) \
	X(ppe_tun_deactivate, bool, (struct net_device *dev)) \
	X(ppe_tun_decap_enable, bool, (struct net_device *dev)) \
	X(ppe_tun_decap_disable, bool, (struct net_device *dev)) \
	X(ppe_tun_deconfigure, bool, (struct net_device *dev)) \
	X(ppe_tun_free, bool, (struct net_device *dev)) \
	X(ppe_tun_mtu_set, bool, (struct net_device *dev, u32 mtu)) \
	X(ppe_drv_iface_get_by_dev, struct ppe_drv_iface *, (struct net_device *dev)) \
	X(ppe_drv_br_fdb_add, int, (struct ppe_drv_iface *iface, const u8 *mac, bool is_static, u32 port_id)) \
	X(ppe_drv_br_fdb_del_bymac_checked_v1, int, (struct ppe_drv_iface *iface, const u8 *mac)) \
	X(ppe_drv_port_num_from_dev, s32, (struct net_device *dev)) \
	X(ppe_drv_port_get_vp_stats, bool, (s16 vp, struct ppe_drv_port_hw_stats *stats)) \
	X(ppe_drv_port_xcpn_mode_set, bool, (u16 vp, u8 mode)) \
	X(ppe_vp_tx_to_vp, bool, (s32 vp, struct sk_buff *skb)) \
	X(nss_ppe_bridge_mgr_join_bridge, int, (struct net_device *dev, struct net_device *br)) \
	X(nss_ppe_bridge_mgr_leave_bridge, int, (struct net_device *dev, struct net_device *br)) \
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
	X(ppe_acl_rule_create_checked_v1, ppe_acl_ret_t, (struct ppe_acl_rule *rule)) \
	X(ppe_acl_rule_destroy_checked_v1, ppe_acl_ret_t, (ppe_acl_rule_id_t id)) \
	X(ppe_acl_rule_get_acl_hw_index, u16, (ppe_acl_rule_id_t id)) \
	X(fal_acl_counter_get, sw_error_t, (u32 dev_id, u32 index, fal_entry_counter_t *c)) \
	X(fal_vsi_newaddr_lrn_get, sw_error_t, (u32 dev_id, u32 vsi, fal_vsi_newaddr_lrn_t *l)) \
	X(fal_vsi_newaddr_lrn_set, sw_error_t, (u32 dev_id, u32 vsi, fal_vsi_newaddr_lrn_t *l))

/* The prototypes, for whatever defines the entry points. The logic never
 * calls them by name: it binds at run time (one slot each, kel_ppe_ops). */
#define KEL_PPE_PROTO(name, ret, args) ret name args;
KEL_PPE_REQUIRED_SYMS(KEL_PPE_PROTO)
KEL_PPE_OPTIONAL_SYMS(KEL_PPE_PROTO)
#undef KEL_PPE_PROTO

#undef KEL_PPE_CONST
#ifdef __cplusplus
}
#endif
#endif /* KEL_VAMO_PPE_VENDOR_H */
