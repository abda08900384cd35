// SPDX-License-Identifier: GPL-2.0
/*
 * kelfault: drives kel_vamo in the debug guest under injected allocation
 * failures and random control input. Built static for the amd64 guests by
 * tests/kernel/run; the scripts in tests/kernel/guest/faults call it.
 *
 *   kelfault nth-load KO [PARAMS]
 *	Loads KO (finit_module) with the thread's Nth allocation failing
 *	(/proc/thread-self/fail-nth), N = 1, 2, 3 ... until the load no longer
 *	reaches an injected failure. Each round ends loaded (it is unloaded
 *	again) or with a clean error and nothing of the module left: no
 *	/sys/module/kel_vamo, no generic netlink family.
 *
 *   kelfault nth-ctl [--also ERRNO-NAME] NAME REQUEST [UNDO...]
 *	The same for one control request (the module loaded and configured):
 *	a clean round is run first; it must succeed, and the UNDO requests,
 *	run after every success, must bring the state back. Then the request
 *	with the Nth allocation failing, until it no longer reaches one: a
 *	success must leave the state of the clean round, an error the state
 *	before; a dump that completes must be the clean round's. The errors
 *	allowed are ENOMEM and ENOBUFS, and the one --also names (EIO, say,
 *	for a request whose helper program fails). The state:
 *	/proc/net/kel_vamo, the tunnel, MAC and status replies (without the MAC
 *	ages), the network devices and the bound UDP ports.
 *	A request is "COMMAND KEY=VALUE ...": COMMAND as the family names it
 *	in lower case without KEL_CMD_ (add_tunnel, list_tunnels, ...), KEY
 *	one of vlan encap remote local key port eth ifname wlan mac mtu
 *	timeout ls; KEY:=VALUE gives a string without its NUL.
 *
 *   kelfault call REQUEST...
 *	Makes the requests in turn; fails at the first that fails.
 *
 *   kelfault answers ERRNO-NAME REQUEST
 *	Makes the request, which must fail with that error (OK: succeed).
 *
 *   kelfault fuzz SECONDS CORPUS-DIR [SEED]
 *	For SECONDS, sends the corpus's datagrams (byte 0 flags as the model's
 *	control fuzzer reads them, the rest one datagram) and mutations of
 *	them to the kernel through raw NETLINK_GENERIC sockets, from a process
 *	as root and one as uid 65534 side by side, and reads every reply.
 *	Prints how many messages each sent and the distinct errors that came
 *	back.
 *
 * Each prints one line per operation with its count of failure points, and
 * "kelfault: FAIL ..." lines; the exit status is 1 if any round went wrong.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kel_vamo_uapi.h"

static int failures;

static void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	printf("kelfault: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	fflush(stdout);
	va_end(ap);
	failures++;
}

static void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	printf("kelfault: ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	exit(2);
}

/* ---- fail-nth ----------------------------------------------------------- */

static int nth_fd = -1;

static void nth_open(void)
{
	nth_fd = open("/proc/thread-self/fail-nth", O_RDWR);
	if (nth_fd < 0)
		die("no /proc/thread-self/fail-nth: %s", strerror(errno));
}

static void nth_set(unsigned n)
{
	char buf[16];
	int len = snprintf(buf, sizeof(buf), "%u", n);
	if (pwrite(nth_fd, buf, len, 0) != len)
		die("writing fail-nth: %s", strerror(errno));
}

/* Resets fail-nth; says whether the injected failure was reached (the count
 * ran down to 0). */
static int nth_reached(void)
{
	char buf[16] = {0};
	if (pread(nth_fd, buf, sizeof(buf) - 1, 0) <= 0)
		die("reading fail-nth: %s", strerror(errno));
	unsigned left = (unsigned)strtoul(buf, NULL, 10);
	nth_set(0);
	return left == 0;
}

/* ---- Errors seen -------------------------------------------------------- */

struct errors {
	int code[64];
	long count[64];
	int n;
};

static void errors_add(struct errors *e, int code)
{
	for (int i = 0; i < e->n; i++)
		if (e->code[i] == code) {
			e->count[i]++;
			return;
		}
	if (e->n < 64) {
		e->code[e->n] = code;
		e->count[e->n++] = 1;
	}
}

static void errors_print(const struct errors *e)
{
	for (int i = 0; i < e->n; i++)
		printf(" %s%s x%ld", e->code[i] ? "-" : "", e->code[i] ? strerrorname_np(e->code[i]) ?: "?" : "0",
		       e->count[i]);
}

/* ---- Netlink ------------------------------------------------------------ */

