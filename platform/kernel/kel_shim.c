// SPDX-License-Identifier: GPL-2.0
/*
 * kel_vamo on the Linux kernel: platform.h mapped onto kernel calls, plus
 * what only C can say (module entry points, parameters, module info).
 *
 * Nothing here decides anything; every policy lives in the C++ logic.
 * Opaque records of platform.h hold the kernel object at offset 0 and, where
 * the kernel calls back, the logic's function right after it, so a
 * trampoline can recover both with container_of.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/percpu.h>
#include <linux/cpumask.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/lockdep.h>
#include <linux/rcupdate.h>
#include <linux/jiffies.h>
#include <linux/random.h>
#include <linux/printk.h>
#include <linux/workqueue.h>
#include <linux/preempt.h>
#include <linux/notifier.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <net/rtnetlink.h>
#include <linux/netfilter.h>
#include <linux/skbuff.h>
#include <linux/if_vlan.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/if_ether.h>
#include <linux/limits.h>
#include <linux/umh.h>
#include <linux/completion.h>
#include <linux/pid.h>
#include <linux/sched/signal.h>
#include <linux/timer.h>
#include <net/net_namespace.h>
#include <net/genetlink.h>
#include <net/route.h>
#include <net/neighbour.h>
#include <net/rtnetlink.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/arp.h>
#include <linux/if_arp.h>
#include <linux/if_bridge.h>
#include <linux/etherdevice.h>

/* Last: its errno values must repeat the kernel's token for token, and
 * -Werror turns any mismatch ("redefined") into a build failure. */
#include "platform.h"
#include "kel_vamo_version.h"

/* ---- The logic's constants are the kernel's ----------------------------- */
static_assert(PLAT_NF_DROP == NF_DROP);
// Verdicts return from the logic's hook to netfilter through kel_nf_trampoline with no
// translation, so the numbers themselves have to agree. A mismatch stops the build here instead of
// misrouting packets at run time.
static_assert(PLAT_NF_ACCEPT == NF_ACCEPT);
static_assert(PLAT_NF_STOLEN == NF_STOLEN);
static_assert(PLAT_LOG_ERR == LOGLEVEL_ERR);
static_assert(PLAT_LOG_WARNING == LOGLEVEL_WARNING);
static_assert(PLAT_LOG_INFO == LOGLEVEL_INFO);
static_assert(PLAT_LOG_DEBUG == LOGLEVEL_DEBUG);
// kel_netdev_trampoline hands the event number on unchanged, so the logic compares it with these
// constants directly.
static_assert(PLAT_NETDEV_UP == NETDEV_UP);
static_assert(PLAT_NETDEV_DOWN == NETDEV_DOWN);
static_assert(PLAT_NETDEV_REGISTER == NETDEV_REGISTER);
static_assert(PLAT_NETDEV_UNREGISTER == NETDEV_UNREGISTER);
static_assert(PLAT_NETDEV_CHANGEMTU == NETDEV_CHANGEMTU);
static_assert(PLAT_NETDEV_GOING_DOWN == NETDEV_GOING_DOWN);
static_assert(PLAT_NETDEV_CHANGENAME == NETDEV_CHANGENAME);
static_assert(PLAT_NOTIFY_DONE == NOTIFY_DONE);
static_assert(PLAT_NOTIFY_OK == NOTIFY_OK);
static_assert(PLAT_NOTIFY_STOP_MASK == NOTIFY_STOP_MASK);
// The errno encoding is checked with one worked value: -EPERM is -1, which encodes as the stop
// mask plus 1 + 1, that is 0x8002, the value of NOTIFY_BAD.
static_assert(PLAT_NOTIFY_ERRNO(-EPERM) == NOTIFY_BAD);
static_assert(PLAT_IFNAMSIZ == IFNAMSIZ);
static_assert(PLAT_ETH_ALEN == ETH_ALEN);
// Hooks run in ascending priority, so INT_MIN places a hook ahead of the others on the same
// device.
static_assert(PLAT_NF_PRI_FIRST == INT_MIN);
// plat_skb_cb gives the logic a bare pointer to this area; the logic can bound its own record only
// by this constant.
static_assert(PLAT_SKB_CB_SIZE == sizeof_field(struct sk_buff, cb));
static_assert(PLAT_CHECKSUM_NONE == CHECKSUM_NONE);
static_assert(PLAT_CHECKSUM_UNNECESSARY == CHECKSUM_UNNECESSARY);
static_assert(PLAT_CHECKSUM_COMPLETE == CHECKSUM_COMPLETE);
static_assert(PLAT_CHECKSUM_PARTIAL == CHECKSUM_PARTIAL);
static_assert(PLAT_PACKET_HOST == PACKET_HOST);
static_assert(PLAT_SKB_GSO_TCPV4 == SKB_GSO_TCPV4);
static_assert(PLAT_SKB_GSO_TCPV6 == SKB_GSO_TCPV6);
static_assert(PLAT_SKB_GSO_GRE == SKB_GSO_GRE);
static_assert(PLAT_SKB_GSO_GRE_CSUM == SKB_GSO_GRE_CSUM);
static_assert(PLAT_SKB_GSO_UDP_TUNNEL == SKB_GSO_UDP_TUNNEL);
static_assert(PLAT_SKB_GSO_UDP_TUNNEL_CSUM == SKB_GSO_UDP_TUNNEL_CSUM);
static_assert(PLAT_SKB_GSO_UDP_L4 == SKB_GSO_UDP_L4);
// The casts to int compare values of two different enum types without a compiler warning.
// plat_skb_set_hash relies on this equality when it casts one to the other.
static_assert((int)PLAT_PKT_HASH_TYPE_NONE == (int)PKT_HASH_TYPE_NONE);
static_assert((int)PLAT_PKT_HASH_TYPE_L2 == (int)PKT_HASH_TYPE_L2);
static_assert((int)PLAT_PKT_HASH_TYPE_L3 == (int)PKT_HASH_TYPE_L3);
static_assert((int)PLAT_PKT_HASH_TYPE_L4 == (int)PKT_HASH_TYPE_L4);

