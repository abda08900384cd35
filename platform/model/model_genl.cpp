// SPDX-License-Identifier: GPL-2.0
// Model generic netlink: families, the controller (nlctrl), NETLINK_GENERIC
// sockets of processes, and the path of a request's bytes to a handler and
// of the replies' bytes back, as Linux 6.1 has them (net/netlink/genetlink.c,
// net/netlink/af_netlink.c, lib/nlattr.c). Messages are real netlink bytes:
// nlmsghdr, genlmsghdr and attributes in host order.
//
// Sockets are of the initial namespace. Errors come back with the whole
// request unless the socket set NETLINK_CAP_ACK, and with the extended
// acknowledgement's message, offending attribute and missing attribute type
// when it set NETLINK_EXT_ACK (NLMSGERR_ATTR_POLICY, the policy of a rejected
// attribute, is left out). 64-bit attributes get no pad attribute, as on
// the architectures with efficient unaligned access (x86-64, arm64).
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "model.h"
#include "model_internal.h"

using namespace model::detail;

namespace {

// SKB_WITH_OVERHEAD on x86-64 (4 KiB pages; skb_shared_info takes 320 bytes).
constexpr std::size_t skb_with_overhead(std::size_t x) { return x - 320; }
constexpr std::size_t nlmsg_goodsize = skb_with_overhead(4096);   // NLMSG_GOODSIZE
constexpr std::size_t nlmsg_default_size = nlmsg_goodsize - NLMSG_HDRLEN;
constexpr std::size_t max_recvmsg_cap = skb_with_overhead(32768); // netlink_recvmsg
constexpr std::size_t sock_buf = 212992; // net.core.{r,w}mem_default
constexpr unsigned int genl_hdrlen = NLMSG_ALIGN(sizeof(genlmsghdr)); // GENL_HDRLEN
constexpr std::uint16_t genl_start_alloc = GENL_ID_PMCRAID + 1;     // GENL_START_ALLOC
constexpr std::uint16_t genl_max_id = 1023;                         // GENL_MAX_ID
constexpr unsigned char nla_reject = 0xff; // NLA_REJECT, only in the reject-all policy

constexpr std::size_t nla_hdrlen = NLA_HDRLEN;
constexpr std::size_t nla_align(std::size_t n) { return NLA_ALIGN(n); }
constexpr std::size_t nla_total_size(std::size_t payload) { return nla_align(nla_hdrlen + payload); }
constexpr std::size_t nlmsg_msg_size(std::size_t payload) { return NLMSG_HDRLEN + payload; }
constexpr std::size_t nlmsg_total_size(std::size_t payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }

// genl_policy_reject_all: a family without a policy takes no attribute.
const plat_nla_policy reject_all[2] = {{nla_reject, 0}, {nla_reject, 0}};

// struct genl_family, as registered.
struct family {
	std::string name;
	std::uint16_t id = 0;
	unsigned int version = 0;
	unsigned int maxattr = 0;
	const plat_nla_policy *policy = nullptr;
	std::vector<plat_genl_op> ops;
	unsigned char resv_start_op = 0; // commands from here on: strict header and attributes
	bool liberal = false;            // GENL_DONT_VALIDATE_STRICT on every operation
	bool ours = false;               // registered through plat_genl_register_family
	bool module = false;             // dumps pin the logic's module (family->module)
	bool parallel = false;           // parallel_ops: no genl_mutex around its handlers
	std::atomic<int> dumps{0};       // dumps running (each holds a module reference)
	std::vector<plat_genl_mcgrp> mcgrps;
	std::vector<std::string> mcgrp_names; // mcgrps[i].name points here
	unsigned int mcgrp_offset = 0;        // group number of mcgrps[0]
};

// struct netlink_ext_ack: what a request's handling says about its refusal.
struct ext_ack {
	const char *msg = nullptr;
	const nlattr *bad_attr = nullptr;
	std::uint16_t miss_type = 0;
};

} // namespace

// struct genl_info: what a request handler sees.
struct genl_info {
	std::uint32_t snd_seq;
	std::uint32_t snd_portid;
	const family *fam;
	const nlmsghdr *nlhdr;
	std::vector<const nlattr *> attrs; // maxattr + 1
	ext_ack *extack;
};

// struct netlink_callback with genl_dumpit_info: one running dump.
struct netlink_callback {
	long args[6];
	std::uint32_t portid; // NETLINK_CB(cb->skb).portid
	std::uint32_t seq;    // cb->nlh->nlmsg_seq
	family *fam;
	plat_genl_op op;
	std::vector<std::uint8_t> request; // cb->skb: the request is kept while the dump runs
};

// struct sk_buff of a netlink message: its data and its fixed room.
struct plat_genl_msg {
	std::vector<std::uint8_t> data; // reserved up front: pointers into it stay valid
	std::size_t room;
};

namespace {

// struct netlink_sock of a process's NETLINK_GENERIC socket.
struct nl_sock {
	std::uint32_t portid;
	bool net_admin;
	std::atomic<bool> ext_ack{false}; // NETLINK_EXT_ACK
	std::atomic<bool> cap_ack{false}; // NETLINK_CAP_ACK

	std::mutex cb_mutex; // nlk->cb_mutex
	bool cb_running = false;
	netlink_callback cb{};
	int dump_done_errno = 0;
	std::size_t max_recvmsg_len = 0;

	std::mutex queue_lock; // sk_receive_queue
	std::deque<std::unique_ptr<plat_genl_msg>> queue;
	std::size_t rmem = 0; // sk_rmem_alloc, counted as the buffers' room
	int sk_err = 0;
	std::size_t rcvbuf = sock_buf; // sk_rcvbuf (multicast delivery only)
	bool congested = false;        // NETLINK_S_CONGESTED
	bool no_enobufs = false;       // NETLINK_F_RECV_NO_ENOBUFS
	long drops = 0;                // sk_drops

