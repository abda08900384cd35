// SPDX-License-Identifier: GPL-2.0
//
// A stateful simulator of the vendor's packet engine: the 47 entry points
// of kel_vamo_ppe_vendor.h, defined here with the engine's objects behind
// them, a trace of every call with its arguments, faults and race hooks per
// entry point, the choices the engine's contract leaves open as knobs, an
// exception queue, and checks of every rule a caller must keep (a broken one
// is a violation, reported with the leaks at reset).
//
// Freestanding C++ with fixed-capacity tables, so that a kernel module can
// carry the same core: everything it needs from its host (context, locking,
// device names, frames) comes through `host`, which the host's adapter fills
// in (tests/support/fake_ppe.cpp for the userspace model).
#pragma once

#include "kel_vamo_ppe_vendor.h"

namespace ppe_sim {

// One per entry point, in the lists' order.
enum entry : u8 {
#define PPE_SIM_ENTRY(name, ret, args) E_##name,
	KEL_PPE_REQUIRED_SYMS(PPE_SIM_ENTRY) KEL_PPE_OPTIONAL_SYMS(PPE_SIM_ENTRY)
#undef PPE_SIM_ENTRY
	E_COUNT
};
const char *entry_name(entry e);
// E_COUNT when `name` is none of them.
entry entry_by_name(const char *name);

constexpr int SIM_EINVAL = -22;
constexpr int SIM_EIO = -5;
constexpr int SIM_ENOENT = -2;
constexpr int SIM_EEXIST = -17;
constexpr int SIM_ENOSPC = -28;
constexpr sw_error_t SW_FAIL = -1;

constexpr u32 FAL_VP_FLAG = 0x2000000;
constexpr u32 NO_VSI = 0xffff;
constexpr unsigned int NAME_LEN = 16;

struct host {
	// Why the caller may not sleep, or null when it may.
	const char *(*atomic_reason)();
	bool (*rtnl_held)();
	// Around every table access; never held while a hook or callback runs.
	void (*lock)();
	void (*unlock)();
	// Read in every entry point that takes a device, as the engine would.
	const char *(*dev_name)(const net_device *dev);
	bool (*dev_is_bridge)(const net_device *dev);
	unsigned int (*frame_len)(const sk_buff *skb);
	void (*frame_set_dev)(sk_buff *skb, net_device *dev);
	void (*free_frame)(sk_buff *skb);
	// What ppe_vp_tx_to_vp checks of its caller and frame (a null one is
	// not checked): inside an RCU read section; data at the frame's
	// Ethernet header, where its MAC header is set; no segmentation left to
	// do; no checksum left to complete.
	bool (*rcu_held)();
	bool (*frame_at_mac_header)(const sk_buff *skb);
	unsigned int (*frame_gso_size)(const sk_buff *skb);
	bool (*frame_csum_partial)(const sk_buff *skb);
};

// Which calls a fault or hook applies to: any device, bridge or MAC unless
// set. `dev` is the call's device; `br` the bridge it concerns (through a
// lease, a handle or an argument).
struct filter {
	const net_device *dev;
	const net_device *br;
	bool has_mac;
	u8 mac[6];
};

// ---- The engine's objects ----------------------------------------------------

constexpr unsigned int MAX_PORTS = 64;
constexpr unsigned int MAX_TUNNELS = 16;
constexpr s32 VP_MIN = 64;                // virtual ports are VP_MIN .. VP_MIN + MAX_VPS - 1
constexpr unsigned int MAX_VPS = 64;
constexpr unsigned int MAX_VSIS = 16;
constexpr unsigned int MAX_BRIDGES = 8;
constexpr unsigned int MAX_MEMBERS = 16;
constexpr unsigned int MAX_FDB = 640;           // an instance's 512 entries and more
constexpr unsigned int MAX_RULES = 64;
constexpr unsigned int MAX_SC = 32;
constexpr unsigned int MAX_UDP = 80;
constexpr unsigned int MAX_EXCP = 32;
constexpr unsigned int MAX_DECAP_BLOCKS = 8;
constexpr unsigned int DECAP_WALK_MAX = 512;  // entries a caller may fetch in one walk of the decap table
constexpr unsigned int MAX_FAULTS = 16;
constexpr unsigned int MAX_HOOKS = 8;
constexpr unsigned int MAX_TRACE = 512;
constexpr unsigned int TRACE_TEXT = 112;
constexpr unsigned int MAX_VIOLATIONS = 16;
constexpr unsigned int VIOLATION_TEXT = 160;

struct port {
	const net_device *dev;                // null: free
	s32 num;                              // 1..7 physical, above 63 a virtual port
};

struct vp_rec {
	bool used;
	bool tunnel;                          // handed out by ppe_tun_alloc
	u32 mru, mtu, mtu_action;
	u8 xcpn_mode;
	u32 tx_pkts;                          // wraps
	u32 vsi;                              // NO_VSI: none
};

struct tunnel {
	net_device *dev;                      // null: free
	char name[NAME_LEN];
	u32 type;
	s32 vp;
	u32 mtu;
	bool configured, encap, decap;
	ppe_drv_tun_cmn_ctx hdr;              // as configured
	ppe_tun_excp excp;
	bool has_decap_entry;
	fal_tunnel_decap_entry_t decap_entry; // the engine's decap entry of the tunnel
};

// Decap entries of the engine's other users: `count` consecutive indices
// from `first`, all with `action`. They are never the caller's to change.
struct decap_block {
	bool used;
	u32 first, count;
	fal_tunnel_action_t action;
};

struct vsi_rec {
	bool used;
	u32 id;
	fal_vsi_member_t members;
	fal_vsi_newaddr_lrn_t lrn;
};

struct fdb_entry {
	bool used;
	u8 mac[6];
	u32 port_id;
	bool leased;                          // added while the bridge's lease was held
};

struct bridge {
	const net_device *br;                 // null: free
	char name[NAME_LEN];
	u32 vsi;
	int handle;                           // its address is the iface handle
	bool leased;
	bool lease_valid;                     // false: revoked for every member
	const net_device *joined[MAX_MEMBERS]; // members of the VSI (bridge manager)
	const net_device *held[MAX_MEMBERS];  // members held under the lease
	const net_device *going[MAX_MEMBERS]; // held members seen unregistering
	bool unregistering;                   // seen unregistering with its lease held
	fdb_entry fdb[MAX_FDB];
};

struct rule {
	bool used;
	ppe_acl_rule rule;                    // as created, rule_id the one assigned
	u16 hw;                               // its counter index
	u32 packets;
	u64 bytes;
	bool unreadable;                      // fal_acl_counter_get fails for it
};

struct udp_entry {
	u16 port;
	u8 type;                              // FAL_TUNNEL_L4_PORT_TYPE_*
};

struct exception {
	bool used;
	bool src;                             // source (decap) or destination exception
	net_device *dev;                      // the tunnel's device
	sk_buff *skb;
	// The frame arrives with this device instead of the tunnel's (a driver
	// that lost track of it): null, or any other device.
	bool other_dev;
	net_device *frame_dev;
};

struct fault {
	bool used;
	entry e;
	u32 skip, count;                      // fail `count` calls after `skip` matching ones
	filter f;
	bool has_rc;
	int rc;                               // the failure value of an int or sw_error_t result
};

struct hook {
	bool used;
	entry e;
	filter f;
	void (*fn)(void *ctx);
	void *ctx;
	bool once;
};

struct trace_entry {
	entry e;
	const net_device *dev;
	u64 a0, a1;                           // the call's first numeric arguments
	char text[TRACE_TEXT];                // "name arg arg ..."
};

// The choices the engine's contract leaves to the engine.
struct knobs {
	// Whether freeing a tunnel ends its device's VSI membership (else that is
	// a violation: the device left behind in the VSI).
	bool free_leaves_vsi;
	// Whether a lease may be put with members held or entries left.
	bool put_with_members_ok;
	// Whether owner_cleanup removes every entry the lease added (upstream
	// ones included) or only those to the tunnel's VP.
	bool cleanup_all_leased;
	// Whether an add over an existing entry replaces it (else -EEXIST).
	bool add_replaces;
	// When a tunnel's decap entry appears: at configure (else at decap
	// enable), with this service code.
	bool decap_entry_at_configure;
	u32 decap_service_code;
	u32 decap_index_base;
	u32 default_mru, default_mtu;
	// Flood sets of a new VSI and its new-address handling.
	u32 vsi_default_flood;
	fal_vsi_newaddr_lrn_t vsi_default_lrn;
	u32 first_vsi;                        // VSIs of new bridges count up from here
	// Whether freed VPs are handed out again, and a fresh VP's TX count.
	bool vp_reuse;
	u32 fresh_vp_tx;
	// Whether exception callbacks still come after decap-disable or
	// deconfigure (until the tunnel is freed).
	bool late_callbacks;
	// What ppe_tun_mtu_set answers.
	bool mtu_set_result;
	// What ppe_drv_port_num_from_dev answers for a device without a port.
	s32 no_port;
	// Whether the bridge manager's join and leave need RTNL (a violation
	// without it), and whether it drops an unregistering device's VSI
	// membership itself (else the membership left is a violation).
	bool bridge_mgr_needs_rtnl;
	bool bridge_mgr_drops_gone;
	// Whether vp_tx to a VP whose encapsulation is not active fails.
	bool vp_tx_needs_active;
	// A bridge's VSI is not ready: joins answer -ENOENT.
	bool vsi_not_ready;
};

struct engine {
	host h;
	knobs k;