/* An opaque record must hold `type` with at least its alignment. */
#define KEL_FITS(opaque, type)                                         \
	static_assert(sizeof(type) <= sizeof(opaque) &&                  \
		      __alignof__(type) <= __alignof__(opaque),          \
		      #type " does not fit in " #opaque)

/* ---- Memory ------------------------------------------------------------- */
static gfp_t kel_gfp(enum plat_gfp gfp)
{
	// Anything other than PLAT_GFP_ATOMIC becomes GFP_KERNEL, which may sleep. Callers in softirq,
	// under a spinlock or inside an RCU read section therefore have to ask for the atomic kind.
	return gfp == PLAT_GFP_ATOMIC ? GFP_ATOMIC : GFP_KERNEL;
}

void *plat_kzalloc(unsigned long size, enum plat_gfp gfp)
{
	return kzalloc(size, kel_gfp(gfp));
}

void plat_kfree(const void *p)
{
	kfree(p);
}

/* ---- Per-CPU memory ----------------------------------------------------- */
void *plat_alloc_percpu(unsigned long size, unsigned long align)
{
	// The cast strips the __percpu marking, so the logic holds a plain void pointer. It is still
	// not an address to dereference: it has to go through plat_per_cpu_ptr or plat_this_cpu_ptr
	// first.
	return (void __force *)__alloc_percpu(size, align);
}

void plat_free_percpu(void *pcpu)
{
	free_percpu((void __percpu __force *)pcpu);
}

void *plat_per_cpu_ptr(void *pcpu, int cpu)
{
	return per_cpu_ptr((void __percpu __force *)pcpu, cpu);
}

void *plat_this_cpu_ptr(void *pcpu)
{
	// The pointer belongs to the CPU the caller runs on now. The caller must stay there while
	// using it, with preemption or softirqs off, or it would update another CPU's copy.
	return this_cpu_ptr((void __percpu __force *)pcpu);
}

int plat_smp_processor_id(void)
{
	return smp_processor_id();
}

int plat_cpu_next_possible(int cpu)
{
	// The search starts after the given CPU, so a walk begins with -1 and ends when -1 comes back.
	// With possible CPUs 0 to 3, -1 gives 0, 2 gives 3 and 3 gives -1. Possible rather than online
	// CPUs are walked, so that per-CPU values of a CPU now offline are still reached.
	unsigned int next = cpumask_next(cpu, cpu_possible_mask);

	return next < nr_cpu_ids ? (int)next : -1;
}

/* ---- Locks -------------------------------------------------------------- */
KEL_FITS(struct plat_spinlock, spinlock_t);
KEL_FITS(struct plat_mutex, struct mutex);
KEL_FITS(struct plat_lock_class_key, struct lock_class_key);

static spinlock_t *kel_spin(struct plat_spinlock *l)
{
	// Valid because KEL_FITS has checked size and alignment and the kernel's lock sits at offset 0
	// of the opaque record.
	return (spinlock_t *)l;
}

static struct mutex *kel_mutex(const struct plat_mutex *m)
{
	// Drops const so that plat_assert_mutex_held can take a const mutex; the kernel's calls want a
	// modifiable one.
	return (struct mutex *)m;
}

/* spin_lock_init, but with the logic's per-call-site key: the kernel's macro
 * would give every spin lock of the module this one call site's class. */
void plat_spin_lock_init_key(struct plat_spinlock *l, const char *name,
			     struct plat_lock_class_key *key)
{
#ifdef CONFIG_DEBUG_SPINLOCK
	// Lockdep tracks locks by class, and the class is the key's address. One key shared by
	// unrelated locks would make it report false deadlocks when they nest. LD_WAIT_CONFIG is the
	// wait type that spin_lock_init itself gives a spinlock.
	__raw_spin_lock_init(spinlock_check(kel_spin(l)), name,
			     (struct lock_class_key *)key, LD_WAIT_CONFIG);
#else
	// Without spinlock debugging the name and key have no use here, and the plain initialiser
	// does.
	spin_lock_init(kel_spin(l));
#endif
}

void plat_spin_lock(struct plat_spinlock *l)
{
	spin_lock(kel_spin(l));
}

void plat_spin_unlock(struct plat_spinlock *l)
{
	spin_unlock(kel_spin(l));
}

void plat_spin_lock_bh(struct plat_spinlock *l)
{
	// Also keeps softirqs off this CPU. A lock that packet or timer code takes as well needs this
	// form in process context; otherwise a softirq could interrupt the holder and spin on the same
	// lock for good.
	spin_lock_bh(kel_spin(l));
}

void plat_spin_unlock_bh(struct plat_spinlock *l)
{
	spin_unlock_bh(kel_spin(l));
}

unsigned long plat_spin_lock_irqsave(struct plat_spinlock *l)
{
	unsigned long flags;

	// The kernel's macro assigns to its flags argument, so a local variable takes the value and is
	// returned. The caller must hand exactly that value to plat_spin_unlock_irqrestore.
	spin_lock_irqsave(kel_spin(l), flags);
	return flags;
}

void plat_spin_unlock_irqrestore(struct plat_spinlock *l, unsigned long flags)
{
	spin_unlock_irqrestore(kel_spin(l), flags);
}

void plat_mutex_init_key(struct plat_mutex *m, const char *name,
			 struct plat_lock_class_key *key)
{
	__mutex_init(kel_mutex(m), name, (struct lock_class_key *)key);
}

void plat_mutex_lock(struct plat_mutex *m)
{
	mutex_lock(kel_mutex(m));
}

void plat_mutex_unlock(struct plat_mutex *m)
{
	mutex_unlock(kel_mutex(m));
}

void plat_assert_mutex_held(const struct plat_mutex *m)
{
	/* Without lockdep (Debian's config) the owner is not tracked per
	 * thread: "locked by someone" is what can be checked. */
	lockdep_assert_held(kel_mutex(m));
	// Catches a mutex nobody holds, even without lockdep. It cannot tell whether the holder is the
	// caller.
	WARN_ON_ONCE(!mutex_is_locked(kel_mutex(m)));
}

/* ---- RCU ---------------------------------------------------------------- */
struct kel_rcu {
	struct rcu_head head;
	plat_rcu_fn fn;
};
KEL_FITS(struct plat_rcu_head, struct kel_rcu);

static void kel_rcu_trampoline(struct rcu_head *head)
{
	// Gets from the kernel's rcu_head back to the record, and so to the function stored beside it.
	struct kel_rcu *r = container_of(head, struct kel_rcu, head);

	// The callback may free the memory that contains the record, so nothing reads r after this
	// call.
	r->fn((struct plat_rcu_head *)r);
}

void plat_rcu_read_lock(void)
{
	rcu_read_lock();
}

void plat_rcu_read_unlock(void)
{
	rcu_read_unlock();
}

void plat_synchronize_rcu(void)
{
	// Sleeps until the RCU read sections already running have ended. It must not be called inside
	// such a section, which would wait for itself.
	synchronize_rcu();
}

void plat_synchronize_net(void)
{
	synchronize_net();
}

void plat_call_rcu(struct plat_rcu_head *head, plat_rcu_fn fn)
{
	struct kel_rcu *r = (struct kel_rcu *)head;

	// Stored before call_rcu, because the callback may run on another CPU as soon as the head is
	// queued. The same head must not be queued again until its callback has run.
	r->fn = fn;
	call_rcu(&r->head, kel_rcu_trampoline);
}

void plat_rcu_barrier(void)
{
	// Waits for callbacks already queued, which plat_synchronize_rcu does not do. Since the
	// trampoline is this module's code, pending callbacks have to finish before the module's text
	// goes away.
	rcu_barrier();
}

/* ---- Time and randomness ------------------------------------------------ */
unsigned long plat_jiffies(void)
{
	// The counter wraps around, so two readings are compared by their difference and not by which
	// is larger.
	return READ_ONCE(jiffies);
}

unsigned long plat_hz(void)
{
	return HZ;
}

void plat_get_random_bytes(void *buf, int len)
{
	// A zero or negative length leaves the buffer untouched. Passed on, a negative one would be
	// converted to a huge unsigned size.
	if (len > 0)
		get_random_bytes(buf, len);
}

/* ---- Kernel log --------------------------------------------------------- */
void plat_printk(int level, const char *fmt, ...)
{
	/* printk reads the level from the formatted text, so a level chosen
	 * at run time can travel as an argument. */
	char lvl[3] = { KERN_SOH_ASCII, '0' + clamp(level, 0, 7), '\0' };
	// %pV formats the caller's text and arguments inside one printk call, so level and message
	// form a single record. Level 3 yields the prefix character followed by '3'; a level of 9 is
	// clamped to '7'.
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk("%s%pV", lvl, &vaf);
	va_end(args);
}

/* ---- Module services ---------------------------------------------------- */
bool plat_module_get(void)
{
	// Fails once the module is being unloaded. Only a true result may be paired with
	// plat_module_put.
	return try_module_get(THIS_MODULE);
}

void plat_module_put(void)
{
	module_put(THIS_MODULE);
}

void *plat_symbol_get(const char *name)
{
	// Returns NULL when no loaded module exports the name. Otherwise it pins the exporting module
	// until plat_symbol_put is called with the same name, so the address stays valid in between.
	return __symbol_get(name);
}

void plat_symbol_put(const char *name)
{
	__symbol_put(name);
}

/* ---- Delayed work ------------------------------------------------------- */
struct kel_dwork {
	struct delayed_work dw;
	plat_work_fn fn;
};
KEL_FITS(struct plat_delayed_work, struct kel_dwork);

static struct kel_dwork *kel_dwork(const struct plat_delayed_work *w)
{
	return (struct kel_dwork *)w;
}

static void kel_work_trampoline(struct work_struct *work)
{
	// The workqueue passes the inner work_struct. Two steps lead back: to the delayed_work around
	// it, then to the record that also holds the logic's function.
	struct kel_dwork *w = container_of(to_delayed_work(work),
					   struct kel_dwork, dw);

	w->fn((struct plat_delayed_work *)w);
}

void plat_init_delayed_work(struct plat_delayed_work *w, plat_work_fn fn)
{
	struct kel_dwork *k = kel_dwork(w);

	// Initialising resets the work's state and timer, so it must not be done while the work is
	// queued or running.
	k->fn = fn;
	INIT_DELAYED_WORK(&k->dw, kel_work_trampoline);
}

bool plat_queue_delayed_work(struct plat_delayed_work *w, unsigned long delay)
{
	// If the work is already pending this returns false and leaves the earlier expiry in place.
	// Use plat_mod_delayed_work to move the expiry.
	return queue_delayed_work(system_wq, &kel_dwork(w)->dw, delay);
}

bool plat_mod_delayed_work(struct plat_delayed_work *w, unsigned long delay)
{
	// Sets a new expiry whether or not the work is pending; true means that it was pending. With
	// 100 ticks left and a delay of 10, the work now runs in 10, where plat_queue_delayed_work
	// would leave the 100.
	return mod_delayed_work(system_wq, &kel_dwork(w)->dw, delay);
}

bool plat_cancel_delayed_work_sync(struct plat_delayed_work *w)
{
	// Also waits for a run in progress. Called from the work itself, or while holding a lock the
	// work needs, it would deadlock; plat_current_work_is detects the first case.
	return cancel_delayed_work_sync(&kel_dwork(w)->dw);
}

bool plat_in_task(void)
{
	// False in interrupts and softirqs. True does not prove that sleeping is allowed: the task may
	// still hold a spinlock.
	return in_task();
}

bool plat_current_work_is(const struct plat_delayed_work *w)
{
	// current_work is NULL outside a workqueue worker, so the comparison is then simply false.
	return current_work() == &kel_dwork(w)->dw.work;
}

/* ---- RTNL ----------------------------------------------------------------- */
void plat_rtnl_lock(void)
{
	rtnl_lock();
}

void plat_rtnl_unlock(void)
{
	rtnl_unlock();
}

void plat_assert_rtnl(void)
{
	ASSERT_RTNL();
}

/* ---- Network-device notifier ------------------------------------------- */
struct kel_notifier {
	struct notifier_block nb;
	plat_netdev_event_fn fn;
};
KEL_FITS(struct plat_notifier, struct kel_notifier);

static int kel_netdev_trampoline(struct notifier_block *nb,
				 unsigned long event, void *ptr)
{
	struct kel_notifier *n = container_of(nb, struct kel_notifier, nb);

	// The raw argument is a notifier info structure, from which the device is unpacked. The
	// logic's return value goes back to the chain as it is, so a stop or errno code can veto an
	// event that allows it.
	return n->fn((struct plat_notifier *)n, event,
		     netdev_notifier_info_to_dev(ptr));
}

int plat_register_netdevice_notifier(struct plat_notifier *nb,
				     plat_netdev_event_fn fn)
{
	struct kel_notifier *n = (struct kel_notifier *)nb;

	memset(&n->nb, 0, sizeof(n->nb));
	n->nb.notifier_call = kel_netdev_trampoline;
	// Set before registration, since registering replays register and up events for devices that
	// already exist. The logic's function therefore runs before this call returns and must be
	// ready by then.
	n->fn = fn;
	// The chain covers devices of all network namespaces; plat_netdev_in_init_net tells them
	// apart.
	return register_netdevice_notifier(&n->nb);
}

void plat_unregister_netdevice_notifier(struct plat_notifier *nb)
{
	// Unregistering replays down and unregister events for the devices still present, so the
	// logic's function is called during this call too.
	unregister_netdevice_notifier(&((struct kel_notifier *)nb)->nb);
}

/* ---- Generic netlink ---------------------------------------------------- */
/* The kernel keeps pointers to the family record, its policy and its
 * operations while it is registered, so they are ours: one static family
 * (the module has one), the other two allocated from the logic's tables at
 * registration and freed after unregistration. resv_start_op 0 makes every
 * command strict: the generic header's reserved field and flags are checked
 * and the attributes validated with NL_VALIDATE_STRICT (validate flags 0). */
static struct genl_family kel_family;
// Doubles as the "tables are built" flag: set by kel_genl_build_tables, cleared by
// kel_genl_free_tables, and tested to refuse a second registration or a stray unregistration.
static const struct plat_genl_family_desc *kel_family_desc;
static struct nla_policy *kel_policy;
static struct genl_small_ops *kel_small_ops;

// Indexed by the logic's own type numbers. kel_genl_build_tables refuses a number past the end
// before it reads the array.
static const u8 kel_nla_type[] = {
	[PLAT_NLA_UNSPEC] = NLA_UNSPEC,
	[PLAT_NLA_U8] = NLA_U8,
	[PLAT_NLA_U16] = NLA_U16,
	[PLAT_NLA_U32] = NLA_U32,
	[PLAT_NLA_U64] = NLA_U64,
	[PLAT_NLA_NUL_STRING] = NLA_NUL_STRING,
	[PLAT_NLA_BINARY] = NLA_BINARY,
	[PLAT_NLA_FLAG] = NLA_FLAG,
};

// Finds the logic's operation by a linear scan over its table. The handlers below need it because
// the kernel is given the same two functions for every command.
static const struct plat_genl_op *kel_genl_op(u8 cmd)
{
	unsigned int i;

	for (i = 0; i < kel_family_desc->n_ops; i++)
		if (kel_family_desc->ops[i].cmd == cmd)
			return &kel_family_desc->ops[i];
	return NULL;
}

/* The core found an operation for the command, so the logic has one. */
static int kel_genl_doit(struct sk_buff *skb, struct genl_info *info)
{
	// The command number in the request header selects the logic's handler, whose errno becomes
	// the answer to the request.
	return kel_genl_op(info->genlhdr->cmd)->doit(info);
}

static int kel_genl_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	// During a dump skb is the message being filled, not the request, hence the cast to the
	// logic's message type. The return value passes through: positive asks to be called again, 0
	// ends the dump.
	return kel_genl_op(genl_dumpit_info(cb)->op.cmd)->dumpit((struct plat_genl_msg *)skb, cb);
}