struct buf {
	unsigned char *p;
	size_t len, cap;
};

static void buf_add(struct buf *b, const void *data, size_t len)
{
	if (b->len + len > b->cap) {
		b->cap = (b->len + len) * 2 + 256;
		b->p = realloc(b->p, b->cap);
		if (!b->p)
			die("out of memory");
	}
	memcpy(b->p + b->len, data, len);
	b->len += len;
}

static int nl_open(void)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
	if (fd < 0)
		return -errno;
	struct sockaddr_nl sa = {.nl_family = AF_NETLINK};
	if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
		int err = -errno;
		close(fd);
		return err;
	}
	/* Every reply is queued before sendmsg returns; a dump's next rounds
	 * come with the reads. A stuck read is a failure, not a hang. */
	struct timeval tv = {.tv_sec = 10};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

struct msg {
	unsigned char b[4096];
	size_t len;
};

static void msg_start(struct msg *m, uint16_t type, uint8_t cmd, uint16_t flags)
{
	memset(m, 0, sizeof(*m));
	struct nlmsghdr *h = (struct nlmsghdr *)m->b;
	h->nlmsg_type = type;
	h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
	h->nlmsg_seq = 1;
	struct genlmsghdr *g = (struct genlmsghdr *)(m->b + NLMSG_HDRLEN);
	g->cmd = cmd;
	g->version = KEL_GENL_VERSION;
	m->len = NLMSG_HDRLEN + GENL_HDRLEN;
	h->nlmsg_len = m->len;
}

static void msg_attr(struct msg *m, uint16_t type, const void *data, size_t len)
{
	struct nlattr *a = (struct nlattr *)(m->b + m->len);
	if (m->len + NLA_ALIGN(NLA_HDRLEN + len) > sizeof(m->b))
		die("request too long");
	a->nla_type = type;
	a->nla_len = NLA_HDRLEN + len;
	memcpy((unsigned char *)a + NLA_HDRLEN, data, len);
	m->len += NLA_ALIGN(a->nla_len);
	((struct nlmsghdr *)m->b)->nlmsg_len = m->len;
}

static int volatile_attr(unsigned type)
{
	switch (type) {
	case KEL_ATTR_MAC_AGE: case KEL_ATTR_PKT_COUNT: case KEL_ATTR_BYTE_COUNT:
	case KEL_ATTR_TUNNEL_TX_PKTS: case KEL_ATTR_TUNNEL_TX_BYTES: case KEL_ATTR_LOCAL_SW_PKTS:
	case KEL_ATTR_LOCAL_SW_BYTES: case KEL_ATTR_LOCAL_SW_FLOOD_PKTS: case KEL_ATTR_MAC_FLAPS:
	case KEL_ATTR_PPE_HW_TX_PKTS: case KEL_ATTR_PPE_CPU_SUBMIT_PKTS: case KEL_ATTR_PPE_CPU_SUBMIT_BYTES:
	case KEL_ATTR_TX_PKTS: case KEL_ATTR_TX_BYTES: case KEL_ATTR_RX_PKTS: case KEL_ATTR_RX_BYTES:
	case KEL_ATTR_DROPS: case KEL_ATTR_DROP_REASONS:
		return 1;
	}
	return 0;
}

/* nl_call FD MSG REPLIES: sends MSG and reads until the ack, the end of the
 * dump or an error; the replies' attributes go to REPLIES (if given).
 * Returns 0, the error the kernel answered, or that of the socket (*sockerr
 * set then: a reply the kernel could not queue, its outcome unknown). */
static int nl_call(int fd, const struct msg *m, struct buf *replies, int *sockerr)
{
	static unsigned char rb[65536];
	const struct nlmsghdr *req = (const struct nlmsghdr *)m->b;
	*sockerr = 0;
	if (send(fd, m->b, m->len, 0) < 0)
		return -errno;
	for (;;) {
		ssize_t n = recv(fd, rb, sizeof(rb), 0);
		if (n < 0) {
			*sockerr = 1;
			return -errno;
		}
		for (struct nlmsghdr *h = (struct nlmsghdr *)rb; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
			if (h->nlmsg_type == NLMSG_ERROR) {
				struct nlmsgerr *e = NLMSG_DATA(h);
				return e->error;
			}
			if (h->nlmsg_type == NLMSG_DONE)
				return 0;
			if (replies && h->nlmsg_len > NLMSG_HDRLEN + GENL_HDRLEN) {
				const unsigned char *p = (const unsigned char *)h + NLMSG_HDRLEN + GENL_HDRLEN;
				size_t len = h->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN;
				/* The ages and the counters move on while the rounds
				 * run (a neighbour's probe crosses the hooks). */
				for (size_t off = 0; off + NLA_HDRLEN <= len;) {
					const struct nlattr *a = (const struct nlattr *)(p + off);
					if (a->nla_len < NLA_HDRLEN || off + a->nla_len > len)
						break;
					if (!volatile_attr(a->nla_type))
						buf_add(replies, a, NLA_ALIGN(a->nla_len));
					off += NLA_ALIGN(a->nla_len);
				}
				buf_add(replies, "\n", 1);
			}
			if (!(req->nlmsg_flags & NLM_F_DUMP) && !(h->nlmsg_flags & NLM_F_MULTI) && !(req->nlmsg_flags & NLM_F_ACK))
				return 0;
		}
	}
}

