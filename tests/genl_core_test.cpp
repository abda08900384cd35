// SPDX-License-Identifier: GPL-2.0
// The model's generic netlink core with a family of the test's own: the
// bytes of acknowledgements and errors, the controller, dumps across rounds,
// one request at a time, and what registration refuses.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "fixture.h"
#include "netlink.h"

namespace {

using nl::bytes;

// T_ commands index nothing: they are matched against test_ops, while the A_ numbers are positions
// in test_policy. Type 3, the filler of the dump messages, has no name here and is written as a
// bare 3.
enum : std::uint8_t { T_ECHO = 1, T_ADMIN = 2, T_DUMP = 3, T_SLOW = 4, T_FAIL_DUMP = 5, T_REFUSE = 6, T_WAIT = 7 };
enum : std::uint16_t { A_NUM = 1, A_NAME = 2 };

// Global because the handlers take no context from a test. SetUp puts it back to 0, so a dump
// carries no items unless its test asks for some.
int dump_items;       // messages a T_DUMP dump sends in all
int dump_payload = 64; // bytes of each
// How many slow() handlers run at this moment, and the highest such count seen;
// requests_run_one_at_a_time clears both before it starts its threads.
std::atomic<int> inside{0}, most_inside{0};

// Replies with A_NUM + 1 and the name it was given.
int echo(genl_info *info)
{
	plat_genl_msg *m = plat_genlmsg_new(PLAT_GFP_KERNEL);
	void *hdr = plat_genlmsg_put_reply(m, info, T_ECHO);
	// A missing number counts as 0, so a request without attributes is answered with 1 and one
	// with 41 with 42.
	unsigned int n = plat_genl_has_attr(info, A_NUM) ? plat_genl_get_u32(info, A_NUM) : 0;
	plat_nla_put_u32(m, A_NUM, n + 1);
	if (plat_genl_has_attr(info, A_NAME))
		plat_nla_put_string(m, A_NAME, plat_genl_get_string(info, A_NAME));
	plat_genlmsg_end(m, hdr);
	return plat_genlmsg_reply(m, info);
}

// Does nothing, so whatever a T_ADMIN request gets back is decided by the core: an
// acknowledgement, silence or -EPERM.
int admin_only(genl_info *) { return 0; }

// Sends items numbered from 0 to dump_items - 1, as many per call as the buffer takes. It is
// called once per round until it adds nothing.
int numbered(plat_genl_msg *m, netlink_callback *cb)
{
	// The slot lives in the callback and not in the message, so its value survives from round to
	// round. It holds the number of the next item still to be sent.
	long *next = plat_genl_dump_args(cb);
	std::vector<std::uint8_t> fill(static_cast<std::size_t>(dump_payload), 0xab);
	for (; *next < dump_items; ++*next) {
		void *hdr = plat_genlmsg_put_dump(m, cb, T_DUMP);
		if (!hdr)
			break;
		// With the default payload a message takes 96 bytes: 16 and 4 of headers, 8 for the
		// number, 4 + 64 for the filler. When an attribute does not fit, the half-built message is
		// taken back and the loop left before ++*next, so the next round sends the same item
		// whole.
		if (plat_nla_put_u32(m, A_NUM, static_cast<unsigned int>(*next)) ||
		    plat_nla_put(m, 3, dump_payload, fill.data())) {
			plat_genlmsg_cancel(m, hdr);
			break;
		}
		plat_genlmsg_end(m, hdr);
	}
	// A positive length asks for another round. Once all items are out nothing is added, the
	// length is 0 and the dump ends, which is why NLMSG_DONE arrives in a datagram of its own.
	return plat_genlmsg_len(m);
}

int failing_dump(plat_genl_msg *, netlink_callback *) { return -EIO; }

// Records the largest number of handlers that were inside together. A failed exchange reloads
// seen, so the loop ends either with this count stored or with one at least as large already
// there.
int slow(genl_info *)
{
	int now = ++inside;
	int seen = most_inside.load();
	while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
	}
	// Stays inside long enough for a handler on another thread to overlap, if the core let it in.
	std::this_thread::sleep_for(std::chrono::microseconds(200));
	--inside;
	return 0;
}