	// Decapsulation ports.
	bool vxlan_configure_ok, geneve_configure_ok;
	udp_entry vxlan_table[MAX_UDP];
	unsigned int vxlan_count;
	udp_entry geneve_table[MAX_UDP];
	unsigned int geneve_count;

	port ports[MAX_PORTS];
	vp_rec vps[MAX_VPS];
	s32 next_vp;
	tunnel tunnels[MAX_TUNNELS];
	vsi_rec vsis[MAX_VSIS];
	u32 next_vsi;
	bridge bridges[MAX_BRIDGES];

	decap_block decap_other[MAX_DECAP_BLOCKS];
	u32 decap_walk_calls;                 // getnext calls since the last one starting at index 0

	fal_servcode_config_t sc[MAX_SC];
	fal_servcode_config_t sc_platform[MAX_SC]; // as the platform set them

	rule rules[MAX_RULES];
	u32 next_rule_id;                     // ids count up from here (0), skipping 0xffff and those in use
	u32 refuse_rules_matching;            // creation fails for rules with these valid flags
	bool no_counter_index;                // get_acl_hw_index answers 0xffff

	exception excp[MAX_EXCP];

	fault faults[MAX_FAULTS];
	hook hooks[MAX_HOOKS];

	trace_entry trace[MAX_TRACE];
	unsigned int trace_count;             // entries ever recorded; the last MAX_TRACE kept
	char violations[MAX_VIOLATIONS][VIOLATION_TEXT];
	unsigned int violation_count;         // ever reported; the first MAX_VIOLATIONS kept

