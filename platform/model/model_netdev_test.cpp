// SPDX-License-Identifier: GPL-2.0
// Tests of the model's RTNL and of the device events that run under it.
#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model.h"
#include "platform.h"

namespace {

// Exercises the modelled network devices from a caller's side: who may hold RTNL, which
// notifications listeners hear as devices come, change, move and go, and how links are deleted.
// The fixtures reset the model around each test. Callbacks append what they hear to the global
// vectors heard or seen, and a test compares those with a literal list. Registering a notifier
// replays the devices that already exist, so tests with such devices clear the vector between
// setup and the step they measure. Misuse that aborts the process runs in death tests, whose child
// process dies in place of the test program.
class Netdev : public ::testing::Test {
protected:
	void SetUp() override { model::reset(); }
	void TearDown() override { model::reset(); }
};

using NetdevDeathTest = Netdev;

// ---- RTNL ------------------------------------------------------------------------

TEST_F(Netdev, RtnlExcludesOtherThreads)
{
	// A plain long, not an atomic: RTNL alone orders the four threads. 4 threads times 2000 rounds
	// gives 8000, and an update lost between the read and the write below would leave the total
	// short.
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
	// eth0 is there before the block is registered and still there when it goes, while wlan0 comes
	// and goes in between. The callback's assertion therefore covers the replay at registration, a
	// creation, a destruction, and the farewell events at unregistration.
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

// Notifiers are called with RTNL already held, so taking it here is a recursion. There is no
// unlock because the call is expected to abort.
int lock_rtnl_in_notifier(plat_notifier *, unsigned long, net_device *)
{
	plat_rtnl_lock();
	return PLAT_NOTIFY_DONE;
}

TEST_F(NetdevDeathTest, RtnlMisuseAborts)
{
	// In this style the child starts the test program afresh and runs this test again up to the
	// death statement, instead of continuing from a bare fork. That matters here because one row
	// starts a thread. Setup placed before the death statement therefore runs in the child as
	// well.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The name given here is the one the expected lock-order messages below contain.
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
			 // Two flags make the order certain: the assertion runs after the other thread has
			 // taken RTNL and before it lets go. This shows that the check asks whether the caller
			 // holds the lock, not whether somebody does.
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
			 // Reached only if the assertion did not abort. The other thread must then be released
			 // and joined, so that the row is reported as a failure instead of hanging.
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
			 // The device must exist first: registering the block replays it, and that replay is
			 // what calls the notifier. With no device the callback would not run and nothing
			 // would abort.
			 model::netdev_create("eth0");
			 plat_register_netdevice_notifier(&nb, lock_rtnl_in_notifier);
		 },
		 "rtnl_lock: RTNL is held by the caller"},
		{"inside a mutex that nests inside it",
		 [] {
			 // The first four calls are legal and establish the order RTNL, then tunnel_lock. The
			 // last two take the locks the other way round. One thread cannot deadlock on this, so
			 // the abort has to come from the remembered order.
			 plat_rtnl_lock();
			 plat_mutex_lock(&tunnel_lock);
			 plat_mutex_unlock(&tunnel_lock);
			 plat_rtnl_unlock();
			 plat_mutex_lock(&tunnel_lock);
			 plat_rtnl_lock();
		 },
		 "circular locking dependency: rtnl_lock takes RTNL while holding tunnel_lock"},
		{"a mutex taken outside it, then inside it",
		 [] {
			 // The mirror of the row above: here the order tunnel_lock, then RTNL comes first, so
			 // the complaint arises at the mutex and names it as the lock being taken.
			 plat_mutex_lock(&tunnel_lock);
			 plat_rtnl_lock();
			 plat_rtnl_unlock();
			 plat_mutex_unlock(&tunnel_lock);
			 plat_rtnl_lock();
			 plat_mutex_lock(&tunnel_lock);
		 },
		 "circular locking dependency: tunnel_lock taken while holding RTNL"},
		{"inside a spin lock", [] {
			 plat_spin_lock_bh(&hook_lock);
			 plat_rtnl_lock();
		 },
		 "rtnl_lock may sleep but is called holding a spin lock"},
		{"unlock without it", [] { plat_rtnl_unlock(); }, "rtnl_unlock by a thread that does not hold RTNL"},
		{"device created under it",
		 [] {
			 // Creating a device takes RTNL itself, so a caller that already holds it runs into
			 // the recursion check.
			 plat_rtnl_lock();
			 model::netdev_create("eth0");
		 },
		 "RTNL is held by the caller"},
	};
	// Each row dies in its own child, so the lock order one row establishes cannot influence the
	// next. The message is a regular expression searched for in the child's error output.
	for (const row &r : rows)
		EXPECT_DEATH(r.run(), r.message) << r.what;
}

