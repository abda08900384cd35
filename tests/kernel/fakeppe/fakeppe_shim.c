// SPDX-License-Identifier: GPL-2.0
/*
 * kel_fakeppe.ko: a simulated packet engine for kel_vamo's tests in a real
 * kernel. The engine is the simulator core of tests/support/ppe_sim (C++,
 * freestanding); this shim gives it the kernel (lock, context, devices,
 * frames), exports its required entry points for kel_vamo to bind, and
 * offers the guest scripts a control directory in debugfs:
 *
 *   /sys/kernel/debug/kel_fakeppe/
 *     state     the engine's objects: tunnels and their decap entries, bridges
 *               with their members and FDB entries, VSIs, virtual ports, ...
 *     trace     every call with its arguments; "clear" empties it
 *     ports     the port map, "DEV NUM" a line; "DEV -" removes one
 *     faults    "ENTRY COUNT [SKIP [RC]] [dev=DEV]" fails calls (COUNT 0:
 *               all); "clear"
 *     pause     "ENTRY [SECONDS]": the next call of ENTRY waits until
 *               "resume" (or the timeout); reads idle/armed/paused/resumed/
 *               timed-out and the entry
 *     inject    "src|dest VP HEX": an exception frame (Ethernet header on)
 *               for the tunnel of VP, delivered from a tasklet under RCU
 *     counters  VP transmit and rule counters; "vp VP tx N" sets one,
 *               "hit MAC src|dst PACKETS BYTES" counts client frames
 *     knobs     the engine's open choices, "NAME VALUE"; "revoke DEV" and
 *               "restore DEV" a member's validity
 *     check     what the engine still holds and every broken rule: empty
 *               when all is well
 *
 * It catches the logic's mistakes rather than hiding them: it holds no
 * reference on any device, reads the name of every device it is handed (a
 * stale pointer trips KASAN), calls might_sleep() in every entry point but
 * vp_tx, and warns as soon as a rule of the engine's contract is broken —
 * RTNL missing where it is needed, a device unregistering while the engine
 * still holds it (but for a WLAN member or a lease kel_vamo still lets go
 * while its reference keeps the device), and the simulator's other checks.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/debugfs.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/rtnetlink.h>
#include <linux/skbuff.h>
#include <linux/interrupt.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>
#include <linux/mm.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
#include <linux/ctype.h>
#include <linux/if_bridge.h>
#include <net/net_namespace.h>

#include "kel_fakeppe.h"

/* ---- The kernel, for the engine ----------------------------------------- */

static DEFINE_SPINLOCK(kfp_spin);

void kfp_lock(void)
{
	spin_lock_bh(&kfp_spin);
}

void kfp_unlock(void)
{
	spin_unlock_bh(&kfp_spin);
}

const char *kfp_atomic_reason(void)
{
	might_sleep();
	if (in_hardirq())
		return "hard interrupt";
	if (in_serving_softirq())
		return "softirq";
	if (irqs_disabled())
		return "interrupts off";
	if (in_atomic())
		return "preemption or bottom halves off";
	if (rcu_preempt_depth())
		return "RCU read side";
	return NULL;
}

bool kfp_rtnl_held(void)
{
	return rtnl_is_locked() && lockdep_rtnl_is_held();
}

const char *kfp_dev_name(const struct net_device *dev)
{
	/* An access of the device itself, so a freed one is reported. */
	return READ_ONCE(dev->name[0]) ? dev->name : "";
}

bool kfp_dev_is_bridge(const struct net_device *dev)
{
	return netif_is_bridge_master(dev);
}

unsigned int kfp_frame_len(const struct sk_buff *skb)
{
	return skb->len;
}

void kfp_frame_set_dev(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
}

void kfp_free_frame(struct sk_buff *skb)
{
	kfree_skb(skb);
}

bool kfp_rcu_held(void)
{
	return rcu_read_lock_any_held();
}

bool kfp_frame_at_mac_header(const struct sk_buff *skb)
{
	return skb_mac_header_was_set(skb) && skb_mac_header(skb) == skb->data;
}