// Refuses with a reason: the number given, or the name missing.
int refuse(genl_info *info)
{
	// The two branches lead to different reports: an attribute that is in the request is reported
	// by its offset, one that is not by its type as missing.
	if (plat_genl_has_attr(info, A_NUM))
		plat_genl_set_err(info, A_NUM, "number refused");
	else
		plat_genl_set_err(info, A_NAME, "name missing");
	return -EINVAL;
}

// Runs until released (or 5 s pass, so that a broken test ends).
std::atomic<bool> waiting{false}, released{false};
int wait_for_release(genl_info *)
{
	// Tells the test that the handler has been entered. It is cleared again before the return, so
	// that the next case cannot mistake an old run for its own.
	waiting = true;
	for (int i = 0; i < 5000 && !released; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	waiting = false;
	return 0;
}

// Indexed by attribute type: 0 is unused, A_NUM must be a u32, A_NAME a terminated string of at
// most 7 characters, and 3 is binary. The highest index has to agree with the maximum of 3 in
// test_family.
constexpr plat_nla_policy test_policy[] = {
	{PLAT_NLA_UNSPEC, 0}, {PLAT_NLA_U32, 0}, {PLAT_NLA_NUL_STRING, 7}, {PLAT_NLA_BINARY, 0}};
// Each entry gives the command, whether it needs CAP_NET_ADMIN, the request handler and the dump
// handler. Each has just one of the two handlers, which the tests of refused dumps and requests
// depend on. The controller test reads the second entry by position, so T_ADMIN must stay there.
constexpr plat_genl_op test_ops[] = {
	{T_ECHO, false, echo, nullptr},
	{T_ADMIN, true, admin_only, nullptr},
	{T_DUMP, false, nullptr, numbered},
	{T_SLOW, false, slow, nullptr},
	{T_FAIL_DUMP, false, nullptr, failing_dump},
	{T_REFUSE, false, refuse, nullptr},
	{T_WAIT, false, wait_for_release, nullptr},
};
// The 7 before the flag is the length of test_ops and must grow with it. The flag is false here
// and true in parallel_family: it decides whether handlers run under the generic netlink mutex.
constexpr plat_genl_family_desc test_family = {"kel_test", 3, 3, test_policy, test_ops, 7, false, nullptr, 0};
constexpr plat_genl_op parallel_ops[] = {{T_WAIT, false, wait_for_release, nullptr}};
constexpr plat_genl_family_desc parallel_family = {"kel_parallel", 1, 0, nullptr, parallel_ops, 1, true, nullptr, 0};

class genl_core : public model_test {
protected:
	// Runs after the model's own set-up, since registration needs the model, and looks the id up
	// afresh because registration assigns it.
	void SetUp() override
	{
		model_test::SetUp();
		ASSERT_EQ(plat_genl_register_family(&test_family), 0);
		id = model::genl_family_id("kel_test");
		dump_items = 0;
		dump_payload = 64;
	}
	void TearDown() override
	{
		// Unregistering aborts while a dump of the family is running, so clients belong in the
		// test bodies, where they are closed before this runs.
		plat_genl_unregister_family(&test_family);
		model_test::TearDown();
	}
	// Each call takes a new sequence number and leaves it in seq, so after a request is built seq
	// is what its reply must carry. The final 3 is the family's version.
	nl::header req(std::uint8_t cmd, std::uint16_t flags = NLM_F_REQUEST | NLM_F_ACK)
	{
		return {id, cmd, flags, ++seq, 3};
	}
	std::uint16_t id = 0;
	std::uint32_t seq = 0;
};

TEST_F(genl_core, acknowledgements_and_errors_are_the_kernels_bytes)
{
	nl::client c;
	// An acknowledgement: capped, the request's header only.
	bytes ok = nl::message(req(T_ADMIN), {});
	ASSERT_GT(c.socket().send(ok), 0);
	std::vector<bytes> d = c.drain();
	ASSERT_EQ(d.size(), 1u);
	// 36 bytes are the netlink header (16), the error code (4) and the echoed request header (16).
	bytes want(36, 0);
	nlmsghdr h{36, NLMSG_ERROR, NLM_F_CAPPED, seq, c.socket().portid()};
	std::memcpy(want.data(), &h, 16);
	std::memcpy(want.data() + 20, ok.data(), 16); // error 0, then the header
	EXPECT_EQ(d[0], want);

	// An error: the whole request follows, zero-padded to alignment.
	bytes bad = nl::message(req(T_ECHO), {nl::u32(A_NUM, 1)}, {0xee});
	ASSERT_GT(c.socket().send(bad), 0);
	d = c.drain();
	ASSERT_EQ(d.size(), 1u);
	// Only what follows the request's header is padded. For a request of 29 bytes, 13 round up to
	// 16, len is 52, and the last 3 bytes stay zero from the assign.
	std::size_t len = 36 + NLMSG_ALIGN(bad.size() - 16);
	want.assign(len, 0);
	h = {static_cast<std::uint32_t>(len), NLMSG_ERROR, 0, seq, c.socket().portid()};
	std::memcpy(want.data(), &h, 16);
	int err = -EINVAL;
	std::memcpy(want.data() + 16, &err, 4);
	std::memcpy(want.data() + 20, bad.data(), bad.size());
	EXPECT_EQ(d[0], want);

	// Success without NLM_F_ACK: no reply; a reply comes alone.
	EXPECT_TRUE(c.call(req(T_ADMIN, NLM_F_REQUEST)).empty());
	std::vector<nl::reply> r = c.call(req(T_ECHO, NLM_F_REQUEST), {nl::u32(A_NUM, 41), nl::str(A_NAME, "x")});
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].hdr.nlmsg_type, id);
	EXPECT_EQ(r[0].hdr.nlmsg_flags, 0);
	EXPECT_EQ(r[0].hdr.nlmsg_seq, seq);
	EXPECT_EQ(r[0].hdr.nlmsg_pid, c.socket().portid());
	EXPECT_EQ(r[0].genl.cmd, T_ECHO);
	EXPECT_EQ(r[0].genl.version, 3);
	EXPECT_EQ(r[0].get<std::uint32_t>(A_NUM), 42u);
	EXPECT_EQ(r[0].get_str(A_NAME), "x");
}