	std::uint64_t groups = 0; // nlk->groups: bit g - 1 for group g (nl_table_lock)
};

// cb_lock: taken for reading around a sendmsg's messages (genl_rcv), for
// writing by (un)registration. genl_mutex: every handler and dump round of a
// family that is not parallel, and (un)registration.
std::shared_mutex cb_lock;
std::mutex genl_mutex;
std::map<std::uint16_t, std::unique_ptr<family>> families; // genl_fam_idr
std::uint16_t next_id = genl_start_alloc;

std::mutex nl_table_lock;
std::map<std::uint32_t, std::shared_ptr<nl_sock>> nl_table;
std::uint32_t next_portid = 1000;

// Multicast groups (mc_groups, one long of them: nlk->ngroups is 64). 0 and
// 1 are never handed out, 16 is nlctrl's, 17 and 18 are reserved.
constexpr unsigned int nl_groups = 64;
constexpr std::uint64_t mc_group_start = 0x3 | 1ull << GENL_ID_CTRL | 1ull << GENL_ID_VFS_DQUOT |
					 1ull << GENL_ID_PMCRAID;
std::uint64_t mc_groups = mc_group_start; // genl_mutex
// netlink_has_listeners without a lock: members per group (nl_table_lock
// for writing), and each registered family's first group by its desc.
std::atomic<unsigned int> group_members[nl_groups + 1];
// A family's first group by its desc, read without a lock (learning asks in
// softirq, as the kernel's bitmap test does); written under genl_mutex.
struct mc_slot {
	std::atomic<const plat_genl_family_desc *> desc{nullptr};
	std::atomic<unsigned int> offset{0};
};
mc_slot mc_slots[8];

void mc_slot_set(const plat_genl_family_desc *desc, unsigned int offset)
{
	for (mc_slot &m : mc_slots) {
		if (m.desc.load(std::memory_order_relaxed))
			continue;
		m.offset.store(offset, std::memory_order_relaxed);
		m.desc.store(desc, std::memory_order_release);
		return;
	}
	die("more than %zu families with multicast groups", std::size(mc_slots));
}

void mc_slot_clear(const plat_genl_family_desc *desc)
{
	for (mc_slot &m : mc_slots)
		if (!desc || m.desc.load(std::memory_order_relaxed) == desc)
			m.desc.store(nullptr, std::memory_order_release);
}

family *find_byname(std::string_view name)
{
	for (auto &[id, f] : families)
		if (f->name == name)
			return f.get();
	return nullptr;
}

family *find_byid(std::uint16_t id)
{
	auto it = families.find(id);
	return it == families.end() ? nullptr : it->second.get();
}

const plat_genl_op *find_op(const family &f, unsigned char cmd)
{
	for (const plat_genl_op &op : f.ops)
		if (op.cmd == cmd)
			return &op;
	return nullptr;
}

// idr_alloc_cyclic over [GENL_START_ALLOC, GENL_MAX_ID].
int alloc_id()
{
	for (int n = 0; n <= genl_max_id - genl_start_alloc; ++n) {
		std::uint16_t id = next_id;
		next_id = id == genl_max_id ? genl_start_alloc : id + 1;
		if (!families.count(id))
			return id;
	}
	return -ENOSPC;
}

// ---- Message buffers (nlmsg_new, nlmsg_put, nla_put) ------------------------

plat_genl_msg *msg_alloc(std::size_t room)
{
	auto *m = new plat_genl_msg;
	m->room = room;
	m->data.reserve(room);
	return m;
}

std::size_t tailroom(const plat_genl_msg *m) { return m->room - m->data.size(); }

// skb_put of `n` zeroed bytes.
std::uint8_t *put_zeroed(plat_genl_msg *m, std::size_t n)
{
	std::size_t at = m->data.size();
	m->data.resize(at + n, 0);
	return m->data.data() + at;
}

// __nlmsg_put / nlmsg_put.
nlmsghdr *nlmsg_put(plat_genl_msg *m, std::uint32_t portid, std::uint32_t seq, std::uint16_t type,
		    std::size_t payload, std::uint16_t flags)
{
	if (tailroom(m) < nlmsg_total_size(payload))
		return nullptr;
	auto *nlh = reinterpret_cast<nlmsghdr *>(put_zeroed(m, nlmsg_total_size(payload)));
	nlh->nlmsg_type = type;
	nlh->nlmsg_len = static_cast<std::uint32_t>(nlmsg_msg_size(payload));
	nlh->nlmsg_flags = flags;
	nlh->nlmsg_pid = portid;
	nlh->nlmsg_seq = seq;
	return nlh;
}

// nlmsg_end: the message runs to the buffer's tail.
void nlmsg_end(plat_genl_msg *m, nlmsghdr *nlh)
{
	nlh->nlmsg_len = static_cast<std::uint32_t>(m->data.data() + m->data.size() -
						    reinterpret_cast<std::uint8_t *>(nlh));
}

// genlmsg_put: returns the user header, which follows the generic header.
void *genlmsg_put(plat_genl_msg *m, std::uint32_t portid, std::uint32_t seq, const family &f,
		  std::uint16_t flags, unsigned char cmd)
{
	nlmsghdr *nlh = nlmsg_put(m, portid, seq, f.id, genl_hdrlen, flags);
	if (!nlh)
		return nullptr;
	auto *hdr = reinterpret_cast<genlmsghdr *>(NLMSG_DATA(nlh));
	hdr->cmd = cmd;
	hdr->version = static_cast<std::uint8_t>(f.version);
	hdr->reserved = 0;
	return reinterpret_cast<std::uint8_t *>(hdr) + genl_hdrlen;
}

nlmsghdr *genl_nlh(void *user_hdr)
{
	return reinterpret_cast<nlmsghdr *>(static_cast<std::uint8_t *>(user_hdr) - genl_hdrlen -
					    NLMSG_HDRLEN);
}

// nla_put (__nla_reserve + memcpy).
int nla_put(plat_genl_msg *m, int type, std::size_t len, const void *data)
{
	if (tailroom(m) < nla_total_size(len))
		return -EMSGSIZE;
	auto *nla = reinterpret_cast<nlattr *>(put_zeroed(m, nla_total_size(len)));
	nla->nla_type = static_cast<std::uint16_t>(type);
	nla->nla_len = static_cast<std::uint16_t>(nla_hdrlen + len);
	if (len)
		std::memcpy(reinterpret_cast<std::uint8_t *>(nla) + nla_hdrlen, data, len);
	return 0;
}

// nla_nest_start_noflag / nla_nest_end.
nlattr *nest_start(plat_genl_msg *m, int type)
{
	std::size_t at = m->data.size();
	if (nla_put(m, type, 0, nullptr))
		return nullptr;
	return reinterpret_cast<nlattr *>(m->data.data() + at);
}

void nest_end(plat_genl_msg *m, nlattr *start)
{
	start->nla_len = static_cast<std::uint16_t>(m->data.data() + m->data.size() -
						    reinterpret_cast<std::uint8_t *>(start));
}

// ---- Delivery (netlink_unicast) --------------------------------------------------

std::shared_ptr<nl_sock> lookup_sock(std::uint32_t portid)
{
	std::lock_guard<std::mutex> g(nl_table_lock);
	auto it = nl_table.find(portid);
	return it == nl_table.end() ? nullptr : it->second;
}

// netlink_overrun: the receiver learns of the loss at its next recvmsg.
void overrun(nl_sock &s) { s.sk_err = ENOBUFS; }

// __netlink_sendskb: queues `m` on the socket, charging its room.
void queue_skb(nl_sock &s, std::unique_ptr<plat_genl_msg> m)
{
	std::lock_guard<std::mutex> g(s.queue_lock);
	s.rmem += m->room;
	s.queue.push_back(std::move(m));
}

// netlink_unicast(MSG_DONTWAIT) + netlink_attachskb: consumes `m`.
int unicast(plat_genl_msg *m, std::uint32_t portid)
{
	std::unique_ptr<plat_genl_msg> owned(m);
	std::shared_ptr<nl_sock> s = lookup_sock(portid);
	if (!s)
		return -ECONNREFUSED;
	{
		std::lock_guard<std::mutex> g(s->queue_lock);
		if (s->rmem > sock_buf) {
			overrun(*s);
			return -EAGAIN;
		}
	}
	queue_skb(*s, std::move(owned));
	return 0;
}

// netlink_ack_tlv_len: the extended TLVs a socket with NETLINK_EXT_ACK gets;
// the offending and missing attribute only with an error.
std::size_t ack_tlv_len(const nl_sock &s, int err, const ext_ack &extack)
{
	if (!s.ext_ack)
		return 0;
	std::size_t len = 0;
	if (extack.msg)
		len += nla_total_size(std::strlen(extack.msg) + 1);
	if (!err)
		return len;
	if (extack.bad_attr)
		len += nla_total_size(sizeof(std::uint32_t));
	if (extack.miss_type)
		len += nla_total_size(sizeof(std::uint32_t));
	return len;
}

// netlink_ack: an error carries the whole request unless the socket set
// NETLINK_CAP_ACK, an acknowledgement only its header; then the extended
// TLVs (netlink_ack_tlv_fill).
void netlink_ack(nl_sock &s, const nlmsghdr *nlh, int err, const ext_ack &extack)
{
	std::size_t payload = sizeof(nlmsgerr);
	std::uint16_t flags = 0;
	std::size_t req_payload = nlh->nlmsg_len - NLMSG_HDRLEN;
	if (err && !s.cap_ack)
		payload += req_payload;
	else
		flags |= NLM_F_CAPPED;
	const std::size_t tlvlen = ack_tlv_len(s, err, extack);
	if (tlvlen)
		flags |= NLM_F_ACK_TLVS;
	plat_genl_msg *m = msg_alloc(nlmsg_total_size(payload + tlvlen));
	nlmsghdr *rep = nlmsg_put(m, s.portid, nlh->nlmsg_seq, NLMSG_ERROR, sizeof(nlmsgerr), flags);
	auto *e = reinterpret_cast<nlmsgerr *>(NLMSG_DATA(rep));
	e->error = err;
	e->msg = *nlh;
	if (!(flags & NLM_F_CAPPED)) {
		// nlmsg_append: the payload, zero-padded to alignment.
		std::uint8_t *to = put_zeroed(m, NLMSG_ALIGN(req_payload));
		std::memcpy(to, reinterpret_cast<const std::uint8_t *>(nlh) + NLMSG_HDRLEN, req_payload);
	}
	if (tlvlen) {
		if (extack.msg)
			nla_put(m, NLMSGERR_ATTR_MSG, std::strlen(extack.msg) + 1, extack.msg);
		if (err && extack.bad_attr) {
			auto offs = static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t *>(extack.bad_attr) -
							       reinterpret_cast<const std::uint8_t *>(nlh));
			nla_put(m, NLMSGERR_ATTR_OFFS, sizeof(offs), &offs);
		}
		if (err && extack.miss_type) {
			std::uint32_t type = extack.miss_type;
			nla_put(m, NLMSGERR_ATTR_MISS_TYPE, sizeof(type), &type);
		}
	}
	nlmsg_end(m, rep);
	if (unicast(m, s.portid) == -EAGAIN) { // err_skb: the sender learns of it
		std::lock_guard<std::mutex> g(s.queue_lock);
		s.sk_err = ENOBUFS;
	}
}