static void kel_genl_free_tables(void)
{
	// kfree accepts NULL, so this also cleans up after kel_genl_build_tables stopped halfway.
	// Clearing the pointers allows a later registration to start afresh.
	kfree(kel_policy);
	kfree(kel_small_ops);
	kel_policy = NULL;
	kel_small_ops = NULL;
	kel_family_desc = NULL;
}

static int kel_genl_build_tables(const struct plat_genl_family_desc *desc)
{
	unsigned int i;

	// The kernel's family record counts small operations in one byte: 256 would be stored as 0.
	if (desc->n_ops > U8_MAX)
		return -EINVAL;
	if (desc->policy) {
		// One entry more than maxattr, because the policy is indexed by attribute type from 0 to
		// maxattr inclusive. A maxattr of 56 needs 57 entries.
		kel_policy = kcalloc(desc->maxattr + 1, sizeof(*kel_policy), GFP_KERNEL);
		if (!kel_policy)
			return -ENOMEM;
		for (i = 0; i <= desc->maxattr; i++) {
			const struct plat_nla_policy *p = &desc->policy[i];

			// Returns with kel_policy still allocated; the failure path of
			// plat_genl_register_family frees it.
			if (p->type >= ARRAY_SIZE(kel_nla_type))
				return -EINVAL;
			kel_policy[i].type = kel_nla_type[p->type];
			kel_policy[i].len = p->len;
		}
	}
	kel_small_ops = kcalloc(desc->n_ops, sizeof(*kel_small_ops), GFP_KERNEL);
	if (desc->n_ops && !kel_small_ops)
		return -ENOMEM;
	for (i = 0; i < desc->n_ops; i++) {
		const struct plat_genl_op *op = &desc->ops[i];

		kel_small_ops[i].cmd = op->cmd;
		// With this flag the netlink core checks CAP_NET_ADMIN before it calls the handler, so the
		// logic does not see a request from a caller without it.
		kel_small_ops[i].flags = op->admin ? GENL_ADMIN_PERM : 0;
		// A NULL handler tells the core that the command does not support this kind of request,
		// and the core refuses it. That is why kel_genl_doit and kel_genl_dumpit can call through
		// without a check.
		kel_small_ops[i].doit = op->doit ? kel_genl_doit : NULL;
		kel_small_ops[i].dumpit = op->dumpit ? kel_genl_dumpit : NULL;
	}
	// Set last, once both tables are complete, and still before the family is registered, because
	// the handlers look up their operation through it.
	kel_family_desc = desc;
	return 0;
}

int plat_genl_register_family(const struct plat_genl_family_desc *desc)
{
	int err;

	// There is a single static family record, so a second registration must wait until the first
	// is undone.
	if (kel_family_desc)
		return -EBUSY;
	memset(&kel_family, 0, sizeof(kel_family));
	// A name that does not fit is refused instead of being cut short. No table exists yet, so
	// there is nothing to free on this return.
	if (strscpy(kel_family.name, desc->name, sizeof(kel_family.name)) < 0)
		return -EINVAL;
	err = kel_genl_build_tables(desc);
	if (err)
		goto fail;
	kel_family.version = desc->version;
	kel_family.maxattr = desc->maxattr;
	kel_family.policy = kel_policy;
	kel_family.small_ops = kel_small_ops;
	kel_family.n_small_ops = desc->n_ops;
	kel_family.resv_start_op = 0;
	// The family is visible in the initial network namespace only, which matches the init_net
	// lookups elsewhere in this code.
	kel_family.netnsok = false;
	// When false, the core runs the family's requests one at a time under its own mutex; when
	// true, the logic has to do its own locking.
	kel_family.parallel_ops = desc->parallel_ops;
	kel_family.module = THIS_MODULE;
	// A request may arrive before this call returns, so the family record and tables have to be
	// complete by now.
	err = genl_register_family(&kel_family);
	if (!err)
		return 0;
fail:
	kel_genl_free_tables();
	return err;
}

void plat_genl_unregister_family(const struct plat_genl_family_desc *desc)
{
	// Makes the call harmless for a descriptor that was not registered, or was already
	// unregistered.
	if (desc != kel_family_desc)
		return;
	/* Takes the genl mutex: the request in progress finishes first. */
	genl_unregister_family(&kel_family);
	// Only after unregistration, since until then the core still reads the policy and the
	// operations.
	kel_genl_free_tables();
}

/* NL_SET_ERR_MSG_ATTR, or NL_SET_ERR_ATTR_MISS for an attribute the
 * request lacks; the message is the logic's, of static storage. */
void plat_genl_set_err(const struct genl_info *info, int type, const char *msg)
{
	struct netlink_ext_ack *extack = info->extack;

	if (!extack)
		return;
	do_trace_netlink_extack(msg);
	extack->_msg = msg;
	// Without a valid attribute number only the message is reported. The signed test for zero or
	// less comes first, so a negative type never reaches the comparison with the unsigned maxattr.
	if (type <= 0 || type > kel_family.maxattr)
		return;
	if (info->attrs[type])
		extack->bad_attr = info->attrs[type];
	else
		extack->miss_type = type;
}