static int family_id(void)
{
	int fd = nl_open();
	if (fd < 0)
		return fd;
	struct msg m;
	msg_start(&m, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0);
	((struct genlmsghdr *)(m.b + NLMSG_HDRLEN))->version = 1;
	msg_attr(&m, CTRL_ATTR_FAMILY_NAME, KEL_GENL_NAME, sizeof(KEL_GENL_NAME));
	((struct nlmsghdr *)m.b)->nlmsg_flags = NLM_F_REQUEST;
	static unsigned char rb[16384];
	int id = -ENOENT;
	if (send(fd, m.b, m.len, 0) < 0) {
		id = -errno;
		goto out;
	}
	ssize_t n = recv(fd, rb, sizeof(rb), 0);
	if (n < 0) {
		id = -errno;
		goto out;
	}
	for (struct nlmsghdr *h = (struct nlmsghdr *)rb; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
		if (h->nlmsg_type == NLMSG_ERROR) {
			id = ((struct nlmsgerr *)NLMSG_DATA(h))->error;
			break;
		}
		unsigned char *p = (unsigned char *)h + NLMSG_HDRLEN + GENL_HDRLEN;
		int len = h->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN;
		for (struct nlattr *a = (struct nlattr *)p; len >= NLA_HDRLEN && a->nla_len >= NLA_HDRLEN && a->nla_len <= len;
		     len -= NLA_ALIGN(a->nla_len), a = (struct nlattr *)((unsigned char *)a + NLA_ALIGN(a->nla_len)))
			if (a->nla_type == CTRL_ATTR_FAMILY_ID)
				id = *(uint16_t *)((unsigned char *)a + NLA_HDRLEN);
	}
out:
	close(fd);
	return id;
}

/* ---- Requests by name --------------------------------------------------- */

static const struct {
	const char *name;
	uint8_t cmd;
	int dump;
} commands[] = {
	{"get_status", KEL_CMD_GET_STATUS, 0},     {"dump_macs", KEL_CMD_DUMP_MACS, 1},
	{"flush_macs", KEL_CMD_FLUSH_MACS, 0},     {"set_timeout", KEL_CMD_SET_TIMEOUT, 0},
	{"add_tunnel", KEL_CMD_ADD_TUNNEL, 0},     {"del_tunnel", KEL_CMD_DEL_TUNNEL, 0},
	{"list_tunnels", KEL_CMD_LIST_TUNNELS, 1}, {"set_eth", KEL_CMD_SET_ETH, 0},
	{"create_diag", KEL_CMD_CREATE_DIAG, 0},   {"destroy_diag", KEL_CMD_DESTROY_DIAG, 0},
	{"add_port", KEL_CMD_ADD_PORT, 0},         {"del_port", KEL_CMD_DEL_PORT, 0},
	{"set_tunnel_mtu", KEL_CMD_SET_TUNNEL_MTU, 0},
	{"set_local_switch", KEL_CMD_SET_LOCAL_SWITCH, 0},
	{"del_mac", KEL_CMD_DEL_MAC, 0},
};

enum kind { U8, U16, U32, IPV4, STR, MAC, ENCAP };
static const struct {
	const char *key;
	uint16_t attr;
	enum kind kind;
} keys[] = {
	{"vlan", KEL_ATTR_VLAN_ID, U16},        {"encap", KEL_ATTR_ENCAP_TYPE, ENCAP},
	{"remote", KEL_ATTR_REMOTE_IP, IPV4},   {"local", KEL_ATTR_LOCAL_IP, IPV4},
	{"key", KEL_ATTR_TUNNEL_KEY, U32},      {"port", KEL_ATTR_DST_PORT, U16},
	{"eth", KEL_ATTR_ETH_IFNAME, STR},      {"ifname", KEL_ATTR_PORT_IFNAME, STR},
	{"wlan", KEL_ATTR_WLAN_IFNAME, STR},    {"mac", KEL_ATTR_MAC_ADDR, MAC},
	{"mtu", KEL_ATTR_TUNNEL_MTU, U32},      {"timeout", KEL_ATTR_MAC_TIMEOUT, U32},
	{"ls", KEL_ATTR_LOCAL_SWITCH, U8},
};

