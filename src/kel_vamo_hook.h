// SPDX-License-Identifier: GPL-2.0
//
// Packet hooks, shared by the files of the subsystem: the interface
// registry (kel_vamo_hook.cpp), its device events (_events), the client
// ingress path (_ingress), delivery and flooding (_deliver) and the uplink's
// decapsulation (_uplink).
#pragma once

#include "kel_vamo.h"
#include "lib/string.h"

// "/sys/class/net/<name>/<attr>" into `path`; false for a name that is not
// a device name. The path is made of a device name and nothing else; a name
// never holds a '/' and is never "." or "..", which keeps the read inside
// the device's own sysfs directory. Refuse anything else outright.
template <size_t N>
inline bool kel_sysfs_path(const char *name, const char (&attr)[N], char (&path)[64])
{
	static constexpr char dir[] = "/sys/class/net/";
	static_assert(sizeof(dir) - 1 + PLAT_IFNAMSIZ - 1 + 1 + N <= sizeof(path));
	const size_t len = __builtin_strlen(name);
	if (!len || len >= PLAT_IFNAMSIZ || kel::str_find(name, "/") || !__builtin_strcmp(name, ".") ||
	    !__builtin_strcmp(name, ".."))
		return false;
	char *p = path;
	__builtin_memcpy(p, dir, sizeof(dir) - 1);
	p += sizeof(dir) - 1;
	__builtin_memcpy(p, name, len);
	p += len;
	*p++ = '/';
	__builtin_memcpy(p, attr, N);
	return true;
}

// Releases a record that is unlinked or never was; see kel_hook_release.
void kel_hook_release(kel_iface_hook *h);

// A per-CPU counter of this CPU: no atomic read-modify-write (nothing else
// writes it), but single stores, since the status text reads it meanwhile.
// The counting helpers are always inlined: an out-of-line copy in several
// objects is a COMDAT group whose discarded duplicates the kernel's
// patchable function entries (ftrace on arm64) still point into, which the
// module's link refuses.
__attribute__((always_inline)) inline void kel_stat_add(u64 &counter, u64 value)
{
	kel::write_once(counter, kel::read_once(counter) + value);
}

// Counts a frame of `bytes` (Ethernet header included) that went through
// `t` toward its gateway, or came back from it.
__attribute__((always_inline)) inline void kel_tunnel_count_tx(const kel_tunnel *t, unsigned int bytes)
{
	if (kel_tunnel_stats *s = kel_tunnel_stats_this_cpu(t)) {
		kel_stat_add(s->tx_pkts, 1);
		kel_stat_add(s->tx_bytes, bytes);
	}
}

__attribute__((always_inline)) inline void kel_tunnel_count_rx(const kel_tunnel *t, unsigned int bytes)
{
	if (kel_tunnel_stats *s = kel_tunnel_stats_this_cpu(t)) {
		kel_stat_add(s->rx_pkts, 1);
		kel_stat_add(s->rx_bytes, bytes);
	}
}

inline u16 kel_get_be16(const u8 *p)
{
	be16 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return kel::be16_to_cpu(v);
}

inline void kel_put_be16(u8 *p, u16 v)
{
	const be16 n = kel::cpu_to_be16(v);
	__builtin_memcpy(p, &n, sizeof(n));
}