TEST_F(Netdev, LocksNestInsideRtnl)
{
	plat_mutex_init(&tunnel_lock, "tunnel_lock");
	plat_spin_lock_init(&hook_lock);
	// The permitted nesting, outermost first: RTNL, then the mutex, then the spin lock. RTNL and
	// the mutex may sleep, so neither could be taken once the spin lock is held.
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
	// The report is read while RTNL is still held, and searched for one phrase so that other
	// entries in it would not matter.
	EXPECT_NE(model::leaks().find("the calling thread holds RTNL"), std::string::npos);
	plat_rtnl_unlock();
}

// ---- Events ----------------------------------------------------------------------

constexpr unsigned long PRECHANGEMTU = 23;

// One notification as it was heard. Because the listener's id is part of it, one vector also fixes
// the order in which two listeners were called.
struct event {
	int listener;
	std::string dev;
	unsigned long what;
	unsigned int mtu; // the device's MTU when the listener heard it
	bool operator==(const event &) const = default;
};

// Lets a failed comparison print readable entries: listener 0 hearing PRECHANGEMTU for eth0 at MTU
// 1500 appears as 0:eth0:23:1500.
std::ostream &operator<<(std::ostream &os, const event &e)
{
	return os << e.listener << ":" << e.dev << ":" << e.what << ":" << e.mtu;
}

// Two listeners that record what they hear and veto what they are told to.
struct listener {
	// Must stay the first member: record() receives a pointer to this block and casts it back to
	// the enclosing listener.
	plat_notifier nb;
	int id;
	std::string veto_dev;
	// 0 means no veto, which relies on no event having that number. A veto needs both this and
	// veto_dev to match.
	unsigned long veto_what = 0;
	int veto_err = -EBUSY;
};
listener listeners[2];
std::vector<event> heard;

// Records the event before deciding on the veto, so a vetoed event still appears in heard.
// PLAT_NOTIFY_ERRNO carries the error back through the chain, and the tests see it as the result
// of the call that caused the event.
int record(plat_notifier *nb, unsigned long what, net_device *dev)
{
	listener *l = reinterpret_cast<listener *>(nb);
	heard.push_back({l->id, plat_netdev_name(dev), what, plat_netdev_mtu(dev)});
	if (what == l->veto_what && l->veto_dev == plat_netdev_name(dev))
		return PLAT_NOTIFY_ERRNO(l->veto_err);
	return PLAT_NOTIFY_DONE;
}

class Events : public Netdev {
protected:
	void SetUp() override
	{
		// The base reset has to come first: the loop below overwrites the notifier blocks, which
		// must no longer be on the model's chain by then.
		Netdev::SetUp();
		heard.clear();
		for (int i = 0; i < 2; ++i)
			listeners[i] = listener{{}, i, {}, 0, -EBUSY};
	}
	// The result includes the replay: a veto of an existing device's event makes the registration
	// itself fail with that error.
	int listen(int i) { return plat_register_netdevice_notifier(&listeners[i].nb, record); }
	// Unregistering sends the listener farewell events for the devices still present, so heard has
	// to be compared before this call unless those events are wanted.
	void unlisten(int i) { plat_unregister_netdevice_notifier(&listeners[i].nb); }
};