static const char *const encaps[] = {"none", "vlan", "vxlan", "gre_udp", "softgre", "geneve"};

/* Builds the request TEXT for family FAMILY; *dump says whether it is one. */
static void request_parse(struct msg *m, int family, const char *text, int *dump)
{
	char copy[512];
	snprintf(copy, sizeof(copy), "%s", text);
	char *save = NULL, *word = strtok_r(copy, " ", &save);
	if (!word)
		die("empty request");
	size_t c = 0;
	while (c < sizeof(commands) / sizeof(commands[0]) && strcmp(commands[c].name, word))
		c++;
	if (c == sizeof(commands) / sizeof(commands[0]))
		die("unknown command '%s'", word);
	*dump = commands[c].dump;
	msg_start(m, family, commands[c].cmd, commands[c].dump ? NLM_F_DUMP : 0);
	while ((word = strtok_r(NULL, " ", &save))) {
		char *val = strchr(word, '=');
		if (!val)
			die("'%s' is not KEY=VALUE", word);
		*val++ = 0;
		/* KEY:=VALUE: a string without its NUL */
		int bare = val - word >= 2 && val[-2] == ':';
		if (bare)
			val[-2] = 0;
		size_t k = 0;
		while (k < sizeof(keys) / sizeof(keys[0]) && strcmp(keys[k].key, word))
			k++;
		if (k == sizeof(keys) / sizeof(keys[0]))
			die("unknown key '%s'", word);
		unsigned long v = strtoul(val, NULL, 0);
		uint8_t u8 = v;
		uint16_t u16 = v;
		uint32_t u32 = v;
		unsigned a, b, cc, d;
		unsigned char mac[6];
		switch (keys[k].kind) {
		case U8: msg_attr(m, keys[k].attr, &u8, 1); break;
		case U16: msg_attr(m, keys[k].attr, &u16, 2); break;
		case U32: msg_attr(m, keys[k].attr, &u32, 4); break;
		case IPV4:
			if (sscanf(val, "%u.%u.%u.%u", &a, &b, &cc, &d) != 4)
				die("'%s' is not an IPv4 address", val);
			u32 = a << 24 | b << 16 | cc << 8 | d;
			msg_attr(m, keys[k].attr, &u32, 4);
			break;
		case STR: msg_attr(m, keys[k].attr, val, strlen(val) + !bare); break;
		case MAC:
			if (sscanf(val, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
				   &mac[5]) != 6)
				die("'%s' is not a MAC address", val);
			msg_attr(m, keys[k].attr, mac, 6);
			break;
		case ENCAP:
			for (u8 = 0; u8 < sizeof(encaps) / sizeof(encaps[0]) && strcmp(encaps[u8], val); u8++)
				;
			if (u8 == sizeof(encaps) / sizeof(encaps[0]))
				die("unknown encapsulation '%s'", val);
			msg_attr(m, keys[k].attr, &u8, 1);
			break;
		}
	}
}

/* ---- State -------------------------------------------------------------- */

static void file_add(struct buf *b, const char *path)
{
	char chunk[4096];
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		buf_add(b, "(none)\n", 7);
		return;
	}
	ssize_t n;
	while ((n = read(fd, chunk, sizeof(chunk))) > 0)
		buf_add(b, chunk, n);
	close(fd);
}

static int name_cmp(const struct dirent **x, const struct dirent **y)
{
	return strcmp((*x)->d_name, (*y)->d_name);
}

/* The local ports of the bound UDP sockets (column 2 of /proc/net/udp). */
static void udp_ports_add(struct buf *b)
{
	FILE *f = fopen("/proc/net/udp", "r");
	char line[512];
	if (!f)
		return;
	while (fgets(line, sizeof(line), f)) {
		char local[64];
		if (sscanf(line, " %*s %63s", local) == 1) {
			buf_add(b, local, strlen(local));
			buf_add(b, " ", 1);
		}
	}
	fclose(f);
	buf_add(b, "\n", 1);
}

