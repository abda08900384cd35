# Helpers about the running kernel, for the check files and guest scripts.
# (Sourced by /init before them.)

# dmesg_clean: nothing in dmesg matches the trouble list (prints what does)
dmesg_clean() {
	! dmesg | grep -E "$KERNEL_TROUBLE"
}
