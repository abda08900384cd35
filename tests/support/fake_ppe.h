// SPDX-License-Identifier: GPL-2.0
// A vendor engine that exports every entry point the offload binds to, so
// that tests can run with offload available. Each entry point is a function
// that accepts anything and succeeds; the VXLAN port is confirmed.
#pragma once

namespace fake_ppe {

// Exports all required and optional entry points into the model.
void export_all();
// Exports all but `missing`.
void export_all_except(const char *missing);

} // namespace fake_ppe