// NL_SET_ERR_MSG / NL_SET_ERR_MSG_ATTR.
void set_err(ext_ack *extack, const char *msg, const nlattr *attr = nullptr)
{
	if (!extack)
		return;
	extack->msg = msg;
	if (attr)
		extack->bad_attr = attr;
}

// ---- Attribute validation (lib/nlattr.c) -------------------------------------------

int attr_exact_len(unsigned char type) // nla_attr_len
{
	switch (type) {
	case PLAT_NLA_U8: return 1;
	case PLAT_NLA_U16: return 2;
	case PLAT_NLA_U32: return 4;
	case PLAT_NLA_U64: return 8;
	default: return 0;
	}
}

// validate_nla for the policy types the platform offers.
int validate_nla(const nlattr *nla, const plat_nla_policy &pt, bool strict, ext_ack *extack)
{
	int err = -ERANGE;
	const int type = nla->nla_type & NLA_TYPE_MASK;
	int attrlen = nla->nla_len - static_cast<int>(nla_hdrlen);
	const auto *data = reinterpret_cast<const char *>(nla) + nla_hdrlen;

	if (int exact = attr_exact_len(pt.type); exact && attrlen != exact) {
		plat_printk(PLAT_LOG_WARNING,
			    "netlink: 'model': attribute type %d has an invalid length.\n", type);
		if (strict) {
			set_err(extack, "invalid attribute length", nla);
			return -EINVAL;
		}
	}
	// NL_VALIDATE_NESTED: none of these types is nested.
	if (strict && pt.type != PLAT_NLA_UNSPEC && (nla->nla_type & NLA_F_NESTED)) {
		set_err(extack, "NLA_F_NESTED not expected", nla);
		return -EINVAL;
	}

	switch (pt.type) {
	case nla_reject:
		err = -EINVAL;
		goto out_err;
	case PLAT_NLA_FLAG:
		if (attrlen > 0)
			goto out_err;
		return 0;
	case PLAT_NLA_NUL_STRING: {
		int minlen = pt.len ? std::min(attrlen, pt.len + 1) : attrlen;
		if (!minlen || !std::memchr(data, '\0', static_cast<std::size_t>(minlen))) {
			err = -EINVAL;
			goto out_err;
		}
		if (pt.len) {
			if (data[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt.len)
				goto out_err;
		}
		return 0;
	}
	case PLAT_NLA_BINARY:
		if (pt.len && attrlen > pt.len)
			goto out_err;
		return 0;
	case PLAT_NLA_UNSPEC:
		if (strict) { // NL_VALIDATE_UNSPEC
			set_err(extack, "Unsupported attribute", nla);
			return -EINVAL;
		}
		if (attrlen < pt.len)
			goto out_err;
		return 0;
	default: // the fixed-size integers: at least their size
		if (attrlen < (pt.len ? pt.len : attr_exact_len(pt.type)))
			goto out_err;
		return 0;
	}
out_err:
	set_err(extack, "Attribute failed policy validation", nla);
	return err;
}

// __nla_validate_parse (NL_VALIDATE_STRICT or NL_VALIDATE_LIBERAL) into tb.
int nla_parse(const std::uint8_t *head, int len, unsigned int maxtype, const plat_nla_policy *policy,
	      bool strict, std::vector<const nlattr *> &tb, ext_ack *extack)
{
	tb.assign(maxtype + 1, nullptr);
	int rem = len;
	const auto *nla = reinterpret_cast<const nlattr *>(head);
	// nla_for_each_attr / nla_ok / nla_next
	while (rem >= static_cast<int>(sizeof(nlattr)) && nla->nla_len >= sizeof(nlattr) &&
	       nla->nla_len <= rem) {
		unsigned int type = nla->nla_type & NLA_TYPE_MASK;
		if (type == 0 || type > maxtype) {
			if (strict) { // NL_VALIDATE_MAXTYPE
				set_err(extack, "Unknown attribute type", nla);
				return -EINVAL;
			}
		} else {
			if (policy)
				if (int err = validate_nla(nla, policy[type], strict, extack))
					return err;
			tb[type] = nla;
		}
		int totlen = static_cast<int>(nla_align(nla->nla_len));
		rem -= totlen;
		nla = reinterpret_cast<const nlattr *>(reinterpret_cast<const std::uint8_t *>(nla) + totlen);
	}
	if (rem > 0) {
		plat_printk(PLAT_LOG_WARNING,
			    "netlink: %d bytes leftover after parsing attributes in process `model'.\n", rem);
		set_err(extack, "bytes leftover after parsing attributes");
		if (strict) // NL_VALIDATE_TRAILING
			return -EINVAL;
	}
	return 0;
}

// genl_family_rcv_msg_attrs_parse: the operation's policy is the family's,
// or reject-all for a family without one (genl_op_fill_in_reject_policy).
int parse_attrs(const family &f, const nlmsghdr *nlh, unsigned char cmd, std::vector<const nlattr *> &tb,
		ext_ack *extack)
{
	const plat_nla_policy *policy = f.policy;
	unsigned int maxattr = f.maxattr;
	if (!policy && cmd >= f.resv_start_op) {
		policy = reject_all;
		maxattr = 1;
	}
	if (!maxattr) {
		tb.clear();
		return 0;
	}
	if (nlh->nlmsg_len < nlmsg_msg_size(genl_hdrlen)) { // __nlmsg_parse
		set_err(extack, "Invalid header length");
		return -EINVAL;
	}
	const auto *attrs = reinterpret_cast<const std::uint8_t *>(nlh) + NLMSG_HDRLEN + genl_hdrlen;
	int attrlen = static_cast<int>(nlh->nlmsg_len - NLMSG_HDRLEN - genl_hdrlen);
	return nla_parse(attrs, attrlen, maxattr, policy, !f.liberal, tb, extack);
}

// ---- Handlers run by the core ---------------------------------------------------------

void after_handler(const char *what, const void *fn)
{
	if (const char *why = atomic_reason())
		die("genl %s handler %p returned %s", what, fn, why);
}

// netlink_dump: one round of the running dump, cb_mutex held.
int netlink_dump(nl_sock &s)
{
	if (!s.cb_running)
		return -EINVAL;
	std::size_t alloc = std::max(nlmsg_goodsize, s.max_recvmsg_len);
	{
		std::lock_guard<std::mutex> g(s.queue_lock);
		if (s.rmem >= sock_buf)
			return -ENOBUFS;
	}
	plat_genl_msg *m = msg_alloc(alloc);
	netlink_callback &cb = s.cb;
	if (s.dump_done_errno > 0) {
		// genl_lock_dumpit, or the operation's own for a parallel family
		std::unique_lock<std::mutex> g(genl_mutex, std::defer_lock);
		if (!cb.fam->parallel)
			g.lock();
		s.dump_done_errno = cb.op.dumpit(m, &cb);
		after_handler("dump", reinterpret_cast<const void *>(cb.op.dumpit));
	}
	if (s.dump_done_errno > 0 || tailroom(m) < nlmsg_total_size(sizeof(int))) {
		queue_skb(s, std::unique_ptr<plat_genl_msg>(m));
		return 0;
	}
	// netlink_dump_done
	nlmsghdr *done = nlmsg_put(m, cb.portid, cb.seq, NLMSG_DONE, sizeof(int), NLM_F_MULTI);
	std::memcpy(NLMSG_DATA(done), &s.dump_done_errno, sizeof(int));
	queue_skb(s, std::unique_ptr<plat_genl_msg>(m));
	// genl_lock_done: no operation has a done handler; the module goes free.
	s.cb_running = false;
	--cb.fam->dumps;
	if (cb.fam->module)
		plat_module_put();
	cb.request.clear();
	return 0;
}

// __netlink_dump_start with genl_start: the request's attributes are
// validated as for a request, then the first round runs at once.
int dump_start(nl_sock &s, family &f, const plat_genl_op &op, const nlmsghdr *nlh, ext_ack *extack)
{
	std::lock_guard<std::mutex> g(s.cb_mutex);
	if (s.cb_running)
		return -EBUSY;
	if (f.module && !plat_module_get())
		return -EPROTONOSUPPORT;
	std::vector<const nlattr *> tb;
	int err = parse_attrs(f, nlh, op.cmd, tb, extack);
	if (err) {
		if (f.module)
			plat_module_put();
		return err;
	}
	netlink_callback &cb = s.cb;
	std::fill(std::begin(cb.args), std::end(cb.args), 0);
	cb.portid = s.portid;
	cb.seq = nlh->nlmsg_seq;
	cb.fam = &f;
	cb.op = op;
	const auto *bytes = reinterpret_cast<const std::uint8_t *>(nlh);
	cb.request.assign(bytes, bytes + nlh->nlmsg_len);
	++f.dumps;
	s.cb_running = true;
	s.dump_done_errno = INT_MAX;
	err = netlink_dump(s);
	return err ? err : -EINTR; // -EINTR: started, no ACK
}

// genl_family_rcv_msg_doit.
int doit(nl_sock &s, const family &f, const plat_genl_op &op, const nlmsghdr *nlh, ext_ack *extack)
{
	if (!op.doit)
		return -EOPNOTSUPP;
	genl_info info{nlh->nlmsg_seq, s.portid, &f, nlh, {}, extack};
	int err = parse_attrs(f, nlh, op.cmd, info.attrs, extack);
	if (err)
		return err;
	err = op.doit(&info);
	after_handler("request", reinterpret_cast<const void *>(op.doit));
	return err;
}

// genl_header_check: commands from resv_start_op on.
int header_check(const family &f, const nlmsghdr *nlh, const genlmsghdr *hdr, ext_ack *extack)
{
	if (hdr->cmd < f.resv_start_op)
		return 0;
	if (hdr->reserved) {
		set_err(extack, "genlmsghdr.reserved field is not 0");
		return -EINVAL;
	}
	std::uint16_t flags = nlh->nlmsg_flags;
	if ((flags & NLM_F_DUMP) == NLM_F_DUMP)
		flags &= ~NLM_F_DUMP;
	if (flags & ~(NLM_F_REQUEST | NLM_F_ACK | NLM_F_ECHO)) {
		set_err(extack, "ambiguous or reserved bits set in nlmsg_flags");
		return -EINVAL;
	}
	return 0;
}

// genl_family_rcv_msg; genl_mutex held unless the family is parallel.
int genl_family_rcv_msg(nl_sock &s, family *f, const nlmsghdr *nlh, ext_ack *extack,
			std::unique_lock<std::mutex> &g)
{
	if (nlh->nlmsg_len < nlmsg_msg_size(genl_hdrlen + 0 /* hdrsize */))
		return -EINVAL;
	const auto *hdr = reinterpret_cast<const genlmsghdr *>(NLMSG_DATA(nlh));
	if (header_check(*f, nlh, hdr, extack))
		return -EINVAL;
	const plat_genl_op *op = find_op(*f, hdr->cmd);
	if (!op)
		return -EOPNOTSUPP;
	if (op->admin && !s.net_admin) // netlink_capable(skb, CAP_NET_ADMIN)
		return -EPERM;
	if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
		// genl_family_rcv_msg_dumpit: rounds take the mutex themselves.
		if (!op->dumpit)
			return -EOPNOTSUPP;
		plat_genl_op copy = *op;
		if (g.owns_lock())
			g.unlock();
		int err = dump_start(s, *f, copy, nlh, extack);
		if (!f->parallel)
			g.lock();
		return err;
	}
	return doit(s, *f, *op, nlh, extack);
}

