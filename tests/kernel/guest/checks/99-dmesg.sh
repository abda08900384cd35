# Last: nothing above made the kernel complain. (Sourced by /init.)

check "dmesg clean: no oops, bug, warning or refcount report" dmesg_clean