static void state(int family, struct buf *b)
{
	static const char *const reads[] = {"list_tunnels", "dump_macs", "get_status"};
	b->len = 0;
	/* Its numbers (counters and ages among them) each as one '#': the
	 * replies have the configuration's. */
	struct buf text = {0};
	file_add(&text, "/proc/net/kel_vamo");
	for (size_t i = 0; i < text.len; i++) {
		int digit = text.p[i] >= '0' && text.p[i] <= '9';
		if (!digit)
			buf_add(b, &text.p[i], 1);
		else if (!i || text.p[i - 1] < '0' || text.p[i - 1] > '9')
			buf_add(b, "#", 1);
	}
	free(text.p);
	struct dirent **names;
	int n = scandir("/sys/class/net", &names, NULL, name_cmp);
	for (int i = 0; i < n; i++) {
		buf_add(b, names[i]->d_name, strlen(names[i]->d_name));
		buf_add(b, " ", 1);
		free(names[i]);
	}
	if (n >= 0)
		free(names);
	buf_add(b, "\n", 1);
	udp_ports_add(b);
	for (size_t i = 0; i < sizeof(reads) / sizeof(reads[0]); i++) {
		struct msg m;
		int dump, se, fd = nl_open();
		request_parse(&m, family, reads[i], &dump);
		int err = fd < 0 ? fd : nl_call(fd, &m, b, &se);
		if (fd >= 0)
			close(fd);
		if (err)
			die("reading the state (%s): %s", reads[i], strerror(-err));
	}
}

static int same(const struct buf *x, const struct buf *y)
{
	return x->len == y->len && !memcmp(x->p, y->p, x->len);
}

/* Where they first differ, for the failure's detail: as text and in hex
 * (the replies' attributes are binary). */
static void show_difference(const struct buf *want, const struct buf *have)
{
	size_t i = 0;
	while (i < want->len && i < have->len && want->p[i] == have->p[i])
		i++;
	size_t from = i > 40 ? i - 40 : 0;
	const struct buf *bs[2] = {want, have};
	for (int k = 0; k < 2; k++) {
		const struct buf *b = bs[k];
		size_t to = b->len - from < 80 ? b->len : from + 80;
		printf("kelfault:   %s at %zu of %zu: ", k ? "have" : "want", i, b->len);
		for (size_t j = from; j < to; j++)
			putchar(b->p[j] >= ' ' && b->p[j] < 127 ? b->p[j] : '.');
		printf("\nkelfault:     ");
		for (size_t j = i >= 8 ? i - 8 : 0; j < i + 24 && j < b->len; j++)
			printf("%02x%s", b->p[j], j + 1 == i ? "|" : " ");
		printf("\n");
	}
}

/* ---- nth-ctl ------------------------------------------------------------ */

/* One call of REQUEST on a socket of its own (a dump cut short dies with it). */
static int call_once(int family, const char *request, struct buf *replies, int *sockerr)
{
	struct msg m;
	int dump, fd = nl_open();
	if (fd < 0)
		die("netlink socket: %s", strerror(-fd));
	request_parse(&m, family, request, &dump);
	int err = nl_call(fd, &m, replies, sockerr);
	close(fd);
	return err;
}

static int undo(int family, char **undos, int n, const char *name)
{
	for (int i = 0; i < n; i++) {
		int se, err = call_once(family, undos[i], NULL, &se);
		if (err) {
			fail("%s: undo '%s': %s", name, undos[i], strerror(-err));
			return -1;
		}
	}
	return 0;
}

