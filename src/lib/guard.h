// SPDX-License-Identifier: GPL-2.0
// Scoped guards for the host's locks and RCU read sections: the lock a block
// runs under is visible at its first line and released on every way out.
#pragma once

#include "lib/compiler.h"
#include "platform.h"

namespace kel {

class mutex_guard {
public:
	KEL_ALWAYS_INLINE explicit mutex_guard(plat_mutex *m) : m_(m) { plat_mutex_lock(m_); }
	KEL_ALWAYS_INLINE ~mutex_guard() { plat_mutex_unlock(m_); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;

private:
	plat_mutex *m_;
};

class spin_guard {
public:
	KEL_ALWAYS_INLINE explicit spin_guard(plat_spinlock *l) : l_(l) { plat_spin_lock(l_); }
	KEL_ALWAYS_INLINE ~spin_guard() { plat_spin_unlock(l_); }
	spin_guard(const spin_guard &) = delete;
	spin_guard &operator=(const spin_guard &) = delete;

private:
	plat_spinlock *l_;
};

// spin_lock_bh: process context taking a lock that softirqs also take.
class spin_bh_guard {
public:
	KEL_ALWAYS_INLINE explicit spin_bh_guard(plat_spinlock *l) : l_(l) { plat_spin_lock_bh(l_); }
	KEL_ALWAYS_INLINE ~spin_bh_guard() { plat_spin_unlock_bh(l_); }
	spin_bh_guard(const spin_bh_guard &) = delete;
	spin_bh_guard &operator=(const spin_bh_guard &) = delete;

private:
	plat_spinlock *l_;
};

class spin_irqsave_guard {
public:
	KEL_ALWAYS_INLINE explicit spin_irqsave_guard(plat_spinlock *l) : l_(l), flags_(plat_spin_lock_irqsave(l)) {}
	KEL_ALWAYS_INLINE ~spin_irqsave_guard() { plat_spin_unlock_irqrestore(l_, flags_); }
	spin_irqsave_guard(const spin_irqsave_guard &) = delete;
	spin_irqsave_guard &operator=(const spin_irqsave_guard &) = delete;

private:
	plat_spinlock *l_;
	unsigned long flags_;
};

// rtnl_lock ... rtnl_unlock.
class rtnl_guard {
public:
	KEL_ALWAYS_INLINE rtnl_guard() { plat_rtnl_lock(); }
	KEL_ALWAYS_INLINE ~rtnl_guard() { plat_rtnl_unlock(); }
	rtnl_guard(const rtnl_guard &) = delete;
	rtnl_guard &operator=(const rtnl_guard &) = delete;
};

class rcu_read_guard {
public:
	KEL_ALWAYS_INLINE rcu_read_guard() { plat_rcu_read_lock(); }
	KEL_ALWAYS_INLINE ~rcu_read_guard() { plat_rcu_read_unlock(); }
	rcu_read_guard(const rcu_read_guard &) = delete;
	rcu_read_guard &operator=(const rcu_read_guard &) = delete;
};

} // namespace kel