unsigned int kfp_frame_gso_size(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_size;
}

bool kfp_frame_csum_partial(const struct sk_buff *skb)
{
	return skb->ip_summed == CHECKSUM_PARTIAL;
}

void kfp_report(const char *violation)
{
	WARN(1, "kel_fakeppe: violation: %s\n", violation);
}

/* ---- The pause point --------------------------------------------------------- */

enum kfp_pause_state { KFP_IDLE, KFP_ARMED, KFP_PAUSED, KFP_RESUMED, KFP_TIMED_OUT };
static const char *const kfp_pause_names[] = { "idle", "armed", "paused", "resumed", "timed-out" };

static DEFINE_SPINLOCK(kfp_pause_lock);
static DECLARE_WAIT_QUEUE_HEAD(kfp_pause_wq);
static enum kfp_pause_state kfp_pause_state;
static char kfp_pause_entry[48];
static unsigned int kfp_pause_seconds;
static bool kfp_resumed;

void kfp_pause_here(const char *entry)
{
	long left;

	might_sleep();
	spin_lock(&kfp_pause_lock);
	kfp_pause_state = KFP_PAUSED;
	kfp_resumed = false;
	strscpy(kfp_pause_entry, entry, sizeof(kfp_pause_entry));
	spin_unlock(&kfp_pause_lock);
	pr_info("kel_fakeppe: paused in %s\n", entry);
	/* An idle wait: a long pause is the test's, not a hung task. */
	left = wait_event_idle_timeout(kfp_pause_wq, READ_ONCE(kfp_resumed), kfp_pause_seconds * HZ);
	spin_lock(&kfp_pause_lock);
	kfp_pause_state = left ? KFP_RESUMED : KFP_TIMED_OUT;
	spin_unlock(&kfp_pause_lock);
	pr_info("kel_fakeppe: %s in %s\n", left ? "resumed" : "pause timed out", entry);
}

static void kfp_resume(void)
{
	WRITE_ONCE(kfp_resumed, true);
	wake_up_all(&kfp_pause_wq);
}

/* ---- Exception delivery ---------------------------------------------------------- */

static unsigned long kfp_delivered;

static void kfp_deliver_tasklet(struct tasklet_struct *t)
{
	unsigned int n;

	rcu_read_lock();
	n = kfp_deliver();
	rcu_read_unlock();
	WRITE_ONCE(kfp_delivered, kfp_delivered + n);
}

static DECLARE_TASKLET(kfp_tasklet, kfp_deliver_tasklet);

/* ---- debugfs ------------------------------------------------------------------------ */

#define KFP_VIEW_MAX (128 * 1024)
#define KFP_CMD_MAX (16 * 1024)

struct kfp_view {
	size_t len;
	char text[];
};

typedef unsigned int (*kfp_show_fn)(char *buf, unsigned int len);

/* A file's text, made once at open: what one read(2) loop sees is one
 * snapshot. Device names are read under RTNL (see kel_fakeppe.h). */
static int kfp_view_open(struct inode *inode, struct file *file, kfp_show_fn show)
{
	struct kfp_view *v = kvmalloc(sizeof(*v) + KFP_VIEW_MAX, GFP_KERNEL);
	unsigned int n;

	if (!v)
		return -ENOMEM;
	rtnl_lock();
	n = show(v->text, KFP_VIEW_MAX);
	rtnl_unlock();
	v->len = min_t(size_t, n, KFP_VIEW_MAX - 1);
	file->private_data = v;
	return nonseekable_open(inode, file);
}

static ssize_t kfp_view_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct kfp_view *v = file->private_data;

	return v ? simple_read_from_buffer(buf, count, ppos, v->text, v->len) : 0;
}

static int kfp_view_release(struct inode *inode, struct file *file)
{
	kvfree(file->private_data);
	return 0;
}