bool plat_genl_has_attr(const struct genl_info *info, int type)
{
	// The attrs array has maxattr + 1 slots, and a slot is NULL when the request lacks that
	// attribute. The plat_genl_get functions below do not check this, so call this one first for
	// an optional attribute.
	return type > 0 && type <= (int)kel_family.maxattr && info->attrs[type];
}

unsigned char plat_genl_get_u8(const struct genl_info *info, int type)
{
	// Reads the payload without looking at its length: the attribute must be present and its
	// policy entry must guarantee the width.
	return nla_get_u8(info->attrs[type]);
}

unsigned short plat_genl_get_u16(const struct genl_info *info, int type)
{
	return nla_get_u16(info->attrs[type]);
}

unsigned int plat_genl_get_u32(const struct genl_info *info, int type)
{
	return nla_get_u32(info->attrs[type]);
}

unsigned long long plat_genl_get_u64(const struct genl_info *info, int type)
{
	return nla_get_u64(info->attrs[type]);
}

const char *plat_genl_get_string(const struct genl_info *info, int type)
{
	// Points into the request itself, so the text lasts only as long as the request; copy it to
	// keep it. Nothing here ends the string: that rests on the policy type PLAT_NLA_NUL_STRING.
	return nla_data(info->attrs[type]);
}

const void *plat_genl_get_binary(const struct genl_info *info, int type, unsigned int *len)
{
	*len = nla_len(info->attrs[type]);
	return nla_data(info->attrs[type]);
}

static struct sk_buff *kel_msg(struct plat_genl_msg *msg)
{
	return (struct sk_buff *)msg;
}

struct plat_genl_msg *plat_genlmsg_new(enum plat_gfp gfp)
{
	// A message has a fixed capacity. When it is full the plat_nla_put functions return an error,
	// and the caller can drop the unfinished entry with plat_genlmsg_cancel.
	return (struct plat_genl_msg *)genlmsg_new(NLMSG_DEFAULT_SIZE, kel_gfp(gfp));
}

void plat_genlmsg_free(struct plat_genl_msg *msg)
{
	nlmsg_free(kel_msg(msg));
}

void *plat_genlmsg_put_reply(struct plat_genl_msg *msg, const struct genl_info *info,
			     unsigned char cmd)
{
	// Port and sequence number are copied from the request so that the sender can match the reply
	// to it. Returns NULL if the header does not fit.
	return genlmsg_put(kel_msg(msg), info->snd_portid, info->snd_seq, &kel_family, 0, cmd);
}

void *plat_genlmsg_put_dump(struct plat_genl_msg *msg, const struct netlink_callback *cb,
			    unsigned char cmd)
{
	// NLM_F_MULTI marks one of several messages; the reader goes on until the core's end-of-dump
	// message.
	return genlmsg_put(kel_msg(msg), NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
			   &kel_family, NLM_F_MULTI, cmd);
}

void plat_genlmsg_end(struct plat_genl_msg *msg, void *hdr)
{
	// Writes the final length into the header, so it has to come after the last attribute.
	genlmsg_end(kel_msg(msg), hdr);
}

void plat_genlmsg_cancel(struct plat_genl_msg *msg, void *hdr)
{
	// Cuts the message back to where hdr began. Entries finished earlier in the same buffer stay
	// intact.
	genlmsg_cancel(kel_msg(msg), hdr);
}

int plat_nla_put_u8(struct plat_genl_msg *msg, int type, unsigned char v)
{
	return nla_put_u8(kel_msg(msg), type, v);
}

int plat_nla_put_u16(struct plat_genl_msg *msg, int type, unsigned short v)
{
	return nla_put_u16(kel_msg(msg), type, v);
}

int plat_nla_put_u32(struct plat_genl_msg *msg, int type, unsigned int v)
{
	return nla_put_u32(kel_msg(msg), type, v);
}

int plat_nla_put_s32(struct plat_genl_msg *msg, int type, int v)
{
	return nla_put_s32(kel_msg(msg), type, v);
}

int plat_nla_put_u64(struct plat_genl_msg *msg, int type, unsigned long long v)
{
	// The 0 is the attribute type used for padding, KEL_ATTR_UNSPEC. On machines that need it, an
	// empty attribute of that type goes in front so that the value is aligned to 8 bytes.
	return nla_put_u64_64bit(kel_msg(msg), type, v, 0);
}

int plat_nla_put_string(struct plat_genl_msg *msg, int type, const char *s)
{
	return nla_put_string(kel_msg(msg), type, s);
}

int plat_nla_put(struct plat_genl_msg *msg, int type, int len, const void *data)
{
	return nla_put(kel_msg(msg), type, len, data);
}

int plat_genlmsg_reply(struct plat_genl_msg *msg, const struct genl_info *info)
{
	// Takes over the message on success and on failure; the caller must not free it or touch it
	// afterwards.
	return genlmsg_reply(kel_msg(msg), (struct genl_info *)info);
}

int plat_genlmsg_len(const struct plat_genl_msg *msg)
{
	return ((const struct sk_buff *)msg)->len;
}

long *plat_genl_dump_args(struct netlink_callback *cb)
{
	// Zeroed when the dump starts and kept between its calls, so the logic can store there how far
	// it got and resume in the next buffer.
	return cb->args;
}

/* ---- /proc/net ---------------------------------------------------------- */
struct proc_dir_entry *plat_proc_create_net_single(const char *name,
						   unsigned short mode,
						   plat_show_fn show)
{
	// The entry appears in the initial namespace's /proc/net alone. The show function runs anew
	// for each opened read and gets no private data.
	return proc_create_net_single(name, mode, init_net.proc_net, show, NULL);
}

void plat_proc_remove(struct proc_dir_entry *e)
{
	// Waits for reads in progress, so the show function is no longer running afterwards. Do not
	// hold a lock here that the show function takes.
	proc_remove(e);
}

void plat_seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	seq_vprintf(m, fmt, args);
	va_end(args);
}

/* ---- Devices, buffers, routes, neighbours ------------------------------- */
const char *plat_netdev_name(const struct net_device *dev)
{
	return dev->name;
}

int plat_netdev_ifindex(const struct net_device *dev)
{
	return dev->ifindex;
}

unsigned int plat_netdev_mtu(const struct net_device *dev)
{
	// The MTU can change while packets flow; READ_ONCE makes the compiler take one whole value.
	return READ_ONCE(dev->mtu);
}

const unsigned char *plat_netdev_addr(const struct net_device *dev)
{
	// Points at the device's own address, not at a copy, so a later address change shows through.
	return dev->dev_addr;
}

bool plat_netdev_registered(const struct net_device *dev)
{
	// False both before registration completes and from the moment unregistration begins.
	return READ_ONCE(dev->reg_state) == NETREG_REGISTERED;
}

bool plat_netdev_in_init_net(const struct net_device *dev)
{
	return net_eq(dev_net(dev), &init_net);
}

const char *plat_netdev_kind(const struct net_device *dev)
{
	// NULL for a device with no rtnetlink link type, as is usual for physical ports, so the caller
	// checks before comparing strings.
	return dev->rtnl_link_ops ? dev->rtnl_link_ops->kind : NULL;
}

struct net_device *plat_netdev_first_rcu(void)
{
	// The caller must be inside an RCU read section, and the device is good only until that
	// section ends unless plat_dev_hold takes a reference.
	return list_first_or_null_rcu(&init_net.dev_base_head,
				      struct net_device, dev_list);
}

struct net_device *plat_netdev_next_rcu(const struct net_device *dev)
{
	/* The list macros want a modifiable node; nothing is modified. */
	struct net_device *d = (struct net_device *)dev;

	return list_next_or_null_rcu(&init_net.dev_base_head, &d->dev_list,
				     struct net_device, dev_list);
}

struct net_device *plat_dev_get_by_name(const char *name)
{
	// Returns NULL when no such device exists in the initial namespace. Otherwise the caller owns
	// a reference and gives it back with plat_dev_put; a forgotten one blocks the device's
	// removal.
	return dev_get_by_name(&init_net, name);
}

void plat_dev_hold(struct net_device *dev)
{
	dev_hold(dev);
}

void plat_dev_put(struct net_device *dev)
{
	dev_put(dev);
}

/* ---- Socket buffers ----------------------------------------------------- */
void plat_kfree_skb(struct sk_buff *skb)
{
	kfree_skb(skb);
}

static const enum skb_drop_reason kel_drop_reasons[PLAT_DROP_REASON_COUNT] = {
	[PLAT_DROP_NOT_SPECIFIED] = SKB_DROP_REASON_NOT_SPECIFIED,
	[PLAT_DROP_PKT_TOO_SMALL] = SKB_DROP_REASON_PKT_TOO_SMALL,
	[PLAT_DROP_IP_INHDR] = SKB_DROP_REASON_IP_INHDR,
	[PLAT_DROP_NOMEM] = SKB_DROP_REASON_NOMEM,
	[PLAT_DROP_IP_OUTNOROUTES] = SKB_DROP_REASON_IP_OUTNOROUTES,
	[PLAT_DROP_NEIGH_FAILED] = SKB_DROP_REASON_NEIGH_FAILED,
	[PLAT_DROP_DEV_READY] = SKB_DROP_REASON_DEV_READY,
	[PLAT_DROP_UNHANDLED_PROTO] = SKB_DROP_REASON_UNHANDLED_PROTO,
	[PLAT_DROP_OTHERHOST] = SKB_DROP_REASON_OTHERHOST,
	[PLAT_DROP_PKT_TOO_BIG] = SKB_DROP_REASON_PKT_TOO_BIG,
};

