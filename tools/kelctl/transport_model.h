// SPDX-License-Identifier: GPL-2.0
// kelctl's transport into the userspace model of the kernel, for tests: the
// same bytes as on a real socket, handled in the calling thread.
#pragma once

#include "kelctl.h"

namespace kelctl {

// Opens a model socket of a process with or without CAP_NET_ADMIN. Each
// datagram sent through any transport it opens counts in *sends. A receive
// that finds nothing queued calls `idle`, as time passing would, and tries
// again while it returns true; otherwise it answers -EAGAIN. A non-zero
// `rcvbuf` sets the socket's receive buffer (SO_RCVBUF).
transport_factory model_transport(bool net_admin, int *sends = nullptr, std::function<bool()> idle = {},
				  int rcvbuf = 0);

} // namespace kelctl
