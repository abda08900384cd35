// SPDX-License-Identifier: GPL-2.0
// kelctl's wire format on libmnl.
#include "wire.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

namespace kelctl::wire {

namespace {

// Requests of this family are small: a page holds the largest.
constexpr std::size_t request_room = 4096;

// The length must match exactly: a two-byte attribute read as 32 bits gives nothing, not a widened
// value. The value is copied out with memcpy, so the byte buffer is never read through a T
// pointer.
template <typename T> std::optional<T> fixed(const message &m, std::uint16_t type)
{
	auto it = m.attrs.find(type);
	if (it == m.attrs.end() || it->second.size() != sizeof(T))
		return std::nullopt;
	T v;
	std::memcpy(&v, it->second.data(), sizeof(T));
	return v;
}

// Callback of mnl_attr_parse, with the message being filled as `data`. mnl_attr_get_type strips
// the nested and byte-order flags, so a nest is found under its plain type. MNL_CB_OK lets the
// walk go on.
int collect_attr(const nlattr *a, void *data)
{
	auto *m = static_cast<message *>(data);
	const auto *p = static_cast<const std::uint8_t *>(mnl_attr_get_payload(a));
	m->attrs[mnl_attr_get_type(a)] = bytes(p, p + mnl_attr_get_payload_len(a));
	return MNL_CB_OK;
}

} // namespace

// Lays out the netlink header (16 bytes) and the generic one (4), so nlmsg_len starts at 20 and
// each attribute put later moves it on. nlh_ points into buf_, which must therefore not be
// resized.
request::request(std::uint16_t family, std::uint8_t cmd, std::uint8_t version, std::uint16_t flags,
		 std::uint32_t seq)
	: buf_(request_room, 0)
{
	nlh_ = mnl_nlmsg_put_header(buf_.data());
	nlh_->nlmsg_type = family;
	nlh_->nlmsg_flags = flags;
	nlh_->nlmsg_seq = seq;
	auto *g = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh_, sizeof(genlmsghdr)));
	g->cmd = cmd;
	g->version = version;
}

request &request::u8(std::uint16_t type, std::uint8_t v)
{
	mnl_attr_put_u8(nlh_, type, v);
	return *this;
}

request &request::u16(std::uint16_t type, std::uint16_t v)
{
	mnl_attr_put_u16(nlh_, type, v);
	return *this;
}

request &request::u32(std::uint16_t type, std::uint32_t v)
{
	mnl_attr_put_u32(nlh_, type, v);
	return *this;
}

// The attribute ends at the first NUL of the string and counts it: "events" has a payload of 7
// bytes, an nla_len of 11, and takes 12 with padding.
request &request::str(std::uint16_t type, const std::string &s)
{
	mnl_attr_put_strz(nlh_, type, s.c_str());
	return *this;
}

request &request::binary(std::uint16_t type, const void *data, std::size_t len)
{
	mnl_attr_put(nlh_, type, len, data);
	return *this;
}

// Just the nlmsg_len bytes in use, not the whole zeroed page.
bytes request::data() const { return bytes(buf_.begin(), buf_.begin() + nlh_->nlmsg_len); }

std::optional<std::uint8_t> message::u8(std::uint16_t t) const { return fixed<std::uint8_t>(*this, t); }
std::optional<std::uint16_t> message::u16(std::uint16_t t) const { return fixed<std::uint16_t>(*this, t); }
std::optional<std::uint32_t> message::u32(std::uint16_t t) const { return fixed<std::uint32_t>(*this, t); }
std::optional<std::int32_t> message::s32(std::uint16_t t) const { return fixed<std::int32_t>(*this, t); }
std::optional<std::uint64_t> message::u64(std::uint16_t t) const { return fixed<std::uint64_t>(*this, t); }

// Checking that the last byte is NUL keeps the construction below inside the attribute; it stops
// at the first NUL, which may come earlier.
std::optional<std::string> message::str(std::uint16_t t) const
{
	auto it = attrs.find(t);
	if (it == attrs.end() || it->second.empty() || it->second.back() != 0)
		return std::nullopt;
	return std::string(reinterpret_cast<const char *>(it->second.data()));
}

