#!/bin/bash
# The product as a V4L2 reader meets it, run inside the v4l2-vm guest by scripts/test-v4l2:
#   open-timeline.sh BUILD_DIR
# The launcher (`mistvane --sample-camera`, beside a tray: a private session bus with a
# StatusNotifierWatcher), the camera service on the loopback device, and real V4L2 readers:
#   1. a probe that opens the device and closes it at once starts nothing;
#   2. readers that take one and ten frames and leave: whatever they started ends, and the
#      launcher is back to polling;
#   3. a reader that stays (v4l2-ctl --stream-mmap) until it has read composed frames: the
#      steps from its open to its first composed frame, in order, with their times.
# Times are CLOCK_MONOTONIC seconds in the guest. The emulated machine is slow: what counts is
# what happens and in which order, not how long it takes. Prints "RESULT name PASS|FAIL
# details" lines and the timeline; exits 1 if a check failed.
set -u
BUILD=$1
LB=${V4L2_VM_LOOPBACK:-/dev/video10}
APP=$BUILD/app/mistvane
SERVICE=$BUILD/extension/mistvane-camera
CHECK=$BUILD/tests/extension/v4l2/v4l2-framecheck
DESKTOP=$BUILD/tests/system/mistvane-test-desktop
# Logs under $VM_WORK when there is one (the host can read them while it runs); sockets and
# pipes where the guest's own file system is (/tmp).
T=$(mktemp -d "${VM_WORK:-/tmp}/timeline.XXXXXX")
R=$(mktemp -d)
export XDG_RUNTIME_DIR=$R/run XDG_CONFIG_HOME=$T/config QT_QPA_PLATFORM=offscreen
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME/mistvane"
printf true >"$XDG_CONFIG_HOME/mistvane/opened"  # not the first run: no window at start
FAILED=0

res() { echo "RESULT $1 $2 ${3:-}"; }
check() {
    local name=$1 ok=$2; shift 2
    if [ "$ok" = 1 ]; then res "$name" PASS "$*"; else res "$name" FAIL "$*"; FAILED=1; fi
}
# Milliseconds of real time, without starting a process (everything is slow when emulated).
ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_for() {
    local end=$(($(ms) + $2 * 100))
    until eval "$1"; do
        [ "$(ms)" -ge "$end" ] && return 1
        sleep 0.1
    done
}
# Each line of standard input with the monotonic time it arrived.
stamp() {
    perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC \
        -ne 'BEGIN { $| = 1 } printf "%.6f %s", clock_gettime(CLOCK_MONOTONIC), $_'
}
now() { perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC -e 'printf "%.6f\n", clock_gettime(CLOCK_MONOTONIC)'; }
# Monotonic minus real time, to place strace's (real) times among the others.
offset() {
    perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC,CLOCK_REALTIME \
        -e 'printf "%.6f\n", clock_gettime(CLOCK_MONOTONIC) - clock_gettime(CLOCK_REALTIME)'
}
# The first stamp of a line of $1 matching the awk pattern $2 at or after time $3 (or empty).
first_at() { awk -v from="${3:-0}" "\$1 >= from && $2 { print \$1; exit }" "$1"; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "") print "?"; else printf "%.3f", a - b }'; }
before() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && b != "" && a + 0 <= b + 0) }'; }
# The launcher's child, the video process (the camera service was started apart).
video_pid() {
    local kids=""
    read -r kids _ <"/proc/$LP/task/$LP/children" 2>/dev/null
    echo "$kids"
}
sockets() { ls -l "/proc/$1/fd" 2>/dev/null | grep -c 'socket:'; }
count() { grep -c "$2" "$1" 2>/dev/null || true; }

echo "open timeline: kernel $(uname -r), $(nproc) CPUs"

