// SPDX-License-Identifier: GPL-2.0
// Model module parameters: the logic's parameter lists published as sysfs
// would, with the kernel's standard operations for plain parameters.
//
// Its own object file: only programs that link the logic (which defines the
// variables and setters) pull it in.
#include <cstdio>
#include <mutex>

#include "lib/kstrto.h"
#include "model.h"
#include "model_types.h"

namespace {

enum class ptype { int_, uint_, bool_, ulong_, text_ };
[[maybe_unused]] constexpr ptype ptype_int = ptype::int_;
[[maybe_unused]] constexpr ptype ptype_uint = ptype::uint_;
[[maybe_unused]] constexpr ptype ptype_bool = ptype::bool_;
[[maybe_unused]] constexpr ptype ptype_ulong = ptype::ulong_;

using setter_fn = int (*)(const char *val, const kernel_param *kp);
using getter_fn = int (*)(char *buffer, const kernel_param *kp);

// A getter parameter given a value: refused (the shim's .set).
int set_readonly(const char *, const kernel_param *) { return -EPERM; }

// param_set_<type>: parse with base 0, store only on success. Only the
// types the lists use are referenced.
[[maybe_unused]] int std_set_int(const char *val, const kernel_param *kp)
{
	return kel::kstrtoint(val, 0, static_cast<int *>(kp->arg));
}
[[maybe_unused]] int std_set_uint(const char *val, const kernel_param *kp)
{
	return kel::kstrtouint(val, 0, static_cast<unsigned int *>(kp->arg));
}
[[maybe_unused]] int std_set_ulong(const char *val, const kernel_param *kp)
{
	return kel::kstrtoul(val, 0, static_cast<unsigned long *>(kp->arg));
}
[[maybe_unused]] int std_set_bool(const char *val, const kernel_param *kp)
{
	// An absent value means "on", as for "modprobe kel_vamo flag".
	return kel::kstrtobool(val ? val : "1", static_cast<bool *>(kp->arg));
}

// param_get_<type>, newline included as sysfs shows it.
std::string std_get(ptype t, const void *arg)
{
	char buf[32];
	switch (t) {
	case ptype::int_:
		std::snprintf(buf, sizeof(buf), "%d\n", *static_cast<const int *>(arg));
		break;
	case ptype::uint_:
		std::snprintf(buf, sizeof(buf), "%u\n", *static_cast<const unsigned int *>(arg));
		break;
	case ptype::ulong_:
		std::snprintf(buf, sizeof(buf), "%lu\n", *static_cast<const unsigned long *>(arg));
		break;
	case ptype::bool_:
		std::snprintf(buf, sizeof(buf), "%c\n", *static_cast<const bool *>(arg) ? 'Y' : 'N');
		break;
	case ptype::text_:
		break;
	}
	return buf;
}

struct param {
	kernel_param kp;
	ptype type;
	setter_fn set;
	getter_fn get = nullptr; // the logic's, for a parameter without storage
};

#define KEL_MODEL_PARAM_PLAIN(name, var, type, perm, desc) \
	{{#name, &(var), (perm)}, ptype_##type, std_set_##type},
#define KEL_MODEL_PARAM_CUSTOM(name, var, type, perm, setter, desc) \
	{{#name, &(var), (perm)}, ptype_##type, (setter)},
#define KEL_MODEL_PARAM_GETTER(name, perm, getter, desc) \
	{{#name, nullptr, (perm)}, ptype::text_, set_readonly, (getter)},
const param params[] = {
	KEL_PARAMS_PLAIN(KEL_MODEL_PARAM_PLAIN)
	KEL_PARAMS_CUSTOM(KEL_MODEL_PARAM_CUSTOM)
	KEL_PARAMS_GETTER(KEL_MODEL_PARAM_GETTER)
};
#undef KEL_MODEL_PARAM_PLAIN
#undef KEL_MODEL_PARAM_CUSTOM
#undef KEL_MODEL_PARAM_GETTER

// kernel_param_lock: sysfs reads and writes of this module are serialised.
std::mutex param_lock;

const param *find(std::string_view name)
{
	for (const param &p : params)
		if (name == p.kp.name)
			return &p;
	return nullptr;
}

} // namespace

namespace model {

int param_write(std::string_view name, std::string_view value)
{
	const param *p = find(name);
	if (!p)
		return -ENOENT;
	if (!(p->kp.perm & 0200))
		return -EACCES;
	const std::string text(value);
	std::lock_guard<std::mutex> g(param_lock);
	return p->set(text.c_str(), &p->kp);
}

int param_write_bare(std::string_view name)
{
	const param *p = find(name);
	if (!p)
		return -ENOENT;
	if (p->type != ptype::bool_)
		return -EINVAL; // parse_one: "requires an argument"
	std::lock_guard<std::mutex> g(param_lock);
	return p->set(nullptr, &p->kp);
}

std::optional<std::string> param_read(std::string_view name)
{
	const param *p = find(name);
	if (!p)
		return std::nullopt;
	std::lock_guard<std::mutex> g(param_lock);
	if (p->get) {
		// param_attr_show: a PAGE_SIZE buffer; a negative result is the
		// read's error, which a test sees as no text.
		std::string buf(PLAT_PARAM_MAX, '\0');
		const int n = p->get(buf.data(), &p->kp);
		if (n < 0 || n > PLAT_PARAM_MAX)
			return std::nullopt;
		buf.resize(static_cast<std::size_t>(n));
		return buf;
	}
	return std_get(p->type, p->kp.arg);
}

int param_perm(std::string_view name)
{
	const param *p = find(name);
	return p ? p->kp.perm : -1;
}

} // namespace model