TEST_F(Events, VetoedReplayUnwindsTheDevicesBeforeInReverse)
{
	net_device *eth0 = model::netdev_create("eth0");
	net_device *wlan0 = model::netdev_create("wlan0");
	net_device *wlan1 = model::netdev_create("wlan1");
	// The veto falls on the last of three devices, leaving two that were announced completely and
	// must be taken back.
	listeners[0].veto_dev = "wlan1";
	listeners[0].veto_what = PLAT_NETDEV_REGISTER;
	EXPECT_EQ(listen(0), -EBUSY);
	EXPECT_FALSE(model::netdevice_notifier_registered());
	// wlan1 is refused at REGISTER, so it gets neither UP nor any unwinding. wlan0 and then eth0
	// each get GOING_DOWN, DOWN and UNREGISTER: five events forward and six back, eleven in all.
	const std::vector<event> want = {
		{0, "eth0", PLAT_NETDEV_REGISTER, 1500},   {0, "eth0", PLAT_NETDEV_UP, 1500},
		{0, "wlan0", PLAT_NETDEV_REGISTER, 1500},  {0, "wlan0", PLAT_NETDEV_UP, 1500},
		{0, "wlan1", PLAT_NETDEV_REGISTER, 1500},  {0, "wlan0", PLAT_NETDEV_GOING_DOWN, 1500},
		{0, "wlan0", PLAT_NETDEV_DOWN, 1500},      {0, "wlan0", PLAT_NETDEV_UNREGISTER, 1500},
		{0, "eth0", PLAT_NETDEV_GOING_DOWN, 1500}, {0, "eth0", PLAT_NETDEV_DOWN, 1500},
		{0, "eth0", PLAT_NETDEV_UNREGISTER, 1500},
	};
	EXPECT_EQ(heard, want);

	// Gone means gone: the devices' later events reach nobody, and the
	// block can be registered again.
	heard.clear();
	model::netdev_destroy(wlan1);
	EXPECT_TRUE(heard.empty());
	listeners[0].veto_what = 0;
	ASSERT_EQ(listen(0), 0);
	unlisten(0);
	model::netdev_destroy(wlan0);
	model::netdev_destroy(eth0);
}

TEST_F(Events, VetoedRegistrationUnregistersTheNewDevice)
{
	// No device exists yet, so neither registration replays anything and heard is still empty when
	// wlan0 is created.
	ASSERT_EQ(listen(0), 0);
	ASSERT_EQ(listen(1), 0);
	listeners[0].veto_dev = "wlan0";
	listeners[0].veto_what = PLAT_NETDEV_REGISTER;
	EXPECT_EQ(model::netdev_create("wlan0"), nullptr);
	// The veto stops the chain; the unregistration reaches everyone. The
	// device never came up.
	const std::vector<event> want = {
		{0, "wlan0", PLAT_NETDEV_REGISTER, 1500},
		{0, "wlan0", PLAT_NETDEV_UNREGISTER, 1500},
		{1, "wlan0", PLAT_NETDEV_UNREGISTER, 1500},
	};
	EXPECT_EQ(heard, want);
	net_device *again = plat_dev_get_by_name("wlan0");
	EXPECT_EQ(again, nullptr);
	unlisten(1);
	unlisten(0);
}

TEST_F(Events, MtuChangesAsDevSetMtuDoes)
{
	net_device *eth0 = model::netdev_create("eth0");
	ASSERT_EQ(listen(0), 0);
	heard.clear();
	struct row {
		unsigned int mtu;
		unsigned long veto; // event listener 0 vetoes
		int result;
		// The MTU once the row has run, which is also where the next row starts: the rows share
		// one device and depend on their order.
		unsigned int after;
		std::vector<event> events;
	};
	// The accepted range starts at 68 and ends below 65536. PRECHANGEMTU is heard with the old MTU
	// and CHANGEMTU with the new one. In the 1300 row the listener hears 1300, vetoes it, then
	// hears CHANGEMTU again at 1400. It vetoes that one too, without effect: the result is -EBUSY
	// and the MTU stays 1400.
	const row rows[] = {
		{1500, 0, 0, 1500, {}}, // the MTU it has: nothing happens
		{67, 0, -EINVAL, 1500, {}},
		{65536, 0, -EINVAL, 1500, {}},
		{1400, 0, 0, 1400, {{0, "eth0", PRECHANGEMTU, 1500}, {0, "eth0", PLAT_NETDEV_CHANGEMTU, 1400}}},
		{9000, PRECHANGEMTU, -EBUSY, 1400, {{0, "eth0", PRECHANGEMTU, 1400}}},
		// A veto of the change restores the MTU and tells everyone again.
		{1300, PLAT_NETDEV_CHANGEMTU, -EBUSY, 1400,
		 {{0, "eth0", PRECHANGEMTU, 1400},
		  {0, "eth0", PLAT_NETDEV_CHANGEMTU, 1300},
		  {0, "eth0", PLAT_NETDEV_CHANGEMTU, 1400}}},
		{68, 0, 0, 68, {{0, "eth0", PRECHANGEMTU, 1400}, {0, "eth0", PLAT_NETDEV_CHANGEMTU, 68}}},
	};
	listeners[0].veto_dev = "eth0";
	for (const row &r : rows) {
		heard.clear();
		listeners[0].veto_what = r.veto;
		EXPECT_EQ(model::netdev_set_mtu(eth0, r.mtu), r.result) << r.mtu;
		EXPECT_EQ(plat_netdev_mtu(eth0), r.after) << r.mtu;
		EXPECT_EQ(heard, r.events) << r.mtu;
	}
	listeners[0].veto_what = 0;
	unlisten(0);
	model::netdev_destroy(eth0);
}