// Packs five messages into one datagram and expects four answers, in order. The fixed sequence
// numbers 50 and 51 mark the messages that do not come from req().
TEST_F(genl_core, one_sendmsg_many_messages)
{
	nl::client c;
	bytes all;
	for (const bytes &m : {nl::message(req(T_ECHO, NLM_F_REQUEST), {nl::u32(A_NUM, 1)}),
			       nl::message({id, T_ADMIN, NLM_F_ACK, 50, 3}, {}), // no NLM_F_REQUEST
			       nl::message({NLMSG_NOOP, 0, NLM_F_REQUEST | NLM_F_ACK, 51, 0}, {}),
			       nl::message(req(99), {})})
		all.insert(all.end(), m.begin(), m.end());
	// A last header that claims more than there is ends the processing.
	bytes cut = nl::message(req(T_ADMIN), {});
	// Overwrites the lowest byte of nlmsg_len on a little-endian host, so the header claims 200
	// bytes where only the short message remains. No answer comes for it, not even an error.
	cut[0] = 200;
	all.insert(all.end(), cut.begin(), cut.end());
	ASSERT_GT(c.socket().send(all), 0);
	std::vector<nl::reply> r = c.replies();
	ASSERT_EQ(r.size(), 4u);
	EXPECT_EQ(r[0].get<std::uint32_t>(A_NUM), 2u);
	EXPECT_EQ(r[1].hdr.nlmsg_type, NLMSG_ERROR); // not a request: only acknowledged
	EXPECT_EQ(r[1].error, 0);
	EXPECT_EQ(r[1].echoed.nlmsg_seq, 50u);
	EXPECT_EQ(r[2].error, 0); // control messages are skipped
	EXPECT_EQ(r[3].error, -EOPNOTSUPP);
}

