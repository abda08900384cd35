// SPDX-License-Identifier: GPL-2.0
#include "fake_ppe.h"

#include <cstring>

#include "kel_vamo_ppe.h"
#include "model.h"

namespace fake_ppe {
namespace {

// One accepting implementation per slot type: every argument ignored, the
// result "success" of that type (true, 0, SW_OK or a null handle).
template <typename F> struct accept;
template <typename R, typename... A> struct accept<R (*)(A...)> {
	static R fn(A...)
	{
		if constexpr (std::is_same_v<R, bool>)
			return true;
		else if constexpr (!std::is_void_v<R>)
			return R{};
	}
};

void export_except(const char *missing)
{
#define FAKE_PPE_EXPORT(name, ret, args)                                                   \
	if (!missing || std::strcmp(missing, #name) != 0)                                  \
		model::export_symbol(#name, reinterpret_cast<void *>(                     \
						    &accept<decltype(kel_ppe_ops::name)>::fn));
	KEL_PPE_REQUIRED_SYMS(FAKE_PPE_EXPORT)
	KEL_PPE_OPTIONAL_SYMS(FAKE_PPE_EXPORT)
#undef FAKE_PPE_EXPORT
}

} // namespace

void export_all() { export_except(nullptr); }
void export_all_except(const char *missing) { export_except(missing); }

} // namespace fake_ppe
