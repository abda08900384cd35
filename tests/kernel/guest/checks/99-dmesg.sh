# Last: nothing above made the kernel complain. (Sourced by /init.)

dmesg_clean() {
	! dmesg | grep -E "$KERNEL_TROUBLE"
}

check "dmesg clean: no oops, bug, warning or refcount report" dmesg_clean