TEST_F(Events, ABatchGoesDownTogetherAndIsUnlistedBeforeUnregister)
{
	net_device *a = model::netdev_create("wlan0");
	net_device *b = model::netdev_create("wlan1");
	// Static because the callback is a lambda without captures, as a plain function pointer
	// requires. They are set again below since statics outlive one run of the test.
	static bool listed_at_unregister, registered_at_unregister;
	listed_at_unregister = registered_at_unregister = false;
	static plat_notifier nb;
	ASSERT_EQ(plat_register_netdevice_notifier(&nb,
		[](plat_notifier *, unsigned long what, net_device *dev) {
			// The MTU is not of interest here, so 0 is recorded, and the expected list has 0 to
			// match.
			heard.push_back({0, plat_netdev_name(dev), what, 0});
			if (what == PLAT_NETDEV_UNREGISTER) {
				// The walk needs RTNL, which is held while notifiers run. The |= keeps a hit on
				// either device, so the second one cannot hide the first.
				for (net_device *d = plat_netdev_first(); d; d = plat_netdev_next(d))
					listed_at_unregister |= d == dev;
				registered_at_unregister |= plat_netdev_registered(dev);
			}
			return PLAT_NOTIFY_DONE;
		}),
		  0);
	heard.clear();
	// A batch moves in phases: both devices hear GOING_DOWN, then both DOWN, then both UNREGISTER,
	// rather than one device finishing before the next begins.
	model::netdev_destroy_many({a, b});
	const std::vector<event> want = {
		{0, "wlan0", PLAT_NETDEV_GOING_DOWN, 0}, {0, "wlan1", PLAT_NETDEV_GOING_DOWN, 0},
		{0, "wlan0", PLAT_NETDEV_DOWN, 0},       {0, "wlan1", PLAT_NETDEV_DOWN, 0},
		{0, "wlan0", PLAT_NETDEV_UNREGISTER, 0}, {0, "wlan1", PLAT_NETDEV_UNREGISTER, 0},
	};
	EXPECT_EQ(heard, want);
	EXPECT_FALSE(listed_at_unregister);
	EXPECT_FALSE(registered_at_unregister);
	plat_unregister_netdevice_notifier(&nb);
}

// A holder that lets go of its reference only when told a third time.
int unregister_heard;
// Takes a reference at REGISTER and drops it at the third UNREGISTER. The first two leave the
// device in use, which is what makes the unregistration announce itself again.
int let_go_on_third(plat_notifier *, unsigned long what, net_device *dev)
{
	if (what == PLAT_NETDEV_REGISTER)
		model::netdev_hold(dev);
	if (what == PLAT_NETDEV_UNREGISTER && ++unregister_heard == 3)
		plat_dev_put(dev);
	return PLAT_NOTIFY_DONE;
}

TEST_F(Events, UnregisterIsRepeatedWhileReferencesRemain)
{
	unregister_heard = 0;
	static plat_notifier nb;
	ASSERT_EQ(plat_register_netdevice_notifier(&nb, let_go_on_third), 0);
	net_device *dev = model::netdev_create("wlan0");
	// Returns once the reference is gone. A count of 3 afterwards means the event was repeated
	// twice and then stopped.
	model::netdev_destroy(dev);
	EXPECT_EQ(unregister_heard, 3);
	plat_unregister_netdevice_notifier(&nb);
}

int never_let_go(plat_notifier *, unsigned long what, net_device *dev)
{
	if (what == PLAT_NETDEV_REGISTER)
		model::netdev_hold(dev);
	return PLAT_NOTIFY_DONE;
}