/* Copies a command from user space, NUL-terminated; the caller frees it. */
static char *kfp_cmd(const char __user *ubuf, size_t count)
{
	if (count > KFP_CMD_MAX)
		return ERR_PTR(-E2BIG);
	return memdup_user_nul(ubuf, count);
}

/* The next whitespace-separated word of *s, NUL-terminated in place. */
static char *kfp_word(char **s)
{
	char *w = skip_spaces(*s), *e = w;

	while (*e && !isspace(*e))
		e++;
	if (*e)
		*e++ = 0;
	*s = e;
	return *w ? w : NULL;
}

/* Looks a device up by name for the engine's tables: only its address is
 * kept, so no reference; RTNL held by the caller. */
static struct net_device *kfp_dev_by_name(const char *name)
{
	ASSERT_RTNL();
	return __dev_get_by_name(&init_net, name);
}

#define KFP_VIEW_FOPS(name, show, write_fn)                                                \
	static int kfp_##name##_open(struct inode *inode, struct file *file)               \
	{                                                                                  \
		return kfp_view_open(inode, file, show);                                   \
	}                                                                                  \
	static const struct file_operations kfp_##name##_fops = {                          \
		.owner = THIS_MODULE,                                                      \
		.open = kfp_##name##_open,                                                 \
		.read = kfp_view_read,                                                     \
		.write = write_fn,                                                         \
		.release = kfp_view_release,                                               \
		.llseek = no_llseek,                                                       \
	}

/* Every line of a write, through fn(line); stops at the first error. */
static ssize_t kfp_lines(const char __user *ubuf, size_t count, int (*fn)(char *line))
{
	char *cmd = kfp_cmd(ubuf, count), *p, *line;
	int rc = 0;

	if (IS_ERR(cmd))
		return PTR_ERR(cmd);
	p = cmd;
	while (!rc && (line = strsep(&p, "\n")) != NULL)
		if (*skip_spaces(line))
			rc = fn(line);
	kfree(cmd);
	return rc ? rc : count;
}

/* ports: "DEV NUM" or "DEV -" */
static int kfp_ports_line(char *line)
{
	char *name = kfp_word(&line), *num = kfp_word(&line);
	struct net_device *dev;
	int n = 0, rc = 0;

	if (!name || !num || kfp_word(&line))
		return -EINVAL;
	if (strcmp(num, "-") && kstrtoint(num, 0, &n))
		return -EINVAL;
	rtnl_lock();
	dev = kfp_dev_by_name(name);
	if (!dev)
		rc = -ENODEV;
	else if (!strcmp(num, "-"))
		kfp_clear_port(dev);
	else
		kfp_set_port(dev, n);
	rtnl_unlock();
	return rc;
}

static ssize_t kfp_ports_write(struct file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
	return kfp_lines(ubuf, count, kfp_ports_line);
}

/* faults: "ENTRY COUNT [SKIP [RC]] [dev=DEV]" or "clear" */
static int kfp_faults_line(char *line)
{
	char *entry = kfp_word(&line), *w;
	u32 nums[2] = { 0, 0 };
	unsigned int n = 0;
	int rc = 0, err;
	bool has_rc = false;
	struct net_device *dev = NULL;
	const char *dev_name = NULL;

	if (!entry)
		return -EINVAL;
	if (!strcmp(entry, "clear")) {
		kfp_clear_faults();
		return 0;
	}
	while ((w = kfp_word(&line)) != NULL) {
		if (!strncmp(w, "dev=", 4))
			dev_name = w + 4;
		else if (n < 2 && !kstrtou32(w, 0, &nums[n]))
			n++;
		else if (n == 2 && !has_rc && !kstrtoint(w, 0, &rc))
			has_rc = true;
		else
			return -EINVAL;
	}
	if (n < 1)
		return -EINVAL;
	rtnl_lock();
	if (dev_name) {
		dev = kfp_dev_by_name(dev_name);
		if (!dev) {
			rtnl_unlock();
			return -ENODEV;
		}
	}
	err = kfp_fail(entry, nums[0], nums[1], dev, has_rc, rc);
	rtnl_unlock();
	return err;
}

