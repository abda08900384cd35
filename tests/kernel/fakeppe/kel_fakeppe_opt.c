// SPDX-License-Identifier: GPL-2.0
/*
 * kel_fakeppe_opt.ko: the simulated engine's optional entry points (GENEVE
 * decapsulation ports, counting rules, new-address learning), exported
 * apart from the required ones so that a test can run kel_vamo with or
 * without them: an export cannot be withdrawn while its module is loaded.
 * Each one is kel_fakeppe.ko's own, whose engine they act on.
 */
#include <linux/module.h>
#include <linux/kernel.h>

#include "kel_fakeppe.h"

#define KFP_OPT(name) kel_fakeppe_opt_ops.name

bool ppe_tun_configure_geneve_dport(u16 port)
{
	return KFP_OPT(ppe_tun_configure_geneve_dport)(port);
}
EXPORT_SYMBOL_GPL(ppe_tun_configure_geneve_dport);

sw_error_t fal_geneve_entry_getfirst(u32 dev_id, fal_tunnel_udp_entry_t *e)
{
	return KFP_OPT(fal_geneve_entry_getfirst)(dev_id, e);
}
EXPORT_SYMBOL_GPL(fal_geneve_entry_getfirst);

sw_error_t fal_geneve_entry_getnext(u32 dev_id, fal_tunnel_udp_entry_t *e)
{
	return KFP_OPT(fal_geneve_entry_getnext)(dev_id, e);
}
EXPORT_SYMBOL_GPL(fal_geneve_entry_getnext);

ppe_acl_ret_t ppe_acl_rule_create_checked_v1(struct ppe_acl_rule *rule)
{
	return KFP_OPT(ppe_acl_rule_create_checked_v1)(rule);
}
EXPORT_SYMBOL_GPL(ppe_acl_rule_create_checked_v1);

ppe_acl_ret_t ppe_acl_rule_destroy_checked_v1(ppe_acl_rule_id_t id)
{
	return KFP_OPT(ppe_acl_rule_destroy_checked_v1)(id);
}
EXPORT_SYMBOL_GPL(ppe_acl_rule_destroy_checked_v1);

u16 ppe_acl_rule_get_acl_hw_index(ppe_acl_rule_id_t id)
{
	return KFP_OPT(ppe_acl_rule_get_acl_hw_index)(id);
}
EXPORT_SYMBOL_GPL(ppe_acl_rule_get_acl_hw_index);

sw_error_t fal_acl_counter_get(u32 dev_id, u32 index, fal_entry_counter_t *c)
{
	return KFP_OPT(fal_acl_counter_get)(dev_id, index, c);
}
EXPORT_SYMBOL_GPL(fal_acl_counter_get);

sw_error_t fal_vsi_newaddr_lrn_get(u32 dev_id, u32 vsi, fal_vsi_newaddr_lrn_t *l)
{
	return KFP_OPT(fal_vsi_newaddr_lrn_get)(dev_id, vsi, l);
}
EXPORT_SYMBOL_GPL(fal_vsi_newaddr_lrn_get);

sw_error_t fal_vsi_newaddr_lrn_set(u32 dev_id, u32 vsi, fal_vsi_newaddr_lrn_t *l)
{
	return KFP_OPT(fal_vsi_newaddr_lrn_set)(dev_id, vsi, l);
}
EXPORT_SYMBOL_GPL(fal_vsi_newaddr_lrn_set);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kel_vamo tests: a simulated packet engine (optional entry points)");
