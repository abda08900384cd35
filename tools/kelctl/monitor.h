// SPDX-License-Identifier: GPL-2.0
// kelctl monitor: the module's live events, one line each.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "kelctl.h"

namespace kelctl {

// Listens until the socket fails (or, on a transport that does not wait,
// until nothing more comes); JSON lines with `as_json`. An exit code.
int monitor(const transport_factory &open, bool as_json, std::ostream &out, std::ostream &err);

// The names kelctl prints for an encapsulation, a tunnel's offload state
// and reason, and a client's hardware state (kelctl.cpp).
std::string encap_name(std::uint8_t encap);
std::string offload_state_name(std::uint8_t state);
std::string offload_reason_name(std::uint8_t reason);
std::string hw_state_name(std::uint8_t state);

} // namespace kelctl