static ssize_t kfp_faults_write(struct file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
	return kfp_lines(ubuf, count, kfp_faults_line);
}

static int kfp_trace_line(char *line)
{
	char *w = kfp_word(&line);

	if (!w || strcmp(w, "clear"))
		return -EINVAL;
	kfp_clear_trace();
	return 0;
}

static ssize_t kfp_trace_write(struct file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
	return kfp_lines(ubuf, count, kfp_trace_line);
}

/* counters: "vp VP tx N" or "hit MAC src|dst PACKETS BYTES" */
static int kfp_counters_line(char *line)
{
	char *what = kfp_word(&line);

	if (!what)
		return -EINVAL;
	if (!strcmp(what, "vp")) {
		char *vp = kfp_word(&line), *tx = kfp_word(&line), *n = kfp_word(&line);
		s32 v;
		u32 pkts;

		if (!vp || !tx || strcmp(tx, "tx") || !n || kfp_word(&line) || kstrtos32(vp, 0, &v) ||
		    kstrtou32(n, 0, &pkts))
			return -EINVAL;
		return kfp_set_vp_tx(v, pkts);
	}
	if (!strcmp(what, "hit")) {
		char *mac = kfp_word(&line), *dir = kfp_word(&line), *p = kfp_word(&line), *b = kfp_word(&line);
		u8 addr[ETH_ALEN];
		u32 pkts;
		u64 bytes;

		if (!mac || !dir || !p || !b || kfp_word(&line) || !mac_pton(mac, addr) ||
		    (strcmp(dir, "src") && strcmp(dir, "dst")) || kstrtou32(p, 0, &pkts) || kstrtou64(b, 0, &bytes))
			return -EINVAL;
		kfp_count(addr, !strcmp(dir, "dst"), pkts, bytes);
		return 0;
	}
	return -EINVAL;
}

static ssize_t kfp_counters_write(struct file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
	return kfp_lines(ubuf, count, kfp_counters_line);
}

/* knobs: "NAME VALUE", "revoke DEV", "restore DEV" */
static int kfp_knobs_line(char *line)
{
	char *name = kfp_word(&line), *value = kfp_word(&line);
	u32 v;

	if (!name || !value || kfp_word(&line))
		return -EINVAL;
	if (!strcmp(name, "revoke") || !strcmp(name, "restore")) {
		struct net_device *dev;

		rtnl_lock();
		dev = kfp_dev_by_name(value);
		if (dev)
			kfp_revoke(dev, !strcmp(name, "revoke"));
		rtnl_unlock();
		return dev ? 0 : -ENODEV;
	}
	if (kstrtou32(value, 0, &v)) {
		s32 s;

		if (kstrtos32(value, 0, &s))
			return -EINVAL;
		v = (u32)s;
	}
	return kfp_set_knob(name, v);
}

static ssize_t kfp_knobs_write(struct file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
	return kfp_lines(ubuf, count, kfp_knobs_line);
}

KFP_VIEW_FOPS(state, kfp_show_state, NULL);
KFP_VIEW_FOPS(check, kfp_show_check, NULL);
KFP_VIEW_FOPS(ports, kfp_show_ports, kfp_ports_write);
KFP_VIEW_FOPS(trace, kfp_show_trace, kfp_trace_write);
KFP_VIEW_FOPS(faults, kfp_show_faults, kfp_faults_write);
KFP_VIEW_FOPS(knobs, kfp_show_knobs, kfp_knobs_write);

static unsigned int kfp_show_counters_all(char *buf, unsigned int len)
{
	unsigned int n = kfp_show_counters(buf, len);

	if (n < len)
		n += scnprintf(buf + n, len - n, "exceptions delivered %lu pending %u\n", READ_ONCE(kfp_delivered),
			       kfp_pending());
	return n;
}
KFP_VIEW_FOPS(counters, kfp_show_counters_all, kfp_counters_write);