TEST_F(genl_core, controller_resolves_families)
{
	nl::client c;
	const std::uint16_t ctrl = GENL_ID_CTRL;
	EXPECT_EQ(id, GENL_ID_PMCRAID + 1) << "the first id handed out";
	std::vector<nl::reply> r = c.call({ctrl, CTRL_CMD_GETFAMILY, NLM_F_REQUEST, 7, 1},
					  {nl::str(CTRL_ATTR_FAMILY_NAME, "kel_test")});
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].hdr.nlmsg_type, ctrl);
	EXPECT_EQ(r[0].genl.cmd, CTRL_CMD_NEWFAMILY);
	EXPECT_EQ(r[0].genl.version, 2);
	EXPECT_EQ(r[0].types(), (std::vector<std::uint16_t>{CTRL_ATTR_FAMILY_NAME, CTRL_ATTR_FAMILY_ID,
							    CTRL_ATTR_VERSION, CTRL_ATTR_HDRSIZE,
							    CTRL_ATTR_MAXATTR, CTRL_ATTR_OPS}));
	EXPECT_EQ(r[0].get_str(CTRL_ATTR_FAMILY_NAME), "kel_test");
	EXPECT_EQ(r[0].get<std::uint16_t>(CTRL_ATTR_FAMILY_ID), id);
	EXPECT_EQ(r[0].get<std::uint32_t>(CTRL_ATTR_VERSION), 3u);
	EXPECT_EQ(r[0].get<std::uint32_t>(CTRL_ATTR_HDRSIZE), 0u);
	EXPECT_EQ(r[0].get<std::uint32_t>(CTRL_ATTR_MAXATTR), 3u);
	// The second operation, nested as {OP_ID, OP_FLAGS}: admin, request, policy.
	const bytes &ops = r[0].find(CTRL_ATTR_OPS)->payload;
	// Each nested operation takes 20 bytes: a 4-byte nest header and two 8-byte attributes. The
	// second starts at 20, its id value lies at 20 + 4 + 4 = 28 and its flags value at 20 + 12 + 4
	// = 36, hence the + 8 and + 16.
	std::uint32_t op2[2];
	std::memcpy(&op2[0], ops.data() + 20 + 8, 4);
	std::memcpy(&op2[1], ops.data() + 20 + 16, 4);
	EXPECT_EQ(op2[0], T_ADMIN);
	EXPECT_EQ(op2[1], unsigned(GENL_ADMIN_PERM | GENL_CMD_CAP_DO | GENL_CMD_CAP_HASPOL));

	r = c.call({ctrl, CTRL_CMD_GETFAMILY, NLM_F_REQUEST, 8, 1}, {nl::u16(CTRL_ATTR_FAMILY_ID, id)});
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].get_str(CTRL_ATTR_FAMILY_NAME), "kel_test");
	EXPECT_EQ(c.error_of({ctrl, CTRL_CMD_GETFAMILY, NLM_F_REQUEST, 9, 1},
			     {nl::str(CTRL_ATTR_FAMILY_NAME, "kel_vamo")}),
		  -ENOENT);
	EXPECT_EQ(c.error_of({ctrl, CTRL_CMD_GETFAMILY, NLM_F_REQUEST, 10, 1}), -EINVAL);

	// The dump lists every family, the controller first.
	r = c.call({ctrl, CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_DUMP, 11, 1});
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r[0].get_str(CTRL_ATTR_FAMILY_NAME), "nlctrl");
	EXPECT_EQ(r[1].get_str(CTRL_ATTR_FAMILY_NAME), "kel_test");
	EXPECT_EQ(r[2].hdr.nlmsg_type, NLMSG_DONE);
}