// genl_rcv_msg; cb_lock held for reading, which keeps the family registered.
int genl_rcv_msg(nl_sock &s, const nlmsghdr *nlh, ext_ack *extack)
{
	family *f = find_byid(nlh->nlmsg_type);
	if (!f)
		return -ENOENT;
	std::unique_lock<std::mutex> g(genl_mutex, std::defer_lock);
	if (!f->parallel)
		g.lock();
	return genl_family_rcv_msg(s, f, nlh, extack, g);
}

// netlink_rcv_skb under genl_rcv's read lock.
void genl_rcv(nl_sock &s, const std::vector<std::uint8_t> &skb)
{
	std::shared_lock<std::shared_mutex> g(cb_lock);
	std::size_t off = 0;
	while (skb.size() - off >= nlmsg_total_size(0)) {
		const auto *nlh = reinterpret_cast<const nlmsghdr *>(skb.data() + off);
		ext_ack extack;
		int err = 0;
		if (nlh->nlmsg_len < NLMSG_HDRLEN || skb.size() - off < nlh->nlmsg_len)
			return;
		if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
			err = genl_rcv_msg(s, nlh, &extack);
			if (err == -EINTR)
				err = 1; // skip the ACK
		}
		if (err <= 0 && ((nlh->nlmsg_flags & NLM_F_ACK) || err))
			netlink_ack(s, nlh, err, extack);
		off += std::min<std::size_t>(NLMSG_ALIGN(nlh->nlmsg_len), skb.size() - off);
	}
}