/* pause */
static ssize_t kfp_pause_read(struct file *f, char __user *ubuf, size_t count, loff_t *ppos)
{
	char buf[80];
	int n;

	spin_lock(&kfp_pause_lock);
	n = scnprintf(buf, sizeof(buf), "%s%s%s\n", kfp_pause_names[kfp_pause_state],
		      kfp_pause_state == KFP_IDLE ? "" : " ", kfp_pause_state == KFP_IDLE ? "" : kfp_pause_entry);
	spin_unlock(&kfp_pause_lock);
	return simple_read_from_buffer(ubuf, count, ppos, buf, n);
}

static ssize_t kfp_pause_write(struct file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
	char *cmd = kfp_cmd(ubuf, count), *p, *entry, *secs;
	unsigned int s = 60;
	int rc = 0;

	if (IS_ERR(cmd))
		return PTR_ERR(cmd);
	p = cmd;
	entry = kfp_word(&p);
	secs = kfp_word(&p);
	if (!entry || kfp_word(&p) || (secs && (kstrtouint(secs, 0, &s) || !s || s > 600))) {
		rc = -EINVAL;
	} else if (!strcmp(entry, "resume")) {
		kfp_pause_disarm();
		kfp_resume();
	} else {
		spin_lock(&kfp_pause_lock);
		if (kfp_pause_state == KFP_PAUSED) {
			rc = -EBUSY;
		} else {
			kfp_pause_state = KFP_ARMED;
			kfp_pause_seconds = s;
			strscpy(kfp_pause_entry, entry, sizeof(kfp_pause_entry));
		}
		spin_unlock(&kfp_pause_lock);
		if (!rc)
			rc = kfp_pause_arm(entry);
		if (rc) {
			spin_lock(&kfp_pause_lock);
			if (kfp_pause_state == KFP_ARMED)
				kfp_pause_state = KFP_IDLE;
			spin_unlock(&kfp_pause_lock);
		}
	}
	kfree(cmd);
	return rc ? rc : count;
}

static const struct file_operations kfp_pause_fops = {
	.owner = THIS_MODULE,
	.open = nonseekable_open,
	.read = kfp_pause_read,
	.write = kfp_pause_write,
	.llseek = no_llseek,
};

/* inject: "src|dest VP HEX" */
static int kfp_hex_val(char c)
{
	return isxdigit(c) ? hex_to_bin(c) : -1;
}

static ssize_t kfp_inject_write(struct file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
	char *cmd = kfp_cmd(ubuf, count), *p, *kind, *vp_s;
	struct net_device *dev;
	struct sk_buff *skb = NULL;
	size_t n = 0;
	s32 vp;
	int rc = 0;
	bool src;

	if (IS_ERR(cmd))
		return PTR_ERR(cmd);
	p = cmd;
	kind = kfp_word(&p);
	vp_s = kfp_word(&p);
	if (!kind || !vp_s || (strcmp(kind, "src") && strcmp(kind, "dest")) || kstrtos32(vp_s, 0, &vp)) {
		rc = -EINVAL;
		goto out;
	}
	src = !strcmp(kind, "src");
	skb = alloc_skb(LL_MAX_HEADER + strlen(p) / 2 + 1, GFP_KERNEL);
	if (!skb) {
		rc = -ENOMEM;
		goto out;
	}
	skb_reserve(skb, LL_MAX_HEADER);
	for (; *p; p++) {
		int hi, lo;

		if (isspace(*p) || *p == ':')
			continue;
		hi = kfp_hex_val(p[0]);
		lo = hi < 0 ? -1 : kfp_hex_val(p[1]);
		if (lo < 0) {
			rc = -EINVAL;
			goto out;
		}
		skb_put_u8(skb, (u8)(hi << 4 | lo));
		p++;
		n++;
	}
	if (n < ETH_HLEN) {
		rc = -EINVAL;
		goto out;
	}
	/* As the engine hands it over: data at the Ethernet header. */
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb->protocol = eth_hdr(skb)->h_proto;
	dev = kfp_tunnel_dev(vp);
	if (!dev) {
		rc = -ENOENT;
		goto out;
	}
	/* The engine takes the frame either way. */
	if (!kfp_inject(dev, src, skb))
		rc = -ENOENT;
	skb = NULL;
	tasklet_schedule(&kfp_tasklet);
out:
	kfree_skb(skb);
	kfree(cmd);
	return rc ? rc : count;
}