// Each round fills one buffer; the resume slot carries on where it stopped.
TEST_F(genl_core, dumps_continue_round_by_round_until_done)
{
	// With 96 bytes a message, 4096 gives rounds of 39, 42 and 19 messages, and 32768 gives 39 and
	// 61.
	struct {
		std::size_t buflen;
		std::size_t rounds; // datagrams with data
	} const cases[] = {
		// 100 messages of 96 bytes: 39 fit the first round's 3776 bytes,
		// later rounds take what the reader's buffer allows.
		{4096, 3},
		{32768, 2},
	};
	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.buflen);
		nl::client c;
		dump_items = 100;
		ASSERT_GT(c.socket().send(nl::message(req(T_DUMP, NLM_F_REQUEST | NLM_F_DUMP), {})), 0);
		// Sending already produced the first round, but 100 items do not fit in it, so the dump
		// stays open until it is read out.
		EXPECT_TRUE(c.socket().dump_running());
		EXPECT_EQ(model::module_refs(), 1) << "a running dump pins the module";
		std::vector<bytes> d = c.drain(cs.buflen);
		EXPECT_FALSE(c.socket().dump_running());
		EXPECT_EQ(model::module_refs(), 0);
		ASSERT_EQ(d.size(), cs.rounds + 1) << "then a datagram with NLMSG_DONE alone";
		std::uint32_t next = 0;
		for (std::size_t i = 0; i < cs.rounds; ++i) {
			// The first round is made before any read has shown a buffer size, so its room is
			// fixed. Later ones get the reader's size, capped at 32448 and never below 3776: 4096
			// here for the small buffer, 32448 for the large one.
			std::size_t room = i ? std::max<std::size_t>(3776, std::min<std::size_t>(cs.buflen, 32448)) : 3776;
			EXPECT_LE(d[i].size(), room);
			// The last data round holds only what is left over, so it is exempt. In the others
			// less than one more message of 96 bytes may be unused.
			if (i + 1 < cs.rounds) {
				EXPECT_GT(d[i].size(), room - 96) << "a round fills its buffer";
			}
			for (const nl::reply &r : nl::parse(d[i])) {
				EXPECT_EQ(r.hdr.nlmsg_flags, NLM_F_MULTI);
				EXPECT_EQ(r.hdr.nlmsg_seq, seq);
				// The counter runs on across the datagrams, so an item lost or repeated at a
				// round's boundary shows up here.
				EXPECT_EQ(r.get<std::uint32_t>(A_NUM), next++);
			}
		}
		EXPECT_EQ(next, 100u);
		std::vector<nl::reply> done = nl::parse(d.back());
		ASSERT_EQ(done.size(), 1u);
		EXPECT_EQ(done[0].hdr.nlmsg_type, NLMSG_DONE);
		EXPECT_EQ(done[0].hdr.nlmsg_flags, NLM_F_MULTI);
		EXPECT_EQ(done[0].error, 0);
	}
}

TEST_F(genl_core, dump_errors_and_refusals)
{
	nl::client c;
	// An error of the dump handler ends it in NLMSG_DONE.
	std::vector<nl::reply> r = c.call(req(T_FAIL_DUMP, NLM_F_REQUEST | NLM_F_DUMP));
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].hdr.nlmsg_type, NLMSG_DONE);
	EXPECT_EQ(r[0].error, -EIO);
	// Dump or request, as the operation has it; no ACK for a dump.
	EXPECT_EQ(c.error_of(req(T_ECHO, NLM_F_REQUEST | NLM_F_DUMP)), -EOPNOTSUPP);
	EXPECT_EQ(c.error_of(req(T_DUMP)), -EOPNOTSUPP);
	// Closing the socket ends a running dump and frees the module.
	{
		nl::client other;
		// Far more than one round holds, so the dump is still running when the client goes out of
		// scope.
		dump_items = 1000;
		ASSERT_GT(other.socket().send(nl::message(req(T_DUMP, NLM_F_REQUEST | NLM_F_DUMP), {})), 0);
		EXPECT_EQ(model::module_refs(), 1);
	}
	EXPECT_EQ(model::module_refs(), 0);
}

