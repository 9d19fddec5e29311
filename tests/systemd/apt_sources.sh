# Sourced by the root builders: this machine's apt source lists into sources, its fetch settings into aptopts.
# The packages come from where this machine's apt fetches them: its own source lists, pasted into
# the new root as they are, and its own fetch settings (proxies, date checks of snapshot mirrors).
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$file" ] && sources+=("$file")
done
if [ ${#sources[@]} -eq 0 ]; then
  echo "debian root: this machine's apt has no source lists to build from" >&2
  exit 1
fi
aptopts=()
while IFS= read -r option; do
  aptopts+=(--aptopt="$option")
done < <(apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|([a-z]+::)?[Pp]roxy)' || true)
