/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kel_vamo wire contract with the management agent: the generic netlink family
 * "kel_vamo" and the enumerations its attributes carry. Valid as C and as C++;
 * includes nothing, so the kernel logic and the userspace agent share it as is.
 *
 * Integer attributes are host byte order. Addresses and ports travel as plain
 * integers (w.x.y.z is w<<24 | x<<16 | y<<8 | z; port 4789 is 4789).
 */
#ifndef KEL_VAMO_UAPI_H
#define KEL_VAMO_UAPI_H

#define KEL_GENL_NAME        "kel_vamo"
#define KEL_GENL_VERSION     5
#define KEL_GENL_ABI_VERSION 5
/* The family's multicast group of live events (KEL_CMD_EVENT messages). */
#define KEL_GENL_MCGRP_EVENTS "events"

#ifdef __cplusplus
#define KEL_UAPI_ENUM(name, type) enum name : type
#else
/* C has no fixed underlying type before C23: the values all fit in one byte
 * and attributes carry them with an explicit width. */
#define KEL_UAPI_ENUM(name, type) enum name
#endif

/* How a VLAN's client frames travel to the gateway. */
KEL_UAPI_ENUM(kel_encap_type, unsigned char) {
	KEL_ENCAP_NONE     = 0,
	KEL_ENCAP_VLAN     = 1, /* plain 802.1Q on the uplink */
	KEL_ENCAP_VXLAN    = 2, /* UDP 4789 */
	KEL_ENCAP_GRE_UDP  = 3, /* reserved: accepted, never transmitted */
	KEL_ENCAP_SOFTGRE  = 4, /* Ethernet over GRE, protocol 0x6558 */
	KEL_ENCAP_GENEVE   = 5, /* UDP 6081 */
	__KEL_ENCAP_MAX
};

/* Per-tunnel local switching; UNSET follows the module default. */
KEL_UAPI_ENUM(kel_local_switch, unsigned char) {
	KEL_LS_UNSET = 0,
	KEL_LS_OFF   = 1,
	KEL_LS_ON    = 2,
};

/* Hardware state of a learned client (KEL_ATTR_MAC_HW_STATE). */
KEL_UAPI_ENUM(kel_mac_hw, unsigned char) {
	KEL_MAC_HW_NONE     = 0,
	KEL_MAC_HW_ACTIVE   = 1,
	KEL_MAC_HW_NO_PORT  = 2,
	KEL_MAC_HW_BRIDGED  = 3,
	KEL_MAC_HW_ISOLATED = 4,
	KEL_MAC_HW_FULL     = 5,
	KEL_MAC_HW_FAILED   = 6,
};

/* Why a tunnel is not in hardware (KEL_ATTR_PPE_REASON). */
KEL_UAPI_ENUM(kel_ppe_reason, unsigned char) {
	KEL_PPE_REASON_NONE           = 0,
	KEL_PPE_REASON_NO_STACK       = 1,
	KEL_PPE_REASON_DISABLED       = 2,
	KEL_PPE_REASON_ENCAP          = 3,
	KEL_PPE_REASON_NO_BRIDGE      = 4,
	KEL_PPE_REASON_NO_ROUTE       = 5,
	KEL_PPE_REASON_NO_NEIGH       = 6,
	KEL_PPE_REASON_NO_PORT        = 7,
	KEL_PPE_REASON_HW             = 8,
	KEL_PPE_REASON_FOREIGN_BRIDGE = 9,
	KEL_PPE_REASON_CLEANUP        = 10,
};

/* Why the module dropped a frame: the index into KEL_ATTR_DROP_REASONS. Each
 * drop is also reported to the kernel's drop monitor with the closest
 * reason of the kernel's own (in brackets). */
KEL_UAPI_ENUM(kel_drop_reason, unsigned char) {
	KEL_DROP_NO_UPLINK   = 0, /* no uplink is set [DEV_READY] */
	KEL_DROP_TOO_SHORT   = 1, /* shorter than its headers [PKT_TOO_SMALL] */
	KEL_DROP_BAD_HEADER  = 2, /* an IPv4 header that disagrees with itself [IP_INHDR] */
	KEL_DROP_NOMEM       = 3, /* a copy, tag or header could not be made [NOMEM] */
	KEL_DROP_NO_ROUTE    = 4, /* no route to the gateway [IP_OUTNOROUTES] */
	KEL_DROP_NO_NEIGH    = 5, /* no next hop to the gateway [NEIGH_FAILED] */
	KEL_DROP_NO_CLIENT   = 6, /* a tunnel's frame for no client of its VLAN [OTHERHOST] */
	KEL_DROP_UNSUPPORTED = 7, /* no transmit path for it [UNHANDLED_PROTO] */
	KEL_DROP_TOO_BIG     = 8, /* does not fit and may not be fragmented [PKT_TOO_BIG] */
	__KEL_DROP_MAX
};

/* What a KEL_CMD_EVENT message announces (KEL_ATTR_EVENT), with the
 * attributes it carries. Client events: MAC_ADDR, VLAN_ID and the client's
 * interface in WLAN_IFNAME. Interfaces are named in WLAN_IFNAME, or
 * PORT_IFNAME for a wired port. */
