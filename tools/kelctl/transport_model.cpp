// SPDX-License-Identifier: GPL-2.0
#include "transport_model.h"

#include <linux/netlink.h>

#include "model.h"

namespace kelctl {

namespace {

// Puts the transport interface over one model::genl_socket, so a session runs against the model
// unchanged. The socket belongs to this object; the send counter belongs to the caller and must
// outlive it.
class model_socket : public transport {
public:
	model_socket(bool net_admin, int *sends, std::function<bool()> idle)
		: sock_(net_admin), sends_(sends), idle_(std::move(idle))
	{
	}

	int send(const bytes &msg) override
	{
		// Counted before the model answers, so a refused send counts too.
		if (sends_)
			++*sends_;
		// The model's byte count is reduced to the 0 that transport::send promises.
		long n = sock_.send(msg);
		return n < 0 ? static_cast<int>(n) : 0;
	}

	// The model answers within send; what is not queued now comes only of
	// what the idle function does.
	int recv(bytes &buf) override
	{
		for (;;) {
			long n = sock_.recv(buf, 32768);
			if (n != -EAGAIN || !idle_ || !idle_())
				return static_cast<int>(n);
		}
	}

	std::uint32_t portid() const override { return sock_.portid(); }

	int enable_ext_ack() override { return sock_.set_option(NETLINK_EXT_ACK, 1); }

	int join_group(std::uint32_t group) override
	{
		return sock_.set_option(NETLINK_ADD_MEMBERSHIP, static_cast<int>(group));
	}

	model::genl_socket &socket() { return sock_; }

private:
	model::genl_socket sock_;
	int *sends_;
	std::function<bool()> idle_;
};

} // namespace

transport_factory model_transport(bool net_admin, int *sends, std::function<bool()> idle, int rcvbuf)
{
	// The error pointer goes unused, as this factory reports no failure. Each call opens a new
	// socket with its own copy of `idle`, while all of them share the one counter.
	return [=](int *) -> std::unique_ptr<transport> {
		auto t = std::make_unique<model_socket>(net_admin, sends, idle);
		if (rcvbuf)
			t->socket().set_rcvbuf(rcvbuf);
		return t;
	};
}

} // namespace kelctl