void plat_kfree_skb_reason(struct sk_buff *skb, enum plat_drop_reason reason)
{
	// The cast turns a negative reason into a large number, so a single comparison catches both
	// ends of the range, and an unknown reason is reported as unspecified.
	kfree_skb_reason(skb, (unsigned int)reason < PLAT_DROP_REASON_COUNT ?
				      kel_drop_reasons[reason] : SKB_DROP_REASON_NOT_SPECIFIED);
}

void plat_consume_skb(struct sk_buff *skb)
{
	// Frees the buffer as normally used up. plat_kfree_skb and plat_kfree_skb_reason would show
	// the same frame to the drop monitor as lost.
	consume_skb(skb);
}

struct sk_buff *plat_alloc_skb(unsigned int size)
{
	// Buffers are allocated on the packet path, where sleeping is not allowed, so this may return
	// NULL under memory pressure. The new buffer has no headroom until plat_skb_reserve makes
	// some.
	return alloc_skb(size, GFP_ATOMIC);
}

unsigned int plat_ll_reserved_space(const struct net_device *dev)
{
	// Link header plus the device's extra headroom, raised to the next multiple of 16 that is
	// strictly larger: 14 gives 16, 50 gives 64.
	return LL_RESERVED_SPACE(dev);
}

struct sk_buff *plat_skb_clone(struct sk_buff *skb)
{
	// The clone has its own metadata but shares the packet bytes. Before writing to headers,
	// unshare them, for instance with plat_skb_cow_head; plat_skb_copy gives private bytes at
	// once.
	return skb_clone(skb, GFP_ATOMIC);
}

struct sk_buff *plat_skb_copy(const struct sk_buff *skb)
{
	return skb_copy(skb, GFP_ATOMIC);
}

unsigned char *plat_skb_data(const struct sk_buff *skb)
{
	return skb->data;
}

unsigned int plat_skb_len(const struct sk_buff *skb)
{
	return skb->len;
}

unsigned int plat_skb_headlen(const struct sk_buff *skb)
{
	// Bytes that can be read directly through the data pointer. The length may be larger, with the
	// rest in page fragments; plat_pskb_may_pull brings more into the linear part.
	return skb_headlen(skb);
}

unsigned int plat_skb_headroom(const struct sk_buff *skb)
{
	return skb_headroom(skb);
}

void plat_skb_reserve(struct sk_buff *skb, unsigned int len)
{
	// Allowed only while the buffer is still empty, because it moves data and tail without moving
	// any bytes.
	skb_reserve(skb, len);
}

unsigned char *plat_skb_put(struct sk_buff *skb, unsigned int len)
{
	return skb_put(skb, len);
}

unsigned char *plat_skb_push(struct sk_buff *skb, unsigned int len)
{
	// Needs enough headroom beforehand, since the kernel treats running past the buffer's start as
	// a fatal bug. plat_skb_cow_head checks or makes the room.
	return skb_push(skb, len);
}

unsigned char *plat_skb_pull(struct sk_buff *skb, unsigned int len)
{
	return skb_pull(skb, len);
}

bool plat_pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
	// False if the frame is shorter than len or memory runs out. Success may have moved the linear
	// part, so header pointers taken earlier must be fetched again.
	return pskb_may_pull(skb, len);
}

int plat_pskb_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
	// Shortens the frame and keeps a checksum over the whole packet consistent with the bytes that
	// remain. Nonzero means failure.
	return pskb_trim_rcsum(skb, len);
}

int plat_skb_linearize(struct sk_buff *skb)
{
	return skb_linearize(skb);
}

int plat_skb_cow_head(struct sk_buff *skb, unsigned int headroom)
{
	// Ensures that the headers are private to this buffer and that the headroom is there,
	// reallocating when needed. Pointers into the old header area are stale afterwards.
	return skb_cow_head(skb, headroom);
}

int plat_pskb_expand_head(struct sk_buff *skb, unsigned int nhead,
			  unsigned int ntail)
{
	return pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC);
}

int plat_skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	// Works across page fragments and leaves the buffer unchanged; a range outside the frame gives
	// an error.
	return skb_copy_bits(skb, offset, to, len);
}

unsigned char *plat_skb_mac_header(const struct sk_buff *skb)
{
	return skb_mac_header(skb);
}

void plat_skb_reset_mac_header(struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
}

unsigned char *plat_skb_network_header(const struct sk_buff *skb)
{
	return skb_network_header(skb);
}

void plat_skb_reset_network_header(struct sk_buff *skb)
{
	skb_reset_network_header(skb);
}

void plat_skb_set_network_header(struct sk_buff *skb, int offset)
{
	skb_set_network_header(skb, offset);
}

unsigned char *plat_skb_transport_header(const struct sk_buff *skb)
{
	return skb_transport_header(skb);
}

void plat_skb_reset_transport_header(struct sk_buff *skb)
{
	skb_reset_transport_header(skb);
}

struct net_device *plat_skb_dev(const struct sk_buff *skb)
{
	return skb->dev;
}

void plat_skb_set_dev(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
}

unsigned short plat_skb_protocol(const struct sk_buff *skb)
{
	// The value stays in network byte order: IPv4, 0x0800, reads as 0x0008 on a little-endian
	// machine. Setters and the VLAN functions below use the same order for protocols.
	return (__force unsigned short)skb->protocol;
}

void plat_skb_set_protocol(struct sk_buff *skb, unsigned short proto)
{
	skb->protocol = (__force __be16)proto;
}

void *plat_skb_cb(struct sk_buff *skb)
{
	return skb->cb;
}

void plat_skb_set_priority(struct sk_buff *skb, unsigned int priority)
{
	skb->priority = priority;
}

void plat_skb_clear_tstamp(struct sk_buff *skb)
{
	skb_clear_tstamp(skb);
}

int plat_skb_csum_start_offset(const struct sk_buff *skb)
{
	return skb_checksum_start_offset(skb);
}

void plat_skb_forward_csum(struct sk_buff *skb)
{
	// A checksum computed over a received packet means nothing on transmit, so CHECKSUM_COMPLETE
	// becomes CHECKSUM_NONE; the other states are left alone.
	skb_forward_csum(skb);
}

void plat_skb_forward_scrub(struct sk_buff *skb)
{
	skb_clear_tstamp(skb);
	skb_forward_csum(skb);
}

void plat_skb_decap_scrub(struct sk_buff *skb)
{
	skb_clear_tstamp(skb);
	skb->priority = 0;
	// After outer headers are pulled, a pending checksum is worth keeping only if its start still
	// lies in the frame. With 50 bytes removed, a start at 84 becomes 34 and stays; a start at 34
	// belonged to the outer header, becomes -16 and is cleared. Any other state spoke of the outer
	// packet, so the stack has to verify the inner one itself.
	if (skb->ip_summed != CHECKSUM_PARTIAL || skb_checksum_start_offset(skb) < 0)
		skb->ip_summed = CHECKSUM_NONE;
}

void plat_skb_set_pkt_type(struct sk_buff *skb, unsigned char type)
{
	skb->pkt_type = type;
}

void plat_skb_set_iif(struct sk_buff *skb, int ifindex)
{
	skb->skb_iif = ifindex;
}

void plat_skb_set_ignore_df(struct sk_buff *skb, bool ignore_df)
{
	// When set, IP output may fragment the packet even though its header carries the
	// don't-fragment bit.
	skb->ignore_df = ignore_df;
}

void plat_skb_set_hash(struct sk_buff *skb, unsigned int hash,
		       enum plat_pkt_hash_type type)
{
	skb_set_hash(skb, hash, (enum pkt_hash_types)type);
}

void plat_skb_clear_hash(struct sk_buff *skb)
{
	skb_clear_hash(skb);
}

void plat_nf_reset_ct(struct sk_buff *skb)
{
	nf_reset_ct(skb);
}

void plat_skb_dst_drop(struct sk_buff *skb)
{
	skb_dst_drop(skb);
}

void plat_skb_dst_set(struct sk_buff *skb, struct rtable *rt)
{
	// The buffer gets a reference of its own, so the caller keeps the one it holds. That requires
	// a route the caller really holds.
	skb_dst_set(skb, dst_clone(&rt->dst));
}

bool plat_skb_dst_set_safe(struct sk_buff *skb, struct rtable *rt)
{
	// For a route seen under RCU that may already have lost its last reference: taking one then
	// fails, the buffer is left without a route, and the caller has to look one up again.
	if (!dst_hold_safe(&rt->dst))
		return false;
	skb_dst_set(skb, &rt->dst);
	return true;
}