	// ---- Set-up by the host and the test ----
	// Forgets everything and applies the default knobs; the host stays.
	void reset();
	void set_port(const net_device *dev, s32 num);
	void clear_port(const net_device *dev);
	// The VP's record (used once a port assignment, a tunnel or add_vp made
	// it), or null outside the VP range.
	vp_rec *vp(s32 num);
	// A virtual port without a device (a client's, say), in `vsi` unless
	// NO_VSI (the VSI made if need be).
	vp_rec *add_vp(s32 num, u32 vsi = NO_VSI);
	// The VSI with this id, created on first use.
	vsi_rec *vsi(u32 id);
	// The bridge's record, created on first use (null when full).
	bridge *bridge_of(const net_device *br);
	tunnel *tunnel_of(const net_device *dev);
	// `count` decap entries of another user of the engine from index `first`
	// (where a tunnel's entry has the same index, the tunnel's is found).
	// false when the table is full.
	bool add_decap_entries(u32 first, u32 count, const fal_tunnel_action_t &action);
	// The platform's own setting of a service code: no modification.
	void set_servcode_platform(u32 code, u32 bitmap_1);
	rule *rule_by_id(u32 id);
	unsigned int rule_count() const;
	// Fails the next `count` matching calls of `e` after `skip` matching
	// ones; `rc` for results that carry an error value (else -EIO or
	// SW_FAIL). false when the table is full.
	bool fail(entry e, u32 count, u32 skip = 0, const filter *f = nullptr, const int *rc = nullptr);
	void clear_faults();
	// Runs fn(ctx) when `e` is called, before the call does anything and
	// with no lock held.
	bool on_call(entry e, void (*fn)(void *), void *ctx, bool once = false, const filter *f = nullptr);
	void clear_hooks();
	// The member's validity under its bridge's lease is revoked (or back).
	void revoke(const net_device *dev, bool revoked = true);

