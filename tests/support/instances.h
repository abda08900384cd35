// SPDX-License-Identifier: GPL-2.0
// A VLAN's hardware instance as the offload's bring-up and teardown leave
// it, for tests of what depends on it: held while being built or torn down,
// published with a device and virtual port, retired.
#pragma once

#include <gtest/gtest.h>

#include "kel_vamo_ppe.h"
#include "lib/guard.h"

namespace instances {

// The VLAN's instance is being built: held, not published.
inline void hold(u16 vlan)
{
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	EXPECT_TRUE(kel_ppe_owner_claim(vlan));
}

// The VLAN's tunnel gets an instance on `dev`: claimed unless it already is,
// and published with a new generation.
inline void publish(u16 vlan, net_device *dev, s32 vp = 100)
{
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	kel_tunnel *t = kel_tunnel_find(vlan);
	ASSERT_NE(t, nullptr);
	kel_ppe_owner_claim(vlan);
	kel_ppe_publish_instance(t, dev, vp);
}

// The tunnel loses its instance; with `done` the instance is gone too and
// the VLAN no longer held.
inline void retire(u16 vlan, bool done = true)
{
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	if (kel_tunnel *t = kel_tunnel_find(vlan))
		kel_ppe_tunnel_detach(t);
	if (done)
		kel_ppe_owner_done(vlan);
}

// A new instance replaces the tunnel's: a new generation on the same device.
inline void rebuild(u16 vlan, net_device *dev, s32 vp = 100)
{
	retire(vlan, false);
	publish(vlan, dev, vp);
}

} // namespace instances
