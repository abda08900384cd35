// SPDX-License-Identifier: GPL-2.0
// Netlink bytes for the suites, written out by hand (independent of the
// agent's encoder): requests of the generic netlink families, the messages
// of a reply datagram, and a client that talks to the model through a
// socket of its own.
#pragma once

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "model.h"

namespace nl {

using bytes = std::vector<std::uint8_t>;

struct attr {
	std::uint16_t type;
	bytes payload;
};

template <typename T> inline bytes raw(T v)
{
	bytes b(sizeof(T));
	std::memcpy(b.data(), &v, sizeof(T));
	return b;
}
inline attr u8(std::uint16_t t, std::uint8_t v) { return {t, raw(v)}; }
inline attr u16(std::uint16_t t, std::uint16_t v) { return {t, raw(v)}; }
inline attr u32(std::uint16_t t, std::uint32_t v) { return {t, raw(v)}; }
inline attr u64(std::uint16_t t, std::uint64_t v) { return {t, raw(v)}; }
// With its NUL.
inline attr str(std::uint16_t t, std::string_view s)
{
	bytes b(s.begin(), s.end());
	b.push_back(0);
	return {t, b};
}

inline void put_attr(bytes &out, const attr &a)
{
	std::uint16_t len = static_cast<std::uint16_t>(NLA_HDRLEN + a.payload.size());
	const bytes hdr = raw(len);
	out.insert(out.end(), hdr.begin(), hdr.end());
	const bytes type = raw(a.type);
	out.insert(out.end(), type.begin(), type.end());
	out.insert(out.end(), a.payload.begin(), a.payload.end());
	out.resize(NLA_ALIGN(out.size()), 0);
}

struct header {
	std::uint16_t type;
	std::uint8_t cmd;
	std::uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
	std::uint32_t seq = 1;
	std::uint8_t version = 1;
	std::uint16_t reserved = 0;
};

// One generic netlink message; `tail` goes after the attributes unaligned.
inline bytes message(const header &h, const std::vector<attr> &attrs, const bytes &tail = {})
{
	bytes out(NLMSG_HDRLEN + GENL_HDRLEN, 0);
	for (const attr &a : attrs)
		put_attr(out, a);
	out.insert(out.end(), tail.begin(), tail.end());
	nlmsghdr nlh{static_cast<std::uint32_t>(out.size()), h.type, h.flags, h.seq, 0};
	std::memcpy(out.data(), &nlh, sizeof(nlh));
	genlmsghdr g{h.cmd, h.version, h.reserved};
	std::memcpy(out.data() + NLMSG_HDRLEN, &g, sizeof(g));
	return out;
}

// A message of a reply, split up.
struct reply {
	nlmsghdr hdr{};
	genlmsghdr genl{};          // generic netlink messages
	int error = 0;              // NLMSG_ERROR and NLMSG_DONE
	nlmsghdr echoed{};          // NLMSG_ERROR: the request's header
	bytes echoed_payload;       // NLMSG_ERROR: what followed it
	std::vector<attr> attrs;    // generic netlink messages, in order;
				    // NLMSG_ERROR: the extended TLVs