bool plat_skb_vlan_tag_present(const struct sk_buff *skb)
{
	return skb_vlan_tag_present(skb);
}

unsigned short plat_skb_vlan_tag_get(const struct sk_buff *skb)
{
	// This is the whole tag control field, not just the VLAN: 0x600A is priority 3 and VLAN 10.
	// The caller masks the low 12 bits.
	return skb_vlan_tag_get(skb);
}

unsigned short plat_skb_vlan_proto(const struct sk_buff *skb)
{
	return (__force unsigned short)skb->vlan_proto;
}

void plat_vlan_hwaccel_put_tag(struct sk_buff *skb, unsigned short proto,
			       unsigned short tci)
{
	// Records the tag beside the frame, not in its bytes, and replaces a tag recorded earlier. Use
	// plat_skb_vlan_push to stack a second one.
	__vlan_hwaccel_put_tag(skb, (__force __be16)proto, tci);
}

void plat_vlan_hwaccel_clear_tag(struct sk_buff *skb)
{
	__vlan_hwaccel_clear_tag(skb);
}

int plat_skb_vlan_push(struct sk_buff *skb, unsigned short proto,
		       unsigned short tci)
{
	// A tag already recorded beside the frame is first written into its bytes, then the new one is
	// recorded, so both survive. Writing the old tag needs memory and can fail.
	return skb_vlan_push(skb, (__force __be16)proto, tci);
}

int plat_vlan_insert_tag(struct sk_buff *skb, unsigned short proto,
			 unsigned short tci)
{
	// Writes the 4-byte tag into the frame itself, after the two MAC addresses. On failure the
	// buffer still belongs to the caller, unlike with the kernel's vlan_insert_tag, which frees
	// it.
	return __vlan_insert_tag(skb, (__force __be16)proto, tci);
}

unsigned int plat_skb_gso_size(const struct sk_buff *skb)
{
	// 0 means that the frame is not a batch waiting to be segmented.
	return skb_shinfo(skb)->gso_size;
}

unsigned int plat_skb_gso_segs(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_segs;
}

unsigned int plat_skb_gso_type(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_type;
}

void plat_skb_set_gso_type(struct sk_buff *skb, unsigned int type)
{
	skb_shinfo(skb)->gso_type = type;
}

void plat_skb_clear_encapsulation(struct sk_buff *skb)
{
	skb->encapsulation = 0;
}

int plat_skb_ip_summed(const struct sk_buff *skb)
{
	return skb->ip_summed;
}

void plat_skb_set_ip_summed(struct sk_buff *skb, int ip_summed)
{
	skb->ip_summed = ip_summed;
}

int plat_skb_checksum_help(struct sk_buff *skb)
{
	return skb_checksum_help(skb);
}

struct sk_buff *plat_skb_gso_segment(struct sk_buff *skb)
{
	// Feature set 0 promises no hardware help, so the segments come out complete, checksums
	// included. The original buffer is not consumed: the caller still owns it next to the returned
	// list, which is linked through next.
	struct sk_buff *segs = __skb_gso_segment(skb, 0, false);

	/* An error, no segments, or the frame itself: nothing to hand on. */
	return IS_ERR_OR_NULL(segs) || segs == skb ? NULL : segs;
}

struct sk_buff *plat_skb_next(const struct sk_buff *skb)
{
	return skb->next;
}

void plat_skb_mark_not_on_list(struct sk_buff *skb)
{
	// Clears the next pointer. When walking a segment list, read plat_skb_next first, then detach
	// the segment before handing it on, or the rest of the list would travel with it.
	skb_mark_not_on_list(skb);
}

void plat_skb_set_next(struct sk_buff *skb, struct sk_buff *next)
{
	skb->next = next;
}

void plat_ip_select_ident(void *iph, int segs)
{
	// Reserves one identifier per segment, so a batch later split into 5 packets uses 5 different
	// ones.
	__ip_select_ident(&init_net, iph, segs);
}

void plat_ip_send_check(void *iph)
{
	ip_send_check(iph);
}

/* ---- Device transmit ---------------------------------------------------- */
int plat_dev_queue_xmit(struct sk_buff *skb)
{
	// Consumes the buffer whatever it returns; the caller must not use it again, not even after an
	// error.
	return dev_queue_xmit(skb);
}

/* ---- IPv4 local output --------------------------------------------------- */
int plat_ip_local_out(struct sk_buff *skb)
{
	/* What the receive path left in the control block is not IP's. */
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
	// Fills in the total length and header checksum and passes the packet through the local-output
	// hooks. The buffer must already carry its route, and it is consumed.
	return ip_local_out(&init_net, NULL, skb);
}

/* ---- IPv4 reassembly ----------------------------------------------------- */
int plat_ip_defrag(struct sk_buff *skb, unsigned int user)
{
	/* Orphaned first, as ip_rcv_core does before the stack's own
	 * reassembly: an ingress hook runs earlier, and a fragment a local
	 * sender forwarded (a tunnel behind a veth peer) still holds that
	 * sender's socket. Reassembly would move the socket and its memory
	 * charge onto the whole datagram, and the socket would never be freed. */
	skb_orphan(skb);
	// 0 means that skb now holds the complete datagram. Any other result means the fragment was
	// queued or freed and must not be touched. The user value keeps these fragments apart from
	// those of other reassemblers, and skb->dev must be set because it supplies the namespace.
	return ip_defrag(dev_net(skb->dev), skb, user);
}

/* ---- Routes and neighbours ---------------------------------------------- */
int plat_ip_route_output_key(struct plat_flowi4 *fl, struct rtable **out)
{
	struct flowi4 fl4;
	struct rtable *rt;

	// Zero means "not specified" to the route lookup; a field left with stack contents would act
	// as a random selector.
	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = (__force __be32)fl->daddr;
	fl4.saddr = (__force __be32)fl->saddr;
	fl4.flowi4_proto = fl->proto;
	rt = ip_route_output_key(&init_net, &fl4);
	if (IS_ERR(rt))
		return PTR_ERR(rt);
	// The lookup fills in a source address when none was given, and the logic needs it for the
	// outer header. On failure neither fl nor out is written.
	fl->daddr = (__force unsigned int)fl4.daddr;
	fl->saddr = (__force unsigned int)fl4.saddr;
	*out = rt;
	return 0;
}

void plat_ip_rt_put(struct rtable *rt)
{
	if (rt)
		ip_rt_put(rt);
}

void plat_neigh_release(struct neighbour *n)
{
	if (n)
		neigh_release(n);
}

void plat_neigh_hold(struct neighbour *n)
{
	neigh_hold(n);
}

bool plat_neigh_hold_safe(struct neighbour *n)
{
	// For an entry found under RCU, whose count may already be 0. plat_neigh_hold is for a caller
	// that knows a reference exists.
	return refcount_inc_not_zero(&n->refcnt);
}

unsigned int plat_rt_mtu(const struct rtable *rt)
{
	return dst_mtu(&rt->dst);
}

struct net_device *plat_rt_dev(const struct rtable *rt)
{
	return rt->dst.dev;
}

struct net_device *plat_neigh_dev(const struct neighbour *n)
{
	return n->dev;
}

bool plat_dst_check(const struct rtable *rt)
{
	// A cached route turns obsolete when the routing tables change. False tells the holder to
	// release it and look up a new one.
	return dst_check((struct dst_entry *)&rt->dst, 0) != NULL;
}

bool plat_neigh_dead(const struct neighbour *n)
{
	// A dead entry has left its table and will no longer be updated, so a cached pointer to it has
	// to be replaced.
	return READ_ONCE(n->dead);
}

struct neighbour *plat_ip_neigh_for_gw(struct rtable *rt, struct sk_buff *skb)
{
	bool is_v6gw = false;
	// Resolves the route's gateway, IPv4 or IPv6; without one it takes the destination from the IP
	// header in skb, which must be in place. No reference is taken, so the entry is good only
	// inside the caller's RCU section.
	struct neighbour *n = ip_neigh_for_gw(rt, skb, &is_v6gw);

	return IS_ERR_OR_NULL(n) ? NULL : n;
}

/* The cached header serves whatever the gateway's family: skip_cache false. */
int plat_neigh_output(struct neighbour *n, struct sk_buff *skb)
{
	// Sends at once when the address is known; otherwise the neighbour code queues the packet and
	// starts resolving. The buffer is consumed either way.
	return neigh_output(n, skb, false);
}

/* ---- Device walks under RTNL, bridges, deletion by link type --------------- */
struct net_device *plat_netdev_first(void)
{
	ASSERT_RTNL();
	return first_net_device(&init_net);
}

struct net_device *plat_netdev_next(const struct net_device *dev)
{
	return next_net_device((struct net_device *)dev);
}

bool plat_netif_is_bridge_master(const struct net_device *dev)
{
	return netif_is_bridge_master(dev);
}

/* ---- Offload: a hardware tunnel's outer path ------------------------------ */

struct net_device *plat_dev_get_by_index(int ifindex)
{
	return dev_get_by_index(&init_net, ifindex);
}

