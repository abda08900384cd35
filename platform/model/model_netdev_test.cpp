// SPDX-License-Identifier: GPL-2.0
// Tests of the model's RTNL and of the device events that run under it.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model.h"
#include "platform.h"

namespace {

class Netdev : public ::testing::Test {
protected:
	void SetUp() override { model::reset(); }
	void TearDown() override { model::reset(); }
};

using NetdevDeathTest = Netdev;

// ---- RTNL ------------------------------------------------------------------------

TEST_F(Netdev, RtnlExcludesOtherThreads)
{
	long counter = 0;
	std::vector<std::thread> ts;
	for (int t = 0; t < 4; ++t)
		ts.emplace_back([&] {
			for (int i = 0; i < 2000; ++i) {
				plat_rtnl_lock();
				plat_assert_rtnl();
				counter = counter + 1;
				plat_rtnl_unlock();
			}
		});
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(counter, 8000);
}

int assert_rtnl_in_notifier(plat_notifier *, unsigned long, net_device *)
{
	plat_assert_rtnl();
	return PLAT_NOTIFY_DONE;
}

TEST_F(Netdev, NotifiersRunUnderRtnl)
{
	static plat_notifier nb;
	net_device *eth0 = model::netdev_create("eth0");
	ASSERT_EQ(plat_register_netdevice_notifier(&nb, assert_rtnl_in_notifier), 0);
	net_device *wlan0 = model::netdev_create("wlan0");
	model::netdev_destroy(wlan0);
	plat_unregister_netdevice_notifier(&nb);
	model::netdev_destroy(eth0);
}

// Locks of the logic's roles, to nest around RTNL.
plat_mutex tunnel_lock;
plat_spinlock hook_lock;

int lock_rtnl_in_notifier(plat_notifier *, unsigned long, net_device *)
{
	plat_rtnl_lock();
	return PLAT_NOTIFY_DONE;
}

TEST_F(NetdevDeathTest, RtnlMisuseAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	plat_mutex_init(&tunnel_lock, "tunnel_lock");
	plat_spin_lock_init(&hook_lock);
	struct row {
		const char *what;
		std::function<void()> run;
		const char *message;
	};
	const row rows[] = {
		{"assert without RTNL", [] { plat_assert_rtnl(); }, "RTNL: assertion failed"},
		{"assert while another thread holds it",
		 [] {
			 std::atomic<bool> held{false}, done{false};
			 std::thread t([&] {
				 plat_rtnl_lock();
				 held = true;
				 while (!done)
					 std::this_thread::yield();
				 plat_rtnl_unlock();
			 });
			 while (!held)
				 std::this_thread::yield();
			 plat_assert_rtnl();
			 done = true;
			 t.join();
		 },
		 "RTNL: assertion failed"},
		{"recursion",
		 [] {
			 plat_rtnl_lock();
			 plat_rtnl_lock();
		 },
		 "rtnl_lock: RTNL is held by the caller"},
		{"from a notifier",
		 [] {
			 static plat_notifier nb;
			 model::netdev_create("eth0");
			 plat_register_netdevice_notifier(&nb, lock_rtnl_in_notifier);
		 },
		 "rtnl_lock: RTNL is held by the caller"},
		{"inside a mutex that nests inside it",
		 [] {
			 plat_mutex_lock(&tunnel_lock);
			 plat_rtnl_lock();
		 },
		 "circular locking dependency: rtnl_lock takes RTNL while holding tunnel_lock"},
		{"inside a spin lock", [] {
			 plat_spin_lock_bh(&hook_lock);
			 plat_rtnl_lock();
		 },
		 "rtnl_lock may sleep but is called holding a spin lock"},
		{"unlock without it", [] { plat_rtnl_unlock(); }, "rtnl_unlock by a thread that does not hold RTNL"},
		{"device created under it",
		 [] {
			 plat_rtnl_lock();
			 model::netdev_create("eth0");
		 },
		 "RTNL is held by the caller"},
	};
	for (const row &r : rows)
		EXPECT_DEATH(r.run(), r.message) << r.what;
}

TEST_F(Netdev, LocksNestInsideRtnl)
{
	plat_mutex_init(&tunnel_lock, "tunnel_lock");
	plat_spin_lock_init(&hook_lock);
	plat_rtnl_lock();
	plat_mutex_lock(&tunnel_lock);
	plat_spin_lock_bh(&hook_lock);
	plat_spin_unlock_bh(&hook_lock);
	plat_mutex_unlock(&tunnel_lock);
	plat_rtnl_unlock();
	EXPECT_EQ(model::leaks(), "");
}

TEST_F(Netdev, RtnlLeftHeldIsALeak)
{
	plat_rtnl_lock();
	EXPECT_NE(model::leaks().find("the calling thread holds RTNL"), std::string::npos);
	plat_rtnl_unlock();
}

} // namespace