	const attr *find(std::uint16_t type) const
	{
		for (const attr &a : attrs)
			if (a.type == type)
				return &a;
		return nullptr;
	}
	template <typename T> T get(std::uint16_t type) const
	{
		const attr *a = find(type);
		EXPECT_NE(a, nullptr) << "attribute " << type;
		EXPECT_EQ(a ? a->payload.size() : sizeof(T), sizeof(T)) << "attribute " << type;
		T v{};
		if (a && a->payload.size() == sizeof(T))
			std::memcpy(&v, a->payload.data(), sizeof(T));
		return v;
	}
	std::string get_str(std::uint16_t type) const
	{
		const attr *a = find(type);
		EXPECT_NE(a, nullptr) << "attribute " << type;
		if (!a || a->payload.empty() || a->payload.back() != 0) {
			ADD_FAILURE() << "attribute " << type << " is not a NUL-terminated string";
			return {};
		}
		return std::string(a->payload.begin(), a->payload.end() - 1);
	}
	std::vector<std::uint16_t> types() const
	{
		std::vector<std::uint16_t> t;
		for (const attr &a : attrs)
			t.push_back(a.type);
		return t;
	}
};

// Splits a datagram into its messages; fails the test on malformed bytes.
inline std::vector<reply> parse(const bytes &d)
{
	std::vector<reply> out;
	std::size_t off = 0;
	while (off < d.size()) {
		reply r;
		if (d.size() - off < NLMSG_HDRLEN) {
			ADD_FAILURE() << "datagram ends in a partial header at " << off;
			break;
		}
		std::memcpy(&r.hdr, d.data() + off, sizeof(r.hdr));
		if (r.hdr.nlmsg_len < NLMSG_HDRLEN || r.hdr.nlmsg_len > d.size() - off) {
			ADD_FAILURE() << "bad nlmsg_len " << r.hdr.nlmsg_len << " at " << off;
			break;
		}
		const std::uint8_t *p = d.data() + off + NLMSG_HDRLEN;
		std::size_t len = r.hdr.nlmsg_len - NLMSG_HDRLEN;
		if (r.hdr.nlmsg_type == NLMSG_ERROR) {
			EXPECT_GE(len, sizeof(nlmsgerr));
			std::memcpy(&r.error, p, sizeof(int));
			std::memcpy(&r.echoed, p + sizeof(int), sizeof(nlmsghdr));
			r.echoed_payload.assign(p + sizeof(nlmsgerr), p + len);
			if (r.hdr.nlmsg_flags & NLM_F_ACK_TLVS) {
				// After the echoed request's payload, unless capped.
				std::size_t a = sizeof(nlmsgerr);
				if (!(r.hdr.nlmsg_flags & NLM_F_CAPPED)) {
					a += NLMSG_ALIGN(r.echoed.nlmsg_len - NLMSG_HDRLEN);
					r.echoed_payload.assign(p + sizeof(nlmsgerr), p + std::min(a, len));
				} else {
					r.echoed_payload.clear();
				}
				while (a + NLA_HDRLEN <= len) {
					nlattr na;
					std::memcpy(&na, p + a, sizeof(na));
					if (na.nla_len < NLA_HDRLEN || a + na.nla_len > len) {
						ADD_FAILURE() << "bad TLV length " << na.nla_len;
						break;
					}
					r.attrs.push_back({na.nla_type, bytes(p + a + NLA_HDRLEN, p + a + na.nla_len)});
					a += NLA_ALIGN(na.nla_len);
				}
				EXPECT_EQ(NLA_ALIGN(a), NLA_ALIGN(len)) << "bytes after the last TLV";
			}
		} else if (r.hdr.nlmsg_type == NLMSG_DONE) {
			EXPECT_EQ(len, sizeof(int));
			std::memcpy(&r.error, p, sizeof(int));
		} else {
			EXPECT_GE(len, GENL_HDRLEN);
			std::memcpy(&r.genl, p, sizeof(r.genl));
			std::size_t a = GENL_HDRLEN;
			while (a + NLA_HDRLEN <= len) {
				nlattr na;
				std::memcpy(&na, p + a, sizeof(na));
				if (na.nla_len < NLA_HDRLEN || a + na.nla_len > len) {
					ADD_FAILURE() << "bad attribute length " << na.nla_len;
					break;
				}
				r.attrs.push_back({na.nla_type, bytes(p + a + NLA_HDRLEN, p + a + na.nla_len)});
				a += NLA_ALIGN(na.nla_len);
			}
			EXPECT_EQ(NLA_ALIGN(a), NLA_ALIGN(len)) << "bytes after the last attribute";
		}
		off += NLMSG_ALIGN(r.hdr.nlmsg_len);
		out.push_back(std::move(r));
	}
	return out;
}

// A process talking to the model's generic netlink.
class client {
public:
	explicit client(bool net_admin = true) : sock_(net_admin) {}

	model::genl_socket &socket() { return sock_; }

	// Every datagram queued now, dumps continued to their end; buffers of
	// `buflen` bytes.
	std::vector<bytes> drain(std::size_t buflen = 32768)
	{
		std::vector<bytes> out;
		bytes d;
		while (sock_.recv(d, buflen) >= 0)
			out.push_back(d);
		return out;
	}
	// Every message of every datagram queued now.
	std::vector<reply> replies(std::size_t buflen = 32768)
	{
		std::vector<reply> out;
		for (const bytes &d : drain(buflen))
			for (reply &r : parse(d))
				out.push_back(std::move(r));
		return out;
	}
	// Sends one request and returns what came back.
	std::vector<reply> call(const header &h, const std::vector<attr> &attrs = {})
	{
		EXPECT_GT(sock_.send(message(h, attrs)), 0);
		return replies();
	}
	// The error of a request that should come back with exactly one
	// NLMSG_ERROR (0 for an acknowledgement).
	int error_of(const header &h, const std::vector<attr> &attrs = {})
	{
		std::vector<reply> r = call(h, attrs);
		if (r.size() != 1 || r[0].hdr.nlmsg_type != NLMSG_ERROR) {
			ADD_FAILURE() << r.size() << " replies, first of type "
				      << (r.empty() ? 0 : r[0].hdr.nlmsg_type);
			return 1;
		}
		return r[0].error;
	}

private:
	model::genl_socket sock_;
};

} // namespace nl
