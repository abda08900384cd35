// SPDX-License-Identifier: GPL-2.0
// Model module services: references on this module and symbols exported by
// other modules.
#include <atomic>
#include <map>
#include <mutex>

#include "model.h"
#include "model_internal.h"

using namespace model::detail;

namespace {

// References on this module; `module_going` while rmmod runs its exit.
std::atomic<int> module_refcount{0};
constexpr int module_going = -1;

struct exported {
	void *addr;
	int refs;
};
std::mutex symbol_lock;
std::map<std::string, exported, std::less<>> symbols;

} // namespace

namespace model::detail {

void module_leaks(std::string &out)
{
	if (int n = module_refcount.load())
		out += std::to_string(n) + " module reference(s) still held\n";
	std::lock_guard<std::mutex> g(symbol_lock);
	for (const auto &[name, sym] : symbols)
		if (sym.refs)
			out += "symbol " + name + " still held (" + std::to_string(sym.refs) +
			       " reference(s))\n";
}

void module_reset()
{
	module_refcount.store(0);
	std::lock_guard<std::mutex> g(symbol_lock);
	symbols.clear();
}

} // namespace model::detail

// try_module_get: refused once the module is going.
bool plat_module_get(void)
{
	// The fault point "module_get": try_module_get failing as for a module
	// that is going away.
	if (fault("module_get"))
		return false;
	int old = module_refcount.load(std::memory_order_relaxed);
	do {
		if (old == module_going)
			return false;
	} while (!module_refcount.compare_exchange_weak(old, old + 1, std::memory_order_acquire,
							 std::memory_order_relaxed));
	return true;
}

void plat_module_put(void)
{
	// Release: what the holder did comes before an unload that sees 0.
	if (module_refcount.fetch_sub(1, std::memory_order_release) <= 0)
		die("module_put without a matching module_get");
}

void *plat_symbol_get(const char *name)
{
	trace(std::string("symbol_get ") + name);
	std::lock_guard<std::mutex> g(symbol_lock);
	auto it = symbols.find(std::string_view(name));
	if (it == symbols.end())
		return nullptr;
	++it->second.refs;
	return it->second.addr;
}

void plat_symbol_put(const char *name)
{
	trace(std::string("symbol_put ") + name);
	std::lock_guard<std::mutex> g(symbol_lock);
	auto it = symbols.find(std::string_view(name));
	if (it == symbols.end() || it->second.refs <= 0)
		die("symbol_put(%s) without a matching symbol_get", name);
	--it->second.refs;
}

namespace model {

int module_refs()
{
	int n = module_refcount.load();
	return n == module_going ? 0 : n;
}

int rmmod()
{
	// delete_module: try_stop_module succeeds only without references,
	// and from then on try_module_get fails.
	int expected = 0;
	if (!module_refcount.compare_exchange_strong(expected, module_going))
		return -EAGAIN; // -EWOULDBLOCK: the module is in use
	kel_vamo_exit();
	module_refcount.store(0);
	return 0;
}

void export_symbol(std::string_view name, void *addr)
{
	std::lock_guard<std::mutex> g(symbol_lock);
	auto it = symbols.find(name);
	if (it == symbols.end())
		symbols.emplace(std::string(name), exported{addr, 0});
	else
		it->second.addr = addr;
}

int symbol_refs(std::string_view name)
{
	std::lock_guard<std::mutex> g(symbol_lock);
	auto it = symbols.find(name);
	return it == symbols.end() ? 0 : it->second.refs;
}

} // namespace model
