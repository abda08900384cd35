// SPDX-License-Identifier: GPL-2.0
// Cost of the MAC table operations on the packet path, with the table at its
// 4096-entry cap: learning a known client (the fast path every client frame
// takes), a move, lookup and lookup_fresh; learning on one CPU and on eight
// at once, each CPU with its own clients.
//
// Also the lookup the kernel's resizable hash table would give through the
// platform, transcribed from Linux 6.1's __rhashtable_lookup: the numbers
// behind the choice of the fixed table (docs/architecture.md).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "kel_vamo.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "lib/string.h"
#include "model.h"
#include "packet_path.h"

namespace {

constexpr unsigned int N = KEL_MAC_TABLE_MAX;
constexpr int max_threads = 8;

using mac_t = std::array<u8, 6>;

// Client i: 02:00:00:00:hi:lo.
std::vector<mac_t> clients()
{
	std::vector<mac_t> m(N);
	for (unsigned int i = 0; i < N; i++)
		m[i] = {0x02, 0, 0, 0, u8(i >> 8), u8(i)};
	return m;
}

const std::vector<mac_t> macs = clients();
net_device *wlan0, *wlan1;

// The module loaded with a full table: every client learned on wlan0.
void load()
{
	model::reset();
	model::set_nr_cpus(max_threads + 1);
	kel_vamo_init();
	wlan0 = model::netdev_create("wlan0-v10");
	wlan1 = model::netdev_create("wlan1-v10");
	model::softirq_scope s;
	for (const mac_t &m : macs)
		kel_mac_learn(m.data(), wlan0, 10, false);
}

void unload()
{
	kel_vamo_exit();
	model::netdev_destroy(wlan0);
	model::netdev_destroy(wlan1);
	model::reset();
}

using bench::packet_path;

// Each thread learns its own client again and again, on the interface it
// is known on: no lock, no write.
void BM_learn_fast_path(benchmark::State &state)
{
	const mac_t &m = macs[unsigned(state.thread_index()) * 512 + 7];
	packet_path p(state.thread_index() + 1);
	for (auto _ : state) {
		kel_mac_learn(m.data(), wlan0, 10, false);
		p.tick();
	}
	p.leave();
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_learn_fast_path)->Threads(1)->Threads(8)->UseRealTime();

// Each thread learns all of its 512 clients in turn: the same path with the
// entries spread over the table (and the caches).
void BM_learn_fast_path_spread(benchmark::State &state)
{
	const unsigned int base = unsigned(state.thread_index()) * 512;
	packet_path p(state.thread_index() + 1);
	unsigned int i = 0;
	for (auto _ : state) {
		kel_mac_learn(macs[base + (i++ & 511)].data(), wlan0, 10, false);
		p.tick();
	}
	p.leave();
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_learn_fast_path_spread)->Threads(1)->Threads(8)->UseRealTime();

// Every client in turn moves to the other interface of its VLAN: an
// allocation, the replacement under the lock, two events' worth of work and
// a deferred free. A client moves once per sweep, and the clock moves a
// second between sweeps, so no move counts as flapping.
void BM_move(benchmark::State &state)
{
	std::optional<model::softirq_scope> scope(std::in_place);
	unsigned int i = 0;
	bool to_wlan1 = true;
	for (auto _ : state) {
		kel_mac_learn(macs[i].data(), to_wlan1 ? wlan1 : wlan0, 10, false);
		if (++i == N) {
			state.PauseTiming();
			scope.reset();
			model::advance(plat_hz() + 1);
			plat_rcu_barrier();
			scope.emplace();
			i = 0;
			to_wlan1 = !to_wlan1;
			state.ResumeTiming();
		}
	}
	scope.reset();
	// Back on wlan0 for the benchmarks after this one.
	model::advance(plat_hz() + 1);
	model::softirq_scope s;
	for (const mac_t &m : macs)
		kel_mac_learn(m.data(), wlan0, 10, false);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_move);

void BM_lookup(benchmark::State &state)
{
	packet_path p(1);
	unsigned int i = 0;
	u16 vlan;
	for (auto _ : state) {
		benchmark::DoNotOptimize(kel_mac_lookup(macs[i++ & (N - 1)].data(), &vlan));
		p.tick();
	}
	p.leave();
}
BENCHMARK(BM_lookup);

void BM_lookup_fresh(benchmark::State &state)
{
	packet_path p(1);
	unsigned int i = 0;
	u16 vlan;
	bool port;
	for (auto _ : state) {
		benchmark::DoNotOptimize(
			kel_mac_lookup_fresh(macs[i++ & (N - 1)].data(), &vlan, &port, 30 * plat_hz()));
		p.tick();
	}
	p.leave();
}
BENCHMARK(BM_lookup_fresh);

// A client that is not in the table: the uplink path's flood decision.
void BM_lookup_miss(benchmark::State &state)
{
	packet_path p(1);
	const mac_t absent = {0x02, 0xff, 0, 0, 0, 1};
	for (auto _ : state) {
		benchmark::DoNotOptimize(kel_mac_lookup(absent.data(), nullptr));
		p.tick();
	}
	p.leave();
}
BENCHMARK(BM_lookup_miss);

// ---- The alternative: the kernel's resizable hash table behind the platform ----
//
// What a plat_* lookup into an rhashtable costs, as include/linux/rhashtable.h
// of 6.1 computes it when the parameters are not compile-time constants (the
// host cannot know the logic's record layout): the table pointer, the hash
// through the table's hash function pointer (jhash for a 6-byte key), the
// bucket with its lock bit masked, the chain ending in a "nulls" marker,
// memcmp with the run-time key length, and the future-table check after a
// miss. Behind a call the compiler cannot inline, like every plat_* call.
namespace rht {

struct head {
	head *next;
};

struct entry {
	u8 mac[6];
	u16 vlan;
	net_device *dev;
	unsigned long last_seen;
	head node;
};

struct params {
	unsigned int key_len, key_offset, head_offset;
	u32 (*hashfn)(const void *key, u32 len, u32 seed);
};

struct bucket_table {
	unsigned int size;
	unsigned int nest;
	u32 hash_rnd;
	bucket_table *future_tbl;
	head *buckets[];
};

struct table {
	bucket_table *tbl;
	params p;
};

u32 hash_jhash(const void *key, u32 len, u32 seed) { return kel::jhash(key, len, seed); }

// RHT_NULLS_MARKER(bkt) and rht_is_a_nulls.
head *nulls_marker(head *const *bkt) { return reinterpret_cast<head *>(reinterpret_cast<uintptr_t>(bkt) | 1); }
bool is_nulls(const head *p) { return reinterpret_cast<uintptr_t>(p) & 1; }

__attribute__((noinline)) void *lookup(table *ht, const void *key)
{
	bucket_table *tbl = kel::rcu_dereference(ht->tbl);
restart:
	const unsigned int hash = ht->p.hashfn(key, ht->p.key_len, tbl->hash_rnd) & (tbl->size - 1);
	head *const *bkt = &tbl->buckets[hash]; // no nested tables at this size
	head *he;
	do {
		const uintptr_t first = reinterpret_cast<uintptr_t>(kel::rcu_dereference(*bkt)) & ~uintptr_t(1);
		for (he = first ? reinterpret_cast<head *>(first) : nulls_marker(bkt); !is_nulls(he);
		     he = kel::rcu_dereference(he->next)) {
			const char *obj = reinterpret_cast<const char *>(he) - ht->p.head_offset;
			if (std::memcmp(obj + ht->p.key_offset, key, ht->p.key_len))
				continue;
			return const_cast<char *>(obj);
		}
	} while (he != nulls_marker(bkt));
	tbl = kel::rcu_dereference(tbl->future_tbl);
	if (__builtin_expect(tbl != nullptr, 0))
		goto restart;
	return nullptr;
}

// The table as it stands with 4096 entries: grown past 75% load to 8192
// buckets.
struct filled {
	table ht{};
	std::vector<entry> entries = std::vector<entry>(N);
	filled()
	{
		ht.p = {6, offsetof(entry, mac), offsetof(entry, node), hash_jhash};
		const unsigned int size = 8192;
		ht.tbl = static_cast<bucket_table *>(std::calloc(1, sizeof(bucket_table) + size * sizeof(head *)));
		ht.tbl->size = size;
		ht.tbl->hash_rnd = 0x5eed;
		for (unsigned int i = 0; i < N; i++) {
			entry &e = entries[i];
			std::memcpy(e.mac, macs[i].data(), 6);
			head **bkt = &ht.tbl->buckets[hash_jhash(e.mac, 6, ht.tbl->hash_rnd) & (size - 1)];
			e.node.next = *bkt ? *bkt : nulls_marker(bkt);
			*bkt = &e.node;
		}
	}
	~filled() { std::free(ht.tbl); }
};

} // namespace rht

void BM_lookup_rhashtable_via_platform(benchmark::State &state)
{
	rht::filled t;
	packet_path p(1);
	unsigned int i = 0;
	for (auto _ : state) {
		auto *e = static_cast<rht::entry *>(rht::lookup(&t.ht, macs[i++ & (N - 1)].data()));
		benchmark::DoNotOptimize(e ? e->dev : nullptr);
		p.tick();
	}
	p.leave();
}
BENCHMARK(BM_lookup_rhashtable_via_platform);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	load();
	benchmark::RunSpecifiedBenchmarks();
	unload();
	benchmark::Shutdown();
	return 0;
}