KEL_UAPI_ENUM(kel_event_type, unsigned char) {
	KEL_EVENT_NONE            = 0,
	KEL_EVENT_MAC_LEARNED     = 1,  /* a new client */
	KEL_EVENT_MAC_MOVED       = 2,  /* + OLD_IFNAME, OLD_VLAN_ID: where it was */
	KEL_EVENT_MAC_FLAP        = 3,  /* a client moving back and forth: as MOVED,
					 * + MAC_FLAPS, its moves each within a second of
					 * the last; at most one a second per client,
					 * and no MOVED for those moves */
	KEL_EVENT_MAC_AGED        = 4,  /* not seen for the MAC timeout */
	KEL_EVENT_MAC_DELETED     = 5,  /* flushed, deleted, or its interface went */
	KEL_EVENT_TUNNEL_ADDED    = 6,  /* VLAN_ID ENCAP_TYPE, and REMOTE_IP LOCAL_IP
					 * TUNNEL_KEY DST_PORT when not 0 */
	KEL_EVENT_TUNNEL_REPLACED = 7,  /* as ADDED: the new configuration */
	KEL_EVENT_TUNNEL_DELETED  = 8,  /* VLAN_ID */
	KEL_EVENT_IFACE_HOOKED    = 9,  /* the interface, VLAN_ID */
	KEL_EVENT_IFACE_UNHOOKED  = 10, /* the interface, VLAN_ID */
	KEL_EVENT_UPLINK          = 11, /* ETH_IFNAME: the new uplink, or "(none)" */
	KEL_EVENT_LOST            = 12, /* EVENTS_LOST: events dropped since the
					 * last message (rate limit or full queue) */
	KEL_EVENT_TUNNEL_HW       = 13, /* a tunnel's offload state changed: VLAN_ID
					 * PPE_STATE PPE_REASON, and PPE_VP while
					 * active */
	KEL_EVENT_MAC_HW          = 14, /* a client's hardware state changed, or it
					 * entered a new hardware instance: as a
					 * client event, + MAC_HW_STATE; under the
					 * client events' limit */
	__KEL_EVENT_MAX
};

/* Commands of the family. Requests marked [admin] need CAP_NET_ADMIN. */
KEL_UAPI_ENUM(kel_cmd, unsigned char) {
	KEL_CMD_UNSPEC           = 0,
	KEL_CMD_GET_STATUS       = 1,  /* reply: counters, uplink, MTUs, offload */
	KEL_CMD_DUMP_MACS        = 2,  /* dump: one message per learned MAC */
	KEL_CMD_FLUSH_MACS       = 3,  /* [admin] */
	KEL_CMD_SET_TIMEOUT      = 4,  /* [admin] MAC_TIMEOUT */
	KEL_CMD_ADD_TUNNEL       = 5,  /* [admin] VLAN_ID ENCAP_TYPE REMOTE_IP ... */
	KEL_CMD_DEL_TUNNEL       = 6,  /* [admin] VLAN_ID */
	KEL_CMD_LIST_TUNNELS     = 7,  /* dump: one message per tunnel */
	KEL_CMD_SET_ETH          = 8,  /* [admin] ETH_IFNAME */
	KEL_CMD_SET_BRIDGE       = 9,  /* no operation: answered -EOPNOTSUPP */
	KEL_CMD_CREATE_DIAG      = 10, /* [admin] VLAN_ID */
	KEL_CMD_DESTROY_DIAG     = 11, /* [admin] VLAN_ID */
	KEL_CMD_ADD_PORT         = 12, /* [admin] PORT_IFNAME VLAN_ID */
	KEL_CMD_DEL_PORT         = 13, /* [admin] PORT_IFNAME */
	KEL_CMD_SET_TUNNEL_MTU   = 14, /* [admin] TUNNEL_MTU */
	KEL_CMD_SET_LOCAL_SWITCH = 15, /* [admin] LOCAL_SWITCH_DEFAULT, LOCAL_SW_MAX_AGE */
	KEL_CMD_DEL_MAC          = 16, /* [admin] MAC_ADDR or WLAN_IFNAME */
	KEL_CMD_LIST_IFACES      = 17, /* dump: one message per hooked interface */
	KEL_CMD_EVENT            = 18, /* notification of the "events" group; no request */
	__KEL_CMD_MAX            = 19,
};

