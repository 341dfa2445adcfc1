#!/usr/bin/env bash
# The main job on a sample adapter: first AdapterValue.exe under Wine on a prefix with a sample
# network adapter, then adaptervalue on a generated SYSTEM hive.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

tools/ensure-packages.sh
for preset in windows native; do
    [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
done
cmake --build --preset windows --target AdapterValue regdump >/dev/null
cmake --build --preset native --target adaptervalue make_sample_hive hive_dump >/dev/null

wine=/usr/lib/wine/wine64
export WINEPREFIX=$root/build/demo-prefix WINEDEBUG=-all LC_ALL=C
tests/wine/wine_prefix.sh start "$WINEPREFIX"

class='System\CurrentControlSet\Control\Class\{4d36e972-e325-11ce-bfc1-08002be10318}'
key="$class\0007"
work=$(mktemp -d)
trap 'tests/wine/wine_prefix.sh stop "$WINEPREFIX"; rm -rf "$work"' EXIT
cat > "$work/adapter.reg" <<REG
REGEDIT4

[HKEY_LOCAL_MACHINE\\$class]
"Class"="Net"

[HKEY_LOCAL_MACHINE\\$key]
"DriverDesc"="Sample Gigabit Network Connection"
"LogLinkStateEvent"="51"

[HKEY_LOCAL_MACHINE\\$key\\Ndi]
"Service"="e1gsample"
REG
"$wine" regedit /S "Z:${work//\//\\}\\adapter.reg"

show() { printf '   %-7s %s\n' "$1:" "$("$wine" "$root/build/windows/tests/regdump.exe" "$key" "$2")"; }

echo
echo "== Windows: AdapterValue.exe under Wine (regdump prints the type, then the bytes)"
echo "   HKLM\\$key"
show before LogLinkStateEvent
echo '$ AdapterValue.exe /s:e1gsample /v:0 /l'
(cd "$work" && "$wine" "$root/build/windows/AdapterValue.exe" /s:e1gsample /v:0 /l)
show after LogLinkStateEvent
echo '$ AdapterValue.exe /s:nosuchdrv /v:0 /l      (no such adapter: failed.log tells why)'
(cd "$work" && "$wine" "$root/build/windows/AdapterValue.exe" /s:nosuchdrv /v:0 /l)
od -An -c "$work/failed.log" | sed 's/^/  /'

echo
echo "== Linux: adaptervalue on an offline SYSTEM hive"
hive=$work/SYSTEM
build/native/tests/make_sample_hive "$hive" --classes 40 --instances 6 --service e1gsample
value='ControlSet001\Control\Class\{4d36e972-e325-11ce-bfc1-08002be10318}\0005'
echo "   $value"
echo "   before: $(hivexget "$hive" "$value" LogLinkStateEvent)"
echo "\$ adaptervalue --hive SYSTEM /s:e1gsample /v:0"
build/native/adaptervalue --hive "$hive" /s:e1gsample /v:0 && echo "   exit status 0"
echo "   after:  $(hivexget "$hive" "$value" LogLinkStateEvent)  (stored as $(build/native/tests/hive_dump "$hive" "$value" LogLinkStateEvent | cut -d' ' -f2-))"
echo "\$ adaptervalue --hive SYSTEM /s:nosuchdrv /v:0"
build/native/adaptervalue --hive "$hive" /s:nosuchdrv /v:0 || echo "   exit status $?"
