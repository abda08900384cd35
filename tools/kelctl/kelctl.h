// SPDX-License-Identifier: GPL-2.0
// kelctl: the management agent's command line for kel_vamo.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "wire.h"

namespace kelctl {

// Exit codes (docs/kelctl.md).
enum exit_code {
	EXIT_DONE = 0,       // success
	EXIT_REFUSED = 1,    // the kernel refused the request
	EXIT_USAGE = 2,      // bad arguments: nothing was sent
	EXIT_NOT_LOADED = 3, // no family "kel_vamo": the module is not loaded
	EXIT_COMM = 4,       // no netlink socket, or no sensible answer
};

// Opens the transport once the arguments are known to be good; null with a
// negative errno in *err when it cannot.
using transport_factory = std::function<std::unique_ptr<transport>(int *err)>;

// Runs one command line (without the program name); what it prints goes to
// `out`, diagnostics to `err`.
int run(const std::vector<std::string> &args, const transport_factory &open, std::ostream &out,
	std::ostream &err);

} // namespace kelctl
