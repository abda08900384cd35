// SPDX-License-Identifier: GPL-2.0
#include "tshark.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs tshark as a child process on a capture file and turns its JSON output into packets whose
// fields can be looked up by name. dissect_frames() writes the capture and calls dissect(), which
// finds the program, runs it and parses what it printed. Failures come back as text in the result,
// with ok left false. The packet methods all search the tree through collect().
extern char **environ;

#ifndef KEL_WIRE_DIR
#error "KEL_WIRE_DIR: the directory the wire captures are kept in"
#endif

namespace tshark {
namespace {

struct run_result {
	int status = -1; // exit status; -1 when it did not run or was killed
	std::string out, err;
};

// Runs `argv` without a shell: stdout collected, stderr through a file (so
// that neither pipe can fill while the other is read), `env` added to ours.
run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
	run_result r;
	// The process id keeps test processes that run at the same time from overwriting each other's
	// file.
	const std::string err_path = std::string(KEL_WIRE_DIR) + "/tshark-stderr." + std::to_string(getpid());
	int out[2];
	if (pipe(out))
		return r;
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	// The child performs these in the order added: the pipe must become stdout before its original
	// descriptors are closed.
	posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
	posix_spawn_file_actions_addclose(&fa, out[0]);
	posix_spawn_file_actions_addclose(&fa, out[1]);
	posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	// The caller's settings go first, so a lookup that takes the first match finds them ahead of
	// an inherited variable of the same name.
	std::vector<std::string> env_text(env);
	for (char **e = environ; *e; e++)
		env_text.emplace_back(*e);
	// Pointers are taken only once env_text is complete, since growing it could move the strings
	// they point into.
	std::vector<char *> envp;
	for (const std::string &e : env_text)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	pid_t pid;
	const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	// The parent must drop its write end, or the read loop would never see end of file after the
	// child exits.
	close(out[1]);
	if (rc) {
		close(out[0]);
		r.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
		return r;
	}
	char buf[65536];
	// Reads until end of file or a real error; a read interrupted by a signal is tried again.
	for (;;) {
		const ssize_t n = read(out[0], buf, sizeof(buf));
		if (n > 0)
			r.out.append(buf, static_cast<std::size_t>(n));
		else if (n == 0 || errno != EINTR)
			break;
	}
	close(out[0]);
	int st;
	// Waiting starts only after the output is drained, as a child blocked on a full pipe would
	// never exit.
	while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
	}
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	std::ifstream f(err_path);
	std::stringstream s;
	s << f.rdbuf();
	r.err = s.str();
	std::remove(err_path.c_str());
	return r;
}

std::string find_program()
{
	std::vector<std::string> candidates = {"/usr/bin/tshark"};
	if (const char *path = std::getenv("PATH")) {
		std::stringstream s(path);
		for (std::string dir; std::getline(s, dir, ':');)
			if (!dir.empty())
				candidates.push_back(dir + "/tshark");
	}
	// Being executable is not enough: a candidate must also run with -v and exit with 0, otherwise
	// the next one is tried.
	for (const std::string &c : candidates)
		if (access(c.c_str(), X_OK) == 0 && run({c, "-v"}, {}).status == 0)
			return c;
	return "";
}

const std::string &program()
{
	// The search starts processes, so it is done once, at first use, and an empty result is
	// remembered too.
	static const std::string p = find_program();
	return p;
}

// Every string under `node` that belongs to a key `name`, in document order.
// Values are strings, arrays of them (a field shown twice in one header, or
// a protocol repeated with --no-duplicate-keys), or subtrees.
void collect(const nlohmann::ordered_json &node, std::string_view name, std::vector<std::string> &out)
{
	if (node.is_object()) {
		for (auto it = node.begin(); it != node.end(); ++it) {
			const nlohmann::ordered_json &v = it.value();
			if (it.key() == name) {
				if (v.is_string()) {
					out.push_back(v.get<std::string>());
					continue;
				}
				if (v.is_array()) {
					// An array holding strings is taken as the values and not searched further;
					// one without strings falls through to the recursion below, as does a subtree
					// under the wanted name.
					bool strings = false;
					for (const auto &e : v)
						if (e.is_string()) {
							out.push_back(e.get<std::string>());
							strings = true;
						}
					if (strings)
						continue;
				}
			}
			collect(v, name, out);
		}
	} else if (node.is_array()) {
		for (const auto &e : node)
			collect(e, name, out);
	}
}

} // namespace

bool available()
{
	return !program().empty();
}

std::vector<std::string> packet::all(std::string_view name) const
{
	std::vector<std::string> out;
	collect(layers, name, out);
	return out;
}

std::string packet::str(std::string_view name, std::size_t n) const
{
	const std::vector<std::string> v = all(name);
	return n < v.size() ? v[n] : "(absent)";
}

long packet::num(std::string_view name, std::size_t n) const
{
	const std::vector<std::string> v = all(name);
	if (n >= v.size() || v[n].empty())
		return -1;
	char *end;
	// strtol sets errno on overflow but does not clear it on success, so an older error would
	// otherwise spoil a good number.
	errno = 0;
	// Base 0 takes the base from the prefix: "17" gives 17 and "0x0800" gives 2048. Trailing text,
	// as in "12 ms", gives -1.
	const long x = std::strtol(v[n].c_str(), &end, 0);
	return errno || *end ? -1 : x;
}

std::string pcap_path(std::string_view name)
{
	// A parameterised test's name holds a slash before its parameter.
	std::string file(name);
	// A slash would name a subdirectory, so "a/b" becomes wire-a-b.pcap.
	std::replace(file.begin(), file.end(), '/', '-');
	return std::string(KEL_WIRE_DIR) + "/wire-" + file + ".pcap";
}

result dissect(const std::string &pcap, bool defragment, const std::vector<std::string> &prefs)
{
	result res;
	if (!available()) {
		res.error = "tshark is not installed";
		return res;
	}
	// No personal preferences: an empty configuration directory of our own.
	const std::string conf = std::string(KEL_WIRE_DIR) + "/tshark-config";
	// The directory is left in place between runs, so mkdir failing because it exists is expected
	// and its result is not examined.
	mkdir(conf.c_str(), 0700);
	std::vector<std::string> argv = {program(), "-r", pcap, "-n", "-T", "json", "--no-duplicate-keys",
					 "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
					 "-o", "tcp.check_checksum:TRUE", "-o",
					 std::string("ip.defragment:") + (defragment ? "TRUE" : "FALSE")};
	for (const std::string &p : prefs) {
		argv.push_back("-o");
		argv.push_back(p);
	}
	const run_result r = run(argv, {"WIRESHARK_CONFIG_DIR=" + conf});
	if (r.status != 0) {
		res.error = "tshark -r " + pcap + " exited with " + std::to_string(r.status) + ": " + r.err;
		return res;
	}
	// With exceptions turned off, bad JSON yields a discarded value, which is reported with the
	// first 200 characters of output.
	const auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
	if (doc.is_discarded() || !doc.is_array()) {
		res.error = "tshark -r " + pcap + ": output is not a JSON array: " + r.out.substr(0, 200);
		return res;
	}
	for (const auto &p : doc)
		res.packets.push_back({p["_source"]["layers"]});
	// Set last, so each early return above leaves ok false with error filled in.
	res.ok = true;
	return res;
}

result dissect_frames(std::string_view name, const std::vector<model::frame> &frames, bool defragment)
{
	const std::string path = pcap_path(name);
	model::write_pcap(path, frames);
	result r = dissect(path, defragment);
	if (!r.ok)
		r.error += " (capture " + path + ")";
	return r;
}

} // namespace tshark