# ---- a desktop with a tray: the launcher shows its icon and opens no window
dbus-daemon --session --nofork --print-address=1 >"$T/bus.txt" 2>"$T/bus.log" & BUS=$!
wait_for "[ -s '$T/bus.txt' ]" 100
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$T/bus.txt")
export DBUS_SESSION_BUS_ADDRESS
"$DESKTOP" --watcher >"$T/watcher.log" 2>&1 & WATCHER=$!

# Starts "$@" with its standard error stamped into $T/$NAME.log (the guest has no /dev/fd for
# process substitution); sets PID.
stamped() {
    local name=$1; shift
    mkfifo "$R/$name.fifo"
    stamp <"$R/$name.fifo" >"$T/$name.log" &
    "$@" 2>"$R/$name.fifo" & PID=$!
}

# ---- PipeWire, as on a desktop (without it the service tries to reach it every second, which
# holds its loop for a moment each time: slow under emulation)
pipewire >"$T/pipewire.log" 2>&1 & PW=$!
wait_for "[ -S '$XDG_RUNTIME_DIR/pipewire-0' ]" 300
check pipewire_runs $(( $? == 0 )) "$(tail -1 "$T/pipewire.log")"

# ---- the service (verbose: it says which look saw each opener), then the launcher
stamped service "$SERVICE" --verbose --writer "$APP"; SP=$PID
wait_for "grep -q 'V4L2 output on' '$T/service.log'" 300
check service_on_loopback $(( $? == 0 )) "$(grep -m1 'V4L2 output' "$T/service.log")"
wait_for "grep -q '^ready' '$T/watcher.log'" 300
alone=$(sockets "$SP")
stamped launcher "$APP" --sample-camera; LP=$PID
# The launcher's detector connects to the service at its first poll; then two more polls.
wait_for "[ \$(sockets $SP) -gt $alone ]" 600
check launcher_connects $(( $? == 0 )) "service sockets: $alone, then $(sockets "$SP")"
sleep 2
check launcher_idle $(( $(video_pid | wc -w) == 0 )) "no video process before any reader"

# ---- 1. a probe that opens the device and closes it at once is no reader
: <"$LB"
sleep 2
check probe_starts_nothing $(( $(video_pid | wc -w) == 0 && $(count "$T/service.log" 'V4L2 output has readers') == 0 )) \
    "$(grep 'V4L2 opener' "$T/service.log" | tail -1)"

