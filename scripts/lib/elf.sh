# Sourced by the scripts that put programs of a foreign architecture into a
# guest (bash): which shared libraries a program loads, found in a tree of
# unpacked packages rather than through the host's loader.

# elf_libs ROOT TRIPLE FILE...: every shared library that the FILEs (paths
# under ROOT, or absolute paths of programs built elsewhere) load, directly
# or through one another, one path under ROOT a line, each found where the
# loader of the multiarch TRIPLE looks first. Fails naming the first library
# that ROOT lacks.
elf_libs() {
	local root=$1 triple=$2 f so d lib
	shift 2
	local todo=("$@")
	local -A seen=()
	while [ ${#todo[@]} -gt 0 ]; do
		f=${todo[0]}
		todo=("${todo[@]:1}")
		case $f in /*) ;; *) f=$root/$f ;; esac
		for so in $(LC_ALL=C readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
			[ -z "${seen[$so]:-}" ] || continue
			seen[$so]=1
			lib=
			for d in "lib/$triple" "usr/lib/$triple" lib usr/lib; do
				[ -e "$root/$d/$so" ] && { lib=$d/$so; break; }
			done
			[ -n "$lib" ] || { echo "elf_libs: $so (needed by $f) is not in $root" >&2; return 1; }
			todo+=("$lib")
			echo "$lib"
		done
	done
}
