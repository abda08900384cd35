// SPDX-License-Identifier: GPL-2.0
#include "transport_model.h"

#include <linux/netlink.h>

#include "model.h"

namespace kelctl {

namespace {

class model_socket : public transport {
public:
	model_socket(bool net_admin, int *sends) : sock_(net_admin), sends_(sends) {}

	int send(const bytes &msg) override
	{
		if (sends_)
			++*sends_;
		long n = sock_.send(msg);
		return n < 0 ? static_cast<int>(n) : 0;
	}

	// The model answers within send; what is not queued now never comes.
	int recv(bytes &buf) override { return static_cast<int>(sock_.recv(buf, 32768)); }

	std::uint32_t portid() const override { return sock_.portid(); }

	int enable_ext_ack() override { return sock_.set_option(NETLINK_EXT_ACK, 1); }

private:
	model::genl_socket sock_;
	int *sends_;
};

} // namespace

transport_factory model_transport(bool net_admin, int *sends)
{
	return [=](int *) -> std::unique_ptr<transport> { return std::make_unique<model_socket>(net_admin, sends); };
}

} // namespace kelctl