bool plat_is_vlan_dev(const struct net_device *dev)
{
	return is_vlan_dev(dev);
}

struct net_device *plat_vlan_dev_real_dev(const struct net_device *dev)
{
	// Goes down through stacked VLAN devices to the one at the bottom, whereas
	// plat_vlan_dev_vlan_id reads the top device's own VLAN. Check plat_is_vlan_dev before calling
	// either.
	return vlan_dev_real_dev(dev);
}

unsigned short plat_vlan_dev_vlan_id(const struct net_device *dev)
{
	return vlan_dev_vlan_id(dev);
}

struct net_device *plat_netdev_master_upper_dev_get(struct net_device *dev)
{
	return netdev_master_upper_dev_get(dev);
}

int plat_netdev_lowers(struct net_device *dev, struct net_device **out, int max)
{
	struct net_device *lower;
	struct list_head *iter;
	int n = 0;

	ASSERT_RTNL();
	netdev_for_each_lower_dev(dev, lower, iter) {
		// A result equal to max may mean that more lower devices exist. The pointers carry no
		// references and hold only as long as RTNL does.
		if (n >= max)
			break;
		out[n++] = lower;
	}
	return n;
}

bool plat_netdev_is_ether(const struct net_device *dev)
{
	return dev->type == ARPHRD_ETHER;
}

/* br_vlan_get_info is the bridge module's: looked up at each call, so that
 * kel_vamo does not depend on the bridge module being loaded. */
int plat_br_vlan_get_info(const struct net_device *dev, unsigned short vid, bool *untagged)
{
#if IS_ENABLED(CONFIG_BRIDGE_VLAN_FILTERING)
	// Takes a reference on the bridge module, so it cannot be unloaded during the call below. NULL
	// means that it is not loaded.
	typeof(&br_vlan_get_info) get = symbol_get(br_vlan_get_info);
	struct bridge_vlan_info info = {};
	int err;

	if (!get)
		return -EINVAL;
	err = get(dev, vid, &info);
	symbol_put(br_vlan_get_info);
	if (!err)
		*untagged = info.flags & BRIDGE_VLAN_INFO_UNTAGGED;
	return err;
#else
	return -EINVAL;
#endif
}

unsigned int plat_rt_gw4(const struct rtable *rt)
{
	// 0 covers two cases: a destination that is directly reachable and a gateway that is IPv6. The
	// caller cannot tell them apart from this value.
	return rt->rt_gw_family == AF_INET ? rt->rt_gw4 : 0;
}

struct neighbour *plat_neigh_lookup4(unsigned int addr, struct net_device *dev)
{
	// Finds an existing ARP entry for an address in network byte order and does not create one. A
	// hit carries a reference for plat_neigh_release.
	return neigh_lookup(&arp_tbl, &addr, dev);
}

unsigned char plat_neigh_nud_state(const struct neighbour *n)
{
	return READ_ONCE(n->nud_state);
}

void plat_neigh_ha_snapshot(unsigned char *ha, const struct neighbour *n)
{
	// Copies the address under the entry's sequence lock, so an update in progress cannot yield
	// half of each. The buffer must hold the device's full address length.
	neigh_ha_snapshot((char *)ha, n, n->dev);
}

void plat_neigh_event_send(struct neighbour *n)
{
	// Prompts address resolution without a packet to send, so the entry can become usable before
	// traffic needs it.
	neigh_event_send(n, NULL);
}

/* ---- Offload: devices of the module's own -------------------------------- */

static plat_netdev_xmit_fn kel_own_xmit;

static netdev_tx_t kel_own_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	// The logic's function takes over the buffer. NETDEV_TX_OK is returned whatever happened to
	// it, since any other answer would make the stack send the same buffer again.
	READ_ONCE(kel_own_xmit)(skb, dev);
	return NETDEV_TX_OK;
}

// The table's address also serves as the mark by which plat_netdev_is_own recognises these
// devices.
static const struct net_device_ops kel_own_netdev_ops = {
	.ndo_start_xmit = kel_own_start_xmit,
};

static void kel_own_setup(struct net_device *dev)
{
	// Comes first because it fills in the Ethernet defaults, flags included; the lines after it
	// add to them and would otherwise be overwritten.
	ether_setup(dev);
	dev->netdev_ops = &kel_own_netdev_ops;
	dev->flags |= IFF_NOARP;
	// Without a queue, frames go straight to the transmit function in the sender's context.
	dev->priv_flags |= IFF_NO_QUEUE;
	// Keeps the device from being moved to another namespace, as the lookups here search only the
	// initial one.
	dev->features |= NETIF_F_NETNS_LOCAL;
	eth_hw_addr_random(dev);
}

struct net_device *plat_alloc_etherdev_priv(const char *pattern, unsigned int priv_size,
					    plat_netdev_xmit_fn xmit)
{
	// One function serves all devices made here: the latest call's xmit applies to the earlier
	// ones too. It is stored before the device exists, so a transmit cannot find it empty.
	WRITE_ONCE(kel_own_xmit, xmit);
	return alloc_netdev(priv_size, pattern, NET_NAME_ENUM, kel_own_setup);
}

void *plat_netdev_priv(const struct net_device *dev)
{
	return netdev_priv(dev);
}

bool plat_netdev_is_own(const struct net_device *dev)
{
	return dev->netdev_ops == &kel_own_netdev_ops;
}

int plat_register_netdev(struct net_device *dev)
{
	// Takes RTNL itself, so the caller must not hold it. plat_dev_change_flags_up below is the
	// opposite and requires it.
	return register_netdev(dev);
}

int plat_dev_change_flags_up(struct net_device *dev)
{
	ASSERT_RTNL();
	return dev_change_flags(dev, dev->flags | IFF_UP, NULL);
}

void plat_unregister_netdev(struct net_device *dev)
{
	unregister_netdev(dev);
}

void plat_free_netdev(struct net_device *dev)
{
	// Unregistering does not free these devices, because kel_own_setup does not ask for that. Free
	// one after plat_unregister_netdev, or directly if it was never registered.
	free_netdev(dev);
}

/* dev_get_alias is not exported; this is its body. */
int plat_dev_get_alias(const struct net_device *dev, char *buf, unsigned long len)
{
	const struct dev_ifalias *alias;
	int ret = 0;

	rcu_read_lock();
	alias = rcu_dereference(dev->ifalias);
	// Without an alias the result is 0 and buf is not written. Otherwise it is the alias's full
	// length, so a result of len or more means that the copy was cut short.
	if (alias)
		ret = snprintf(buf, len, "%s", alias->ifalias);
	rcu_read_unlock();
	return ret;
}

KEL_FITS(struct plat_netdev_kill_list, struct list_head);

void plat_netdev_kill_list_init(struct plat_netdev_kill_list *kill)
{
	INIT_LIST_HEAD((struct list_head *)kill);
}

bool plat_netdev_has_dellink(const struct net_device *dev)
{
	// Check this before plat_netdev_dellink, which follows both pointers without testing them.
	return dev->rtnl_link_ops && dev->rtnl_link_ops->dellink;
}

void plat_netdev_dellink(struct net_device *dev, struct plat_netdev_kill_list *kill)
{
	dev->rtnl_link_ops->dellink(dev, (struct list_head *)kill);
}

void plat_unregister_netdevice_many(struct plat_netdev_kill_list *kill)
{
	// Completes the removal of the devices that plat_netdev_dellink put on the list. Removing them
	// in one batch shares the long waits for readers among them. RTNL must be held.
	unregister_netdevice_many((struct list_head *)kill);
}

/* ---- Netfilter NETDEV ingress hooks ------------------------------------ */
/* The registered ops carry the record itself as their private pointer, so
 * the trampoline finds the logic's function and private pointer. */
struct kel_nf_hook {
	struct nf_hook_ops ops;
	plat_nf_hookfn fn;
	void *priv;
	struct net *net; /* registered in */
};
KEL_FITS(struct plat_nf_hook, struct kel_nf_hook);

static unsigned int kel_nf_trampoline(void *priv, struct sk_buff *skb,
				      const struct nf_hook_state *state)
{
	struct kel_nf_hook *h = priv;

	return h->fn(h->priv, skb, state->in);
}

static int kel_nf_register(struct kel_nf_hook *h, struct net *net,
			   struct net_device *dev, plat_nf_hookfn fn,
			   void *priv, int priority)
{
	memset(h, 0, sizeof(*h));
	h->ops.hook = kel_nf_trampoline;
	h->ops.dev = dev;
	// Because the record is its own private pointer, it must not be moved or copied while
	// registered.
	h->ops.priv = h;
	h->ops.pf = NFPROTO_NETDEV;
	h->ops.hooknum = NF_NETDEV_INGRESS;
	h->ops.priority = priority;
	// These fields are filled in before registration, as a packet may reach the trampoline on
	// another CPU before the register call returns.
	h->fn = fn;
	h->priv = priv;
	h->net = net;
	return nf_register_net_hook(net, &h->ops);
}