// ---- Delivery to a group (netlink_broadcast) -----------------------------------

// sizeof(struct sk_buff) and sizeof(struct skb_shared_info), cache-aligned:
// what SKB_TRUESIZE adds to a buffer's data.
constexpr std::size_t skb_truesize_overhead = 256 + 320;

// netlink_overrun for a broadcast: ENOBUFS once per congestion, every loss
// counted. Caller holds s.queue_lock.
void broadcast_overrun(nl_sock &s)
{
	if (!s.no_enobufs && !s.congested) {
		s.congested = true;
		s.sk_err = ENOBUFS;
	}
	++s.drops;
}

// netlink_broadcast_deliver: the first message always fits; later ones
// while the queue is within its buffer and not congested. False: overrun.
bool broadcast_deliver(nl_sock &s, const plat_genl_msg &m, std::size_t truesize)
{
	std::lock_guard<std::mutex> g(s.queue_lock);
	const std::size_t rmem = s.rmem + truesize;
	if ((rmem == truesize || rmem <= s.rcvbuf) && !s.congested) {
		auto copy = std::make_unique<plat_genl_msg>();
		copy->data = m.data;
		copy->room = truesize;
		s.rmem = rmem;
		s.queue.push_back(std::move(copy));
		return true;
	}
	broadcast_overrun(s);
	return false;
}

std::vector<std::shared_ptr<nl_sock>> group_members_of(unsigned int group)
{
	std::vector<std::shared_ptr<nl_sock>> out;
	std::lock_guard<std::mutex> g(nl_table_lock);
	for (auto &[portid, sk] : nl_table)
		if (sk->groups & (1ull << (group - 1)))
			out.push_back(sk);
	return out;
}

// Caller holds nl_table_lock.
void update_membership(nl_sock &s, unsigned int group, bool join)
{
	const std::uint64_t bit = 1ull << (group - 1);
	if (join == bool(s.groups & bit))
		return;
	s.groups ^= bit;
	if (join)
		++group_members[group];
	else
		--group_members[group];
}

// __netlink_clear_multicast_users.
void clear_multicast_users(unsigned int group)
{
	std::lock_guard<std::mutex> g(nl_table_lock);
	for (auto &[portid, sk] : nl_table)
		update_membership(*sk, group, false);
}

// genl_allocate_reserve_groups: the lowest run of free group numbers.
// Caller holds genl_mutex.
int allocate_groups(unsigned int n, unsigned int *first)
{
	for (unsigned int id = 0; id + n <= nl_groups; ++id) {
		bool fits = true;
		for (unsigned int i = id; i < id + n && fits; ++i)
			fits = !(mc_groups & (1ull << i));
		if (!fits)
			continue;
		for (unsigned int i = id; i < id + n; ++i)
			mc_groups |= 1ull << i;
		*first = id;
		return 0;
	}
	return -ENOMEM; // the kernel would grow its bitmap; 64 groups are plenty here
}

// ---- The controller family, nlctrl (ctrl_getfamily, ctrl_dumpfamily) -----------------

// ctrl_fill_info: name, id, version, header size, highest attribute, then
// each operation's command and flags. Caller holds genl_mutex.
int ctrl_fill_info(const family &f, std::uint32_t portid, std::uint32_t seq, std::uint16_t flags,
		   plat_genl_msg *m, const family &ctrl)
{
	void *hdr = genlmsg_put(m, portid, seq, ctrl, flags, CTRL_CMD_NEWFAMILY);
	if (!hdr)
		return -1;
	std::uint16_t id = f.id;
	std::uint32_t version = f.version, hdrsize = 0, maxattr = f.maxattr;
	if (plat_nla_put_string(m, CTRL_ATTR_FAMILY_NAME, f.name.c_str()) ||
	    nla_put(m, CTRL_ATTR_FAMILY_ID, 2, &id) || nla_put(m, CTRL_ATTR_VERSION, 4, &version) ||
	    nla_put(m, CTRL_ATTR_HDRSIZE, 4, &hdrsize) || nla_put(m, CTRL_ATTR_MAXATTR, 4, &maxattr))
		goto failure;
	if (!f.ops.empty()) {
		nlattr *ops = nest_start(m, CTRL_ATTR_OPS);
		if (!ops)
			goto failure;
		for (std::size_t i = 0; i < f.ops.size(); ++i) {
			const plat_genl_op &op = f.ops[i];
			std::uint32_t cmd = op.cmd;
			std::uint32_t op_flags = (op.admin ? GENL_ADMIN_PERM : 0) |
						 (op.dumpit ? GENL_CMD_CAP_DUMP : 0) |
						 (op.doit ? GENL_CMD_CAP_DO : 0) | GENL_CMD_CAP_HASPOL;
			nlattr *nest = nest_start(m, static_cast<int>(i + 1));
			if (!nest || nla_put(m, CTRL_ATTR_OP_ID, 4, &cmd) ||
			    nla_put(m, CTRL_ATTR_OP_FLAGS, 4, &op_flags))
				goto failure;
			nest_end(m, nest);
		}
		nest_end(m, ops);
	}
	if (!f.mcgrps.empty()) {
		nlattr *grps = nest_start(m, CTRL_ATTR_MCAST_GROUPS);
		if (!grps)
			goto failure;
		for (std::size_t i = 0; i < f.mcgrps.size(); ++i) {
			std::uint32_t grp_id = f.mcgrp_offset + static_cast<std::uint32_t>(i);
			nlattr *nest = nest_start(m, static_cast<int>(i + 1));
			if (!nest || nla_put(m, CTRL_ATTR_MCAST_GRP_ID, 4, &grp_id) ||
			    plat_nla_put_string(m, CTRL_ATTR_MCAST_GRP_NAME, f.mcgrps[i].name))
				goto failure;
			nest_end(m, nest);
		}
		nest_end(m, grps);
	}
	plat_genlmsg_end(m, hdr);
	return 0;
failure:
	plat_genlmsg_cancel(m, hdr);
	return -EMSGSIZE;
}

int ctrl_getfamily(genl_info *info)
{
	const family *res = nullptr;
	int err = -EINVAL;
	if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
		res = find_byid(plat_genl_get_u16(info, CTRL_ATTR_FAMILY_ID));
		err = -ENOENT;
	}
	if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
		// No module is loaded on demand here: request_module finds none.
		res = find_byname(plat_genl_get_string(info, CTRL_ATTR_FAMILY_NAME));
		err = -ENOENT;
	}
	if (!res)
		return err;
	plat_genl_msg *m = msg_alloc(nlmsg_total_size(nlmsg_default_size)); // nlmsg_new
	if (int e = ctrl_fill_info(*res, info->snd_portid, info->snd_seq, 0, m, *info->fam)) {
		plat_genlmsg_free(m);
		return e;
	}
	return plat_genlmsg_reply(m, info);
}

