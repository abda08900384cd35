// SPDX-License-Identifier: GPL-2.0
// Frames as drivers hand them up: a small linear head, the rest in page
// fragments. A packet-path suite derives its fixture from split_frames and
// instantiates it with split::cases(n), so that every test runs with its
// frames linear, with only the Ethernet header linear, with each header in a
// fragment of its own, and with the head ending one byte before, at and one
// byte after the end of each of the first n headers (pkt::header_ends), and
// linear or with only the Ethernet header linear while a packet tap holds a
// clone of every received frame. A read of a header the logic did not pull
// first then lies in the head's tailroom, which the model poisons; a write
// into data shared with the tap's clone stops the test.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model.h"
#include "packets.h"

namespace split {

enum class kind { linear, minimum, every_header, at_header, linear_tapped, minimum_tapped };

struct layout_case {
	kind what;
	unsigned int header = 0; // at_header: which end, 0 the Ethernet header's
	int delta = 0;           // at_header: bytes after that end
	std::string name;
};

// The cases for frames of up to `headers` headers.
std::vector<layout_case> cases(unsigned int headers);

// The layout of `frame` under case `c`, from the one the test asked for.
model::skb_layout layout(const layout_case &c, pkt::view frame, const model::skb_layout &asked);

inline void PrintTo(const layout_case &c, std::ostream *os) { *os << c.name; }

inline std::string case_name(const ::testing::TestParamInfo<layout_case> &info) { return info.param.name; }

} // namespace split

template <class Base>
class split_frames : public Base, public ::testing::WithParamInterface<split::layout_case> {
protected:
	void SetUp() override
	{
		Base::SetUp();
		if (!parameterised())
			return;
		const split::layout_case c = this->GetParam();
		model::set_frame_split([c](pkt::view f, const model::skb_layout &asked) {
			return split::layout(c, f, asked);
		});
		model::set_rx_tap(c.what == split::kind::linear_tapped || c.what == split::kind::minimum_tapped);
	}
	// Whether frames are laid out as the test asks: so in a test that does
	// not vary with the layout (TEST_F on a class derived from the fixture).
	bool linear() const
	{
		return !parameterised() || this->GetParam().what == split::kind::linear ||
		       this->GetParam().what == split::kind::linear_tapped;
	}

	// Whether a packet tap holds a clone of every received frame, which
	// moves where the paths reallocate (and so fault points meant for one
	// allocation).
	bool tapped() const
	{
		return parameterised() && (this->GetParam().what == split::kind::linear_tapped ||
					   this->GetParam().what == split::kind::minimum_tapped);
	}

private:
	static bool parameterised()
	{
		return ::testing::UnitTest::GetInstance()->current_test_info()->value_param() != nullptr;
	}
};

#define KEL_SPLIT_SUITE(fixture, headers) \
	INSTANTIATE_TEST_SUITE_P(heads, fixture, ::testing::ValuesIn(split::cases(headers)), split::case_name)
