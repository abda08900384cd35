// SPDX-License-Identifier: GPL-2.0
// Fixtures shared by the suites: a fresh model per test, optionally with the
// module loaded, and a check that the test left nothing behind.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ppe.h"
#include "kel_vamo.h"
#include "lib/guard.h"
#include "model.h"

// The registry's calls as the module makes them: under RTNL. (Inside a
// netdevice notifier, which holds RTNL already, call them directly.)
inline int hook_add(net_device *d, u16 vlan, bool is_port)
{
	kel::rtnl_guard rtnl;
	return kel_hook_add_ingress(d, vlan, is_port);
}
inline int hook_add_port(net_device *d, u16 vlan) { return hook_add(d, vlan, true); }
inline void hook_remove(net_device *d)
{
	kel::rtnl_guard rtnl;
	kel_hook_remove_dev(d);
}

// A fresh kernel; fails the test when it leaked host objects. The module's
// parameters start at their load-time defaults, as after insmod.
class model_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		model::reset();
		kel_debug = 0;
		tunnel_mtu = 1500;
		local_switch_default = true;
		local_switch_max_age = 30;
		acl_aging = true;
		ppe_offload = true;
	}
	void TearDown() override
	{
		plat_rcu_barrier();
		EXPECT_EQ(model::leaks(), "");
		model::reset();
	}
};

// The module loaded in a fresh kernel and unloaded after the test.
class loaded_test : public model_test {
protected:
	// What the kernel holds before the module loads: a vendor engine, say.
	virtual void before_load() {}
	void SetUp() override
	{
		model_test::SetUp();
		before_load();
		ASSERT_EQ(kel_vamo_init(), 0);
		model::clear_log();
		model::clear_trace();
	}
	void TearDown() override
	{
		kel_vamo_exit();
		model_test::TearDown();
	}
};

// Loaded with a vendor engine present, so that offload is available; its
// first worker run is over. kicks() counts worker runs requested since the
// trace was last cleared.
class offload_test : public model_test {
protected:
	void SetUp() override
	{
		model_test::SetUp();
		fake_ppe::export_all();
		ASSERT_EQ(kel_vamo_init(), 0);
		model::run_due_work();
		model::clear_trace();
	}
	void TearDown() override
	{
		kel_vamo_exit();
		model_test::TearDown();
	}
	static long kicks()
	{
		return std::count(model::trace().begin(), model::trace().end(), "mod_delayed_work");
	}
};

// Loaded, with network devices that outlive the module: they are
// unregistered only after it has let go of them, and each must be back to
// its creator's one reference by then.
class netdev_test : public loaded_test {
protected:
	void TearDown() override
	{
		kel_vamo_exit();
		for (net_device *d : devs_) {
			EXPECT_EQ(model::netdev_refs(d), 1) << plat_netdev_name(d);
			model::netdev_destroy(d);
		}
		model_test::TearDown(); // the module is already gone
	}
	// In the namespace `ns`; null: the initial one.
	net_device *dev(const std::string &name, unsigned int mtu = 1500, net *ns = nullptr)
	{
		devs_.push_back(model::netdev_create(name, mtu, ns));
		return devs_.back();
	}
	// Unregisters devices made by dev() while the module is loaded, as one
	// batch.
	void destroy(net_device *d) { destroy_many({d}); }
	void destroy_many(const std::vector<net_device *> &ds)
	{
		for (net_device *d : ds)
			std::erase(devs_, d);
		model::netdev_destroy_many(ds);
	}
	// The hook record of `d`, or null; the names of the hooked interfaces in
	// hooking order.
	static kel_iface_hook *record(const net_device *d)
	{
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		return kel_hook_find_dev(d);
	}
	static std::vector<std::string> hooked()
	{
		std::vector<std::string> names;
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		const kel_iface_hook *h;
		list_for_each_entry(h, &kel_ctx.hooks, list)
			names.push_back(plat_netdev_name(h->dev));
		return names;
	}

private:
	std::vector<net_device *> devs_;
};
