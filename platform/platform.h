/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The one interface between the kel_vamo logic (src/) and its host.
 *
 * Two hosts implement it: the Linux kernel shim (platform/kernel) and the
 * userspace model (platform/model). The logic sees kernel objects only as
 * incomplete types and reaches every kernel facility through a plat_*
 * function named after it. Each declaration says which facility it stands
 * for and what the logic relies on; a host must give exactly that.
 *
 * The header is valid C and C++ and includes nothing. C hosts include their
 * own headers (which provide bool) before this one.
 *
 * Host objects that the logic embeds in its own records (locks, RCU heads,
 * work items, notifier blocks) are opaque storage of a fixed size, large
 * enough for a kernel with every debugging option on; each host checks at
 * compile time that its real object fits.
 *
 * The second half lists what the logic offers the host: its entry points and
 * its module parameters.
 */
#ifndef KEL_PLATFORM_H
#define KEL_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Kernel objects, opaque to the logic ------------------------------- */
struct sk_buff;
struct net_device;
struct net;
struct rtable;
struct neighbour;
struct kernel_param;
struct seq_file;
struct proc_dir_entry;

/* ---- Constants with Linux's values -------------------------------------- */
/* errno (the logic returns them negated) */
#define EPERM        1
#define ENOENT       2
#define EINTR        4
#define EIO          5
#define E2BIG        7
#define EAGAIN      11
#define ENOMEM      12
#define EACCES      13
#define EFAULT      14
#define EBUSY       16
#define EEXIST      17
#define ENODEV      19
#define EINVAL      22
#define ENOSPC      28
#define ERANGE      34
#define EMSGSIZE    90
#define EOPNOTSUPP  95
#define ENETDOWN   100
#define ENETUNREACH 101
#define ENOBUFS    105
#define ESHUTDOWN  108
#define ETIMEDOUT  110
#define EHOSTUNREACH 113
#define EINPROGRESS 115
#define ESTALE     116

/* netfilter verdicts */
#define PLAT_NF_DROP   0
#define PLAT_NF_ACCEPT 1
#define PLAT_NF_STOLEN 2

/* printk levels (KERN_ERR ... KERN_DEBUG) */
#define PLAT_LOG_ERR     3
#define PLAT_LOG_WARNING 4
#define PLAT_LOG_INFO    6
#define PLAT_LOG_DEBUG   7

/* network-device notifier events and results */
#define PLAT_NETDEV_UP          1
#define PLAT_NETDEV_DOWN        2
#define PLAT_NETDEV_REGISTER    5
#define PLAT_NETDEV_UNREGISTER  6
#define PLAT_NETDEV_CHANGEMTU   7
#define PLAT_NETDEV_GOING_DOWN 10
#define PLAT_NETDEV_CHANGENAME 11
#define PLAT_NOTIFY_DONE 0
#define PLAT_NOTIFY_OK   1
#define PLAT_NOTIFY_STOP_MASK 0x8000
/* notifier_from_errno: a listener's veto of an event, carrying `err`. */
#define PLAT_NOTIFY_ERRNO(err) (PLAT_NOTIFY_STOP_MASK | (PLAT_NOTIFY_OK - (err)))

/* allocation context; the host maps it to its own flags */
enum plat_gfp {
	PLAT_GFP_KERNEL = 0, /* process context, may sleep */
	PLAT_GFP_ATOMIC = 1, /* softirq or under a spin lock */
};

/* ---- Memory (kzalloc / kfree) ------------------------------------------- */
/* Zeroed, aligned for any object; NULL on failure. */
void *plat_kzalloc(unsigned long size, enum plat_gfp gfp);
/* Accepts NULL. */
void plat_kfree(const void *p);

/* ---- Per-CPU memory (alloc_percpu, per_cpu_ptr, this_cpu_ptr) ----------- */
/* One zeroed block of `size` bytes per possible CPU; may sleep; NULL on
 * failure. The result is a cookie: reach a CPU's block via the calls below. */
void *plat_alloc_percpu(unsigned long size, unsigned long align);
/* Accepts NULL. */
void plat_free_percpu(void *pcpu);
void *plat_per_cpu_ptr(void *pcpu, int cpu);
/* The current CPU's block. Caller cannot migrate (softirq, BH or preemption
 * disabled). */
void *plat_this_cpu_ptr(void *pcpu);
/* smp_processor_id(), same rule. */
int plat_smp_processor_id(void);
/* Next possible CPU after `cpu` (pass -1 to start), or -1 when there is
 * none: cpumask_next over cpu_possible_mask. */
int plat_cpu_next_possible(int cpu);

/* ---- Locks (spinlock_t, struct mutex) ------------------------------------ */
/* Sized for the larger of a production and a lock-debugging kernel (lockdep,
 * DEBUG_SPINLOCK, DEBUG_MUTEXES grow them to 64 and 144 bytes). Every lock
 * must be initialised before first use: under lock debugging a zero-filled
 * lock is not an unlocked one. */
struct plat_spinlock { unsigned long long opaque[8]; };
struct plat_mutex { unsigned long long opaque[18]; };
/* struct lock_class_key: lock debugging tells locks apart by the static key
 * their initialisation passes, one per call site, so locks of different
 * roles may nest. */
struct plat_lock_class_key { unsigned long long opaque[2]; };

/* spin_lock_init: `name` and the static `key` name the lock's class. Call it
 * through plat_spin_lock_init(), which, like the kernel's macro, makes one
 * class per call site. */
void plat_spin_lock_init_key(struct plat_spinlock *l, const char *name,
			     struct plat_lock_class_key *key);