static const struct file_operations kfp_inject_fops = {
	.owner = THIS_MODULE,
	.open = nonseekable_open,
	.write = kfp_inject_write,
	.llseek = no_llseek,
};

static struct dentry *kfp_dir;

static void kfp_debugfs_init(void)
{
	kfp_dir = debugfs_create_dir("kel_fakeppe", NULL);
	debugfs_create_file("state", 0400, kfp_dir, NULL, &kfp_state_fops);
	debugfs_create_file("check", 0400, kfp_dir, NULL, &kfp_check_fops);
	debugfs_create_file("ports", 0600, kfp_dir, NULL, &kfp_ports_fops);
	debugfs_create_file("trace", 0600, kfp_dir, NULL, &kfp_trace_fops);
	debugfs_create_file("faults", 0600, kfp_dir, NULL, &kfp_faults_fops);
	debugfs_create_file("knobs", 0600, kfp_dir, NULL, &kfp_knobs_fops);
	debugfs_create_file("counters", 0600, kfp_dir, NULL, &kfp_counters_fops);
	debugfs_create_file("pause", 0600, kfp_dir, NULL, &kfp_pause_fops);
	debugfs_create_file("inject", 0200, kfp_dir, NULL, &kfp_inject_fops);
}

/* ---- Devices going ---------------------------------------------------------------------- */

static int kfp_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	if (event == NETDEV_UNREGISTER)
		kfp_device_gone(netdev_notifier_info_to_dev(ptr));
	return NOTIFY_DONE;
}

static struct notifier_block kfp_netdev_nb = {
	.notifier_call = kfp_netdev_event,
};

/* ---- The exports --------------------------------------------------------------------------- */

/* The required group, for kel_vamo to bind by name (GPL-only, as a stable
 * kernel's __symbol_get finds only those). */
#define KFP_EXPORT(name, ret, args) EXPORT_SYMBOL_GPL(name);
KEL_PPE_REQUIRED_SYMS(KFP_EXPORT)
#undef KFP_EXPORT

/* The optional group is exported by kel_fakeppe_opt.ko, which may or may
 * not be loaded: an export cannot be withdrawn from a loaded module. */
#define KFP_OPT_INIT(name, ret, args) .name = name,
const struct kel_fakeppe_opt_ops kel_fakeppe_opt_ops = { KEL_PPE_OPTIONAL_SYMS(KFP_OPT_INIT) };
#undef KFP_OPT_INIT
EXPORT_SYMBOL_GPL(kel_fakeppe_opt_ops);

static int __init kfp_init(void)
{
	int rc;

	kfp_engine_reset();
	rc = register_netdevice_notifier(&kfp_netdev_nb);
	if (rc)
		return rc;
	kfp_debugfs_init();
	pr_info("kel_fakeppe: simulated engine ready\n");
	return 0;
}

static void __exit kfp_exit(void)
{
	char *left = kvmalloc(KFP_VIEW_MAX, GFP_KERNEL);

	debugfs_remove_recursive(kfp_dir);
	unregister_netdevice_notifier(&kfp_netdev_nb);
	tasklet_kill(&kfp_tasklet);
	/* Whoever bound the engine has let it go: nothing may be left in it. */
	if (left) {
		rtnl_lock();
		kfp_show_check(left, KFP_VIEW_MAX);
		rtnl_unlock();
		WARN(left[0], "kel_fakeppe: unloaded holding:\n%s", left);
		kvfree(left);
	}
	kfp_engine_drop_pending();
	pr_info("kel_fakeppe: unloaded\n");
}

module_init(kfp_init);
module_exit(kfp_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kel_vamo tests: a simulated packet engine (required entry points)");
