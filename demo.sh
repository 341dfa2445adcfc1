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

[HKEY_LOCAL_MACHINE\\$key\\Ndi\\Params\\LogLinkStateEvent]
"ParamDesc"="Log Link State Event"
"Type"="enum"
"Default"="51"

[HKEY_LOCAL_MACHINE\\$key\\Ndi\\Params\\LogLinkStateEvent\\Enum]
"16"="Disabled"
"51"="Enabled"
REG
"$wine" regedit /S "Z:${work//\//\\}\\adapter.reg"

show() { printf '   %-7s %s\n' "$1:" "$("$wine" "$root/build/windows/tests/regdump.exe" "$key" "$2")"; }

echo
echo "== Windows: AdapterValue.exe under Wine (regdump prints the type, then the bytes as"
echo "   RegQueryValueExA reads them: ANSI, \"16\" is 31 36 00)"
echo "   HKLM\\$key"
show before LogLinkStateEvent
echo '$ AdapterValue.exe /s:e1gsample /v:16 /l      (16: the driver'"'"'s "Disabled")'
(cd "$work" && "$wine" "$root/build/windows/AdapterValue.exe" /s:e1gsample /v:16 /l)
show after LogLinkStateEvent
echo '$ AdapterValue.exe /s:nosuchdrv /v:16 /l      (no such adapter: failed.log tells why)'
(cd "$work" && "$wine" "$root/build/windows/AdapterValue.exe" /s:nosuchdrv /v:16 /l)
od -An -c "$work/failed.log" | sed 's/^/  /'

echo
echo "== Linux: adaptervalue on an offline SYSTEM hive"
hive=$work/SYSTEM
build/native/tests/make_sample_hive "$hive" --classes 40 --instances 6 --service e1gsample \
    --driver-params
value='ControlSet001\Control\Class\{4d36e972-e325-11ce-bfc1-08002be10318}\0005'
echo "   $value"
echo "   before: $(hivexget "$hive" "$value" LogLinkStateEvent)"
echo "\$ adaptervalue --hive SYSTEM --dry-run /s:e1gsample /v:16"
build/native/adaptervalue --hive "$hive" --dry-run /s:e1gsample /v:16 | sed 's/^/   /'
echo "\$ adaptervalue --hive SYSTEM /s:e1gsample /v:16"
build/native/adaptervalue --hive "$hive" /s:e1gsample /v:16 && echo "   exit status 0"
echo "   after:  $(hivexget "$hive" "$value" LogLinkStateEvent)  (stored as $(build/native/tests/hive_dump "$hive" "$value" LogLinkStateEvent | cut -d' ' -f2-): the UTF-16 bytes in the hive file)"
echo "\$ adaptervalue --hive SYSTEM /s:nosuchdrv /v:16"
build/native/adaptervalue --hive "$hive" /s:nosuchdrv /v:16 || echo "   exit status $?"

echo
echo "== Linux: adaptervalue on a real Windows 10 SYSTEM hive, dirty, with its two transaction logs"
for file in SYSTEM_B SYSTEM_B.LOG1 SYSTEM_B.LOG2; do
    xz -dc "tests/data/realhives/$file.xz" > "$work/${file/SYSTEM_B/SYSTEM}"
done
echo "   sequence numbers $(od -An -tu4 -j4 -N8 "$work/SYSTEM" | xargs) (they differ: the newest state is in the logs,"
echo "   which run ahead of the stale hive: their entries carry later numbers, and the save"
echo "   goes on from the last of them)"
echo "\$ adaptervalue --hive SYSTEM --list /s:e1iexpress      (its adapter, from the recovered state; an excerpt)"
build/native/adaptervalue --hive "$work/SYSTEM" --list /s:e1iexpress |
    grep -E -A2 '^Control|^  service|LogLinkStateEvent' | grep -v '^--' | sed 's/^/   /'
echo "\$ adaptervalue --hive SYSTEM --dry-run --verbose /s:e1iexpress /v:16"
build/native/adaptervalue --hive "$work/SYSTEM" --dry-run --verbose /s:e1iexpress /v:16 | sed 's/^/   /'
echo "\$ adaptervalue --hive SYSTEM /s:e1iexpress /v:16"
build/native/adaptervalue --hive "$work/SYSTEM" /s:e1iexpress /v:16 && echo "   exit status 0"
echo "   sequence numbers $(od -An -tu4 -j4 -N8 "$work/SYSTEM" | xargs) (clean); reglookup reads:"
reglookup -p "/ControlSet001/Control/Class/{4d36e972-e325-11ce-bfc1-08002be10318}/0001/LogLinkStateEvent" \
    "$work/SYSTEM" 2>/dev/null | tail -n +2 | sed 's/^/   /'
