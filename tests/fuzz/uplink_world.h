// SPDX-License-Identifier: GPL-2.0
// The world the uplink fuzzer runs in, shared with its seed generator: one
// tunnel of every kind, their interfaces and learned clients, and how an
// input is cut into frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/byteorder.h"
#include "packets.h"

namespace fuzz_uplink {

// VLAN 10: VXLAN VNI 10 from G (wlan0-v10 at MTU 1400, and port lan1);
// 20: GENEVE VNI 5000; 21: GENEVE VNI 100000 (found through the receive
// index); 22: VXLAN VNI 22 from G2; 30: SoftGRE from G (no key);
// 40: 802.1Q.
inline const std::uint32_t G = kel::ipv4(192, 0, 2, 1);
inline const std::uint32_t G2 = kel::ipv4(192, 0, 2, 2);
inline const std::uint32_t AP = kel::ipv4(192, 0, 2, 100);
// Client i of VLAN v: 02:00:00:00:vv:ii, learned on the VLAN's interface.
inline pkt::mac client(std::uint8_t vlan, std::uint8_t i) { return {0x02, 0, 0, 0, vlan, i}; }

// An input is a sequence of records, each a flags byte, a big-endian
// 16-bit length and that many bytes of an Ethernet frame (the last record
// may be cut short). Flags: the low 5 bits × 8 bytes of the frame go to page
// fragments (the first 14 stay linear, as drivers leave them); 0x80 means a
// packet socket holds a clone of the frame while the hook runs.
struct record {
	std::uint8_t flags;
	pkt::bytes frame;
};
constexpr std::uint8_t FLAG_CLONED = 0x80;
constexpr std::uint8_t FLAG_PAGED_MASK = 0x1f;

inline std::vector<record> parse(const std::uint8_t *data, std::size_t size)
{
	std::vector<record> out;
	std::size_t at = 0;
	while (at + 3 <= size) {
		const std::uint8_t flags = data[at];
		std::size_t len = static_cast<std::size_t>(data[at + 1] << 8 | data[at + 2]);
		at += 3;
		if (len > size - at)
			len = size - at;
		out.push_back({flags, pkt::bytes(data + at, data + at + len)});
		at += len;
	}
	return out;
}

inline void append(pkt::bytes &input, const record &r)
{
	input.push_back(r.flags);
	input.push_back(static_cast<std::uint8_t>(r.frame.size() >> 8));
	input.push_back(static_cast<std::uint8_t>(r.frame.size()));
	input.insert(input.end(), r.frame.begin(), r.frame.end());
}

} // namespace fuzz_uplink
