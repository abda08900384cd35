// SPDX-License-Identifier: GPL-2.0
// How the benchmarks run the packet path: in softirq on one CPU, inside an
// RCU read section held over a batch of operations.
#pragma once

#include <optional>

#include "model.h"

namespace bench {

// The packet path runs inside RCU read sections; a benchmark stays in one
// for a batch of operations and leaves it now and then, so that grace
// periods (and the frees they hold back) can complete.
class packet_path {
public:
	explicit packet_path(int cpu) { model::set_cpu(cpu); scope_.emplace(); }
	void tick()
	{
		if (++n_ % 1024 == 0) {
			scope_.reset();
			scope_.emplace();
		}
	}
	void leave() { scope_.reset(); }

private:
	std::optional<model::softirq_scope> scope_;
	unsigned int n_ = 0;
};

} // namespace bench