KEL_UAPI_ENUM(kel_attr, unsigned char) {
	KEL_ATTR_UNSPEC               = 0,  /* padding of 64-bit attributes */
	KEL_ATTR_WLAN_IFNAME          = 1,  /* string <= 15 */
	KEL_ATTR_MAC_ADDR             = 2,  /* 6 bytes */
	KEL_ATTR_MAC_AGE              = 3,  /* u32 seconds */
	KEL_ATTR_MAC_TIMEOUT          = 4,  /* u32 seconds */
	KEL_ATTR_MAC_ENTRY            = 5,  /* unused */
	KEL_ATTR_NUM_MACS             = 6,  /* u32 */
	KEL_ATTR_PKT_COUNT            = 7,  /* u64 */
	KEL_ATTR_BYTE_COUNT           = 8,  /* u64 */
	KEL_ATTR_VLAN_ID              = 9,  /* u16 */
	KEL_ATTR_ENCAP_TYPE           = 10, /* u8, kel_encap_type */
	KEL_ATTR_REMOTE_IP            = 11, /* u32 */
	KEL_ATTR_LOCAL_IP             = 12, /* u32 */
	KEL_ATTR_TUNNEL_KEY           = 13, /* u32: GRE key or VNI */
	KEL_ATTR_DST_PORT             = 14, /* u16 */
	KEL_ATTR_ETH_IFNAME           = 15, /* string <= 15 */
	KEL_ATTR_BRIDGE_IFNAME        = 16, /* string <= 15, unused */
	KEL_ATTR_NUM_TUNNELS          = 17, /* u32 */
	KEL_ATTR_NUM_HOOKS            = 18, /* u32 */
	KEL_ATTR_TUNNEL_TX_PKTS       = 19, /* u64 */
	KEL_ATTR_TUNNEL_TX_BYTES      = 20, /* u64 */
	KEL_ATTR_PORT_IFNAME          = 21, /* string <= 15 */
	KEL_ATTR_ABI_VERSION          = 22, /* u32 */
	KEL_ATTR_LINK_MTU             = 23, /* u32 */
	KEL_ATTR_TUNNEL_MTU           = 24, /* u32 */
	KEL_ATTR_EFFECTIVE_MTU        = 25, /* u32 */
	KEL_ATTR_MODULE_VERSION       = 26, /* string <= 63 */
	KEL_ATTR_MODULE_GIT_HASH      = 27, /* string <= 31 */
	KEL_ATTR_LOCAL_SWITCH         = 28, /* u8, kel_local_switch */
	KEL_ATTR_LOCAL_SWITCH_DEFAULT = 29, /* u8 */
	KEL_ATTR_LOCAL_SWITCH_EFF     = 30, /* u8 */
	KEL_ATTR_LOCAL_SW_PKTS        = 31, /* u64 */
	KEL_ATTR_LOCAL_SW_BYTES       = 32, /* u64 */
	KEL_ATTR_LOCAL_SW_FLOOD_PKTS  = 33, /* u64 */
	KEL_ATTR_LOCAL_SW_MAX_AGE     = 34, /* u32 seconds */
	KEL_ATTR_MAC_FLAPS            = 35, /* u64 */
	KEL_ATTR_PPE_AVAILABLE        = 36, /* u8, replies only */
	KEL_ATTR_PPE_OFFLOAD_ON       = 37, /* u8, replies only */
	KEL_ATTR_PPE_STATE            = 38, /* u8 (0 off, 1 pending, 2 active, 3 stale, 4 wait), replies and events only */
	KEL_ATTR_PPE_VP               = 39, /* s32, replies and events only */
	KEL_ATTR_PPE_REASON           = 40, /* u8, kel_ppe_reason, replies and events only */
	KEL_ATTR_PPE_HW_TX_PKTS       = 41, /* u64 */
	KEL_ATTR_MAC_HW_STATE         = 42, /* u8, kel_mac_hw */
	KEL_ATTR_PPE_CPU_SUBMIT_PKTS  = 43, /* u64 */
	KEL_ATTR_PPE_CPU_SUBMIT_BYTES = 44, /* u64 */
	KEL_ATTR_PPE_INSTANCES        = 45, /* u32, "ppe_instances", replies only */
	KEL_ATTR_PPE_BUSY_VLANS       = 46, /* 512 bytes, bit v%8 of byte v/8 for VLAN v, replies only */
	/* Counters of one tunnel (LIST_TUNNELS) or one hooked interface
	 * (LIST_IFACES: RX and DROPS only); the status reply's DROP_REASONS are
	 * the module's. A tunnel sends toward its gateway and receives from it;
	 * an interface receives from its clients. */
	KEL_ATTR_TX_PKTS              = 47, /* u64 */
	KEL_ATTR_TX_BYTES             = 48, /* u64 */
	KEL_ATTR_RX_PKTS              = 49, /* u64 */
	KEL_ATTR_RX_BYTES             = 50, /* u64 */
	KEL_ATTR_DROPS                = 51, /* u64 */
	KEL_ATTR_DROP_REASONS         = 52, /* u64[], indexed by kel_drop_reason;
					     * a newer module may send more */
	/* Live events (KEL_CMD_EVENT). EVENTS_LOST is also in the status
	 * reply: every event dropped since the module was loaded. */
	KEL_ATTR_EVENT                = 53, /* u8, kel_event_type */
	KEL_ATTR_OLD_IFNAME           = 54, /* string <= 15 */
	KEL_ATTR_OLD_VLAN_ID          = 55, /* u16 */
	KEL_ATTR_EVENTS_LOST          = 56, /* u64 */
	__KEL_ATTR_MAX                = 57,
};
#define KEL_ATTR_MAX (__KEL_ATTR_MAX - 1)

#undef KEL_UAPI_ENUM
#endif /* KEL_VAMO_UAPI_H */
