# Sourced by the scripts that build something once into a shared cache
# directory: a lock so that a second caller waits for the first, a temporary
# directory beside the result, renamed into place only when complete.

# cache_lock DIR: holds DIR's lock until the script exits.
cache_lock() {
	mkdir -p "$(dirname "$1")"
	exec 9>"$1.lock"
	flock 9
}

# cache_start DIR: sets cache_tmp to a fresh temporary directory for DIR,
# removed if the script exits before cache_commit. Call with the lock held:
# any other temporary directory of DIR is then a dead run's.
cache_start() {
	rm -rf "$1".tmp-*
	cache_tmp=$1.tmp-$$
	# shellcheck disable=SC2064 # the name is fixed now
	trap "rm -rf '$cache_tmp'" EXIT
	mkdir "$cache_tmp"
}

# cache_commit DIR: moves the finished temporary directory to DIR.
cache_commit() {
	mv "$cache_tmp" "$1"
	trap - EXIT
}