TEST_F(NetdevDeathTest, AReferenceThatNeverGoesHangsTheUnregistration)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The hold taken in never_let_go accounts for one of the two references in the message. The
	// wait would not end by itself, so the model turns it into an abort.
	EXPECT_DEATH(
		{
			static plat_notifier nb;
			plat_register_netdevice_notifier(&nb, never_let_go);
			model::netdev_destroy(model::netdev_create("wlan0"));
		},
		"unregister_netdevice: waiting for wlan0 to become free. Usage count = 2");
}

// ---- Namespaces and renames ----------------------------------------------------------

// What a listener sees of a device as it hears of it.
struct sighting {
	// The flags are sampled inside the callback, because the order in which a move changes them
	// relative to the events is what the tests check.
	std::string dev;
	unsigned long what;
	bool in_init_net, registered, up;
	bool operator==(const sighting &) const = default;
};

std::ostream &operator<<(std::ostream &os, const sighting &s)
{
	return os << s.dev << ":" << s.what << (s.in_init_net ? " init" : " other")
		  << (s.registered ? " registered" : "") << (s.up ? " up" : "");
}

std::vector<sighting> seen;

int watch(plat_notifier *, unsigned long what, net_device *dev)
{
	seen.push_back({plat_netdev_name(dev), what, plat_netdev_in_init_net(dev), plat_netdev_registered(dev),
			model::netdev_is_up(dev)});
	return PLAT_NOTIFY_DONE;
}

// dev_change_net_namespace: down, unlisted, UNREGISTER while still in the
// old namespace and registered, then listed in the new one and REGISTER.
TEST_F(Events, AMoveIsAnUnregistrationInTheOldNamespaceAndARegistrationInTheNew)
{
	net *other = model::netns_create("other");
	net_device *w = model::netdev_create("wlan0");
	static plat_notifier nb;
	ASSERT_EQ(plat_register_netdevice_notifier(&nb, watch), 0);
	static bool listed_at_unregister;
	// Starts as true so that the later check fails if UNREGISTER is never heard. The callback sets
	// it to false before it walks the list.
	listed_at_unregister = true;
	static plat_notifier lister;
	ASSERT_EQ(plat_register_netdevice_notifier(&lister, [](plat_notifier *, unsigned long what, net_device *dev) {
			  if (what == PLAT_NETDEV_UNREGISTER) {
				  listed_at_unregister = false;
				  for (net_device *d = plat_netdev_first(); d; d = plat_netdev_next(d))
					  listed_at_unregister |= d == dev;
			  }
			  return PLAT_NOTIFY_DONE;
		  }), 0);
	seen.clear();
	ASSERT_EQ(model::netdev_move(w, other), 0);
	// The device is up only at GOING_DOWN and counts as registered throughout, unlike in a
	// destruction, where it no longer does at UNREGISTER. No UP follows the last REGISTER, so it
	// arrives in the new namespace down.
	const std::vector<sighting> out = {
		{"wlan0", PLAT_NETDEV_GOING_DOWN, true, true, true},
		{"wlan0", PLAT_NETDEV_DOWN, true, true, false},
		{"wlan0", PLAT_NETDEV_UNREGISTER, true, true, false},
		{"wlan0", PLAT_NETDEV_REGISTER, false, true, false},
	};
	EXPECT_EQ(seen, out);
	EXPECT_FALSE(listed_at_unregister);
	EXPECT_EQ(model::netdev_net(w), other);
	EXPECT_EQ(plat_dev_get_by_name("wlan0"), nullptr) << "look-ups are the initial namespace's";

	// Names are per namespace: the initial one may have its own wlan0, and
	// then the device cannot come back under that name.
	net_device *mine = model::netdev_create("wlan0");
	net_device *found = plat_dev_get_by_name("wlan0");
	EXPECT_EQ(found, mine);
	// A successful look-up returns a reference. Keeping it would make the destruction of this
	// device below wait for it.
	plat_dev_put(found);
	seen.clear();
	EXPECT_EQ(model::netdev_move(w, model::init_net()), -EEXIST);
	EXPECT_EQ(model::netdev_move(w, other), 0) << "its own namespace: nothing to do";
	EXPECT_TRUE(seen.empty());
	model::netdev_destroy(mine);
	// The same move that gave -EEXIST now succeeds, because the other wlan0 has been destroyed and
	// the name is free again.
	ASSERT_EQ(model::netdev_move(w, model::init_net()), 0);
	EXPECT_EQ(seen.back(), (sighting{"wlan0", PLAT_NETDEV_REGISTER, true, true, false}));

	// Listeners that come later hear of every namespace's devices, the
	// initial one's first; and all of them when they go.
	net_device *e = model::netdev_create("eth0", 1500, other);
	listeners[0] = listener{{}, 0, {}, 0, -EBUSY};
	heard.clear();
	ASSERT_EQ(plat_register_netdevice_notifier(&listeners[0].nb, record), 0);
	plat_unregister_netdevice_notifier(&listeners[0].nb);
	// wlan0 has been down since its first move, so it gets REGISTER and UNREGISTER alone, while
	// the new eth0 is up and gets UP, GOING_DOWN and DOWN as well. The farewell runs in the same
	// order as the replay, not in reverse as after a veto.
	const std::vector<event> replay = {
		{0, "wlan0", PLAT_NETDEV_REGISTER, 1500},   {0, "eth0", PLAT_NETDEV_REGISTER, 1500},
		{0, "eth0", PLAT_NETDEV_UP, 1500},          {0, "wlan0", PLAT_NETDEV_UNREGISTER, 1500},
		{0, "eth0", PLAT_NETDEV_GOING_DOWN, 1500},  {0, "eth0", PLAT_NETDEV_DOWN, 1500},
		{0, "eth0", PLAT_NETDEV_UNREGISTER, 1500},
	};
	EXPECT_EQ(heard, replay);
	plat_unregister_netdevice_notifier(&lister);
	plat_unregister_netdevice_notifier(&nb);
	model::netdev_destroy(e);
	model::netdev_destroy(w);
}