// Gives any length, even none, so the caller checks the size itself, as mac_of does.
std::optional<bytes> message::binary(std::uint16_t t) const
{
	auto it = attrs.find(t);
	if (it == attrs.end())
		return std::nullopt;
	return it->second;
}

// Appends to `out`, and on false leaves there what it had split before the bad message. An empty
// datagram is well-formed and adds nothing.
bool parse(const bytes &datagram, std::vector<message> &out)
{
	int len = static_cast<int>(datagram.size());
	const auto *nlh = reinterpret_cast<const nlmsghdr *>(datagram.data());
	for (; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
		message m;
		m.type = nlh->nlmsg_type;
		m.flags = nlh->nlmsg_flags;
		m.seq = nlh->nlmsg_seq;
		m.portid = nlh->nlmsg_pid;
		std::size_t payload = mnl_nlmsg_get_payload_len(nlh);
		if (m.type == NLMSG_ERROR) {
			if (payload < sizeof(nlmsgerr))
				return false;
			const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
			m.error = e->error;
			// The TLVs follow the echoed request unless it was capped.
			if (m.flags & NLM_F_ACK_TLVS) {
				// The nlmsgerr struct is 20 bytes and already holds the header of the echoed
				// request, so only that request's payload is added: for an echoed request of 36
				// bytes the TLVs start at 20 + 20 = 40.
				std::size_t at = sizeof(nlmsgerr);
				if (!(m.flags & NLM_F_CAPPED)) {
					// A length below the header's would make the subtraction in the next step
					// wrap.
					if (e->msg.nlmsg_len < NLMSG_HDRLEN)
						return false;
					at += mnl_nlmsg_get_payload_len(&e->msg);
				}
				// The start is aligned as libmnl aligns it and must lie within the payload before
				// the walk begins.
				if (MNL_ALIGN(at) > payload ||
				    mnl_attr_parse(nlh, static_cast<unsigned int>(at), collect_attr, &m) < 0)
					return false;
			}
		} else if (m.type == NLMSG_DONE) {
			// The end of a dump carries a status, which exchange reads as the dump's outcome.
			if (payload < sizeof(int))
				return false;
			std::memcpy(&m.error, mnl_nlmsg_get_payload(nlh), sizeof(int));
		} else if (m.type >= NLMSG_MIN_TYPE) {
			if (payload < sizeof(genlmsghdr))
				return false;
			m.cmd = static_cast<const genlmsghdr *>(mnl_nlmsg_get_payload(nlh))->cmd;
			// Attributes follow the generic header. Controller replies come this way too, since
			// GENL_ID_CTRL equals NLMSG_MIN_TYPE; lower control types keep only their header
			// fields.
			if (mnl_attr_parse(nlh, sizeof(genlmsghdr), collect_attr, &m) < 0)
				return false;
		}
		out.push_back(std::move(m));
	}
	// Each step takes a message's aligned length off len, so bytes left over mean a cut or broken
	// message.
	return len == 0;
}

namespace {

// CTRL_ATTR_MCAST_GROUPS: one nest per group with its id and name. A
// malformed one names no group.
void read_groups(const bytes &nest, std::map<std::string, std::uint32_t> &out)
{
	// Walks attributes in a bare byte string, as mnl_attr_parse needs a whole message. It serves
	// both levels: the list of groups and the fields of each one.
	auto each = [](const bytes &b, const std::function<void(std::uint16_t, const bytes &)> &fn) {
		std::size_t at = 0;
		while (at + NLA_HDRLEN <= b.size()) {
			nlattr a;
			std::memcpy(&a, b.data() + at, sizeof(a));
			// A length below the header's would leave the walk standing still (0) or give a
			// negative payload, and one past the end would read outside the nest. The walk stops
			// there and keeps what it has already passed on.
			if (a.nla_len < NLA_HDRLEN || at + a.nla_len > b.size())
				return;
			fn(a.nla_type & NLA_TYPE_MASK, bytes(b.begin() + long(at + NLA_HDRLEN), b.begin() + long(at + a.nla_len)));
			// nla_len leaves out the padding, so the step rounds up: 11 moves on by 12.
			at += NLA_ALIGN(a.nla_len);
		}
	};
	// The outer type is ignored; a group is known by the name inside it.
	each(nest, [&](std::uint16_t, const bytes &grp) {
		std::optional<std::uint32_t> id;
		std::optional<std::string> name;
		each(grp, [&](std::uint16_t type, const bytes &v) {
			if (type == CTRL_ATTR_MCAST_GRP_ID && v.size() == 4) {
				std::uint32_t x;
				std::memcpy(&x, v.data(), 4);
				id = x;
			} else if (type == CTRL_ATTR_MCAST_GRP_NAME && !v.empty() && v.back() == 0) {
				name = std::string(v.begin(), v.end() - 1);
			}
		});
		// A group lacking its id or its name is dropped; of two with the same name the later one
		// stays.
		if (id && name)
			out[*name] = *id;
	});
}

} // namespace