#define plat_spin_lock_init(l)                                    \
	do {                                                      \
		static struct plat_lock_class_key plat_key_;      \
		plat_spin_lock_init_key((l), #l, &plat_key_);     \
	} while (0)
void plat_spin_lock(struct plat_spinlock *l);
void plat_spin_unlock(struct plat_spinlock *l);
/* spin_lock_bh: also disables bottom halves (softirqs) on this CPU. */
void plat_spin_lock_bh(struct plat_spinlock *l);
void plat_spin_unlock_bh(struct plat_spinlock *l);
/* spin_lock_irqsave: also disables interrupts; returns the saved flags. */
unsigned long plat_spin_lock_irqsave(struct plat_spinlock *l);
void plat_spin_unlock_irqrestore(struct plat_spinlock *l, unsigned long flags);

/* __mutex_init with `name` as the lock-class name and the static `key`;
 * sleeping lock. Call it through plat_mutex_init(), one class per call site. */
void plat_mutex_init_key(struct plat_mutex *m, const char *name,
			 struct plat_lock_class_key *key);
#define plat_mutex_init(m, name)                                  \
	do {                                                      \
		static struct plat_lock_class_key plat_key_;      \
		plat_mutex_init_key((m), (name), &plat_key_);     \
	} while (0)
void plat_mutex_lock(struct plat_mutex *m);
void plat_mutex_unlock(struct plat_mutex *m);
/* lockdep_assert_held: the host checks what it can (the model: held by the
 * calling thread; the kernel: held at all). */
void plat_assert_mutex_held(const struct plat_mutex *m);

/* ---- RTNL (rtnl_lock, rtnl_unlock, ASSERT_RTNL) -------------------------- */
/* The networking configuration lock: a sleeping lock, not recursive, and the
 * outermost of the logic's locks (none of them may be held when taking it).
 * Device registration, unregistration and their notifiers run under it. */
void plat_rtnl_lock(void);
void plat_rtnl_unlock(void);
/* ASSERT_RTNL: the caller holds RTNL (the kernel warns when nobody holds
 * it; the model aborts unless the calling thread does). */
void plat_assert_rtnl(void);

/* ---- RCU (rcu_read_lock, synchronize_rcu, call_rcu, rcu_barrier) --------- */
struct plat_rcu_head { void *opaque[3]; };
typedef void (*plat_rcu_fn)(struct plat_rcu_head *head);

void plat_rcu_read_lock(void);
void plat_rcu_read_unlock(void);
/* Returns after every read section that was running when it was called. */
void plat_synchronize_rcu(void);
/* synchronize_net: the same wait, for packet hooks that run as RCU readers. */
void plat_synchronize_net(void);
/* Runs `fn(head)` after a grace period, in a context that may not sleep. */
void plat_call_rcu(struct plat_rcu_head *head, plat_rcu_fn fn);
/* Returns after every callback queued before it has run. */
void plat_rcu_barrier(void);

/* ---- Time (jiffies, HZ) -------------------------------------------------- */
unsigned long plat_jiffies(void);
/* Ticks per second. */
unsigned long plat_hz(void);

/* ---- Randomness (get_random_bytes) --------------------------------------- */
void plat_get_random_bytes(void *buf, int len);

/* ---- Kernel log (printk) ------------------------------------------------- */
/* `fmt` follows printk: printf conversions plus %pI4 (IPv4 address in network
 * order, dotted quad) and %pM (6-byte MAC, colon-separated lower-case hex). */
void plat_printk(int level, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

/* ---- Module services ----------------------------------------------------- */
/* try_module_get(THIS_MODULE): false while the module is going away. */
bool plat_module_get(void);
/* module_put(THIS_MODULE). */
void plat_module_put(void);
/* __symbol_get: address of an exported symbol of another module, pinning
 * that module, or NULL when no loaded module exports it. */
void *plat_symbol_get(const char *name);
/* __symbol_put: releases what plat_symbol_get pinned. */
void plat_symbol_put(const char *name);

/* ---- Delayed work on the system workqueue (struct delayed_work) ---------- */
/* Sized for a debugging kernel's delayed_work (168 bytes) plus a callback. */
struct plat_delayed_work { unsigned long long opaque[22]; };
typedef void (*plat_work_fn)(struct plat_delayed_work *work);

/* INIT_DELAYED_WORK: interrupt-safe timer. */
void plat_init_delayed_work(struct plat_delayed_work *w, plat_work_fn fn);
/* queue_delayed_work(system_wq): false (and no change) when already pending. */
bool plat_queue_delayed_work(struct plat_delayed_work *w, unsigned long delay);
/* mod_delayed_work(system_wq): (re)arms to run `delay` ticks from now. */
bool plat_mod_delayed_work(struct plat_delayed_work *w, unsigned long delay);
/* cancel_delayed_work_sync: not pending and not running on return. */
bool plat_cancel_delayed_work_sync(struct plat_delayed_work *w);
/* in_task(): not in hard interrupt, NMI or softirq context. */
bool plat_in_task(void);
/* current_work() == &w->work: the caller is `w`'s work function. */
bool plat_current_work_is(const struct plat_delayed_work *w);

/* ---- Network-device notifier chain (register_netdevice_notifier) -------- */
struct plat_notifier { unsigned long long opaque[4]; };
typedef int (*plat_netdev_event_fn)(struct plat_notifier *nb,
				    unsigned long event, struct net_device *dev);

/* Events arrive under RTNL in process context, one at a time, for the
 * devices of every network namespace (the chain is global). A listener
 * returns PLAT_NOTIFY_DONE, or PLAT_NOTIFY_ERRNO(err) to veto: later
 * listeners do not hear of that event, and a vetoed REGISTER or CHANGEMTU
 * is undone (a vetoed UP, GOING_DOWN, DOWN or UNREGISTER happens anyway).
 * UNREGISTER is repeated while references on the device remain after it.
 * Registering takes RTNL (the caller must not hold it) and replays, for
 * each namespace (the initial one first) device by device in list order,
 * PLAT_NETDEV_REGISTER and, for devices that are up, PLAT_NETDEV_UP. A veto
 * of a replayed REGISTER unwinds: the devices before it get GOING_DOWN/DOWN
 * (when up) and UNREGISTER, the listener is removed again and the veto's
 * errno returned. Returns 0 or a negative errno.
 * A device moving to another namespace (dev_change_net_namespace) goes
 * down, then hears UNREGISTER while still in its old namespace and still
 * registered (plat_netdev_registered stays true), then REGISTER in its new
 * one. A rename (dev_change_name, only while the device is down) sends
 * CHANGENAME with the new name in place; a veto puts the old name back and
 * sends CHANGENAME again. */
int plat_register_netdevice_notifier(struct plat_notifier *nb,
				     plat_netdev_event_fn fn);
/* Unregistering takes RTNL and replays GOING_DOWN/DOWN (devices that are
 * up) and UNREGISTER for every existing device of every namespace, in list
 * order. */
void plat_unregister_netdevice_notifier(struct plat_notifier *nb);

/* ---- Generic netlink (genl_register_family) ------------------------------ */
/* The logic declares its family as data: a policy table and an operations
 * table; the host builds its own family, policy and operation records from
 * them at registration. Requests and replies are reached only through the
 * calls below. */
struct genl_info;        /* one request being handled */
struct netlink_callback; /* one dump in progress */
struct plat_genl_msg;    /* a netlink message buffer (the kernel's sk_buff) */

/* Attribute types of the policy (nla_policy.type). Every request is parsed
 * with strict validation before its handler runs, and refused when any
 * attribute fails: U8..U64 must have exactly their size; NUL_STRING needs a
 * NUL among its first len + 1 bytes and at most len characters before it;
 * BINARY at most len bytes; FLAG no payload; UNSPEC (no policy type), type 0,
 * types above maxattr and bytes left after the last attribute are refused. */
enum plat_nla_type {
	PLAT_NLA_UNSPEC = 0,
	PLAT_NLA_U8,
	PLAT_NLA_U16,
	PLAT_NLA_U32,
	PLAT_NLA_U64,
	PLAT_NLA_NUL_STRING,
	PLAT_NLA_BINARY,
	PLAT_NLA_FLAG,
};
struct plat_nla_policy {
	unsigned char type;  /* enum plat_nla_type */
	unsigned short len;  /* NUL_STRING, BINARY: the maximum; otherwise 0 */
};

/* A request handler's result becomes the acknowledgement's error (0: an ACK
 * when the request asked for one). A dump handler returns the bytes it put
 * into `msg`; 0 ends the dump (NLMSG_DONE follows), a negative errno ends it
 * with that error. */
typedef int (*plat_genl_doit_fn)(struct genl_info *info);
typedef int (*plat_genl_dumpit_fn)(struct plat_genl_msg *msg, struct netlink_callback *cb);

struct plat_genl_op {
	unsigned char cmd;
	bool admin;                 /* GENL_ADMIN_PERM: without CAP_NET_ADMIN the
				     * host answers -EPERM and runs nothing */
	plat_genl_doit_fn doit;     /* a plain request, or NULL */
	plat_genl_dumpit_fn dumpit; /* a request with NLM_F_DUMP, or NULL */
};

/* A command without an operation is answered -EOPNOTSUPP by the host.
 * Handlers and dump rounds run in process context (may sleep). A family that
 * is not parallel runs every one of them under the generic netlink mutex,
 * one at a time across every such family; a parallel one (parallel_ops) runs
 * them without it, concurrently, and serialises what needs it with locks of
 * its own. The family exists in the initial network namespace only, has no
 * user header and no multicast groups. */
struct plat_genl_family_desc {
	const char *name;      /* at most 15 characters */
	unsigned int version;
	unsigned int maxattr;
	const struct plat_nla_policy *policy; /* maxattr + 1 entries, by type */
	const struct plat_genl_op *ops;
	unsigned int n_ops;
	bool parallel_ops;
};
/* 0, or a negative errno (-EEXIST when the name is taken). */
int plat_genl_register_family(const struct plat_genl_family_desc *desc);
/* Waits for the request in progress; no handler of the family runs after
 * it returns. */
void plat_genl_unregister_family(const struct plat_genl_family_desc *desc);

/* The parsed attributes of a request (info->attrs[type]). The getters need
 * the attribute present; its policy fixed its size. */
bool plat_genl_has_attr(const struct genl_info *info, int type);
unsigned char plat_genl_get_u8(const struct genl_info *info, int type);
unsigned short plat_genl_get_u16(const struct genl_info *info, int type);
unsigned int plat_genl_get_u32(const struct genl_info *info, int type);
unsigned long long plat_genl_get_u64(const struct genl_info *info, int type);
/* A NUL_STRING attribute: NUL-terminated within its policy's length. */
const char *plat_genl_get_string(const struct genl_info *info, int type);
/* nla_data and nla_len. */
const void *plat_genl_get_binary(const struct genl_info *info, int type, unsigned int *len);
/* The reason for refusing the request, for its extended acknowledgement
 * (NL_SET_ERR_MSG_ATTR on info->extack): `msg` must be a string of static
 * storage, read after the handler returned. `type` names the attribute the
 * reason concerns: its offset in the request is sent when the request has
 * it, the type as missing (NL_SET_ERR_ATTR_MISS) when it does not; 0 names
 * none. A later call replaces the reason. The requester sees it when its
 * socket set NETLINK_EXT_ACK. */
void plat_genl_set_err(const struct genl_info *info, int type, const char *msg);

/* genlmsg_new(NLMSG_DEFAULT_SIZE): room for one reply of up to a page. */
struct plat_genl_msg *plat_genlmsg_new(enum plat_gfp gfp);
/* nlmsg_free: a message that was not sent. Accepts NULL. */
void plat_genlmsg_free(struct plat_genl_msg *msg);
/* genlmsg_put: starts a message of the family with command `cmd`, addressed
 * to the sender of `info` with its sequence number, flags 0. NULL when the
 * headers do not fit. */
void *plat_genlmsg_put_reply(struct plat_genl_msg *msg, const struct genl_info *info,
			     unsigned char cmd);
/* genlmsg_put of one message of a dump: NLM_F_MULTI, addressed to the
 * dump's requester with its sequence number. NULL when it does not fit. */
void *plat_genlmsg_put_dump(struct plat_genl_msg *msg, const struct netlink_callback *cb,
			    unsigned char cmd);
/* genlmsg_end / genlmsg_cancel of the message `hdr` started. */
void plat_genlmsg_end(struct plat_genl_msg *msg, void *hdr);
void plat_genlmsg_cancel(struct plat_genl_msg *msg, void *hdr);
/* nla_put_*: 0, or -EMSGSIZE when the attribute does not fit (nothing is
 * added). 64-bit values go as nla_put_u64_64bit with padding type 0. */
int plat_nla_put_u8(struct plat_genl_msg *msg, int type, unsigned char v);
int plat_nla_put_u16(struct plat_genl_msg *msg, int type, unsigned short v);
int plat_nla_put_u32(struct plat_genl_msg *msg, int type, unsigned int v);
int plat_nla_put_s32(struct plat_genl_msg *msg, int type, int v);
int plat_nla_put_u64(struct plat_genl_msg *msg, int type, unsigned long long v);
int plat_nla_put_string(struct plat_genl_msg *msg, int type, const char *s);
int plat_nla_put(struct plat_genl_msg *msg, int type, int len, const void *data);
/* genlmsg_reply: unicasts `msg` to the sender of `info` and consumes it on
 * every path; 0 or a negative errno. */
int plat_genlmsg_reply(struct plat_genl_msg *msg, const struct genl_info *info);
/* skb->len: what a dump handler returns. */
int plat_genlmsg_len(const struct plat_genl_msg *msg);
/* cb->args: six slots that keep their values between the rounds of one
 * dump; all 0 in its first round. */
long *plat_genl_dump_args(struct netlink_callback *cb);

/* ---- /proc/net single-record text files (proc_create_single) ------------ */
typedef int (*plat_show_fn)(struct seq_file *m, void *priv);
/* A file in the initial namespace's /proc/net; NULL on failure. */
struct proc_dir_entry *plat_proc_create_net_single(const char *name,
						   unsigned short mode,
						   plat_show_fn show);
void plat_proc_remove(struct proc_dir_entry *e);
/* seq_printf: same conversions as plat_printk. */
void plat_seq_printf(struct seq_file *m, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

/* ---- Network devices ----------------------------------------------------- */
/* IFNAMSIZ and ETH_ALEN. A device name is 1 to 15 characters, never "." or
 * "..", and holds no '/', ':' or white space (dev_valid_name). */
#define PLAT_IFNAMSIZ 16
#define PLAT_ETH_ALEN 6

/* dev->name. */
const char *plat_netdev_name(const struct net_device *dev);
/* dev->ifindex. */
int plat_netdev_ifindex(const struct net_device *dev);
/* READ_ONCE(dev->mtu): the device object's MTU, which may change meanwhile. */
unsigned int plat_netdev_mtu(const struct net_device *dev);
/* dev->dev_addr: PLAT_ETH_ALEN bytes. */
const unsigned char *plat_netdev_addr(const struct net_device *dev);
/* dev->reg_state == NETREG_REGISTERED: false from the moment its
 * unregistration begins. */
bool plat_netdev_registered(const struct net_device *dev);
/* net_eq(dev_net(dev), &init_net): the device is in the initial network
 * namespace. Changes only under RTNL (dev_change_net_namespace). */
bool plat_netdev_in_init_net(const struct net_device *dev);
/* for_each_netdev_rcu(&init_net, dev): the first device of the initial
 * namespace's list, and the one after `dev`; NULL at the end. The caller is
 * inside one RCU read section for the whole walk; devices may come and go
 * meanwhile (a walk may or may not see them) and stay valid until it ends. */
struct net_device *plat_netdev_first_rcu(void);
struct net_device *plat_netdev_next_rcu(const struct net_device *dev);
/* dev_get_by_name(&init_net, name): the registered device of that name with
 * a reference for the caller, or NULL. */
struct net_device *plat_dev_get_by_name(const char *name);
/* dev_hold: one more reference, given back with plat_dev_put. */
void plat_dev_hold(struct net_device *dev);
/* dev_put. Accepts NULL. */
void plat_dev_put(struct net_device *dev);

/* ---- Link types (dev->rtnl_link_ops) ------------------------------------- */
/* rtnl_link_ops->kind of the device ("veth", "bridge", ...), or NULL for a
 * device no link type created. Valid while the device is. */
const char *plat_netdev_kind(const struct net_device *dev);

/* ---- Device walks under RTNL, bridges, deletion by link type ------------- */
/* for_each_netdev(&init_net, dev): the first device of the initial
 * namespace's list and the one after `dev`; NULL at the end. The caller
 * holds RTNL for the whole walk, so the list does not change under it. */
struct net_device *plat_netdev_first(void);
struct net_device *plat_netdev_next(const struct net_device *dev);
/* netif_is_bridge_master: `dev` is a Linux bridge. */
bool plat_netif_is_bridge_master(const struct net_device *dev);
/* dev_get_alias: the interface alias (ifalias) into `buf`, NUL-terminated
 * and cut to len - 1 characters; returns the alias's full length, 0 when
 * there is none. Reads under RCU: any context. */
int plat_dev_get_alias(const struct net_device *dev, char *buf, unsigned long len);
/* A LIST_HEAD of devices queued for unregistration. */
struct plat_netdev_kill_list { void *opaque[2]; };
void plat_netdev_kill_list_init(struct plat_netdev_kill_list *kill);
/* dev->rtnl_link_ops && dev->rtnl_link_ops->dellink: the device's link type
 * can delete it. */
bool plat_netdev_has_dellink(const struct net_device *dev);
/* dev->rtnl_link_ops->dellink(dev, kill): queues the device (with whatever
 * its link type deletes along with it) on `kill`. Caller holds RTNL; may
 * sleep. */
void plat_netdev_dellink(struct net_device *dev, struct plat_netdev_kill_list *kill);
/* unregister_netdevice_many: unregisters the queued devices in one batch
 * (their listeners hear GOING_DOWN, DOWN and UNREGISTER); the wait for their
 * last references comes when RTNL is released. Caller holds RTNL. */
void plat_unregister_netdevice_many(struct plat_netdev_kill_list *kill);

/* ---- Offload: a hardware tunnel's outer path ------------------------------
 * What the offload asks about the devices, route and next hop a tunnel's
 * frames leave through. */
/* dev_get_by_index(&init_net, ifindex): the registered device with that
 * index, with a reference for the caller, or NULL. Any context. */
struct net_device *plat_dev_get_by_index(int ifindex);
/* is_vlan_dev: `dev` is an 802.1Q device. Then vlan_dev_real_dev (the device
 * it sends through; no reference, valid while `dev` is) and
 * vlan_dev_vlan_id (its VLAN id); both only for an 802.1Q device. */
bool plat_is_vlan_dev(const struct net_device *dev);
struct net_device *plat_vlan_dev_real_dev(const struct net_device *dev);
unsigned short plat_vlan_dev_vlan_id(const struct net_device *dev);
/* netdev_master_upper_dev_get: the master `dev` is enslaved to (a bridge,
 * say), or NULL; no reference. Caller holds RTNL. */
struct net_device *plat_netdev_master_upper_dev_get(struct net_device *dev);
/* netdev_for_each_lower_dev: the first `max` lower devices of `dev` (a
 * bridge's ports) into `out`, in the kernel's order (the order they were
 * added), without references. Returns how many were stored. Caller holds
 * RTNL. */
int plat_netdev_lowers(struct net_device *dev, struct net_device **out, int max);
/* dev->type == ARPHRD_ETHER. */
bool plat_netdev_is_ether(const struct net_device *dev);
/* br_vlan_get_info(dev, vid): 0 when the bridge port (or bridge) `dev` has
 * VLAN `vid`, with *untagged = its BRIDGE_VLAN_INFO_UNTAGGED flag (frames of
 * that VLAN leave untagged); -ENOENT when it has not; -EINVAL when `dev` is
 * neither a bridge port nor a bridge (and where the kernel has no bridge
 * VLAN filtering). Caller holds RTNL. */
int plat_br_vlan_get_info(const struct net_device *dev, unsigned short vid, bool *untagged);
/* rt->rt_gw4 when the route's gateway is IPv4 (rt_gw_family AF_INET), else
 * 0 (a directly connected destination). Network order. */
unsigned int plat_rt_gw4(const struct rtable *rt);
/* Neighbour states (NUD_*) and the valid set, NUD_VALID. */
#define PLAT_NUD_INCOMPLETE 0x01
#define PLAT_NUD_REACHABLE  0x02
#define PLAT_NUD_STALE      0x04
#define PLAT_NUD_DELAY      0x08
#define PLAT_NUD_PROBE      0x10
#define PLAT_NUD_FAILED     0x20
#define PLAT_NUD_NOARP      0x40
#define PLAT_NUD_PERMANENT  0x80
#define PLAT_NUD_VALID (PLAT_NUD_PERMANENT | PLAT_NUD_NOARP | PLAT_NUD_REACHABLE | \
			PLAT_NUD_PROBE | PLAT_NUD_STALE | PLAT_NUD_DELAY)
/* neigh_lookup(&arp_tbl, &addr, dev): the ARP entry of IPv4 `addr` (network
 * order) on `dev` with a reference for the caller (plat_neigh_release), or
 * NULL; creates none. Any context. */
struct neighbour *plat_neigh_lookup4(unsigned int addr, struct net_device *dev);
/* READ_ONCE(n->nud_state). */
unsigned char plat_neigh_nud_state(const struct neighbour *n);
/* neigh_ha_snapshot(ha, n, n->dev): the entry's hardware address
 * (PLAT_ETH_ALEN bytes), copied consistently under its sequence lock. */
void plat_neigh_ha_snapshot(unsigned char *ha, const struct neighbour *n);
/* neigh_event_send(n, NULL): an entry that is not connected starts (or
 * continues) resolution: none or failed becomes incomplete and sends a
 * request, stale becomes delay. Any context; does not sleep. */
void plat_neigh_event_send(struct neighbour *n);

/* ---- Offload: devices of the module's own --------------------------------
 * An Ethernet device with a private area for the logic's record, made,
 * registered, opened, unregistered and freed by the logic itself. */
/* Its one device operation, the transmit (ndo_start_xmit): takes the frame,
 * which counts as sent. */
typedef void (*plat_netdev_xmit_fn)(struct sk_buff *skb, struct net_device *dev);
/* alloc_netdev(priv_size, pattern, NET_NAME_ENUM, setup), setup being
 * ether_setup, then operations whose only one is `xmit`, IFF_NOARP, a random
 * locally administered unicast address (eth_hw_addr_random), no queue, and
 * never moved to another namespace: the device, not registered, its private
 * area zeroed; NULL on failure. `pattern` may hold "%d", which registration
 * turns into the lowest free number. One `xmit` for every such device. May
 * sleep. */
struct net_device *plat_alloc_etherdev_priv(const char *pattern, unsigned int priv_size,
					    plat_netdev_xmit_fn xmit);
/* netdev_priv: the private area, from allocation until free. */
void *plat_netdev_priv(const struct net_device *dev);
/* The device was made by plat_alloc_etherdev_priv (its operations are the
 * logic's). Any context. */
bool plat_netdev_is_own(const struct net_device *dev);
/* register_netdev: takes RTNL; 0 or a negative errno (-EEXIST, a listener's
 * veto). The device is registered but down. May sleep. */
int plat_register_netdev(struct net_device *dev);
/* dev_change_flags(dev, dev->flags | IFF_UP, NULL): opens the device
 * (listeners hear UP); 0 or a negative errno. Caller holds RTNL. */
int plat_dev_change_flags_up(struct net_device *dev);
/* unregister_netdev: takes RTNL, and waits for the device's references when
 * releasing it. May sleep. */
void plat_unregister_netdev(struct net_device *dev);
/* free_netdev: a device never registered, or unregistered. The private area
 * goes with it. */
void plat_free_netdev(struct net_device *dev);

/* ---- Netfilter NETDEV ingress hooks (nf_register_net_hook) --------------- */
/* One registration: the host's nf_hook_ops and the logic's function. Must
 * stay in place while registered. */
struct plat_nf_hook { unsigned long long opaque[12]; };
/* Runs for every frame entering `in`, in softirq on any CPU, inside an RCU
 * read section: `priv` as registered, the frame's data just after its
 * Ethernet header. Returns PLAT_NF_ACCEPT (the frame goes on into the stack),
 * PLAT_NF_DROP (the host frees it) or PLAT_NF_STOLEN (the hook consumed it). */
typedef unsigned int (*plat_nf_hookfn)(void *priv, struct sk_buff *skb,
				       struct net_device *in);
/* INT_MIN: before every other ingress hook of the device. */
#define PLAT_NF_PRI_FIRST (-2147483647 - 1)

/* nf_register_net_hook(dev_net(dev), ops) with ops = { fn, dev, priv,
 * NFPROTO_NETDEV, NF_NETDEV_INGRESS, priority }: hooks of one device run in
 * ascending priority. May sleep. 0, or -EOPNOTSUPP (the kernel has no
 * NETDEV ingress hooks), -ENOMEM, -E2BIG (too many hooks on the device),
 * -EINVAL. Holds no device reference: unregister before the device goes. */
int plat_nf_register_ingress(struct plat_nf_hook *hook, struct net_device *dev,
			     plat_nf_hookfn fn, void *priv, int priority);
/* The same in the initial namespace (nf_register_net_hook(&init_net, ops)),
 * whatever namespace the device is in. */
int plat_nf_register_ingress_init_net(struct plat_nf_hook *hook, struct net_device *dev,
				      plat_nf_hookfn fn, void *priv, int priority);
/* nf_unregister_net_hook in the namespace the hook was registered in, which
 * must still be its device's (netfilter warns and leaves the hook in place
 * otherwise: unregister before the device leaves it). May sleep. Returns with
 * invocations possibly still running: what they use (`priv`) may be
 * released only after an RCU grace period. */
void plat_nf_unregister_ingress(struct plat_nf_hook *hook);

/* ---- Files (filp_open, kernel_read) --------------------------------------- */
/* Opens `path` read-only, reads at most `count` bytes from offset 0 into
 * `buf` and closes it: the number of bytes read (0 for an empty file) or a
 * negative errno (-ENOENT: no such file). May sleep. The logic reads only
 * sysfs attributes of network devices, /sys/class/net/<name>/<attribute>,
 * with <name> a device name. */
long plat_read_file(const char *path, char *buf, unsigned long count);

/* ---- User-mode helper (call_usermodehelper) ------------------------------ */
/* call_usermodehelper(path, argv, envp, UMH_WAIT_PROC | UMH_KILLABLE): runs
 * the program at `path` as a new user process with the NULL-terminated
 * argument vector (argv[0] names the program) and environment, no shell in
 * between, and waits until it has exited, for at most `timeout` ticks. 0
 * when it exited with status 0; otherwise its wait status as wait(2) gives
 * it (exit code << 8, or the signal that ended it), or a negative errno:
 * -ETIMEDOUT when it ran out of time (it is killed with SIGKILL, or never
 * started), -EINTR when the caller got a fatal signal while waiting (the
 * program is killed too), -ENOENT when there is no such program, -ENOMEM,
 * -EBUSY while user space is frozen. The strings are only read. Process
 * context; sleeps while the program runs. */
int plat_call_usermodehelper(const char *path, const char *const argv[],
			     const char *const envp[], unsigned long timeout);

/* ---- Socket buffers (struct sk_buff) ------------------------------------- */
/*
 * A frame is the kernel's sk_buff, reached only through these calls. Lengths
 * and positions are the kernel's: plat_skb_len is every byte from data on,
 * plat_skb_headlen the part of it in the linear area (the rest lies in page
 * fragments and must be pulled in before it is read through a pointer).
 * Header positions are recorded by the frame and survive reallocation; raw
 * pointers into a frame do not: any call that may reallocate the head (marked
 * "may reallocate") makes earlier data and header pointers stale.
 * Allocation is atomic throughout (the packet path runs in softirq). A call
 * that fails leaves the frame as it was and still the caller's, unless it
 * says it frees.
 */
#define PLAT_SKB_CB_SIZE 48 /* sizeof(skb->cb) */

/* skb->ip_summed */
#define PLAT_CHECKSUM_NONE        0
#define PLAT_CHECKSUM_UNNECESSARY 1
#define PLAT_CHECKSUM_COMPLETE    2
#define PLAT_CHECKSUM_PARTIAL     3

/* skb->pkt_type */
#define PLAT_PACKET_HOST 0

/* skb_shinfo(skb)->gso_type bits */
#define PLAT_SKB_GSO_TCPV4           (1u << 0)
#define PLAT_SKB_GSO_TCPV6           (1u << 4)
#define PLAT_SKB_GSO_GRE             (1u << 6)
#define PLAT_SKB_GSO_GRE_CSUM        (1u << 7)
#define PLAT_SKB_GSO_UDP_TUNNEL      (1u << 10)
#define PLAT_SKB_GSO_UDP_TUNNEL_CSUM (1u << 11)
#define PLAT_SKB_GSO_UDP_L4          (1u << 17)

/* enum pkt_hash_types */
enum plat_pkt_hash_type {
	PLAT_PKT_HASH_TYPE_NONE = 0,
	PLAT_PKT_HASH_TYPE_L2 = 1,
	PLAT_PKT_HASH_TYPE_L3 = 2,
	PLAT_PKT_HASH_TYPE_L4 = 3,
};

/* Ownership. */
/* kfree_skb: drops the frame (releasing its route and connection tracking).
 * Accepts NULL. */
void plat_kfree_skb(struct sk_buff *skb);
/* The reasons of Linux 6.1's enum skb_drop_reason the logic drops frames
 * for (the host maps each to its own value). */
enum plat_drop_reason {
	PLAT_DROP_NOT_SPECIFIED = 0,
	PLAT_DROP_PKT_TOO_SMALL = 1,  /* SKB_DROP_REASON_PKT_TOO_SMALL */
	PLAT_DROP_IP_INHDR = 2,       /* SKB_DROP_REASON_IP_INHDR */
	PLAT_DROP_NOMEM = 3,          /* SKB_DROP_REASON_NOMEM */
	PLAT_DROP_IP_OUTNOROUTES = 4, /* SKB_DROP_REASON_IP_OUTNOROUTES */
	PLAT_DROP_NEIGH_FAILED = 5,   /* SKB_DROP_REASON_NEIGH_FAILED */
	PLAT_DROP_DEV_READY = 6,      /* SKB_DROP_REASON_DEV_READY */
	PLAT_DROP_UNHANDLED_PROTO = 7,/* SKB_DROP_REASON_UNHANDLED_PROTO */
	PLAT_DROP_OTHERHOST = 8,      /* SKB_DROP_REASON_OTHERHOST */
	PLAT_DROP_PKT_TOO_BIG = 9,    /* SKB_DROP_REASON_PKT_TOO_BIG */
	PLAT_DROP_REASON_COUNT = 10,
};
/* kfree_skb_reason: kfree_skb, with the reason the drop tracepoint
 * (skb:kfree_skb) reports. Accepts NULL. */
void plat_kfree_skb_reason(struct sk_buff *skb, enum plat_drop_reason reason);
/* consume_skb: the same release, for a frame that was used up, not dropped.
 * Accepts NULL. */
void plat_consume_skb(struct sk_buff *skb);
/* alloc_skb(size, GFP_ATOMIC): an empty linear frame with no headroom and at
 * least `size` bytes of room, no device; NULL on failure. */
struct sk_buff *plat_alloc_skb(unsigned int size);
/* LL_RESERVED_SPACE(dev): headroom for dev's link-layer header, (hard header
 * length + needed headroom) rounded down to 16, plus 16. */
unsigned int plat_ll_reserved_space(const struct net_device *dev);
/* skb_clone(GFP_ATOMIC): a new sk_buff sharing the data (head and page
 * fragments) and its GSO fields; both frames count as cloned until one is
 * freed or reallocates. Metadata is copied, route and connection tracking
 * with a reference of their own. NULL on failure. */
struct sk_buff *plat_skb_clone(struct sk_buff *skb);
/* skb_copy(GFP_ATOMIC): a private, linear copy of data and metadata with the
 * same headroom and header positions. NULL on failure. */
struct sk_buff *plat_skb_copy(const struct sk_buff *skb);

/* Geometry. */
unsigned char *plat_skb_data(const struct sk_buff *skb);  /* skb->data */
unsigned int plat_skb_len(const struct sk_buff *skb);     /* skb->len */
unsigned int plat_skb_headlen(const struct sk_buff *skb); /* skb_headlen */
unsigned int plat_skb_headroom(const struct sk_buff *skb); /* skb_headroom */
/* skb_reserve: moves data and tail of an empty frame forward by `len`. */
void plat_skb_reserve(struct sk_buff *skb, unsigned int len);
/* skb_put: appends `len` bytes to a linear frame, returns where they start;
 * the tailroom must suffice (the kernel panics otherwise). */
unsigned char *plat_skb_put(struct sk_buff *skb, unsigned int len);
/* skb_push: moves data back by `len` and returns it; the headroom must
 * suffice (the kernel panics otherwise). */
unsigned char *plat_skb_push(struct sk_buff *skb, unsigned int len);
/* skb_pull: moves data forward by `len` and returns it; NULL (frame
 * unchanged) when `len` exceeds the frame; `len` must lie within the linear
 * area. */
unsigned char *plat_skb_pull(struct sk_buff *skb, unsigned int len);
/* pskb_may_pull: true when the first `len` bytes are (made) linear; false
 * when the frame is shorter or the pull cannot allocate. May reallocate. */
bool plat_pskb_may_pull(struct sk_buff *skb, unsigned int len);
/* pskb_trim_rcsum: cuts the frame to `len` bytes (nothing when it is not
 * longer), keeping a receive checksum valid. 0, -ENOMEM, or -EINVAL when a
 * partial checksum's field would be cut off. May reallocate. */
int plat_pskb_trim_rcsum(struct sk_buff *skb, unsigned int len);
/* skb_linearize: the whole frame in the linear area; 0 or -ENOMEM. May
 * reallocate. */
int plat_skb_linearize(struct sk_buff *skb);
/* skb_cow_head: at least `headroom` bytes of headroom and a header area not
 * shared with a clone, reallocating with the missing headroom rounded up to
 * 64 bytes (NET_SKB_PAD) when needed; 0 or -ENOMEM. May reallocate. */
int plat_skb_cow_head(struct sk_buff *skb, unsigned int headroom);
/* pskb_expand_head(GFP_ATOMIC): a private head with `nhead` more bytes in
 * front and `ntail` more behind; 0 or -ENOMEM. Reallocates. */
int plat_pskb_expand_head(struct sk_buff *skb, unsigned int nhead, unsigned int ntail);
/* skb_copy_bits: copies `len` bytes from `offset` (relative to data, linear
 * or paged); 0, or -EFAULT when they are not all in the frame. */
int plat_skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);

/* Header positions. */
/* skb_mac_header: the link-layer header; the position must have been set. */
unsigned char *plat_skb_mac_header(const struct sk_buff *skb);
void plat_skb_reset_mac_header(struct sk_buff *skb);       /* at data */
unsigned char *plat_skb_network_header(const struct sk_buff *skb);
void plat_skb_reset_network_header(struct sk_buff *skb);   /* at data */
/* skb_set_network_header: at data + `offset`. */
void plat_skb_set_network_header(struct sk_buff *skb, int offset);
unsigned char *plat_skb_transport_header(const struct sk_buff *skb);
void plat_skb_reset_transport_header(struct sk_buff *skb); /* at data */

/* Metadata. */
/* skb->dev, without a reference. */
struct net_device *plat_skb_dev(const struct sk_buff *skb);
void plat_skb_set_dev(struct sk_buff *skb, struct net_device *dev);
/* skb->protocol, an EtherType in network order. */
unsigned short plat_skb_protocol(const struct sk_buff *skb);
void plat_skb_set_protocol(struct sk_buff *skb, unsigned short proto);
/* skb->cb: PLAT_SKB_CB_SIZE bytes, 8-byte aligned, the current layer's. */
void *plat_skb_cb(struct sk_buff *skb);
/* skb->priority, skb->pkt_type, skb->skb_iif, skb->ignore_df. */
void plat_skb_set_priority(struct sk_buff *skb, unsigned int priority);
void plat_skb_set_pkt_type(struct sk_buff *skb, unsigned char type);
void plat_skb_set_iif(struct sk_buff *skb, int ifindex);
void plat_skb_set_ignore_df(struct sk_buff *skb, bool ignore_df);
/* skb_set_hash: a flow hash computed elsewhere than in software; type L4
 * marks it as a layer-4 hash. */
void plat_skb_set_hash(struct sk_buff *skb, unsigned int hash, enum plat_pkt_hash_type type);
/* skb_clear_hash: no hash, neither layer-4 nor software. */
void plat_skb_clear_hash(struct sk_buff *skb);
/* nf_reset_ct: releases the frame's connection-tracking reference. */
void plat_nf_reset_ct(struct sk_buff *skb);
/* skb_dst_drop: releases the route attached to the frame, if any. */
void plat_skb_dst_drop(struct sk_buff *skb);
/* skb_dst_set(skb, dst_clone(&rt->dst)): attaches a new reference of `rt`;
 * the frame must carry no route. */
void plat_skb_dst_set(struct sk_buff *skb, struct rtable *rt);
/* skb_dst_set after dst_hold_safe: the same, for a route found without a
 * reference, whose last one may have gone meanwhile; false (and the frame
 * unchanged) when it has. */
bool plat_skb_dst_set_safe(struct sk_buff *skb, struct rtable *rt);

/* Out-of-band VLAN tag (skb->vlan_proto, skb->vlan_tci). */
/* skb_vlan_tag_present: a tag is held out of band. */
bool plat_skb_vlan_tag_present(const struct sk_buff *skb);
/* skb_vlan_tag_get: its tag control word (priority, DEI, VLAN id). */
unsigned short plat_skb_vlan_tag_get(const struct sk_buff *skb);
/* skb->vlan_proto, network order. */
unsigned short plat_skb_vlan_proto(const struct sk_buff *skb);
/* __vlan_hwaccel_put_tag: sets the out-of-band tag (`proto` in network
 * order), replacing any. */
void plat_vlan_hwaccel_put_tag(struct sk_buff *skb, unsigned short proto, unsigned short tci);
/* __vlan_hwaccel_clear_tag. */
void plat_vlan_hwaccel_clear_tag(struct sk_buff *skb);
/* skb_vlan_push: data at the MAC header; a tag already held out of band is
 * first inserted into the frame (which then takes that tag's protocol), and
 * the new tag is held out of band. 0, -EINVAL or -ENOMEM. May reallocate. */
int plat_skb_vlan_push(struct sk_buff *skb, unsigned short proto, unsigned short tci);
/* __vlan_insert_tag: data at the MAC header; inserts a 4-byte tag after the
 * two MAC addresses, moving them 4 bytes forward into the headroom (made with
 * skb_cow_head when missing or shared); protocol unchanged. 0, -EINVAL
 * (shorter than an Ethernet header) or -ENOMEM. May reallocate. */
int plat_vlan_insert_tag(struct sk_buff *skb, unsigned short proto, unsigned short tci);

/* Segmentation offload (skb_shinfo(skb), shared with clones). */
/* gso_size: non-zero for a GSO frame (skb_is_gso). */
unsigned int plat_skb_gso_size(const struct sk_buff *skb);
unsigned int plat_skb_gso_segs(const struct sk_buff *skb);
unsigned int plat_skb_gso_type(const struct sk_buff *skb);
void plat_skb_set_gso_type(struct sk_buff *skb, unsigned int type);
/* skb->encapsulation = 0: no inner headers are described. */
void plat_skb_clear_encapsulation(struct sk_buff *skb);

/* Checksum state. */
int plat_skb_ip_summed(const struct sk_buff *skb); /* PLAT_CHECKSUM_* */
void plat_skb_set_ip_summed(struct sk_buff *skb, int ip_summed);
/* skb_checksum_help: completes a partial checksum in software (state then
 * NONE); 0 or a negative errno. May reallocate. */
int plat_skb_checksum_help(struct sk_buff *skb);

/* skb_clear_tstamp: forgets the receive time a frame holds (a departure
 * time set for delivery stays), which the egress would otherwise read as
 * its departure time (fq). */
void plat_skb_clear_tstamp(struct sk_buff *skb);

/* skb_checksum_start_offset: where a partial checksum's coverage starts,
 * relative to data (negative: in front of it). */
int plat_skb_csum_start_offset(const struct sk_buff *skb);

/* skb_forward_csum: a receive checksum (COMPLETE) does not survive the
 * frame's forwarding as it stands: NONE then. */
void plat_skb_forward_csum(struct sk_buff *skb);

/* A frame the stack would forward (as a bridge does): skb_clear_tstamp and
 * skb_forward_csum in one. */
void plat_skb_forward_scrub(struct sk_buff *skb);

/* A decapsulated frame received anew: skb_clear_tstamp, priority 0, and
 * CHECKSUM_NONE unless it holds a partial checksum that starts within the
 * frame (a local sender's inner one, still to be done). */
void plat_skb_decap_scrub(struct sk_buff *skb);

/* Software segmentation (GSO). */
/* __skb_gso_segment(skb, 0, false): data and MAC header at the Ethernet
 * header, network header after it. Returns the first of a list of complete
 * linear segments (checksums computed, metadata copied) linked through
 * plat_skb_next, or NULL when segmentation fails or yields nothing; the frame
 * itself stays the caller's either way. May reallocate the frame's head. */
struct sk_buff *plat_skb_gso_segment(struct sk_buff *skb);
/* skb->next of a segment list, or NULL after the last. */
struct sk_buff *plat_skb_next(const struct sk_buff *skb);
/* skb_mark_not_on_list: takes a segment off its list before it is used. */
void plat_skb_mark_not_on_list(struct sk_buff *skb);
/* skb->next = next: links frames the caller owns into a list of its own, as
 * segment lists are linked; NULL ends it. */
void plat_skb_set_next(struct sk_buff *skb, struct sk_buff *next);

/* IPv4 headers inside frames. */
/* __ip_select_ident(&init_net, iph, segs): sets the identification of the
 * header at `iph` from the generator for its (source, destination, protocol),
 * reserving `segs` consecutive values. */
void plat_ip_select_ident(void *iph, int segs);
/* ip_send_check: recomputes the header checksum of the header at `iph`. */
void plat_ip_send_check(void *iph);

/* ---- Device transmit (dev_queue_xmit) ------------------------------------ */
/* Queues the frame on skb->dev (which must be set) and always consumes it;
 * NET_XMIT_SUCCESS (0), another NET_XMIT_* code, or a negative errno. */
int plat_dev_queue_xmit(struct sk_buff *skb);

/* ---- IPv4 reassembly (ip_defrag) ---------------------------------------- */
/* ip_defrag(dev_net(skb->dev), skb, user) on an IPv4 fragment whose network
 * header is set and whose first 20 bytes from it are linear: queues it with
 * the other fragments of (source, destination, identification, protocol,
 * user). 0: the datagram is complete and `skb` now holds all of it, data
 * and network header at its IPv4 header (fragment bits cleared, total length
 * and checksum rewritten), possibly non-linear. Any other result (a negative
 * errno: -EINPROGRESS while fragments are missing) means the fragment was
 * queued or freed and is no longer the caller's. Softirq. */
int plat_ip_defrag(struct sk_buff *skb, unsigned int user);

/* ---- Routes and neighbours ---------------------------------------------- */
/* struct flowi4, as far as the logic fills and reads it; addresses in network
 * order. */
struct plat_flowi4 {
	unsigned int daddr;
	unsigned int saddr;
	unsigned char proto;
};
/* ip_route_output_key(&init_net, fl4) on a zero-filled flowi4 carrying these
 * fields (no output device, no mark, TOS 0, scope universe, no socket): 0 with
 * *rt holding a reference for the caller and the source the routing chose in
 * fl4->saddr (unchanged when given), or a negative errno (-ENETUNREACH: no
 * route, or a given source that is not a local address; -EINVAL: a source
 * that is multicast, broadcast or in 0.0.0.0/8). Any context. */
int plat_ip_route_output_key(struct plat_flowi4 *fl4, struct rtable **rt);
/* ip_rt_put / neigh_release. Both accept NULL. Routes and neighbours whose
 * last reference goes are freed only after an RCU grace period, so a reader
 * that found one inside its read section may use it until the section ends. */
void plat_ip_rt_put(struct rtable *rt);
void plat_neigh_release(struct neighbour *n);
/* neigh_hold: one more reference, given back with plat_neigh_release; the
 * caller holds one already. */
void plat_neigh_hold(struct neighbour *n);
/* refcount_inc_not_zero(&n->refcnt): the same for a neighbour found without
 * a reference; false when its last one has gone. */
bool plat_neigh_hold_safe(struct neighbour *n);
/* dst_mtu(&rt->dst): a learned path MTU until it expires, else the route's
 * MTU metric, else its device's. */
unsigned int plat_rt_mtu(const struct rtable *rt);
/* dst_check(&rt->dst, 0) != NULL: the route may still be used; false once
 * the routing changed under it (a flush, a new path MTU exception, its
 * device or exception gone), when a new lookup is due. Any context; the
 * caller keeps `rt` valid. */
bool plat_dst_check(const struct rtable *rt);
/* rt->dst.dev and n->dev, without a reference. */
struct net_device *plat_rt_dev(const struct rtable *rt);
struct net_device *plat_neigh_dev(const struct neighbour *n);
/* READ_ONCE(n->dead): the entry left its table (its device's carrier or
 * the device itself went, an administrator deleted it); output to it
 * drops every frame. */
bool plat_neigh_dead(const struct neighbour *n);
/* ip_neigh_for_gw(rt, skb, &is_v6gw): the next hop of `rt` (its IPv4
 * gateway, its IPv6 gateway in the IPv6 neighbour table, or, without a
 * gateway, the destination of the IPv4 header at skb's network header),
 * created in the ARP table when missing; NULL when it cannot be created. No
 * reference: valid inside the caller's RCU read section, which the caller
 * holds, in softirq or with bottom halves disabled. */
struct neighbour *plat_ip_neigh_for_gw(struct rtable *rt, struct sk_buff *skb);
/* neigh_output(n, skb, false): the frame, data and network header at its
 * IPv4 header and device set to the neighbour's, goes out with the
 * neighbour's cached link-layer header when the neighbour is connected and
 * has one, else through its output routine (which adds the header and
 * transmits, or queues the frame and solicits the address). Always consumes
 * the frame; the transmit result, 0 for a queued frame. Softirq or bottom
 * halves disabled. */
int plat_neigh_output(struct neighbour *n, struct sk_buff *skb);

/* ---- IPv4 local output (ip_local_out) ----------------------------------- */
/* ip_local_out(&init_net, NULL, skb) with the IP control block cleared: the
 * frame's data and network header at a complete IPv4 header, a route
 * attached (which gives the output device and MTU). Rewrites the total
 * length and header checksum, runs the local-out and post-routing netfilter
 * hooks, fragments the packet to the route MTU when it is longer and DF is
 * clear (a longer one with DF set is dropped, -EMSGSIZE), and hands each
 * piece to the route's next hop. Always consumes the frame; 0, a transmit
 * status or a negative errno. Softirq or bottom halves disabled. */
int plat_ip_local_out(struct sk_buff *skb);

/* ======================================================================== */
/* What the logic offers its host                                           */
/* ======================================================================== */

/* Module init and exit. */
int kel_vamo_init(void);
void kel_vamo_exit(void);

/*
 * Module parameters, published by the host under their names
 * (/sys/module/kel_vamo/parameters/<name>). Variables live in the logic.
 *
 * KEL_PARAMS_PLAIN(X): X(name, variable, type, perm, description) — the
 *   host's standard parameter operations for `type` (int, uint, bool, ulong).
 * KEL_PARAMS_CUSTOM(X): X(name, variable, type, perm, setter, description) —
 *   the logic's setter, the host's standard getter for `type`. A bool setter
 *   accepts a NULL value (the bare name on the command line) as yes.
 * KEL_PARAMS_GETTER(X): X(name, perm, getter, description) — read-only
 *   (0444), no variable: the logic's getter writes the text, newline
 *   included, into `buffer` (at most PLAT_PARAM_MAX bytes, not
 *   NUL-terminated) and returns its length. Given on the command line it is
 *   refused.
 */
#define KEL_PARAMS_PLAIN(X)                                                              \
	X(debug, kel_debug, int, 0644, "non-zero: also log the data path's debug messages") \
	X(tunnel_mtu, tunnel_mtu, uint, 0644,                                             \
	  "largest inner frame carried through a tunnel; 0: the uplink MTU alone")       \
	X(acl_active, acl_active, ulong, 0444, "activity probes of offloaded clients in use") \
	X(acl_positive, acl_positive, ulong, 0444, "activity probes that found their client active") \
	X(acl_idle, acl_idle, ulong, 0444, "offloaded clients removed as idle after a probe") \
	X(acl_errors, acl_errors, ulong, 0444,                                            \
	  "failed activity counter reads, probe starts and rule removals")                \
	X(ppe_instances, ppe_instances, uint, 0444,                                        \
	  "hardware tunnel instances built or being built, plus one while the uplink service code is changed")

#define KEL_PARAMS_CUSTOM(X)                                                              \
	X(local_switch, local_switch_default, bool, 0644, kel_set_local_switch,            \
	  "switch frames between clients of a VLAN locally unless its tunnel says otherwise") \
	X(local_switch_max_age, local_switch_max_age, uint, 0644, kel_set_ls_max_age,      \
	  "seconds (1-3600) within which a destination must have been seen to switch locally") \
	X(acl_aging, acl_aging, bool, 0644, kel_mac_acl_aging_set,                         \
	  "probe offloaded clients for activity before aging them out; N ends every probe at once") \
	X(ppe_offload, ppe_offload, bool, 0644, kel_ppe_offload_set,                       \
	  "move qualifying tunnels into the packet engine; N takes every one back to software")

#define KEL_PARAMS_GETTER(X)                                                              \
	X(ppe_busy_vlans, 0444, kel_ppe_busy_get,                                          \
	  "VLANs with a hardware instance built or being built: 1024 hex digits, bit k of digit i for VLAN 4i+k")
/* A getter's buffer: PAGE_SIZE. */
#define PLAT_PARAM_MAX 4096

/* C types of the parameter kinds, as the kernel's param_ops_<type> use them. */
typedef int plat_param_int;
typedef unsigned int plat_param_uint;
typedef bool plat_param_bool;
typedef unsigned long plat_param_ulong;

#define KEL_PARAM_DECLARE_PLAIN(name, var, type, perm, desc) \
	extern plat_param_##type var;
#define KEL_PARAM_DECLARE_CUSTOM(name, var, type, perm, setter, desc) \
	extern plat_param_##type var;                           \
	int setter(const char *val, const struct kernel_param *kp);
#define KEL_PARAM_DECLARE_GETTER(name, perm, getter, desc) \
	int getter(char *buffer, const struct kernel_param *kp);
KEL_PARAMS_PLAIN(KEL_PARAM_DECLARE_PLAIN)
KEL_PARAMS_CUSTOM(KEL_PARAM_DECLARE_CUSTOM)
KEL_PARAMS_GETTER(KEL_PARAM_DECLARE_GETTER)
#undef KEL_PARAM_DECLARE_PLAIN
#undef KEL_PARAM_DECLARE_CUSTOM
#undef KEL_PARAM_DECLARE_GETTER

#ifdef __cplusplus
}
#endif

#endif /* KEL_PLATFORM_H */