# ---- 2. readers that leave at once: one frame (the frame the device holds: gone before the
# service looks), ten frames (it waits for the service's frames, so it counts, and leaves
# about when the video process it had started is ready)
short_reader() {
    local name=$1 frames=$2
    local t_short; t_short=$(now)
    timeout 120 v4l2-ctl -d "$LB" --stream-mmap --stream-count="$frames" --stream-to=/dev/null \
        >"$T/$name.log" 2>&1
    local status=$?
    local t_left; t_left=$(now)
    check "${name}_reads" $(( status == 0 )) "exit $status: $(tail -1 "$T/$name.log")"
    # Did it start the video process? Look until that has gone, or for 5 s after the service
    # saw the reader go (or never saw it) when none came.
    local video="" t_gone="" pid left_ms; left_ms=$(ms)
    while [ "$(ms)" -lt $((left_ms + 60000)) ]; do
        pid=$(video_pid)
        if [ -n "$pid" ]; then
            video=$pid
        elif [ -n "$video" ]; then
            t_gone=$(now)
            break
        elif [ "$(ms)" -gt $((left_ms + 5000)) ] &&
            [ "$(count "$T/service.log" 'V4L2 output has no readers')" -ge \
              "$(count "$T/service.log" 'V4L2 output has readers')" ]; then
            break
        fi
        sleep 0.1
    done
    local t_model; t_model=$(first_at "$T/launcher.log" '/start: model loaded/' "$t_short")
    if [ -n "$video" ]; then
        # The idle rules from the later of the reader leaving and the video process being
        # ready: the service's next scan 1 s, the sink's 1.25 s, the model's refresh 1.15 s,
        # the idle exit 2 s, 5.4 s in all. The host's system test holds the process to them;
        # here the emulated machine is tens of times slower at everything else (see how long
        # the model took to load), so the time is reported and only the end is required.
        local from=$t_left
        before "$t_left" "${t_model:-$t_left}" && from=$t_model
        local took; took=$(sub "$t_gone" "$from")
        local load; load=$(awk -v from="$t_short" '$1 >= from && /start: model loaded/ { print $(NF - 5); exit }' "$T/launcher.log")
        check "${name}_leaves_nothing" $(( ${#t_gone} > 0 )) \
            "video process $video gone $took s after the later of the reader leaving and its model loaded (rules: 5.4 s; model load took $load ms)"
    else
        check "${name}_leaves_nothing" 1 "no video process was started for it"
    fi
    SHORT_VIDEO=$video
}
short_reader one_frame 1
short_reader ten_frames 10
check short_reader_started_something $(( ${#SHORT_VIDEO} > 0 )) \
    "$(grep 'V4L2 output has' "$T/service.log" | tail -2 | tr '\n' ' ')"

# ---- 3. a reader that stays until it has read composed frames
sleep 1.5  # the launcher's poll is back
off=$(offset)
t_start=$(now)
mkfifo "$R/reader.fifo"
stamp <"$R/reader.fifo" >"$T/reader.log" &
timeout 400 strace -f --seccomp-bpf -ttt -e trace=openat -o "$T/strace.txt" \
    v4l2-ctl -d "$LB" --verbose --stream-mmap --stream-count=100000 --stream-to=- \
    2>"$R/reader.fifo" | "$CHECK" - yuyv --each 3 >"$T/frames.log"
t_end=$(now)
frames=$(tail -1 "$T/frames.log")
t_open=$(awk -v dev="\"$LB\"" -v off="$off" '$0 ~ dev && $3 ~ /^openat/ && $0 !~ /= -1/ { printf "%.6f\n", $2 + off; exit }' "$T/strace.txt")
reader_pid=$(awk -v dev="\"$LB\"" '$0 ~ dev && $3 ~ /^openat/ { print $1; exit }' "$T/strace.txt")
t_hint=$(first_at "$T/service.log" '/V4L2 device opened/' "$t_start")
seen=$(awk -v from="$t_start" -v pid="$reader_pid" '$1 >= from && / V4L2 opener / && $7 == pid { sub(/.* seen /, ""); print; exit }' "$T/service.log")
t_seen=$(first_at "$T/service.log" "/V4L2 opener $reader_pid /" "$t_start")
t_readers=$(first_at "$T/service.log" '/V4L2 output has readers/' "$t_start")
model_line=$(awk -v from="$t_start" '$1 >= from && /start: model loaded/ { print; exit }' "$T/launcher.log")
t_model=$(echo "$model_line" | awk '{ print $1 }')
t_process=$(echo "$model_line" | awk '{ for (i = 1; i <= NF; ++i) if ($i == "loaded") { printf "%.6f", $1 - $(i + 1) / 1000; exit } }')
t_camera=$(first_at "$T/launcher.log" '/Camera input started/' "$t_start")
startup=$(awk -v from="$t_start" '$1 >= from && /start: camera open/ { sub(/.*start: /, ""); print; exit }' "$T/launcher.log")
t_forwarded=$(first_at "$T/service.log" '/First frame forwarded/' "$t_start")
composed_index=$(awk '$1 == "frame" && $3 == "other" { print $2; exit }' "$T/frames.log")
t_composed_read=$(awk '$1 == "frame" && $3 == "other" { print $4; exit }' "$T/frames.log")
# v4l2-ctl's line for that buffer carries the time the driver stamped it when the service
# queued it (the loopback device stamps written buffers on the monotonic clock).
t_composed_written=""
if [ -n "$composed_index" ]; then
    t_composed_written=$(awk -v n="$composed_index" '/dqbuf:/ && /ts:/ { if (k++ == n) { for (i = 1; i <= NF; ++i) if ($i == "ts:") { print $(i + 1); exit } } }' "$T/reader.log")
fi

echo "TIMELINE (seconds after the reader opened the device; monotonic $t_open)"
line() { printf '  %-44s %8s\n' "$1" "$(sub "$2" "$t_open")"; }
line "reader opens $LB (strace openat)" "$t_open"
line "service: open hint (inotify)" "$t_hint"
line "service: opener seen $seen" "$t_seen"
line "service: V4L2 output has readers (confirmed)" "$t_readers"
line "launcher: video process started" "$t_process"
line "video: model loaded" "$t_model"
line "video: camera input started" "$t_camera"
line "service: first frame forwarded" "$t_forwarded"
line "loopback: composed frame first read, written" "$t_composed_written"
line "reader: first composed frame read" "$t_composed_read"
echo "  video process: $startup"
echo "  reader: $frames (first composed at frame $composed_index)"

# The hint found the reader; or the once-a-second scan happened to run between the open and
# the hint's turn on the service's loop (the hint then follows at once: under emulation the
# loop takes tens of milliseconds to get to it), which says nothing against the hint.
hint_ok=0
how="the hint did not come"
if [ -n "$t_hint" ] && [ "$seen" = "at its open" ]; then
    hint_ok=1
    how="seen at its open, $(sub "$t_hint" "$t_open") s after it"
elif [ -n "$t_hint" ] && [ "$seen" = "by the scan" ] && before "$t_seen" "$t_hint" &&
    before "$t_hint" "$(awk -v t="$t_seen" 'BEGIN { print t + 0.2 }')"; then
    hint_ok=1
    how="the scan ran $(sub "$t_seen" "$t_open") s after the open, just before the hint's turn ($(sub "$t_hint" "$t_open") s)"
fi
check hint_saw_the_reader "$hint_ok" "$how: $(grep -m1 "V4L2 opener $reader_pid" "$T/service.log")"
# The log times are when each line reached its stamp (a pipe away), the written time is the
# driver's own: "first frame forwarded" is only known to come before the frame is read.
order_ok=1
prev=$t_open
for t in "$t_seen" "$t_readers" "$t_process" "$t_model" "$t_camera" "$t_composed_written" \
    "$t_composed_read"; do
    before "$prev" "$t" || order_ok=0
    prev=$t
done
before "$t_open" "$t_hint" && before "$t_hint" "$t_readers" || order_ok=0
before "$t_camera" "$t_forwarded" && before "$t_forwarded" "$t_composed_read" || order_ok=0
check timeline_in_order "$order_ok" \
    "open <= seen <= readers <= process <= model <= camera <= written <= read; open <= hint <= readers; camera <= forwarded <= read"
check reader_got_composed $(( ${#t_composed_read} > 0 )) "$frames"

# ---- the reader gone: the video process ends by itself, the launcher polls again
wait_for "[ -z \"\$(video_pid)\" ]" 300
check video_ends_after_reader $(( $? == 0 )) "$(tail -3 "$T/launcher.log" | tr '\n' ' ')"

kill -TERM "$LP" "$SP" 2>/dev/null
wait "$LP" "$SP" 2>/dev/null
kill "$WATCHER" "$BUS" "$PW" 2>/dev/null
wait "$WATCHER" "$BUS" "$PW" 2>/dev/null
sed 's/^/  service: /' "$T/service.log" | grep -v 'frame forwarded age' | tail -40
sed 's/^/  launcher: /' "$T/launcher.log" | tail -40
grep -v 'dqbuf' "$T/reader.log" | sed 's/^/  reader: /' | tail -10
rm -rf "$R"
[ -n "${KEEP_LOGS:-}" ] || rm -rf "$T"
[ "$FAILED" = 0 ]