// A veto in the second namespace's replay unwinds that namespace's devices
// before it, then the first namespace's.
TEST_F(Events, AVetoedReplayUnwindsEveryNamespaceBeforeIt)
{
	net *other = model::netns_create("other");
	net_device *a = model::netdev_create("eth0");
	net_device *b = model::netdev_create("eth1", 1500, other);
	net_device *c = model::netdev_create("eth2", 1500, other);
	// With the links down the replay has no UP, and the unwinding no GOING_DOWN or DOWN. What
	// remains is three REGISTER and two UNREGISTER events, which show the order across namespaces
	// plainly.
	model::link_down(a);
	model::link_down(b);
	model::link_down(c);
	listeners[0].veto_dev = "eth2";
	listeners[0].veto_what = PLAT_NETDEV_REGISTER;
	EXPECT_EQ(listen(0), -EBUSY);
	const std::vector<event> want = {
		{0, "eth0", PLAT_NETDEV_REGISTER, 1500},   {0, "eth1", PLAT_NETDEV_REGISTER, 1500},
		{0, "eth2", PLAT_NETDEV_REGISTER, 1500},   {0, "eth1", PLAT_NETDEV_UNREGISTER, 1500},
		{0, "eth0", PLAT_NETDEV_UNREGISTER, 1500},
	};
	EXPECT_EQ(heard, want);
	EXPECT_FALSE(model::netdevice_notifier_registered());
	model::netdev_destroy_many({a, b, c});
}

