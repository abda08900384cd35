// SPDX-License-Identifier: GPL-2.0
// Writes the uplink fuzzer's seed corpus: valid packets of every kind the
// uplink takes, fragmented ones among them, into the directory given
// (tests/fuzz/uplink-corpus holds its output: build/fuzz/tests/fuzz/uplink_seeds
// tests/fuzz/uplink-corpus).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "uplink_world.h"

namespace {

using namespace fuzz_uplink;
using pkt::bytes;

const pkt::mac UPLINK = {0x02, 0, 0, 0, 0, 1}; // eth0, the first device
const pkt::mac GATEWAY = {0x02, 0xaa, 0, 0, 0, 1};

// The UDP frame that the tunnels carry, and that the VLAN seeds send as it is. It is tagged only
// when a tci is given.
bytes inner(const pkt::mac &to, std::size_t payload = 32, std::optional<std::uint16_t> tci = {})
{
	return pkt::udp_frame({.dst = to, .src = pkt::host_mac(0xee), .tci = tci},
			      {.src = kel::ipv4(10, 10, 0, 1), .dst = kel::ipv4(10, 10, 0, 5)}, payload);
}

bytes outer(const bytes &payload, std::uint8_t proto, std::uint32_t src = G, std::uint16_t id = 1)
{
	return pkt::eth({.dst = UPLINK, .src = GATEWAY},
			pkt::ipv4({.src = src, .dst = AP, .proto = proto, .id = id}, payload));
}

bytes vxlan(const bytes &in, std::uint32_t vni = 10, std::uint32_t src = G)
{
	return outer(pkt::udp(50000, pkt::VXLAN_PORT, pkt::vxlan(vni, in)), pkt::PROTO_UDP, src);
}

bytes geneve(const bytes &in, const pkt::geneve_hdr &h)
{
	return outer(pkt::udp(50000, pkt::GENEVE_PORT, pkt::geneve(h, in)), pkt::PROTO_UDP);
}

bytes softgre(const bytes &in, const pkt::gre_hdr &h = {})
{
	return outer(pkt::gre(h, in), pkt::PROTO_GRE);
}

// Drops the 14-byte Ethernet header, fragments the IP packet behind it and gives each fragment a
// header of its own. The outer frame must be untagged, or the split would start inside its tag.
std::vector<bytes> cut(const bytes &frame, std::size_t size)
{
	std::vector<bytes> out;
	for (const bytes &f : pkt::fragment(bytes(frame.begin() + 14, frame.end()), size))
		out.push_back(pkt::eth({.dst = UPLINK, .src = GATEWAY}, f));
	return out;
}

// The name becomes the file's name, so it must be unique: a repeated one would overwrite the
// earlier seed.
struct seed {
	const char *name;
	std::vector<record> records;
};

std::vector<record> one(const bytes &frame, std::uint8_t flags = 0) { return {{flags, frame}}; }

// Picks frames by index in arrival order; an index may repeat, and each must lie within frames.
// For example {0, 0, 1} delivers the first fragment twice.
std::vector<record> all(const std::vector<bytes> &frames, std::initializer_list<int> order)
{
	std::vector<record> out;
	for (int i : order)
		out.push_back({0, frames[static_cast<std::size_t>(i)]});
	return out;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
		return 2;
	}
	const std::vector<bytes> vx_frags = cut(vxlan(inner(client(10, 1), 1200)), 800);
	// 1200 payload bytes plus the inner and GRE headers need three fragments at 512, which the
	// order {0, 2, 1} below relies on; the VXLAN packet at 800 gives two.
	const std::vector<bytes> gre_frags = cut(softgre(inner(client(30, 1), 1200, 30)), 512);
	// The VLANs, keys and client numbers must match the tunnels and clients the fuzzer sets up.
	// There, ports learn clients from 9 up, so client(10, 9) sits behind the port, and wlan0-v10
	// has an MTU of 1400, which 1450 payload bytes exceed.
	const seed seeds[] = {
		{"vxlan-unicast", one(vxlan(inner(client(10, 1))))},
		{"vxlan-broadcast", one(vxlan(inner(pkt::BROADCAST)))},
		{"vxlan-to-port", one(vxlan(inner(client(10, 9))))},
		{"vxlan-big-for-mtu-1400", one(vxlan(inner(client(10, 2), 1450)))},
		{"vxlan-other-gateway", one(vxlan(inner(client(22, 1)), 22, G2))},
		{"vxlan-paged", one(vxlan(inner(client(10, 1), 300)), 8)},
		{"vxlan-tapped", one(vxlan(inner(client(10, 1))), FLAG_CLONED)},
		{"geneve-unicast", one(geneve(inner(client(20, 1)), {.vni = 5000}))},
		{"geneve-index", one(geneve(inner(client(21, 2)), {.vni = 100000}))},
		{"geneve-options", one(geneve(inner(client(20, 1)), {.vni = 5000, .options = pkt::pattern(8)}))},
		{"softgre-tagged", one(softgre(inner(client(30, 1), 32, 30)))},
		{"softgre-keyed", one(softgre(inner(client(30, 2)), {.csum = true, .key = 30, .seq = 1}))},
		{"softgre-multicast", one(softgre(inner({0x01, 0, 0x5e, 0, 0, 1}), {.key = 30}))},
		{"softgre-tagged-tapped", one(softgre(inner(client(30, 1), 32, 30)), FLAG_CLONED | 2)},
		{"vlan-unicast", one(inner(client(40, 1), 32, 40))},
		{"vlan-broadcast", one(inner(pkt::BROADCAST, 32, 40))},
		{"vxlan-fragments", all(vx_frags, {0, 1})},
		{"vxlan-fragments-reversed", all(vx_frags, {1, 0})},
		{"vxlan-fragments-duplicate", all(vx_frags, {0, 0, 1})},
		{"softgre-fragments", all(gre_frags, {0, 2, 1})},
		{"udp-other", one(outer(pkt::udp(53, 40000, pkt::pattern(64)), pkt::PROTO_UDP))},
		{"udp-other-fragments",
		 all(cut(outer(pkt::udp(53, 40000, pkt::pattern(1400)), pkt::PROTO_UDP), 800), {0, 1})},
	};
	// All records of a seed go into one input, so the fragments of a packet reach the reassembly
	// queues before the fuzzer flushes them.
	for (const seed &s : seeds) {
		bytes input;
		for (const record &r : s.records)
			append(input, r);
		const std::string path = std::string(argv[1]) + "/" + s.name;
		std::ofstream out(path, std::ios::binary);
		out.write(reinterpret_cast<const char *>(input.data()), static_cast<std::streamsize>(input.size()));
		// A stream that failed to open stays failed through the write, so this also catches a
		// directory that does not exist; none is created here.
		if (!out) {
			std::fprintf(stderr, "cannot write %s\n", path.c_str());
			return 1;
		}
	}
	return 0;
}
