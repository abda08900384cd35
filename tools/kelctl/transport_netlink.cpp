// SPDX-License-Identifier: GPL-2.0
// kelctl's transport to the running kernel: a NETLINK_GENERIC socket.
#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cerrno>

#include "wire.h"

namespace kelctl {

namespace {

class netlink_transport : public transport {
public:
	explicit netlink_transport(mnl_socket *nl) : nl_(nl) {}
	~netlink_transport() override { mnl_socket_close(nl_); }

	int send(const bytes &msg) override
	{
		return mnl_socket_sendto(nl_, msg.data(), msg.size()) < 0 ? -errno : 0;
	}

	int recv(bytes &buf) override
	{
		// A dump round can take 32 KiB; the kernel sizes later rounds by
		// the buffer it is offered.
		buf.resize(32768);
		ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
		if (n < 0)
			return -errno;
		buf.resize(static_cast<std::size_t>(n));
		return static_cast<int>(n);
	}

	std::uint32_t portid() const override { return mnl_socket_get_portid(nl_); }

	int enable_ext_ack() override
	{
		int one = 1;
		return mnl_socket_setsockopt(nl_, NETLINK_EXT_ACK, &one, sizeof(one)) < 0 ? -errno : 0;
	}

	int join_group(std::uint32_t group) override
	{
		int g = static_cast<int>(group);
		return mnl_socket_setsockopt(nl_, NETLINK_ADD_MEMBERSHIP, &g, sizeof(g)) < 0 ? -errno : 0;
	}

private:
	mnl_socket *nl_;
};

} // namespace

std::unique_ptr<transport> open_netlink(int *err)
{
	mnl_socket *nl = mnl_socket_open(NETLINK_GENERIC);
	if (!nl) {
		*err = -errno;
		return nullptr;
	}
	if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
		*err = -errno;
		mnl_socket_close(nl);
		return nullptr;
	}
	return std::make_unique<netlink_transport>(nl);
}

} // namespace kelctl
