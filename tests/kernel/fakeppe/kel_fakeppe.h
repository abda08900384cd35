/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kel_fakeppe.ko: the engine simulator of tests/support/ppe_sim inside the
 * kernel. What the C shim (kel_fakeppe.c: module, exports, debugfs, the
 * exception tasklet, the netdevice notifier) and the C++ glue over the
 * simulator's engine (kel_fakeppe_core.cpp) give each other. Valid as C and
 * as C++; a C includer has <linux/types.h> first.
 */
#ifndef KEL_FAKEPPE_H
#define KEL_FAKEPPE_H

#include "kel_vamo_ppe_vendor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The shim's side: what the engine needs from the kernel ---- */

/* Why the caller may not sleep, or null; might_sleep() first. */
const char *kfp_atomic_reason(void);
/* RTNL held by the caller (by lockdep where it runs). */
bool kfp_rtnl_held(void);
void kfp_lock(void);
void kfp_unlock(void);
const char *kfp_dev_name(const struct net_device *dev);
bool kfp_dev_is_bridge(const struct net_device *dev);
unsigned int kfp_frame_len(const struct sk_buff *skb);
void kfp_frame_set_dev(struct sk_buff *skb, struct net_device *dev);
void kfp_free_frame(struct sk_buff *skb);
/* What vp_tx checks: the caller in an RCU read section (per lockdep where
 * it runs), the frame's data at its Ethernet header, nothing left to
 * segment or to checksum. */
bool kfp_rcu_held(void);
bool kfp_frame_at_mac_header(const struct sk_buff *skb);
unsigned int kfp_frame_gso_size(const struct sk_buff *skb);
bool kfp_frame_csum_partial(const struct sk_buff *skb);
/* A rule of the engine's contract was broken: a kernel warning. */
void kfp_report(const char *violation);
/* The pause point: waits until resumed or timed out (process context). */
void kfp_pause_here(const char *entry);

/* ---- The glue's side: the engine, as the shim drives it ---- */

void kfp_engine_reset(void);
/* Frees the exception frames still queued (at unload). */
void kfp_engine_drop_pending(void);
/* "NAME NUM" port map; the device pointer is only compared, never held. */
void kfp_set_port(const struct net_device *dev, s32 num);
void kfp_clear_port(const struct net_device *dev);
/* Text views; each returns the length it needed (NUL-terminated in len).
 * Devices other than tunnels are named from their pointers: the caller
 * holds RTNL, so none of them is gone (the notifier forgets them first). */
unsigned int kfp_show_state(char *buf, unsigned int len);
unsigned int kfp_show_ports(char *buf, unsigned int len);
unsigned int kfp_show_trace(char *buf, unsigned int len);
unsigned int kfp_show_faults(char *buf, unsigned int len);
unsigned int kfp_show_counters(char *buf, unsigned int len);
unsigned int kfp_show_knobs(char *buf, unsigned int len);
/* What is left and every violation; empty when the engine is clean. */
unsigned int kfp_show_check(char *buf, unsigned int len);
void kfp_clear_trace(void);

/* -ENOENT: no such entry point; -ENOSPC: the table is full. */
int kfp_fail(const char *entry, u32 count, u32 skip, const struct net_device *dev, bool has_rc, int rc);
void kfp_clear_faults(void);
/* Arms the pause point on the next call of `entry` (not vp_tx). */
int kfp_pause_arm(const char *entry);
void kfp_pause_disarm(void);

/* The tunnel device of a virtual port, or null. */
struct net_device *kfp_tunnel_dev(s32 vp);
/* Queues an exception frame; false (the frame freed) when the tunnel has no
 * callbacks. */
bool kfp_inject(struct net_device *dev, bool src, struct sk_buff *skb);
unsigned int kfp_pending(void);
/* Delivers what is queued: softirq, RCU read side held by the caller. */
unsigned int kfp_deliver(void);

int kfp_set_vp_tx(s32 vp, u32 tx_pkts);
void kfp_count(const u8 *mac, bool to_client, u32 packets, u64 bytes);
int kfp_set_knob(const char *name, u32 value);
void kfp_revoke(const struct net_device *dev, bool revoked);

/* A device unregisters: the engine must hold it no more. */
void kfp_device_gone(const struct net_device *dev);

/* The optional group's entry points, for kel_fakeppe_opt.ko to export. */
#define KFP_OPT_SLOT(name, ret, args) ret(*name) args;
struct kel_fakeppe_opt_ops {
	KEL_PPE_OPTIONAL_SYMS(KFP_OPT_SLOT)
};
#undef KFP_OPT_SLOT
extern const struct kel_fakeppe_opt_ops kel_fakeppe_opt_ops;

#ifdef __cplusplus
}
#endif
#endif /* KEL_FAKEPPE_H */