// Knows only what the last successful resolve stored, so it gives nothing before that.
std::optional<std::uint32_t> session::group(const std::string &name) const
{
	auto it = groups_.find(name);
	return it == groups_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
}

// Must succeed before call, which takes the family id and version from here. When it fails, the
// values of an earlier resolve stay in place.
result session::resolve(const std::string &name)
{
	request req(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, NLM_F_REQUEST | NLM_F_ACK, ++seq_);
	req.str(CTRL_ATTR_FAMILY_NAME, name);
	std::vector<message> replies;
	result r = exchange(req, GENL_ID_CTRL, false, replies);
	if (r.what != result::ok)
		return r;
	for (const message &m : replies) {
		auto id = m.u16(CTRL_ATTR_FAMILY_ID);
		auto version = m.u32(CTRL_ATTR_VERSION);
		if (m.cmd == CTRL_CMD_NEWFAMILY && id && version && m.str(CTRL_ATTR_FAMILY_NAME) == name) {
			family_ = *id;
			// The controller sends 32 bits, but the version field of a generic netlink header has
			// 8.
			version_ = static_cast<std::uint8_t>(*version);
			groups_.clear();
			if (auto grps = m.binary(CTRL_ATTR_MCAST_GROUPS))
				read_groups(*grps, groups_);
			return r;
		}
	}
	// The request was acknowledged, yet no reply carried the name, id and version together.
	return {result::comm, 0, "the controller's reply names no family " + name, ""};
}

result session::call(std::uint8_t cmd, bool dump, const std::function<void(request &)> &fill,
		     std::vector<message> &replies)
{
	// A dump ends in NLMSG_DONE, so only a plain request asks for an acknowledgement. The new seq_
	// must go into the request just before exchange, which expects answers to that number.
	request req(family_, cmd, version_, NLM_F_REQUEST | (dump ? NLM_F_DUMP : NLM_F_ACK), ++seq_);
	if (fill)
		fill(req);
	return exchange(req, family_, dump, replies);
}

// A request ends in an acknowledgement or an error, a dump in NLMSG_DONE
// (or an error, when it could not start). Anything not for this request is
// a broken conversation.
result session::exchange(const request &req, std::uint16_t reply_type, bool dump,
			 std::vector<message> &replies)
{
	const std::uint32_t seq = seq_;
	if (int err = t_.send(req.data()))
		return {result::comm, err, "cannot send the request", ""};
	for (;;) {
		// Loops over datagrams, since a dump may span several; replies gathered before a failure
		// stay in the caller's vector.
		bytes d;
		int n = t_.recv(d);
		if (n < 0)
			return {result::comm, n, "no complete answer", ""};
		std::vector<message> msgs;
		if (!parse(d, msgs))
			return {result::comm, 0, "malformed reply", ""};
		for (message &m : msgs) {
			// A zero port id is accepted; any other must be this socket's own.
			if (m.seq != seq || (m.portid && m.portid != t_.portid()))
				return {result::comm, 0, "a reply to another request", ""};
			if (m.type == NLMSG_ERROR) {
				if (m.error)
					return {result::kernel, m.error, "", m.str(NLMSGERR_ATTR_MSG).value_or("")};
				// Error 0 is an acknowledgement. It ends a plain request, but a dump reads on
				// until NLMSG_DONE.
				if (!dump)
					return {};
			} else if (m.type == NLMSG_DONE) {
				if (m.error)
					return {result::kernel, m.error, "", ""};
				return {};
			} else if (m.type == reply_type) {
				replies.push_back(std::move(m));
			} else {
				return {result::comm, 0, "a reply of another family", ""};
			}
		}
	}
}

} // namespace kelctl::wire