static int nth_ctl(const char *name, int also, const char *request, char **undos, int nundo)
{
	int family = family_id();
	if (family < 0)
		die("no family %s: %s", KEL_GENL_NAME, strerror(-family));
	struct buf before = {0}, after = {0}, now = {0}, clean = {0}, replies = {0};
	int dump, se;
	struct msg probe;
	request_parse(&probe, family, request, &dump);

	state(family, &before);
	int err = call_once(family, request, &clean, &se);
	if (err) {
		fail("%s: '%s' fails without injected failures: %s", name, request, strerror(-err));
		return 1;
	}
	state(family, &after);
	if (undo(family, undos, nundo, name))
		return 1;
	state(family, &now);
	if (!same(&now, &before)) {
		fail("%s: the undo requests do not restore the state", name);
		show_difference(&before, &now);
		return 1;
	}

	struct errors errs = {0};
	unsigned n;
	long absorbed = 0;
	nth_open();
	for (n = 1; n < 20000; n++) {
		replies.len = 0;
		int fd = nl_open();
		if (fd < 0)
			die("netlink socket: %s", strerror(-fd));
		nth_set(n);
		err = nl_call(fd, &probe, &replies, &se);
		int reached = nth_reached();
		close(fd);
		if (!reached) {
			if (err)
				fail("%s: round %u: %s without an injected failure", name, n, strerror(-err));
			else
				undo(family, undos, nundo, name);
			break;
		}
		state(family, &now);
		if (!err) {
			absorbed++;
			if (!same(&now, &after)) {
				fail("%s: round %u: succeeded, but the state is not the clean round's", name, n);
				show_difference(&after, &now);
			}
			if (dump && !same(&replies, &clean))
				fail("%s: round %u: the dump completed without some of its entries", name, n);
			if (undo(family, undos, nundo, name))
				break;
			continue;
		}
		errors_add(&errs, -err);
		if (err != -ENOMEM && err != -ENOBUFS && err != -also)
			fail("%s: round %u: %s, not ENOMEM or ENOBUFS%s%s", name, n, strerror(-err), also ? " or " : "",
			     also ? strerrorname_np(also) : "");
		/* A lost reply (the socket's error): done or not, but whole. */
		if (se && same(&now, &after)) {
			if (undo(family, undos, nundo, name))
				break;
			continue;
		}
		if (!same(&now, &before)) {
			fail("%s: round %u failed with %s but left the state changed", name, n, strerror(-err));
			show_difference(&before, &now);
			/* Back to the start, if the undo can. */
			if (undo(family, undos, nundo, name))
				break;
			state(family, &now);
			if (!same(&now, &before))
				break;
		}
	}
	printf("%s: %u failure points (errors:", name, n - 1);
	errors_print(&errs);
	printf("; %ld absorbed)\n", absorbed);
	return failures ? 1 : 0;
}

/* ---- nth-load ----------------------------------------------------------- */

static int module_present(void)
{
	struct stat st;
	return stat("/sys/module/kel_vamo", &st) == 0;
}

static int unload(void)
{
	for (int i = 0; i < 100; i++) {
		if (syscall(SYS_delete_module, "kel_vamo", O_NONBLOCK) == 0)
			return 0;
		if (errno != EAGAIN && errno != EBUSY)
			break;
		usleep(100000);
	}
	fail("unload: %s", strerror(errno));
	return -1;
}

