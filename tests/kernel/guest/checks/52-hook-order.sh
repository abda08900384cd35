# kel_vamo's ingress hook runs first on the devices it hooks: an nft netdev
# ingress chain beside it, at the next priority, sees only what kel_vamo let
# through, never a frame it took (a client's pings to the gateway). A chain
# on a device kel_vamo does not hook (the gateway's) shows that nft counts.
# (Sourced by /init after 50-traffic.sh, on its topology; skipped where the
# guest has no nft or the kernel no nf_tables.)

# nft_in NS ARGS...: nft ARGS in namespace NS (here if empty)
nft_in() {
	_ns=$1
	shift
	if [ -n "$_ns" ]; then in_ns "$_ns" nft "$@"; else nft "$@"; fi
}

# nft_count_on TABLE DEV PRIORITY [NS]: a netdev table TABLE whose ingress
# chain on DEV, at PRIORITY, counts every frame
nft_count_on() {
	nft_in "${4:-}" add table netdev "$1" &&
		nft_in "${4:-}" add chain netdev "$1" c "{ type filter hook ingress device $2 priority $3; }" &&
		nft_in "${4:-}" add rule netdev "$1" c counter
}

# nft_counted TABLE [NS]: the frames TABLE's chain has counted
nft_counted() {
	nft_in "${2:-}" list table netdev "$1" | sed -n 's/.*counter packets \([0-9]*\).*/\1/p'
}

# chains_count: what each chain counted while c10a pinged the gateway
# through kel_vamo ("AFTER-KEL GATEWAY")
chains_count() {
	nft_count_on after_kel wlan0-v10 -2147483647 && nft_count_on gateway gw0 0 gw || return 1
	pings c10a 10.10.0.1 || return 1
	echo "$(nft_counted after_kel) $(nft_counted gateway gw)"
}

# counted_only_at_the_gateway: the chain after kel_vamo's hook saw none of
# the client's frames, the gateway's saw them
counted_only_at_the_gateway() {
	read -r _after _gw <<EOF
$(chains_count)
EOF
	[ "$_after" = 0 ] && [ "${_gw:-0}" -gt 0 ] ||
		{ echo "the chain after kel_vamo's hook counted '$_after' frames, the gateway's '$_gw'"; return 1; }
}

nft_tables_delete() {
	nft delete table netdev after_kel && nft_in gw delete table netdev gateway
}

if ! command -v nft >/dev/null || ! nft list tables >/dev/null 2>&1; then
	skip "an nft ingress chain beside kel_vamo's hook sees only what it let through" "no nft or nf_tables here"
else
	check "an nft ingress chain beside kel_vamo's hook sees only what it let through" counted_only_at_the_gateway
	check "the nft tables go" nft_tables_delete
fi