TEST_F(genl_core, second_dump_on_a_busy_socket_is_refused)
{
	nl::client c;
	dump_items = 1000;
	// Both requests go out in one sendmsg, so the second is handled while the first dump is still
	// open.
	bytes both = nl::message(req(T_DUMP, NLM_F_REQUEST | NLM_F_DUMP), {});
	bytes second = nl::message(req(T_DUMP, NLM_F_REQUEST | NLM_F_DUMP), {});
	both.insert(both.end(), second.begin(), second.end());
	ASSERT_GT(c.socket().send(both), 0);
	bytes one;
	ASSERT_GT(c.socket().recv(one, 4096), 0); // the first round
	// The refusal was queued during the send, right behind the first round. Later rounds are only
	// made as the socket is read, so it is the second datagram.
	ASSERT_GT(c.socket().recv(one, 4096), 0);
	std::vector<nl::reply> r = nl::parse(one);
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].error, -EBUSY);
	EXPECT_EQ(r[0].echoed.nlmsg_seq, seq);
	c.drain();
}

// An unprivileged sender gets -EPERM only for the command marked so in test_ops; an unknown
// command gives -EOPNOTSUPP, the same as for a privileged one.
TEST_F(genl_core, permission_is_checked_before_the_handler)
{
	nl::client user(false);
	EXPECT_EQ(user.error_of(req(T_ADMIN)), -EPERM);
	EXPECT_EQ(user.call(req(T_ECHO, NLM_F_REQUEST)).size(), 1u);
	// The command is looked up first.
	EXPECT_EQ(user.error_of(req(77)), -EOPNOTSUPP);
}

TEST_F(genl_core, requests_run_one_at_a_time)
{
	inside = 0;
	most_inside = 0;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([this] {
			nl::client c;
			// The header is written out with a fixed sequence number because req() increments seq,
			// which the four threads would otherwise change at once.
			for (int i = 0; i < 50; ++i)
				EXPECT_EQ(c.error_of({id, T_SLOW, NLM_F_REQUEST | NLM_F_ACK, 1, 3}), 0);
		});
	for (std::thread &t : threads)
		t.join();
	// Exactly 1 also shows that the handler ran at all.
	EXPECT_EQ(most_inside.load(), 1);
}

// A handler of a family that is not parallel holds the generic netlink
// mutex, so the controller's lookups wait for it; one of a parallel family
// does not.
TEST_F(genl_core, only_a_parallel_family_lets_lookups_pass_a_running_request)
{
	ASSERT_EQ(plat_genl_register_family(&parallel_family), 0);
	struct {
		const char *family;
		bool lookup_waits;
	} const cases[] = {{"kel_test", true}, {"kel_parallel", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.family);
		released = false;
		const std::uint16_t fam = model::genl_family_id(c.family);
		std::thread runner([fam] {
			nl::client r;
			EXPECT_EQ(r.error_of({fam, T_WAIT, NLM_F_REQUEST | NLM_F_ACK, 1, 1}), 0);
		});
		// The lookup may start only once the handler is inside, or it could finish first and prove
		// nothing about the mutex.
		while (!waiting)
			std::this_thread::yield();
		auto lookup = std::async(std::launch::async, [] {
			nl::client l;
			return l.call({GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST, 2, 1},
				      {nl::str(CTRL_ATTR_FAMILY_NAME, "kel_test")})
				.size();
		});
		// For kel_test the 300 ms must pass in full, well within the 5 s the handler waits at
		// most. For kel_parallel the lookup has to finish in that time.
		const bool done = lookup.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
		EXPECT_EQ(done, !c.lookup_waits);
		// Has to come before lookup.get(), which for kel_test cannot return while the handler
		// holds the mutex.
		released = true;
		EXPECT_EQ(lookup.get(), 1u);
		// After the join the handler has returned and cleared waiting, so the next case starts
		// from a clean state.
		runner.join();
	}
	plat_genl_unregister_family(&parallel_family);
}