// dev_change_name: only while down; the new name is in place when
// listeners hear CHANGENAME, and a veto puts the old one back, announced.
TEST_F(Events, RenamesAsDevChangeNameDoes)
{
	net_device *w = model::netdev_create("wlan0");
	net_device *e = model::netdev_create("eth0");
	ASSERT_EQ(listen(0), 0);
	heard.clear();
	// A new device is up, so a rename is refused until the link is taken down below.
	EXPECT_EQ(model::netdev_rename(w, "wlan1"), -EBUSY) << "up";
	model::link_down(w);
	struct row {
		const char *to;
		unsigned long veto;
		int result;
		const char *after;
		std::vector<event> events;
	};
	// The rows run in order on one device. Its own name succeeds silently, while a name in use
	// gives -EEXIST. The longest usable name has 15 characters, since the kernel's 16-byte name
	// field includes the terminator. In the last row listeners hear wlan7-v10, then eth7 as the
	// old name returns.
	const row rows[] = {
		{"wlan0", 0, 0, "wlan0", {}},
		{"eth0", 0, -EEXIST, "wlan0", {}},
		{"", 0, -EINVAL, "wlan0", {}},
		{"a/b", 0, -EINVAL, "wlan0", {}},
		{"..", 0, -EINVAL, "wlan0", {}},
		{"wlan0-v100000000", 0, -EINVAL, "wlan0", {}}, // 16 characters
		{"eth7", 0, 0, "eth7", {{0, "eth7", PLAT_NETDEV_CHANGENAME, 1500}}},
		{"wlan7-v10", PLAT_NETDEV_CHANGENAME, -EBUSY, "eth7",
		 {{0, "wlan7-v10", PLAT_NETDEV_CHANGENAME, 1500}, {0, "eth7", PLAT_NETDEV_CHANGENAME, 1500}}},
	};
	// The veto is tied to the new name. The second CHANGENAME, which announces the old name again,
	// carries eth7 and so is not vetoed.
	listeners[0].veto_dev = "wlan7-v10";
	for (const row &r : rows) {
		heard.clear();
		listeners[0].veto_what = r.veto;
		EXPECT_EQ(model::netdev_rename(w, r.to), r.result) << r.to;
		EXPECT_STREQ(plat_netdev_name(w), r.after) << r.to;
		EXPECT_EQ(heard, r.events) << r.to;
	}
	net_device *found = plat_dev_get_by_name("eth7");
	EXPECT_EQ(found, w);
	plat_dev_put(found);
	EXPECT_EQ(plat_dev_get_by_name("wlan0"), nullptr);
	unlisten(0);
	model::netdev_destroy_many({w, e});
}

// A NETDEV hook belongs to its device's namespace. The kernel leaves one on
// a device that moved away, and warns when it is unregistered in the
// namespace the device has left.
unsigned int accept_all(void *, sk_buff *, net_device *) { return PLAT_NF_ACCEPT; }

TEST_F(NetdevDeathTest, AHookStaysWithItsNamespace)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	net *other = model::netns_create("other");
	net_device *d = model::netdev_create("eth1", 1500, other);
	plat_nf_hook h;
	// The refusal registers nothing, so the same hook object can be used for the next call.
	// Registering one object twice would abort.
	EXPECT_EQ(plat_nf_register_ingress_init_net(&h, d, accept_all, nullptr, 0), -EINVAL);
	ASSERT_EQ(plat_nf_register_ingress(&h, d, accept_all, nullptr, 0), 0) << "in its own namespace";
	// The hook has to go before its device: destroying a device that still has a hook on it
	// aborts.
	plat_nf_unregister_ingress(&h);
	model::netdev_destroy(d);
	// The unregistration is attempted only if the hook is still on the device after the move. Had
	// the move removed it, the statement would end without dying and the test would fail.
	EXPECT_DEATH(
		{
			net *away = model::netns_create("away");
			net_device *w = model::netdev_create("wlan0");
			static plat_nf_hook hook;
			plat_nf_register_ingress(&hook, w, accept_all, nullptr, 0);
			model::netdev_move(w, away);
			if (model::nf_ingress_hooks(w).size() == 1)
				plat_nf_unregister_ingress(&hook);
		},
		"nf_unregister_net_hook on wlan0 in init_net, which it has left");
}

// ---- Bridges, aliases, deletion by link type -----------------------------------------

TEST_F(Netdev, AliasIsCopiedAsSnprintfDoes)
{
	net_device *br = model::bridge_create("kelbr7");
	char buf[8];
	EXPECT_EQ(plat_dev_get_alias(br, buf, sizeof(buf)), 0) << "none yet";
	ASSERT_EQ(model::netdev_set_alias(br, "kel_vamo-ppe-vsi"), 0);
	// The result is the full length of the alias, 16, even though the buffer holds 8 bytes: seven
	// characters, kel_vam, and the terminator. A caller detects truncation by a result that is not
	// less than the buffer size.
	EXPECT_EQ(plat_dev_get_alias(br, buf, sizeof(buf)), 16);
	EXPECT_STREQ(buf, "kel_vam");
	char big[32];
	EXPECT_EQ(plat_dev_get_alias(br, big, sizeof(big)), 16);
	EXPECT_STREQ(big, "kel_vamo-ppe-vsi");
	// 255 characters is the longest alias accepted. The refused call comes first, and the accepted
	// one follows on the same device.
	EXPECT_EQ(model::netdev_set_alias(br, std::string(256, 'a')), -EINVAL);
	EXPECT_EQ(model::netdev_set_alias(br, std::string(255, 'a')), 0);
	EXPECT_EQ(model::netdev_set_alias(br, ""), 0);
	EXPECT_EQ(plat_dev_get_alias(br, big, sizeof(big)), 0);
	model::netdev_destroy(br);
}