	// ---- Activity the engine sees ----
	// Frames of a client: from it (to_client false) counted by rules
	// matching its source MAC, to it by those matching its destination.
	void count(const u8 *mac, bool to_client, u32 packets, u64 bytes);
	// Queues an exception frame for the tunnel of `dev`; false (the frame
	// freed) when it has no callbacks to deliver to.
	bool inject(net_device *dev, bool src, sk_buff *skb);
	// The same, but the frame reaches the tunnel's callback carrying
	// `frame_dev` (null or a device that is not the tunnel's).
	bool inject_as(net_device *dev, bool src, sk_buff *skb, net_device *frame_dev);
	// A client frame forwarded in hardware from `from_vp` to the tunnel VP
	// `to_vp`: encapsulated and counted, or, beyond the tunnel VP's MTU with
	// the to-CPU action, queued as a destination exception. The frame is
	// consumed either way; true when it left encapsulated.
	bool forward(s32 from_vp, s32 to_vp, sk_buff *skb);
	unsigned int pending_exceptions() const;
	// Delivers the queued exceptions in order through the tunnels'
	// callbacks; the caller provides the context (softirq, RCU read side).
	// A callback must take its frame (answer true). The number delivered.
	unsigned int deliver();

	// ---- Checks ----
	// A device is finally going: the engine must not hold it any more.
	void device_gone(const net_device *dev);
	// A device is unregistering, its references not yet given back (a
	// kernel's notification): as device_gone, but a member still held may
	// yet be let go, and a bridge's lease still put, by a caller whose
	// reference keeps the device; what is still held then is reported with
	// the leaks.
	void device_unregistering(const net_device *dev);
	// What is left that a caller should have released, one line each
	// ("ppe: ..."), and every violation so far: appended to `out` (at most
	// `len` bytes, NUL-terminated). Returns the length it would need.
	unsigned int leaks(char *out, unsigned int len) const;
	// Forgets the violations reported so far.
	void clear_violations();

	// ---- Used by the entry points ----
	void violate(const char *a, const char *b = "", const char *c = "", const char *d = "");
	void gone(const net_device *dev, bool final);
	void forget_bridge(bridge &b);
	s32 port_of(const net_device *dev) const;
	bool vp_is_member(s32 vp, const bridge &b) const;
	bridge *bridge_by_lease(const ppe_drv_br_fdb_owner *o);
	bridge *bridge_by_handle(const ppe_drv_iface *i);
	void free_vp(s32 vp);
	void drop_exceptions(const net_device *dev);
	bool decap_entry_add(tunnel &t);

	// ---- The bridges' forwarding tables ----
	// The entry for `mac` in the table of bridge `br`, or null.
	const fdb_entry *fdb_find(const net_device *br, const u8 *mac) const;
	// Entries in the table of bridge `br`.
	unsigned int fdb_size(const net_device *br) const;
};

// The engine the exported entry points act on.
extern engine sim;

} // namespace ppe_sim
