# Sourced by the guest preparation scripts; needs a log function.

# The bzImage carries the kernel as an xz stream; booting the uncompressed ELF (it has a PVH
# note) saves the slow decompression under emulation.
extract_vmlinux() {
  local bzimage=$1 out=$2 offset
  offset=$(grep -abo $'\xfd7zXZ\x00' "$bzimage" | head -n1 | cut -d: -f1)
  [[ -n $offset ]] || { log "no xz payload in $bzimage"; exit 1; }
  # xz reports trailing garbage after the stream; the ELF is complete when it starts right.
  tail -c +$((offset + 1)) "$bzimage" | xz -dc >"$out.tmp" 2>/dev/null || true
  [[ $(head -c4 "$out.tmp" | od -An -c | tr -d ' ') == '177ELF' ]] || {
    log "extracted kernel is no ELF file"
    exit 1
  }
  mv "$out.tmp" "$out"
}
