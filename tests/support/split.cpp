// SPDX-License-Identifier: GPL-2.0
#include "split.h"

#include <algorithm>

namespace split {

// Names the ways a frame can be divided between linear head and fragments, and turns one such case
// into a layout for a given frame. cases(2) gives the five fixed cases plus end0_at, end0_plus1,
// end1_minus1, end1_at and end1_plus1.
std::vector<layout_case> cases(unsigned int headers)
{
	std::vector<layout_case> out = {
		{kind::linear, 0, 0, "linear"},
		{kind::minimum, 0, 0, "head_min"},
		{kind::every_header, 0, 0, "frag_per_header"},
		{kind::linear_tapped, 0, 0, "linear_tapped"},
		{kind::minimum_tapped, 0, 0, "head_min_tapped"},
	};
	static const char *const deltas[] = {"minus1", "at", "plus1"};
	for (unsigned int h = 0; h < headers; h++)
		for (int d = -1; d <= 1; d++) {
			if (h == 0 && d < 0)
				continue; // inside the Ethernet header: drivers pull it in
			out.push_back({kind::at_header, h, d, "end" + std::to_string(h) + "_" + deltas[d + 1]});
		}
	return out;
}

model::skb_layout layout(const layout_case &c, pkt::view frame, const model::skb_layout &asked)
{
	const std::size_t len = frame.size();
	std::size_t head = len;
	model::skb_layout l = asked;
	const std::vector<std::size_t> ends = pkt::header_ends(frame);
	switch (c.what) {
	case kind::linear:
	case kind::linear_tapped:
		break;
	case kind::every_header:
		for (std::size_t e : ends)
			l.cuts.push_back(static_cast<unsigned int>(e));
		[[fallthrough]];
	case kind::minimum:
	case kind::minimum_tapped:
		head = pkt::ETH_HEADER_LEN;
		break;
	case kind::at_header:
		// A header ending at byte 34 with delta -1 gives a head of 33. The head never drops below
		// the Ethernet header, and a frame with fewer headers stays whole.
		if (c.header < ends.size())
			head = std::max<std::size_t>(pkt::ETH_HEADER_LEN, ends[c.header] + c.delta);
		break;
	}
	// A frame no longer than its head keeps the paged value the test asked for.
	if (head < len)
		l.paged = static_cast<unsigned int>(len - head);
	return l;
}

} // namespace split
