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
#define EIO          5
#define E2BIG        7
#define EAGAIN      11
#define ENOMEM      12
#define EACCES      13
#define EBUSY       16
#define EEXIST      17
#define ENODEV      19
#define EINVAL      22
#define ENOSPC      28
#define ERANGE      34
#define EMSGSIZE    90
#define EOPNOTSUPP  95
#define ENETUNREACH 101
#define ESHUTDOWN  108
#define EHOSTUNREACH 113
#define EINPROGRESS 115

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
#define PLAT_NOTIFY_DONE 0
#define PLAT_NOTIFY_OK   1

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

/* Registering replays PLAT_NETDEV_REGISTER for every existing device, and
 * PLAT_NETDEV_UP for those that are up; the caller must not hold RTNL.
 * Returns 0 or a negative errno. */
int plat_register_netdevice_notifier(struct plat_notifier *nb,
				     plat_netdev_event_fn fn);
/* Unregistering replays GOING_DOWN/DOWN (devices that are up) and
 * UNREGISTER for every existing device. */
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

/* A command without an operation is answered -EOPNOTSUPP by the host. The
 * family is not parallel: every handler and every dump round runs under the
 * generic netlink mutex, one at a time, in process context (may sleep). The
 * family exists in the initial network namespace only, has no user header
 * and no multicast groups. */
struct plat_genl_family_desc {
	const char *name;      /* at most 15 characters */
	unsigned int version;
	unsigned int maxattr;
	const struct plat_nla_policy *policy; /* maxattr + 1 entries, by type */
	const struct plat_genl_op *ops;
	unsigned int n_ops;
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
/* dev->name. */
const char *plat_netdev_name(const struct net_device *dev);
/* dev_put. Accepts NULL. */
void plat_dev_put(struct net_device *dev);

/* ---- Socket buffers ------------------------------------------------------ */
/* kfree_skb. Accepts NULL. */
void plat_kfree_skb(struct sk_buff *skb);

/* ---- Routes and neighbours ---------------------------------------------- */
/* ip_rt_put / neigh_release. Both accept NULL. */
void plat_ip_rt_put(struct rtable *rt);
void plat_neigh_release(struct neighbour *n);
/* dst_mtu(&rt->dst). */
unsigned int plat_rt_mtu(const struct rtable *rt);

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
 */
#define KEL_PARAMS_PLAIN(X)                                                              \
	X(debug, kel_debug, int, 0644, "non-zero: also log the data path's debug messages") \
	X(tunnel_mtu, tunnel_mtu, uint, 0644,                                             \
	  "largest inner frame carried through a tunnel; 0: the uplink MTU alone")

#define KEL_PARAMS_CUSTOM(X)                                                              \
	X(local_switch, local_switch_default, bool, 0644, kel_set_local_switch,            \
	  "switch frames between clients of a VLAN locally unless its tunnel says otherwise") \
	X(local_switch_max_age, local_switch_max_age, uint, 0644, kel_set_ls_max_age,      \
	  "seconds (1-3600) within which a destination must have been seen to switch locally")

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
KEL_PARAMS_PLAIN(KEL_PARAM_DECLARE_PLAIN)
KEL_PARAMS_CUSTOM(KEL_PARAM_DECLARE_CUSTOM)
#undef KEL_PARAM_DECLARE_PLAIN
#undef KEL_PARAM_DECLARE_CUSTOM

#ifdef __cplusplus
}
#endif

#endif /* KEL_PLATFORM_H */
