// SPDX-License-Identifier: GPL-2.0
//
// Control interface: the generic netlink family of the management agent.

#include "kel_vamo.h"

// Initial namespace only, not parallel: every request runs under the
// generic netlink mutex, one at a time.
static constexpr plat_genl_family_desc kel_genl_family = {
	KEL_GENL_NAME,
	KEL_GENL_VERSION,
	KEL_ATTR_MAX,
};

int kel_genl_init() { return plat_genl_register_family(&kel_genl_family); }

void kel_genl_exit() { plat_genl_unregister_family(&kel_genl_family); }