static int nth_load(const char *ko, const char *params)
{
	int fd = open(ko, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		die("%s: %s", ko, strerror(errno));
	if (module_present())
		die("kel_vamo is loaded already");
	struct errors errs = {0};
	long absorbed = 0;
	unsigned n;
	nth_open();
	for (n = 1; n < 20000; n++) {
		nth_set(n);
		int rc = syscall(SYS_finit_module, fd, params, 0);
		int err = rc ? errno : 0;
		int reached = nth_reached();
		if (!reached) {
			if (err)
				fail("load%s%s: round %u: %s without an injected failure", *params ? " " : "", params, n,
				     strerror(err));
			else
				unload();
			break;
		}
		if (!err) {
			absorbed++;
			if (unload())
				break;
			continue;
		}
		errors_add(&errs, err);
		if (err != ENOMEM)
			fail("load: round %u: %s, not ENOMEM", n, strerror(err));
		if (module_present()) {
			fail("load: round %u failed with %s but the module is there", n, strerror(err));
			break;
		}
		int id = family_id();
		if (id != -ENOENT) {
			fail("load: round %u failed but the family answers (%d)", n, id);
			break;
		}
		struct stat st;
		if (stat("/proc/net/kel_vamo", &st) == 0) {
			fail("load: round %u failed but /proc/net/kel_vamo is there", n);
			break;
		}
	}
	printf("load%s%s: %u failure points (errors:", *params ? " " : "", params, n - 1);
	errors_print(&errs);
	printf("; %ld absorbed)\n", absorbed);
	return failures ? 1 : 0;
}

/* ---- fuzz --------------------------------------------------------------- */

struct seed {
	unsigned char *p;
	size_t len;
};

static struct seed *seeds;
static int nseeds;

static void corpus_load(const char *dir)
{
	struct dirent **names;
	int n = scandir(dir, &names, NULL, name_cmp);
	if (n < 0)
		die("%s: %s", dir, strerror(errno));
	seeds = calloc(n, sizeof(*seeds));
	for (int i = 0; i < n; i++) {
		char path[512];
		snprintf(path, sizeof(path), "%s/%s", dir, names[i]->d_name);
		struct buf b = {0};
		struct stat st;
		if (names[i]->d_name[0] != '.' && stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
			file_add(&b, path);
			if (b.len >= 1 + NLMSG_HDRLEN) {
				seeds[nseeds].p = b.p;
				seeds[nseeds++].len = b.len;
			}
		}
		free(names[i]);
	}
	free(names);
	if (!nseeds)
		die("no seeds in %s", dir);
}

static unsigned rnd(unsigned n)
{
	return n ? (unsigned)random() % n : 0;
}

/* Offsets of the attributes of the message at D (after its headers). */
static int attrs_of(unsigned char *d, size_t len, size_t *offs, int max)
{
	int n = 0;
	for (size_t off = NLMSG_HDRLEN + GENL_HDRLEN; off + NLA_HDRLEN <= len && n < max;) {
		struct nlattr *a = (struct nlattr *)(d + off);
		offs[n++] = off;
		if (a->nla_len < NLA_HDRLEN)
			break;
		off += NLA_ALIGN(a->nla_len);
	}
	return n;
}

/* A mutation of a seed: its bytes, its attributes' types, lengths and
 * values, its header's flags and command, several messages in a row. */
static size_t mutate(unsigned char *d, size_t len, size_t cap)
{
	int rounds = 1 + rnd(3);
	for (int r = 0; r < rounds; r++) {
		size_t offs[64];
		int na = attrs_of(d, len, offs, 64);
		struct nlmsghdr *h = (struct nlmsghdr *)d;
		struct genlmsghdr *g = (struct genlmsghdr *)(d + NLMSG_HDRLEN);
		switch (rnd(12)) {
		case 0: d[rnd(len)] ^= 1 << rnd(8); break;
		case 1: d[rnd(len)] = rnd(256); break;
		case 2: if (na) ((struct nlattr *)(d + offs[rnd(na)]))->nla_type = rnd(4) ? rnd(KEL_ATTR_MAX + 2) : rnd(65536); break;
		case 3: if (na) ((struct nlattr *)(d + offs[rnd(na)]))->nla_len += (int)rnd(9) - 4; break;
		case 4: /* nest the rest */
			if (na) ((struct nlattr *)(d + offs[rnd(na)]))->nla_type |= NLA_F_NESTED;
			break;
		case 5: h->nlmsg_flags ^= 1 << rnd(12); break;
		case 6: if (len >= NLMSG_HDRLEN + GENL_HDRLEN) g->cmd = rnd(__KEL_CMD_MAX + 2); break;
		case 7: len = NLMSG_HDRLEN + rnd(len - NLMSG_HDRLEN + 1); h->nlmsg_len = len; break;
		case 8: h->nlmsg_len = len + (int)rnd(9) - 4; break;
		case 9: /* a string without its NUL or over its limit */
			if (na) {
				struct nlattr *a = (struct nlattr *)(d + offs[rnd(na)]);
				if (a->nla_len > NLA_HDRLEN && (unsigned char *)a + a->nla_len <= d + len)
					((unsigned char *)a)[a->nla_len - 1] = 'x';
			}
			break;
		case 10: /* the message twice, in one datagram */
			if (2 * NLMSG_ALIGN(len) <= cap) {
				memmove(d + NLMSG_ALIGN(len), d, len);
				len = NLMSG_ALIGN(len) + len;
			}
			break;
		case 11: /* an attribute appended */
			if (len + 8 + 16 <= cap) {
				len = NLMSG_ALIGN(len);
				struct nlattr *a = (struct nlattr *)(d + len);
				a->nla_type = rnd(KEL_ATTR_MAX + 2);
				a->nla_len = NLA_HDRLEN + rnd(17);
				for (int i = 0; i < 16; i++)
					d[len + NLA_HDRLEN + i] = rnd(4) ? rnd(256) : 0;
				len += NLA_ALIGN(a->nla_len);
				h->nlmsg_len = len;
			}
			break;
		}
	}
	return len;
}

static int fuzz_child(int seconds, int family, const char *who)
{
	static unsigned char d[8192], rb[65536];
	struct errors errs = {0};
	long sent = 0, acks = 0;
	time_t end = time(NULL) + seconds;
	int fd = -1;
	while (time(NULL) < end) {
		if (fd < 0 || rnd(64) == 0) {
			if (fd >= 0)
				close(fd);
			fd = nl_open();
			if (fd < 0)
				die("netlink socket: %s", strerror(-fd));
		}
		const struct seed *s = &seeds[rnd(nseeds)];
		unsigned flags = s->p[0];
		size_t len = s->len - 1;
		memcpy(d, s->p + 1, len);
		if (rnd(8))
			len = mutate(d, len, sizeof(d) / 2);
		/* Every message to kel_vamo, as netlink_rcv_skb walks them (the
		 * seeds that ask so), else to the control family: never another
		 * family, whose requests could take the guest's links down. */
		for (size_t off = 0; len - off >= NLMSG_HDRLEN;) {
			struct nlmsghdr *h = (struct nlmsghdr *)(d + off);
			if ((flags & 2) || h->nlmsg_type != GENL_ID_CTRL)
				h->nlmsg_type = family;
			if (h->nlmsg_len < NLMSG_HDRLEN || h->nlmsg_len > len - off)
				break;
			off += NLMSG_ALIGN(h->nlmsg_len) < len - off ? NLMSG_ALIGN(h->nlmsg_len) : len - off;
		}
		if (send(fd, d, len, 0) < 0)
			errors_add(&errs, errno);
		sent++;
		size_t rlen = flags & 4 ? 4096 : sizeof(rb);
		for (int i = 0; i < 10000; i++) {
			ssize_t n = recv(fd, rb, rlen, MSG_DONTWAIT);
			if (n < 0) {
				if (errno == EAGAIN)
					break;
				errors_add(&errs, errno);
				continue;
			}
			for (struct nlmsghdr *h = (struct nlmsghdr *)rb; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
				if (h->nlmsg_type != NLMSG_ERROR)
					continue;
				int err = -((struct nlmsgerr *)NLMSG_DATA(h))->error;
				if (err)
					errors_add(&errs, err);
				else
					acks++;
			}
		}
	}
	printf("fuzz (%s): %ld messages sent, %ld acknowledged, %d distinct error codes:", who, sent, acks, errs.n);
	errors_print(&errs);
	printf("\n");
	fflush(stdout);
	return 0;
}

static int fuzz(int seconds, const char *dir, unsigned seed)
{
	corpus_load(dir);
	int family = family_id();
	if (family < 0)
		die("no family %s: %s", KEL_GENL_NAME, strerror(-family));
	pid_t pids[2];
	for (int i = 0; i < 2; i++) {
		fflush(stdout);
		pids[i] = fork();
		if (pids[i] < 0)
			die("fork: %s", strerror(errno));
		if (pids[i] == 0) {
			srandom(seed + i);
			if (i == 1 && (setgroups(0, NULL) || setgid(65534) || setuid(65534)))
				die("dropping root: %s", strerror(errno));
			exit(fuzz_child(seconds, family, i ? "uid 65534" : "root"));
		}
	}
	int bad = 0;
	for (int i = 0; i < 2; i++) {
		int st;
		if (waitpid(pids[i], &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st))
			bad = 1;
	}
	if (bad)
		fail("fuzz: a fuzzing process died");
	return failures ? 1 : 0;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc >= 3 && !strcmp(argv[1], "nth-load"))
		return nth_load(argv[2], argc > 3 ? argv[3] : "");
	if (argc >= 4 && !strcmp(argv[1], "nth-ctl")) {
		int also = 0;
		if (argc >= 6 && !strcmp(argv[2], "--also")) {
			for (int e = 1; e < 200 && !also; e++)
				if (strerrorname_np(e) && !strcmp(strerrorname_np(e), argv[3]))
					also = e;
			if (!also)
				die("unknown error name %s", argv[3]);
			argv += 2;
			argc -= 2;
		}
		return nth_ctl(argv[2], also, argv[3], argv + 4, argc - 4);
	}
	if (argc >= 3 && !strcmp(argv[1], "call")) {
		int family = family_id();
		if (family < 0)
			die("no family %s: %s", KEL_GENL_NAME, strerror(-family));
		return undo(family, argv + 2, argc - 2, "call") ? 1 : 0;
	}
	if (argc == 4 && !strcmp(argv[1], "answers")) {
		int family = family_id(), se;
		if (family < 0)
			die("no family %s: %s", KEL_GENL_NAME, strerror(-family));
		int err = call_once(family, argv[3], NULL, &se);
		const char *have = err ? strerrorname_np(-err) : "OK";
		if (strcmp(have, argv[2]))
			fail("'%s' answered %s, not %s", argv[3], have ? have : "?", argv[2]);
		return failures ? 1 : 0;
	}
	if (argc >= 4 && !strcmp(argv[1], "fuzz"))
		return fuzz(atoi(argv[2]), argv[3], argc > 4 ? (unsigned)strtoul(argv[4], NULL, 0) : (unsigned)time(NULL));
	fprintf(stderr, "usage: kelfault nth-load KO [PARAMS] | nth-ctl [--also E] NAME REQUEST [UNDO...] | call REQUEST... | answers ERRNO REQUEST | fuzz SECONDS CORPUS [SEED]\n");
	return 2;
}