int ctrl_dumpfamily(plat_genl_msg *m, netlink_callback *cb)
{
	long n = 0;
	long skip = cb->args[0];
	for (auto &[id, f] : families) {
		if (n++ < skip)
			continue;
		if (ctrl_fill_info(*f, cb->portid, cb->seq, NLM_F_MULTI, m, *cb->fam) < 0) {
			n--;
			break;
		}
	}
	cb->args[0] = n;
	return plat_genlmsg_len(m);
}

// ctrl_policy_family; GETFAMILY validates liberally (it predates strict
// checking). CTRL_CMD_GETPOLICY is not modelled.
const plat_nla_policy ctrl_policy[CTRL_ATTR_FAMILY_NAME + 1] = {
	{PLAT_NLA_UNSPEC, 0},
	{PLAT_NLA_U16, 0},
	{PLAT_NLA_NUL_STRING, GENL_NAMSIZ - 1},
};

// Caller holds cb_lock for writing and genl_mutex.
void register_ctrl()
{
	if (families.count(GENL_ID_CTRL))
		return;
	auto f = std::make_unique<family>();
	f->name = "nlctrl";
	f->id = GENL_ID_CTRL;
	f->version = 2;
	f->maxattr = CTRL_ATTR_FAMILY_NAME;
	f->policy = ctrl_policy;
	f->ops.push_back({CTRL_CMD_GETFAMILY, false, ctrl_getfamily, ctrl_dumpfamily});
	f->resv_start_op = CTRL_CMD_GETPOLICY + 1;
	f->liberal = true;
	families.emplace(GENL_ID_CTRL, std::move(f));
}

// genl_validate_ops: every operation does something, commands are unique.
int validate_ops(const plat_genl_family_desc *desc)
{
	for (unsigned int i = 0; i < desc->n_ops; ++i) {
		if (!desc->ops[i].doit && !desc->ops[i].dumpit)
			return -EINVAL;
		for (unsigned int j = i + 1; j < desc->n_ops; ++j)
			if (desc->ops[i].cmd == desc->ops[j].cmd)
				return -EINVAL;
	}
	return 0;
}

} // namespace

namespace model::detail {

void genl_leaks(std::string &out)
{
	std::lock_guard<std::mutex> g(genl_mutex);
	for (const auto &[id, f] : families)
		if (f->ours)
			out += "genl family " + f->name + " still registered\n";
}

void genl_reset()
{
	{
		std::unique_lock<std::shared_mutex> w(cb_lock);
		std::lock_guard<std::mutex> g(genl_mutex);
		families.clear();
		next_id = genl_start_alloc;
		mc_groups = mc_group_start;
		register_ctrl();
	}
	mc_slot_clear(nullptr);
	for (unsigned int grp = 1; grp <= nl_groups; ++grp)
		clear_multicast_users(grp);
	// Sockets may outlive a reset (a fixture's, made before it): port ids
	// stay unique across resets.
}

} // namespace model::detail

// ---- Registration (genl_register_family, genl_unregister_family) ------------------------

int plat_genl_register_family(const struct plat_genl_family_desc *desc)
{
	might_sleep("genl_register_family");
	if (!desc->name || std::strlen(desc->name) > 15)
		die("genl family name \"%s\" is longer than 15 characters",
		    desc->name ? desc->name : "(null)");
	trace(std::string("genl_register_family ") + desc->name);
	if (auto err = fault("genl_register_family"))
		return *err;
	if (int err = validate_ops(desc))
		return err;
	std::unique_lock<std::shared_mutex> w(cb_lock); // genl_lock_all
	std::lock_guard<std::mutex> g(genl_mutex);
	register_ctrl();
	if (find_byname(desc->name))
		return -EEXIST;
	int id = alloc_id();
	if (id < 0)
		return id;
	auto f = std::make_unique<family>();
	f->name = desc->name;
	f->id = static_cast<std::uint16_t>(id);
	f->version = desc->version;
	f->maxattr = desc->maxattr;
	f->policy = desc->policy;
	f->ops.assign(desc->ops, desc->ops + desc->n_ops);
	f->ours = true;
	f->module = true;
	f->parallel = desc->parallel_ops;
	// genl_validate_assign_mc_groups: names checked, numbers reserved.
	for (unsigned int i = 0; i < desc->n_mcgrps; ++i) {
		const char *n = desc->mcgrps[i].name;
		if (!n || !*n || std::strlen(n) > GENL_NAMSIZ - 1)
			die("genl family %s: multicast group %u has no name of 1 to 15 characters", desc->name, i);
		f->mcgrp_names.emplace_back(n);
	}
	if (desc->n_mcgrps) {
		if (int err = allocate_groups(desc->n_mcgrps, &f->mcgrp_offset))
			return err;
		for (unsigned int i = 0; i < desc->n_mcgrps; ++i)
			f->mcgrps.push_back({f->mcgrp_names[i].c_str(), desc->mcgrps[i].admin});
		mc_slot_set(desc, f->mcgrp_offset);
	}
	families.emplace(f->id, std::move(f));
	return 0;
}

void plat_genl_unregister_family(const struct plat_genl_family_desc *desc)
{
	might_sleep("genl_unregister_family");
	trace(std::string("genl_unregister_family ") + desc->name);
	// genl_lock_all: waits for the request in progress and keeps new ones out.
	std::unique_lock<std::shared_mutex> w(cb_lock);
	std::lock_guard<std::mutex> g(genl_mutex);
	family *f = find_byname(desc->name ? desc->name : "");
	if (!f || !f->ours)
		die("unregister of genl family %s that this module did not register", desc->name);
	// A running dump pins the module: its exit cannot be running.
	if (f->dumps)
		die("genl family %s unregistered while %d dump(s) of it hold the module", desc->name,
		    f->dumps.load());
	// genl_unregister_mc_groups: members dropped, numbers given back.
	mc_slot_clear(desc);
	for (std::size_t i = 0; i < f->mcgrps.size(); ++i) {
		const unsigned int grp = f->mcgrp_offset + static_cast<unsigned int>(i);
		clear_multicast_users(grp);
		if (grp != 1)
			mc_groups &= ~(1ull << grp);
	}
	families.erase(f->id);
}

// ---- Requests --------------------------------------------------------------------------

static const nlattr *req_attr(const genl_info *info, int type, const char *what)
{
	if (type <= 0 || static_cast<std::size_t>(type) >= info->attrs.size() || !info->attrs[type])
		die("%s of attribute %d, which the request does not have (NULL dereference)", what, type);
	return info->attrs[type];
}

template <typename T> static T req_get(const genl_info *info, int type, const char *what)
{
	const nlattr *nla = req_attr(info, type, what);
	T v{};
	std::memcpy(&v, reinterpret_cast<const std::uint8_t *>(nla) + nla_hdrlen,
		    std::min<std::size_t>(sizeof(T), nla->nla_len - nla_hdrlen));
	return v;
}

bool plat_genl_has_attr(const struct genl_info *info, int type)
{
	return type > 0 && static_cast<std::size_t>(type) < info->attrs.size() && info->attrs[type];
}

unsigned char plat_genl_get_u8(const struct genl_info *info, int type)
{
	return req_get<std::uint8_t>(info, type, "nla_get_u8");
}

unsigned short plat_genl_get_u16(const struct genl_info *info, int type)
{
	return req_get<std::uint16_t>(info, type, "nla_get_u16");
}

unsigned int plat_genl_get_u32(const struct genl_info *info, int type)
{
	return req_get<std::uint32_t>(info, type, "nla_get_u32");
}

