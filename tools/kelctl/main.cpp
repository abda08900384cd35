// SPDX-License-Identifier: GPL-2.0
// kelctl: configures and inspects kel_vamo over its generic netlink family.
#include <iostream>
#include <string>
#include <vector>

#include "kelctl.h"

int main(int argc, char **argv)
{
	return kelctl::run(std::vector<std::string>(argv + 1, argv + argc), kelctl::open_netlink, std::cout,
			   std::cerr);
}
