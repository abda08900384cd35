// SPDX-License-Identifier: GPL-2.0
// The vendor engine for the tests: the simulator of ppe_sim/ on the model.
// export_all() makes its entry points resolvable, as loaded vendor modules
// would, and resets it. The model's leak check reports what it still holds
// at the end of a test (tunnels, leases, FDB entries, rules, undelivered
// exceptions, modified service codes) and every rule of the engine's
// contract the logic broke.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel_vamo_ppe.h"
#include "ppe_sim/ppe_sim.h"

namespace fake_ppe {

using engine = ppe_sim::engine;
using udp_entry = ppe_sim::udp_entry;
using acl_rule = ppe_sim::rule;
using ppe_sim::filter;

// The engine the exported entry points act on.
engine &state();

// Resets the engine and exports all required and optional entry points
// into the model.
void export_all();
// Exports all but those named.
void export_all_except(std::initializer_list<const char *> missing);

void set_vxlan_table(const std::vector<udp_entry> &table);
void set_geneve_table(const std::vector<udp_entry> &table);

// The engine counts frames of a client: from it (`to_client` false) in the
// rules matching its source MAC, to it in those matching its destination.
void count(const u8 *mac, bool to_client, u32 packets, u64 bytes);
// The rules counting frames from (false) or to (true) a client.
std::vector<acl_rule> rules_of(const u8 *mac, bool to_client);

// Counting rules the engine holds.
unsigned int rule_count();
// The ids asked to be destroyed, refused ones included, oldest first.
std::vector<int> removals();

// ---- Trace -------------------------------------------------------------------------
// The calls since export or clear_calls, oldest first, as
// "<entry point> [device] [br=<bridge>] [MAC] [numbers...]"; with `entry`,
// only that entry point's.
std::vector<std::string> calls(std::string_view entry = {});
// The first numeric argument of each call of `entry` (a rule id, say).
std::vector<long long> args_of(std::string_view entry);
void clear_calls();

// ---- Faults and hooks ------------------------------------------------------------------
// The next `n` calls of `entry` that match `f` fail, after `after` matching
// ones succeed; `n` 0 for every one. `rc` for entry points that answer an
// error number.
void fail(std::string_view entry, unsigned int n = 1, unsigned int after = 0, const filter &f = {},
	  std::optional<int> rc = std::nullopt);
filter on_dev(const net_device *dev);
filter on_bridge(const net_device *br);
filter on_mac(const u8 *mac);
// Runs `fn` whenever `entry` is called (matching `f`), before it acts and
// with the engine unlocked: a world that changes mid-sequence.
void on_call(std::string_view entry, std::function<void()> fn, bool once = false, const filter &f = {});

// ---- Exceptions ------------------------------------------------------------------------
// Queues a frame for the tunnel of `dev` as a source or destination
// exception; false (frame freed) when that tunnel has no callbacks.
bool inject(net_device *dev, bool src, sk_buff *skb);
// The same, the frame carrying `frame_dev` (null or another device) when it
// reaches the callback.
bool inject_as(net_device *dev, bool src, sk_buff *skb, net_device *frame_dev);
// Delivers every queued exception, in softirq under RCU as the engine's
// receive path would. The number delivered.
unsigned int deliver();

// ---- Checks ------------------------------------------------------------------------------
// The violations so far, and forgets them (a test that provokes them).
std::vector<std::string> take_violations();
// What the engine would report at the end of the test.
std::string leaks();
// The engine forgets everything it holds, without a report.
void forget();

} // namespace fake_ppe
