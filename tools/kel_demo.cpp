// SPDX-License-Identifier: GPL-2.0
// Starts kel_vamo in the userspace model of the kernel, configures tunnels as
// the management agent would, and shows the kernel log and the status text.
#include <cstdio>

#include "kel_vamo.h"
#include "lib/byteorder.h"
#include "lib/guard.h"
#include "lib/percpu.h"
#include "model.h"

namespace {

void show_status(const char *when)
{
	std::printf("\n--- /proc/net/kel_vamo %s ---\n%s", when, model::proc_read("kel_vamo").value_or("(absent)\n").c_str());
}

void step(const char *what, int err)
{
	std::printf("%-62s -> %d\n", what, err);
}

} // namespace

int main()
{
	using kel::ipv4;
	std::setvbuf(stdout, nullptr, _IOLBF, 0); // keep our lines between the log's (stderr)
	model::reset();
	model::set_hz(250); // the target kernel's rate; timeouts still read 300 s
	model::echo_log(true);

	std::printf("=== insmod kel_vamo ===\n");
	if (int err = kel_vamo_init()) {
		std::printf("load failed: %d\n", err);
		return 1;
	}

	std::printf("\n=== the agent configures tunnels ===\n");
	const be16 vxlan = kel::cpu_to_be16(4789), geneve = kel::cpu_to_be16(6081);
	step("VLAN 10: VXLAN VNI 10 to 192.0.2.1",
	     kel_tunnel_add(10, KEL_ENCAP_VXLAN, ipv4(192, 0, 2, 1), 0, 10, vxlan, KEL_LS_NOT_GIVEN));
	step("VLAN 20: SoftGRE key 20 to 198.51.100.7, local switching off",
	     kel_tunnel_add(20, KEL_ENCAP_SOFTGRE, ipv4(198, 51, 100, 7), 0, 20, 0, KEL_LS_OFF));
	step("VLAN 30: GENEVE VNI 5000 to 192.0.2.1",
	     kel_tunnel_add(30, KEL_ENCAP_GENEVE, ipv4(192, 0, 2, 1), 0, 5000, geneve, KEL_LS_NOT_GIVEN));
	step("VLAN 40: VXLAN VNI 10 to 192.0.2.1 (VNI taken by VLAN 10)",
	     kel_tunnel_add(40, KEL_ENCAP_VXLAN, ipv4(192, 0, 2, 1), 0, 10, vxlan, KEL_LS_NOT_GIVEN));
	step("VLAN 10 again, unchanged",
	     kel_tunnel_add(10, KEL_ENCAP_VXLAN, ipv4(192, 0, 2, 1), 0, 10, vxlan, KEL_LS_NOT_GIVEN));

	// No packet path exists yet: stand in for client traffic that VLAN 10
	// switched locally, so that the replacement below has counts to keep.
	{
		kel::rcu_read_guard rcu;
		kel_tunnel_stats *s = kel::per_cpu_ptr(kel_tunnel_find(10)->ls_stats, 1);
		s->pkts = 42;
		s->bytes = 42 * 590;
		s->flood = 3;
	}
	std::printf("(counted 42 local-switch frames of 590 bytes and 3 floods on VLAN 10, CPU 1)\n");
	show_status("before the gateway moves");

	step("VLAN 10: VXLAN VNI 10 to 192.0.2.9 (gateway moved)",
	     kel_tunnel_add(10, KEL_ENCAP_VXLAN, ipv4(192, 0, 2, 9), 0, 10, vxlan, KEL_LS_NOT_GIVEN));
	step("delete VLAN 20", kel_tunnel_del(20));
	step("delete VLAN 99 (none)", kel_tunnel_del(99));
	show_status("after the update and the delete");

	std::printf("\n=== rmmod kel_vamo ===\n");
	kel_vamo_exit();
	plat_rcu_barrier();
	std::string leaks = model::leaks();
	std::printf("\nleft behind after unload: %s\n", leaks.empty() ? "nothing" : leaks.c_str());
	return leaks.empty() ? 0 : 1;
}
