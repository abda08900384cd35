// SPDX-License-Identifier: GPL-2.0
/*
 * kelpacket: what the guest's receive-state checks need that no program of
 * the guest's userland does. Built static for every guest by tests/kernel/run.
 *
 *   kelpacket stamp
 *	Opens a UDP socket with receive timestamps on (SO_TIMESTAMPNS), which
 *	makes the kernel stamp every frame it receives with the wall clock, as
 *	chrony, ptp4l or tcpdump do; prints "stamping" and waits until killed.
 *
 *   kelpacket udp DEV SRC_MAC DST_MAC SRC_IP DST_IP PORT COUNT good|bad
 *	Sends COUNT Ethernet frames on DEV (a packet socket, so the stack
 *	leaves their checksum state at none): IPv4 with a correct header
 *	checksum, UDP from port 9 to PORT with 18 bytes of payload and a UDP
 *	checksum that is correct (good) or off by one (bad).
 */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int usage(void)
{
	fprintf(stderr, "usage: kelpacket stamp\n"
			"       kelpacket udp DEV SRC_MAC DST_MAC SRC_IP DST_IP PORT COUNT good|bad\n");
	return 2;
}

static uint32_t sum16(const uint8_t *p, size_t n, uint32_t s)
{
	for (size_t i = 0; i + 1 < n; i += 2)
		s += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (n & 1)
		s += (uint32_t)(p[n - 1] << 8);
	return s;
}

static uint16_t fold(uint32_t s)
{
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

static int parse_mac(const char *s, uint8_t *mac)
{
	unsigned int b[6];
	char end;

	if (sscanf(s, "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &end) != 6)
		return -1;
	for (int i = 0; i < 6; i++) {
		if (b[i] > 0xff)
			return -1;
		mac[i] = (uint8_t)b[i];
	}
	return 0;
}

static int stamp(void)
{
	int on = 1;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) < 0) {
		perror("kelpacket: SO_TIMESTAMPNS");
		return 1;
	}
	printf("stamping\n");
	fflush(stdout);
	for (;;)
		pause();
}

static int udp(char **a)
{
	uint8_t f[14 + 20 + 8 + 18] = { 0 };
	uint8_t *ip = f + 14, *uh = ip + 20;
	struct in_addr src, dst;
	char *end;
	long port = strtol(a[5], &end, 10);
	long count;
	int bad;

	if (*end || port < 1 || port > 65535)
		return usage();
	count = strtol(a[6], &end, 10);
	if (*end || count < 1)
		return usage();
	if (!strcmp(a[7], "good"))
		bad = 0;
	else if (!strcmp(a[7], "bad"))
		bad = 1;
	else
		return usage();
	if (parse_mac(a[2], f) || parse_mac(a[1], f + 6) || !inet_aton(a[3], &src) || !inet_aton(a[4], &dst))
		return usage();
	f[12] = 0x08; // IPv4
	ip[0] = 0x45;
	ip[2] = 0;
	ip[3] = 20 + 8 + 18;
	ip[8] = 64;
	ip[9] = 17;
	memcpy(ip + 12, &src, 4);
	memcpy(ip + 16, &dst, 4);
	uint16_t c = fold(sum16(ip, 20, 0));
	ip[10] = (uint8_t)(c >> 8);
	ip[11] = (uint8_t)c;
	uh[1] = 9;
	uh[2] = (uint8_t)(port >> 8);
	uh[3] = (uint8_t)port;
	uh[5] = 8 + 18;
	memcpy(uh + 8, "kel_vamo checksum", 18);
	// The pseudo-header: addresses, protocol, UDP length.
	uint32_t s = sum16(ip + 12, 8, 17 + 8 + 18);
	c = fold(sum16(uh, 8 + 18, s));
	if (c == 0)
		c = 0xffff;
	if (bad)
		c = c == 0xfffe ? 1 : (uint16_t)(c + 1); // never 0: that means none
	uh[6] = (uint8_t)(c >> 8);
	uh[7] = (uint8_t)c;

	unsigned int ifindex = if_nametoindex(a[0]);
	if (!ifindex) {
		fprintf(stderr, "kelpacket: no device %s\n", a[0]);
		return 1;
	}
	int fd = socket(AF_PACKET, SOCK_RAW, 0);
	if (fd < 0) {
		perror("kelpacket: packet socket");
		return 1;
	}
	struct sockaddr_ll to = { .sll_family = AF_PACKET, .sll_ifindex = (int)ifindex, .sll_halen = 6 };
	memcpy(to.sll_addr, f, 6);
	for (long i = 0; i < count; i++) {
		if (sendto(fd, f, sizeof(f), 0, (struct sockaddr *)&to, sizeof(to)) != (ssize_t)sizeof(f)) {
			fprintf(stderr, "kelpacket: send on %s: %s\n", a[0], strerror(errno));
			return 1;
		}
	}
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 2 && !strcmp(argv[1], "stamp"))
		return stamp();
	if (argc == 10 && !strcmp(argv[1], "udp"))
		return udp(argv + 2);
	return usage();
}