TEST_F(Events, LinkDeleteByTypeUnregistersBridgesOnly)
{
	net_device *eth0 = model::netdev_create("eth0");
	net_device *br = model::bridge_create("kelbr7");
	EXPECT_TRUE(plat_netif_is_bridge_master(br));
	EXPECT_FALSE(plat_netif_is_bridge_master(eth0));
	EXPECT_FALSE(plat_netdev_has_dellink(eth0));
	EXPECT_TRUE(plat_netdev_has_dellink(br));
	ASSERT_EQ(listen(0), 0);
	heard.clear();
	// A device without a link type that can delete it is refused before anything is announced, so
	// heard stays empty.
	EXPECT_EQ(model::link_delete(eth0), -EOPNOTSUPP);
	EXPECT_TRUE(heard.empty());
	EXPECT_EQ(model::link_delete(br), 0);
	const std::vector<event> want = {
		{0, "kelbr7", PLAT_NETDEV_GOING_DOWN, 1500},
		{0, "kelbr7", PLAT_NETDEV_DOWN, 1500},
		{0, "kelbr7", PLAT_NETDEV_UNREGISTER, 1500},
	};
	EXPECT_EQ(heard, want);
	EXPECT_EQ(plat_dev_get_by_name("kelbr7"), nullptr);
	unlisten(0);
	model::netdev_destroy(eth0);
}

// A walk under RTNL queues several devices; they stay listed until the
// batch runs, and go at rtnl_unlock.
TEST_F(Netdev, DevicesQueuedDuringAWalkGoInOneBatch)
{
	// The plain device is created between the two bridges, so the walk has to pass over it and
	// still reach the second one.
	model::bridge_create("kelbr1");
	net_device *eth0 = model::netdev_create("eth0");
	model::bridge_create("kelbr2");
	plat_rtnl_lock();
	plat_netdev_kill_list kill;
	plat_netdev_kill_list_init(&kill);
	int walked = 0;
	for (net_device *d = plat_netdev_first(); d; d = plat_netdev_next(d)) {
		++walked;
		// The check is required: queueing a device whose link type has no dellink aborts.
		if (plat_netdev_has_dellink(d))
			plat_netdev_dellink(d, &kill);
	}
	// All three devices are counted although two were queued on the way, so queueing does not
	// disturb the list being walked.
	EXPECT_EQ(walked, 3);
	plat_unregister_netdevice_many(&kill);
	plat_rtnl_unlock();
	// The look-ups come after the unlock because that is when the queued devices go.
	EXPECT_EQ(plat_dev_get_by_name("kelbr1"), nullptr);
	EXPECT_EQ(plat_dev_get_by_name("kelbr2"), nullptr);
	model::netdev_destroy(eth0);
}

TEST_F(NetdevDeathTest, WalkAndDeleteMisuseAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(plat_netdev_first(), "for_each_netdev without RTNL");
	struct row {
		const char *what;
		bool bridge, rtnl;
		int dellinks;
		const char *message;
	};
	// Each row breaks one rule and keeps the others: the wrong kind of device, no RTNL, or the
	// same bridge queued twice.
	const row rows[] = {
		{"a device without a link type", false, true, 1, "whose link type has none"},
		{"without RTNL", true, false, 1, "dellink without RTNL"},
		{"twice", true, true, 2, "queued for unregistration twice"},
	};
	// The device is made before RTNL is taken, since creating it under the lock would abort with a
	// different message.
	for (const row &r : rows)
		EXPECT_DEATH(
			{
				net_device *d = r.bridge ? model::bridge_create("kelbr7") : model::netdev_create("eth0");
				plat_netdev_kill_list kill;
				plat_netdev_kill_list_init(&kill);
				if (r.rtnl)
					plat_rtnl_lock();
				for (int i = 0; i < r.dellinks; ++i)
					plat_netdev_dellink(d, &kill);
			},
			r.message)
			<< r.what;
}

} // namespace
