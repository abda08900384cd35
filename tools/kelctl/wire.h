// SPDX-License-Identifier: GPL-2.0
// kelctl's wire format: generic netlink requests of the "kel_vamo" family
// built with libmnl, replies split into messages with their attributes, and
// a session that resolves the family through the controller and runs one
// request at a time over a transport.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct nlmsghdr;

namespace kelctl {

using bytes = std::vector<std::uint8_t>;

// Moves netlink bytes between the agent and the kernel (or the model).
class transport {
public:
	virtual ~transport() = default;
	// One datagram: 0 or a negative errno.
	virtual int send(const bytes &msg) = 0;
	// The next datagram: its length, or a negative errno.
	virtual int recv(bytes &buf) = 0;
	virtual std::uint32_t portid() const = 0;
	// Asks for extended acknowledgements (NETLINK_EXT_ACK): 0 or a negative
	// errno.
	virtual int enable_ext_ack() = 0;
	// Joins a multicast group (NETLINK_ADD_MEMBERSHIP): 0 or a negative
	// errno; a transport without groups refuses.
	virtual int join_group(std::uint32_t) { return -ENOPROTOOPT; }
};

// A NETLINK_GENERIC socket (libmnl) bound to a port id of its own; null,
// with a negative errno in *err, when it cannot be opened.
std::unique_ptr<transport> open_netlink(int *err);

namespace wire {

// One request being built.
class request {
public:
	request(std::uint16_t family, std::uint8_t cmd, std::uint8_t version, std::uint16_t flags,
		std::uint32_t seq);
	request &u8(std::uint16_t type, std::uint8_t v);
	request &u16(std::uint16_t type, std::uint16_t v);
	request &u32(std::uint16_t type, std::uint32_t v);
	request &str(std::uint16_t type, const std::string &s); // with its NUL
	request &binary(std::uint16_t type, const void *data, std::size_t len);
	bytes data() const;

private:
	bytes buf_;
	nlmsghdr *nlh_;
};

// One message of a reply. Attributes are kept by type (a repeated type:
// the last one); the getters check the size and give nothing otherwise.
struct message {
	std::uint16_t type = 0;
	std::uint16_t flags = 0;
	std::uint32_t seq = 0;
	std::uint32_t portid = 0;
	std::uint8_t cmd = 0;  // generic netlink messages
	int error = 0;         // NLMSG_ERROR and NLMSG_DONE
	std::map<std::uint16_t, bytes> attrs; // NLMSG_ERROR: its extended TLVs (NLMSGERR_ATTR_*)

	std::optional<std::uint8_t> u8(std::uint16_t type) const;
	std::optional<std::uint16_t> u16(std::uint16_t type) const;
	std::optional<std::uint32_t> u32(std::uint16_t type) const;
	std::optional<std::int32_t> s32(std::uint16_t type) const;
	std::optional<std::uint64_t> u64(std::uint16_t type) const;
	std::optional<std::string> str(std::uint16_t type) const; // NUL-terminated only
	std::optional<bytes> binary(std::uint16_t type) const;
};

// Splits a datagram into messages; false when its bytes are malformed.
bool parse(const bytes &datagram, std::vector<message> &out);

// What became of a request.
struct result {
	enum kind { ok, kernel, comm } what = ok;
	int err = 0;          // kernel: its negative errno; comm: a local one, if any
	std::string detail;   // comm: what went wrong
	std::string message;  // the kernel's reason (extended acknowledgement), if it gave one
};

// One conversation with one family.
class session {
public:
	explicit session(transport &t) : t_(t) {}
	// The family's id and version from the controller (CTRL_CMD_GETFAMILY
	// by name). A kernel -ENOENT means there is no such family.
	result resolve(const std::string &name);
	// Sends a request (a dump when `dump`) filled in by `fill`, and collects
	// the family's messages until the acknowledgement or NLMSG_DONE.
	result call(std::uint8_t cmd, bool dump, const std::function<void(request &)> &fill,
		    std::vector<message> &replies);
	std::uint16_t family() const { return family_; }
	// A multicast group of the family, as the controller named it.
	std::optional<std::uint32_t> group(const std::string &name) const;

private:
	result exchange(const request &req, std::uint16_t reply_type, bool dump, std::vector<message> &replies);

	transport &t_;
	std::uint16_t family_ = 0;
	std::uint8_t version_ = 0;
	std::uint32_t seq_ = 0;
	std::map<std::string, std::uint32_t> groups_;
};

} // namespace wire
} // namespace kelctl