// Sockets that set NETLINK_EXT_ACK get the reason, the offending attribute's
// offset or the missing attribute's type after the echoed request (or right
// after the header with NETLINK_CAP_ACK), as netlink_ack writes them; the
// core's own refusals carry its reasons. Others get the plain error.
TEST_F(genl_core, extended_acknowledgements)
{
	// Eight characters before the terminator, one more than the policy of A_NAME allows.
	const bytes long_name = {'t', 'o', 'o', '-', 'l', 'o', 'n', 'g', 0};
	struct row {
		const char *what;
		std::uint8_t cmd;
		std::vector<nl::attr> attrs;
		int err;
		const char *msg;
		std::optional<std::uint32_t> offs, miss;
	};
	// The first attribute starts after the netlink and generic headers.
	const std::uint32_t first = NLMSG_HDRLEN + GENL_HDRLEN;
	// Offsets count from the start of the netlink header: the first attribute is at 16 + 4 = 20,
	// and one behind a u32 attribute (4 + 4 bytes) at 28. A null msg means that no extended
	// attributes are expected at all.
	const row rows[] = {
		{"the handler's, with the attribute", T_REFUSE, {nl::u32(A_NUM, 7)}, -EINVAL, "number refused", first, {}},
		{"the handler's, a missing attribute", T_REFUSE, {}, -EINVAL, "name missing", {}, A_NAME},
		{"policy: string too long", T_ECHO, {nl::u32(A_NUM, 1), {A_NAME, long_name}}, -EINVAL,
		 "Attribute failed policy validation", first + 8, {}},
		{"policy: wrong size", T_ECHO, {nl::u16(A_NUM, 1)}, -EINVAL, "invalid attribute length", first, {}},
		{"policy: unknown type", T_ECHO, {nl::u32(9, 1)}, -EINVAL, "Unknown attribute type", first, {}},
		{"no operation", 99, {}, -EOPNOTSUPP, nullptr, {}, {}},
	};
	for (bool capped : {false, true}) {
		nl::client c;
		ASSERT_EQ(c.socket().set_option(NETLINK_EXT_ACK, 1), 0);
		ASSERT_EQ(c.socket().set_option(NETLINK_CAP_ACK, capped), 0);
		for (const row &r : rows) {
			SCOPED_TRACE(std::string(r.what) + (capped ? ", capped" : ""));
			// Built only for its size; call() sends a second message with the next sequence number
			// but the same length.
			const bytes sent = nl::message(req(r.cmd), r.attrs);
			std::vector<nl::reply> got = c.call(req(r.cmd), r.attrs);
			ASSERT_EQ(got.size(), 1u);
			const nl::reply &e = got[0];
			EXPECT_EQ(e.error, r.err);
			EXPECT_EQ(e.hdr.nlmsg_flags & NLM_F_CAPPED, capped ? NLM_F_CAPPED : 0);
			EXPECT_EQ(e.hdr.nlmsg_flags & NLM_F_ACK_TLVS, r.msg ? NLM_F_ACK_TLVS : 0);
			EXPECT_EQ(e.echoed_payload.size(), capped ? 0 : NLMSG_ALIGN(sent.size() - NLMSG_HDRLEN));
			// The comparison is of the whole list, so it checks the order of the attributes as
			// well as the absence of others.
			std::vector<std::uint16_t> types;
			if (r.msg)
				types.push_back(NLMSGERR_ATTR_MSG);
			if (r.offs)
				types.push_back(NLMSGERR_ATTR_OFFS);
			if (r.miss)
				types.push_back(NLMSGERR_ATTR_MISS_TYPE);
			EXPECT_EQ(e.types(), types);
			if (r.msg) {
				EXPECT_EQ(e.get_str(NLMSGERR_ATTR_MSG), r.msg);
			}
			if (r.offs) {
				EXPECT_EQ(e.get<std::uint32_t>(NLMSGERR_ATTR_OFFS), *r.offs);
			}
			if (r.miss) {
				EXPECT_EQ(e.get<std::uint32_t>(NLMSGERR_ATTR_MISS_TYPE), *r.miss);
			}
		}
	}
	// Without the option: the plain error, the whole request echoed.
	nl::client plain;
	std::vector<nl::reply> got = plain.call(req(T_REFUSE), {nl::u32(A_NUM, 7)});
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].hdr.nlmsg_flags, 0);
	EXPECT_TRUE(got[0].attrs.empty());
	EXPECT_EQ(plain.socket().set_option(NETLINK_PKTINFO, 1), -ENOPROTOOPT);
}