unsigned long long plat_genl_get_u64(const struct genl_info *info, int type)
{
	return req_get<std::uint64_t>(info, type, "nla_get_u64");
}

const char *plat_genl_get_string(const struct genl_info *info, int type)
{
	return reinterpret_cast<const char *>(req_attr(info, type, "nla_data")) + nla_hdrlen;
}

const void *plat_genl_get_binary(const struct genl_info *info, int type, unsigned int *len)
{
	const nlattr *nla = req_attr(info, type, "nla_data");
	*len = nla->nla_len - static_cast<unsigned int>(nla_hdrlen);
	return reinterpret_cast<const std::uint8_t *>(nla) + nla_hdrlen;
}

void plat_genl_set_err(const struct genl_info *info, int type, const char *msg)
{
	ext_ack *extack = info->extack;
	if (!extack)
		return;
	extack->msg = msg; // NL_SET_ERR_MSG
	if (type <= 0 || static_cast<std::size_t>(type) >= info->attrs.size())
		return;
	if (info->attrs[type])
		extack->bad_attr = info->attrs[type]; // NL_SET_ERR_MSG_ATTR
	else
		extack->miss_type = static_cast<std::uint16_t>(type); // NL_SET_ERR_ATTR_MISS
}

// ---- Replies ---------------------------------------------------------------------------

struct plat_genl_msg *plat_genlmsg_new(enum plat_gfp gfp)
{
	if (gfp == PLAT_GFP_KERNEL)
		might_sleep("genlmsg_new(GFP_KERNEL)");
	if (fault("genlmsg_new"))
		return nullptr;
	// genlmsg_new(NLMSG_DEFAULT_SIZE): nlmsg_new(genlmsg_total_size(size)).
	return msg_alloc(nlmsg_total_size(NLMSG_ALIGN(genl_hdrlen + nlmsg_default_size)));
}

void plat_genlmsg_free(struct plat_genl_msg *msg) { delete msg; }

void *plat_genlmsg_put_reply(struct plat_genl_msg *msg, const struct genl_info *info, unsigned char cmd)
{
	return genlmsg_put(msg, info->snd_portid, info->snd_seq, *info->fam, 0, cmd);
}

void *plat_genlmsg_put_dump(struct plat_genl_msg *msg, const struct netlink_callback *cb,
			    unsigned char cmd)
{
	return genlmsg_put(msg, cb->portid, cb->seq, *cb->fam, NLM_F_MULTI, cmd);
}

void plat_genlmsg_end(struct plat_genl_msg *msg, void *hdr) { nlmsg_end(msg, genl_nlh(hdr)); }

void plat_genlmsg_cancel(struct plat_genl_msg *msg, void *hdr)
{
	// nlmsg_trim to where the message began.
	msg->data.resize(static_cast<std::size_t>(reinterpret_cast<std::uint8_t *>(genl_nlh(hdr)) -
						  msg->data.data()));
}

int plat_nla_put_u8(struct plat_genl_msg *msg, int type, unsigned char v) { return nla_put(msg, type, 1, &v); }

int plat_nla_put_u16(struct plat_genl_msg *msg, int type, unsigned short v)
{
	return nla_put(msg, type, 2, &v);
}

int plat_nla_put_u32(struct plat_genl_msg *msg, int type, unsigned int v)
{
	return nla_put(msg, type, 4, &v);
}

int plat_nla_put_s32(struct plat_genl_msg *msg, int type, int v) { return nla_put(msg, type, 4, &v); }

int plat_nla_put_u64(struct plat_genl_msg *msg, int type, unsigned long long v)
{
	// nla_put_u64_64bit: no pad attribute with efficient unaligned access.
	std::uint64_t x = v;
	return nla_put(msg, type, 8, &x);
}

int plat_nla_put_string(struct plat_genl_msg *msg, int type, const char *s)
{
	return nla_put(msg, type, std::strlen(s) + 1, s);
}

int plat_nla_put(struct plat_genl_msg *msg, int type, int len, const void *data)
{
	return nla_put(msg, type, static_cast<std::size_t>(len), data);
}

int plat_genlmsg_reply(struct plat_genl_msg *msg, const struct genl_info *info)
{
	return unicast(msg, info->snd_portid); // genlmsg_unicast -> nlmsg_unicast
}

int plat_genlmsg_len(const struct plat_genl_msg *msg) { return static_cast<int>(msg->data.size()); }

// ---- Notifications (genl_has_listeners, genlmsg_multicast) ------------------------------

static std::optional<unsigned int> group_of(const plat_genl_family_desc *desc, unsigned int group)
{
	if (group >= desc->n_mcgrps)
		die("genl family %s has no multicast group %u (WARN_ON_ONCE)", desc->name, group);
	for (const mc_slot &m : mc_slots)
		if (m.desc.load(std::memory_order_acquire) == desc)
			return m.offset.load(std::memory_order_relaxed) + group;
	return std::nullopt;
}

bool plat_genl_has_listeners(const struct plat_genl_family_desc *desc, unsigned int group)
{
	std::optional<unsigned int> grp = group_of(desc, group);
	return grp && group_members[*grp].load(std::memory_order_relaxed) != 0;
}

void *plat_genlmsg_put_event(const struct plat_genl_family_desc *desc, struct plat_genl_msg *msg,
			     unsigned char cmd)
{
	std::lock_guard<std::mutex> g(genl_mutex);
	const family *f = find_byname(desc->name);
	if (!f || !f->ours)
		die("genlmsg_put of an event of family %s, which is not registered", desc->name);
	return genlmsg_put(msg, 0, 0, *f, 0, cmd);
}

int plat_genlmsg_multicast(const struct plat_genl_family_desc *desc, struct plat_genl_msg *msg,
			   unsigned int group, enum plat_gfp gfp)
{
	std::unique_ptr<plat_genl_msg> owned(msg);
	if (gfp == PLAT_GFP_KERNEL)
		might_sleep("genlmsg_multicast(GFP_KERNEL)");
	std::optional<unsigned int> grp = group_of(desc, group);
	if (!grp)
		die("genlmsg_multicast for family %s, which is not registered", desc->name);
	trace("genlmsg_multicast");
	// netlink_trim: a buffer at least half empty is cut to its message.
	const std::size_t truesize = msg->data.size() + skb_truesize_overhead;
	std::vector<std::shared_ptr<nl_sock>> members = group_members_of(*grp);
	if (fault("genlmsg_multicast")) {
		// The copy failed: every member overruns (p->failure).
		for (auto &sk : members) {
			std::lock_guard<std::mutex> g(sk->queue_lock);
			broadcast_overrun(*sk);
		}
		return -ESRCH; // no member asked for NETLINK_BROADCAST_ERROR
	}
	bool delivered = false;
	for (auto &sk : members)
		delivered |= broadcast_deliver(*sk, *msg, truesize);
	return delivered ? 0 : -ESRCH;
}

long *plat_genl_dump_args(struct netlink_callback *cb) { return cb->args; }

// ---- Test-facing API -------------------------------------------------------------------