int plat_nf_register_ingress(struct plat_nf_hook *hook, struct net_device *dev,
			     plat_nf_hookfn fn, void *priv, int priority)
{
	if (!dev)
		return -EINVAL;
	// Registers in whatever namespace the device lives in now; the variant below fixes it to the
	// initial one.
	return kel_nf_register((struct kel_nf_hook *)hook, dev_net(dev), dev,
			       fn, priv, priority);
}

int plat_nf_register_ingress_init_net(struct plat_nf_hook *hook,
				      struct net_device *dev, plat_nf_hookfn fn,
				      void *priv, int priority)
{
	if (!dev)
		return -EINVAL;
	return kel_nf_register((struct kel_nf_hook *)hook, &init_net, dev, fn,
			       priv, priority);
}

void plat_nf_unregister_ingress(struct plat_nf_hook *hook)
{
	struct kel_nf_hook *h = (struct kel_nf_hook *)hook;

	// Uses the namespace saved at registration. A packet may still be inside the hook on another
	// CPU when this returns, so the record and its private data have to outlive a grace period,
	// for example plat_synchronize_net.
	nf_unregister_net_hook(h->net, &h->ops);
}

/* ---- Files ---------------------------------------------------------------- */
long plat_read_file(const char *path, char *buf, unsigned long count)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	loff_t pos = 0;
	ssize_t n;

	if (IS_ERR(f))
		return PTR_ERR(f);
	// One read of at most count bytes from the start of the file. The result is the number read or
	// an errno, and no terminating zero is added, so a caller that wants a string must leave room
	// and add it.
	n = kernel_read(f, buf, count, &pos);
	filp_close(f, NULL);
	return n;
}

/* ---- User-mode helper ----------------------------------------------------- */
/* With UMH_WAIT_PROC the result is already what the logic is promised: 0,
 * the program's wait status, or the negative errno of a failed start (an
 * execve that fails leaves its errno, since kernel_wait does not overwrite
 * it with the zero status of the helper thread's exit). The kernel only
 * reads the vectors: kernel_execve copies them into the new process.
 *
 * The kernel bounds no helper in time, so a timer does: the helper records
 * its pid as it starts (the setup's init runs in the new process, before
 * execve), and the timer kills it with SIGKILL, or keeps it from starting.
 * UMH_KILLABLE lets a fatal signal end the caller's wait early; the helper
 * is killed then too, and the caller still waits for the kernel to free the
 * helper's subprocess_info (its cleanup, which the helper's SIGKILL makes
 * prompt): the record below is on the caller's stack, and the callbacks are
 * this module's code. */
struct kel_umh {
	spinlock_t lock;
	// Holds a reference, so the number cannot come to mean another process while a kill is still
	// possible.
	struct pid *pid;     /* the helper, once it runs */
	bool stop;           /* kill it, or do not let it start */
	bool timed_out;
	struct timer_list timer;
	struct completion freed;
};

/* Caller holds h->lock. kill_pid is safe in the timer's softirq. */
static void kel_umh_stop(struct kel_umh *h)
{
	// Set even when there is no pid yet: a helper still on its way to start finds it in
	// kel_umh_init and gives up. Either the pid is visible here or the flag is visible there,
	// since both sides hold the lock.
	h->stop = true;
	if (h->pid)
		kill_pid(h->pid, SIGKILL, 1);
}

static void kel_umh_expire(struct timer_list *t)
{
	struct kel_umh *h = from_timer(h, t, timer);

	spin_lock_bh(&h->lock);
	// Tells a timeout from a fatal signal to the caller, as both go through kel_umh_stop.
	h->timed_out = true;
	kel_umh_stop(h);
	spin_unlock_bh(&h->lock);
}

/* In the new process, before execve: its errno becomes the result. */
static int kel_umh_init(struct subprocess_info *info, struct cred *new)
{
	struct kel_umh *h = info->data;
	int err = 0;

	spin_lock_bh(&h->lock);
	if (h->stop)
		err = h->timed_out ? -ETIMEDOUT : -EINTR;
	else
		h->pid = get_pid(task_pid(current));
	spin_unlock_bh(&h->lock);
	return err;
}

/* Once on every path, as the kernel frees the subprocess_info. */
static void kel_umh_cleanup(struct subprocess_info *info)
{
	struct kel_umh *h = info->data;

	// The last use of the record: once completed, the caller may return and its stack frame is
	// gone.
	complete(&h->freed);
}

int plat_call_usermodehelper(const char *path, const char *const argv[],
			     const char *const envp[], unsigned long timeout)
{
	struct subprocess_info *info;
	struct kel_umh h = {};
	int ret;

	spin_lock_init(&h.lock);
	init_completion(&h.freed);
	info = call_usermodehelper_setup(path, (char **)argv, (char **)envp,
					 GFP_KERNEL, kel_umh_init,
					 kel_umh_cleanup, &h);
	// Nothing was started and the cleanup will not run, so waiting for h.freed here would hang.
	// The timer is not armed yet either.
	if (!info)
		return -ENOMEM;
	timer_setup_on_stack(&h.timer, kel_umh_expire, 0);
	// The timeout is in jiffies and runs from before the launch, so a slow start counts against it
	// too.
	mod_timer(&h.timer, jiffies + timeout);
	ret = call_usermodehelper_exec(info, UMH_WAIT_PROC | UMH_KILLABLE);
	if (ret == -ERESTARTSYS) { /* we were killed while it runs */
		spin_lock_bh(&h.lock);
		kel_umh_stop(&h);
		spin_unlock_bh(&h.lock);
	}
	wait_for_completion(&h.freed);
	// After this the expiry function is neither pending nor running, which makes it safe to drop
	// the pid and leave the stack frame. put_pid accepts NULL, for a helper that did not get as
	// far as recording itself.
	del_timer_sync(&h.timer);
	destroy_timer_on_stack(&h.timer);
	put_pid(h.pid);
	// Checked ahead of ret, which for a helper killed by the timer would be just the wait status
	// of a SIGKILL.
	if (h.timed_out)
		return -ETIMEDOUT;
	return ret == -ERESTARTSYS ? -EINTR : ret;
}

/* ---- Module parameters -------------------------------------------------- */
/* The variables and setters are the logic's; the kernel's param_ops_<type>
 * and param_get_<type> read and print them. */
#define KEL_PARAM_PLAIN(name, var, type, perm, desc) \
	module_param_named(name, var, type, perm);     \
	MODULE_PARM_DESC(name, desc);
/* A bare boolean ("insmod kel_vamo.ko local_switch") means yes, as for the
 * kernel's own bool parameters: the setter then gets NULL. */
#define KEL_PARAM_NOARG_bool KERNEL_PARAM_OPS_FL_NOARG
// Without the flag the kernel refuses a parameter given with no value, so setters for these types
// do not see NULL.
#define KEL_PARAM_NOARG_int 0
#define KEL_PARAM_NOARG_uint 0
#define KEL_PARAM_NOARG_ulong 0
// The type is pasted into three names: the no-argument flag, the kernel's getter and the type
// shown by modinfo. Only the setter comes from the logic.
#define KEL_PARAM_CUSTOM(name, var, type, perm, setter, desc)            \
	static const struct kernel_param_ops kel_param_ops_##name = {      \
		.flags = KEL_PARAM_NOARG_##type,                           \
		.set = setter,                                             \
		.get = param_get_##type,                                   \
	};                                                                 \
	module_param_cb(name, &kel_param_ops_##name, &var, perm);          \
	__MODULE_PARM_TYPE(name, #type);                                   \
	MODULE_PARM_DESC(name, desc);

/* No storage: the logic's getter makes the text. A value on the command
 * line reaches .set, which must exist: it refuses. */
static int kel_param_set_readonly(const char *val, const struct kernel_param *kp)
{
	return -EPERM;
}
// The storage pointer is NULL, so the getter must produce its text without reading the parameter's
// argument.
#define KEL_PARAM_GETTER(name, perm, getter, desc)                        \
	static const struct kernel_param_ops kel_param_ops_##name = {      \
		.set = kel_param_set_readonly,                             \
		.get = getter,                                             \
	};                                                                 \
	module_param_cb(name, &kel_param_ops_##name, NULL, perm);          \
	__MODULE_PARM_TYPE(name, "string");                                \
	MODULE_PARM_DESC(name, desc);

// Each list is handed the macro that declares one parameter of its kind, which keeps the parameter
// tables themselves out of this C code.
KEL_PARAMS_PLAIN(KEL_PARAM_PLAIN)
KEL_PARAMS_CUSTOM(KEL_PARAM_CUSTOM)
KEL_PARAMS_GETTER(KEL_PARAM_GETTER)

/* ---- Module ------------------------------------------------------------- */
static int __init kel_module_init(void)
{
	// A nonzero result makes the load fail, and the exit function is then not called, so the logic
	// has to undo its own partial setup.
	return kel_vamo_init();
}

static void __exit kel_module_exit(void)
{
	kel_vamo_exit();
}

module_init(kel_module_init);
module_exit(kel_module_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kel_vamo: Wi-Fi access point data plane");
MODULE_VERSION(KEL_VAMO_VERSION);
