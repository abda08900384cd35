// SPDX-License-Identifier: GPL-2.0
// Wireshark's dissector as a second opinion on the bytes the model puts on
// the wire: a test writes frames to a pcap file, tshark dissects it with
// checksum verification on, and the test reads tshark's fields back. tshark
// is Debian's (scripts/setup installs it); a test skips only when it is
// missing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model.h"

// Skips the test when tshark is not installed, saying so.
#define KEL_REQUIRE_TSHARK()                                                                                \
	do {                                                                                                \
		if (!tshark::available())                                                                   \
			GTEST_SKIP() << "tshark is not installed (scripts/setup installs it); wire checks skipped"; \
	} while (0)

namespace tshark {

// /usr/bin/tshark or the first tshark on PATH that runs; false when none.
bool available();

// One dissected frame: tshark's protocol tree as its JSON output has it.
struct packet {
	nlohmann::ordered_json layers;

	// Every value of field `name` in tree order: an outer header's fields
	// come before those of the headers it carries (the outer IPv4 header's
	// ip.len is all("ip.len")[0], the inner one's [1]).
	std::vector<std::string> all(std::string_view name) const;
	// The `n`-th value of `name`, or "(absent)".
	std::string str(std::string_view name, std::size_t n = 0) const;
	// The same as a number (decimal, or 0x... hex as tshark shows ids and
	// flags); -1 when absent or not a number.
	long num(std::string_view name, std::size_t n = 0) const;
	std::size_t count(std::string_view name) const { return all(name).size(); }
	// frame.protocols, e.g. "eth:ethertype:ip:udp:vxlan:eth:ethertype:ip:udp:data".
	std::string protocols() const { return str("frame.protocols"); }
};

struct result {
	bool ok = false;
	std::string error; // why it failed: exit status, tshark's messages
	std::vector<packet> packets;
};

// Dissects `pcap` with IPv4, UDP and TCP checksums verified, IPv4
// reassembly as `defragment` says, no name resolution and no personal
// preferences. `prefs` adds "-o" settings ("name:value").
result dissect(const std::string &pcap, bool defragment = true, const std::vector<std::string> &prefs = {});

// Where a test's capture goes: <build>/tests/wire-<name>.pcap, kept after the
// run so that a failure can be opened in Wireshark.
std::string pcap_path(std::string_view name);

// Writes `frames` to pcap_path(name) and dissects them; the path is in
// the result's error when it fails.
result dissect_frames(std::string_view name, const std::vector<model::frame> &frames, bool defragment = true);

} // namespace tshark