namespace model {

struct genl_socket::state {
	std::shared_ptr<nl_sock> sk;
};

genl_socket::genl_socket(bool net_admin) : s_(new state)
{
	bool have_ctrl;
	{
		// A request in progress holds cb_lock for reading: a socket is
		// made meanwhile, as socket(2) would make it.
		std::shared_lock<std::shared_mutex> r(cb_lock);
		have_ctrl = families.count(GENL_ID_CTRL) != 0;
	}
	if (!have_ctrl) {
		std::unique_lock<std::shared_mutex> w(cb_lock);
		std::lock_guard<std::mutex> g(genl_mutex);
		register_ctrl(); // built in: there before any socket
	}
	auto sk = std::make_shared<nl_sock>();
	sk->net_admin = net_admin;
	std::lock_guard<std::mutex> g(nl_table_lock);
	sk->portid = next_portid++;
	if (!nl_table.emplace(sk->portid, sk).second)
		die("netlink port id %u taken twice", sk->portid);
	s_->sk = std::move(sk);
}

genl_socket::~genl_socket()
{
	nl_sock &s = *s_->sk;
	{
		std::lock_guard<std::mutex> g(nl_table_lock);
		nl_table.erase(s.portid);
	}
	{
		std::lock_guard<std::mutex> g(nl_table_lock);
		for (unsigned int grp = 1; grp <= nl_groups; ++grp)
			update_membership(s, grp, false);
	}
	// netlink_release: a running dump ends without its DONE.
	{
		std::lock_guard<std::mutex> g(s.cb_mutex);
		if (s.cb_running) {
			s.cb_running = false;
			{
				std::lock_guard<std::mutex> gm(genl_mutex);
				--s.cb.fam->dumps;
			}
			if (s.cb.fam->module)
				plat_module_put();
		}
	}
	delete s_; // unicasts in flight hold the socket until they are done
}

std::uint32_t genl_socket::portid() const { return s_->sk->portid; }

int genl_socket::set_option(int opt, int value)
{
	// netlink_setsockopt: a non-zero value sets the flag.
	switch (opt) {
	case NETLINK_EXT_ACK:
		s_->sk->ext_ack = value != 0;
		return 0;
	case NETLINK_CAP_ACK:
		s_->sk->cap_ack = value != 0;
		return 0;
	case NETLINK_ADD_MEMBERSHIP:
	case NETLINK_DROP_MEMBERSHIP: {
		// genetlink's NL_CFG_F_NONROOT_RECV: anyone may listen.
		if (value <= 0 || static_cast<unsigned int>(value) > nl_groups)
			return -EINVAL;
		const unsigned int grp = static_cast<unsigned int>(value);
		if (opt == NETLINK_ADD_MEMBERSHIP) {
			// genl_bind: the group must be some family's.
			std::shared_lock<std::shared_mutex> r(cb_lock);
			std::lock_guard<std::mutex> g(genl_mutex);
			int ret = -ENOENT;
			for (auto &[id, f] : families) {
				if (grp < f->mcgrp_offset || grp >= f->mcgrp_offset + f->mcgrps.size())
					continue;
				ret = f->mcgrps[grp - f->mcgrp_offset].admin && !s_->sk->net_admin ? -EPERM : 0;
				break;
			}
			if (ret)
				return ret;
		}
		std::lock_guard<std::mutex> g(nl_table_lock);
		update_membership(*s_->sk, grp, opt == NETLINK_ADD_MEMBERSHIP);
		return 0;
	}
	case NETLINK_NO_ENOBUFS: {
		std::lock_guard<std::mutex> g(s_->sk->queue_lock);
		s_->sk->no_enobufs = value != 0;
		if (value)
			s_->sk->congested = false;
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
}

long genl_socket::send(const std::vector<std::uint8_t> &bytes)
{
	might_sleep("sendmsg");
	if (bytes.size() > sock_buf - 32) // netlink_sendmsg
		return -EMSGSIZE;
	genl_rcv(*s_->sk, bytes);
	return static_cast<long>(bytes.size());
}

long genl_socket::recv(std::vector<std::uint8_t> &out, std::size_t buflen, bool *truncated)
{
	might_sleep("recvmsg");
	nl_sock &s = *s_->sk;
	std::unique_ptr<plat_genl_msg> skb;
	{
		std::lock_guard<std::mutex> g(s.queue_lock);
		// Nothing received: netlink_rcv_wake runs on this way out too.
		if (s.sk_err) { // sock_error
			int err = s.sk_err;
			s.sk_err = 0;
			if (s.queue.empty())
				s.congested = false;
			return -err;
		}
		if (s.queue.empty()) {
			s.congested = false;
			return -EAGAIN;
		}
		skb = std::move(s.queue.front());
		s.queue.pop_front();
	}
	{
		std::lock_guard<std::mutex> g(s.cb_mutex);
		s.max_recvmsg_len = std::min(std::max(s.max_recvmsg_len, buflen), max_recvmsg_cap);
	}
	std::size_t copied = std::min(buflen, skb->data.size());
	if (truncated)
		*truncated = copied < skb->data.size();
	out.assign(skb->data.begin(), skb->data.begin() + static_cast<long>(copied));
	std::size_t rmem;
	{
		// skb_free_datagram: the room it was charged with goes back;
		// netlink_rcv_wake: an emptied queue is no longer congested.
		std::lock_guard<std::mutex> g(s.queue_lock);
		s.rmem -= skb->room;
		rmem = s.rmem;
		if (s.queue.empty())
			s.congested = false;
	}
	std::lock_guard<std::mutex> g(s.cb_mutex);
	if (s.cb_running && rmem <= sock_buf / 2) {
		if (int ret = netlink_dump(s)) {
			std::lock_guard<std::mutex> q(s.queue_lock);
			s.sk_err = -ret;
		}
	}
	return static_cast<long>(copied);
}

void genl_socket::set_rcvbuf(int bytes)
{
	// sock_setsockopt(SO_RCVBUF): doubled, at least SOCK_MIN_RCVBUF.
	constexpr std::size_t sock_min_rcvbuf = 2048 + 232;
	std::lock_guard<std::mutex> g(s_->sk->queue_lock);
	s_->sk->rcvbuf = std::max(sock_min_rcvbuf, 2 * static_cast<std::size_t>(std::max(bytes, 0)));
}

long genl_socket::drops() const
{
	std::lock_guard<std::mutex> g(s_->sk->queue_lock);
	return s_->sk->drops;
}

bool genl_socket::dump_running() const
{
	std::lock_guard<std::mutex> g(s_->sk->cb_mutex);
	return s_->sk->cb_running;
}

std::uint16_t genl_family_id(std::string_view name)
{
	std::lock_guard<std::mutex> g(genl_mutex);
	const family *f = find_byname(name);
	return f ? f->id : 0;
}

bool genl_family_registered(std::string_view name) { return genl_family_id(name) != 0; }

unsigned int genl_mcast_group(std::string_view family_name, std::string_view group)
{
	std::lock_guard<std::mutex> g(genl_mutex);
	const family *f = find_byname(family_name);
	if (!f)
		return 0;
	for (std::size_t i = 0; i < f->mcgrps.size(); ++i)
		if (group == f->mcgrps[i].name)
			return f->mcgrp_offset + static_cast<unsigned int>(i);
	return 0;
}

void genl_register_foreign_family(std::string_view name)
{
	std::unique_lock<std::shared_mutex> w(cb_lock);
	std::lock_guard<std::mutex> g(genl_mutex);
	register_ctrl();
	if (find_byname(name))
		die("genl family %.*s is already registered", static_cast<int>(name.size()), name.data());
	auto f = std::make_unique<family>();
	f->name = std::string(name);
	f->id = static_cast<std::uint16_t>(alloc_id());
	families.emplace(f->id, std::move(f));
}

} // namespace model
