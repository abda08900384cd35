/* SPDX-License-Identifier: GPL-2.0 */
/*
 * libstdc++'s os_defines.h includes glibc's <features.h>; the module build
 * searches no libc headers, and the freestanding headers it uses need only
 * this query answered "no".
 */
#ifndef KEL_STUB_FEATURES_H
#define KEL_STUB_FEATURES_H
#define __GLIBC_PREREQ(maj, min) 0
#endif