TEST_F(genl_core, full_receive_queue_loses_replies_and_says_so)
{
	nl::client c;
	// Nothing is read in between, so replies pile up until the queue refuses more.
	for (int i = 0; i < 100; ++i)
		c.socket().send(nl::message(req(T_ECHO, NLM_F_REQUEST), {}));
	bytes d;
	EXPECT_EQ(c.socket().recv(d), -ENOBUFS) << "the loss is reported first, once";
	long n, replies = 0;
	while ((n = c.socket().recv(d)) > 0)
		replies++;
	EXPECT_EQ(n, -EAGAIN);
	// The two bounds leave the queue's exact capacity open: some replies must be lost, and more
	// than ten must survive.
	EXPECT_LT(replies, 100);
	EXPECT_GT(replies, 10);
}

TEST_F(genl_core, registration_checks_the_operations)
{
	const plat_genl_op none[] = {{1, false, nullptr, nullptr}};
	// The same command twice is refused even though one entry handles requests and the other
	// dumps.
	const plat_genl_op twice[] = {{1, false, echo, nullptr}, {1, false, nullptr, numbered}};
	const plat_genl_family_desc bad1 = {"kel_bad", 1, 0, nullptr, none, 1, false, nullptr, 0};
	const plat_genl_family_desc bad2 = {"kel_bad", 1, 0, nullptr, twice, 2, false, nullptr, 0};
	EXPECT_EQ(plat_genl_register_family(&bad1), -EINVAL);
	EXPECT_EQ(plat_genl_register_family(&bad2), -EINVAL);
	EXPECT_FALSE(model::genl_family_registered("kel_bad"));

	// Without a policy every attribute is refused.
	const plat_genl_op one[] = {{1, false, admin_only, nullptr}};
	const plat_genl_family_desc bare = {"kel_bare", 1, 0, nullptr, one, 1, false, nullptr, 0};
	ASSERT_EQ(plat_genl_register_family(&bare), 0);
	std::uint16_t bare_id = model::genl_family_id("kel_bare");
	nl::client c;
	EXPECT_EQ(c.error_of({bare_id, 1, NLM_F_REQUEST | NLM_F_ACK, 1, 1}), 0);
	// The handler accepts everything, so this -EINVAL comes from the core, before the handler is
	// reached.
	EXPECT_EQ(c.error_of({bare_id, 1, NLM_F_REQUEST | NLM_F_ACK, 2, 1}, {nl::u32(1, 0)}), -EINVAL);
	plat_genl_unregister_family(&bare);
	// The id is no longer assigned, so the message finds no family, unlike an unknown command of a
	// known one, which gives -EOPNOTSUPP.
	EXPECT_EQ(c.error_of({bare_id, 1, NLM_F_REQUEST | NLM_F_ACK, 3, 1}), -ENOENT);
}

using genl_core_death = genl_core;

TEST_F(genl_core_death, unregistering_under_a_running_dump_aborts)
{
	// In this style the child process starts the test binary anew and runs the fixture's set-up
	// itself, instead of carrying on from a fork of a process that may have threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The statement runs only in the child, so the parent's family stays registered for TearDown.
	// The client must still be alive at the unregistering, as closing it would end the dump.
	EXPECT_DEATH(
		{
			nl::client c;
			dump_items = 1000;
			c.socket().send(nl::message(req(T_DUMP, NLM_F_REQUEST | NLM_F_DUMP), {}));
			plat_genl_unregister_family(&test_family);
		},
		"dump\\(s\\) of it hold the module");
}

} // namespace
