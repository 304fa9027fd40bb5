#!/bin/bash
# The v4l2loopback system test, run inside the v4l2-vm guest by scripts/test-v4l2:
#   guest.sh BUILD_DIR
# mistvane-camera publishes the Mistvane camera on the loopback device, the test writer feeds
# it its moving pattern over the real protocol, and v4l2-ctl, ffmpeg and GStreamer read it. Prints one "RESULT name PASS|FAIL
# details" line per check and exits 1 if any failed.
set -u
BUILD=$1
LB=${V4L2_VM_LOOPBACK:-/dev/video10}
FMT=/sys/devices/virtual/video4linux/${LB#/dev/}/format   # non-empty while a writer streams
SERVICE=$BUILD/extension/mistvane-camera
WRITER=$BUILD/tests/system/mistvane-test-writer
CHECK=$BUILD/tests/extension/v4l2/v4l2-framecheck
T=$(mktemp -d)
export XDG_RUNTIME_DIR=$T/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
FAILED=0

res() { echo "RESULT $1 $2 ${3:-}"; }
check() {
    local name=$1 ok=$2; shift 2
    if [ "$ok" = 1 ]; then res "$name" PASS "$*"; else res "$name" FAIL "$*"; FAILED=1; fi
}
caps() { v4l2-ctl -d "$LB" --info 2>/dev/null | awk '/Device Caps/ { print $4 }'; }
has_cap() { local c; c=$(caps); [ -n "$c" ] && [ $((c & $1)) -ne 0 ]; }
output_only() { has_cap 2 && ! has_cap 1; }
capture_only() { has_cap 1 && ! has_cap 2; }
# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_for() {
    local i=0
    while [ $i -lt "$2" ]; do eval "$1" && return 0; sleep 0.1; i=$((i + 1)); done
    return 1
}
log_count() { grep -c "$1" "$T/service.log" 2>/dev/null || true; }
frames_of() { "$CHECK" "$1" yuyv; }
field() { echo "$1" | tr ' ' '\n' | awk -F= -v k="$2" '$1 == k { print $2 }'; }

echo "v4l2 test: kernel $(uname -r), $(nproc) CPUs"

# ---- the device before the service runs: output only (exclusive_caps=1, no writer)
output_only; check idle_device_is_output_only $(( $? == 0 )) "caps $(caps)"

start_service() { "$SERVICE" --writer "$WRITER" "$@" 2>>"$T/service.log" & SP=$!; }
stop_service() { kill -TERM "$SP"; wait "$SP"; }
streaming() { [ -n "$(cat "$FMT" 2>/dev/null)" ]; }
# Another program writing the device (GStreamer's v4l2sink, an mmap writer); $@ = source options.
# It replaces the (sub)shell it runs in, so that its pid is the one to kill.
gst_writer() {
    exec gst-launch-1.0 -q videotestsrc pattern=solid-color foreground-color=0xff204080 is-live=true "$@" \
        ! video/x-raw,format=YUY2,width=1920,height=1080,framerate=30/1 ! v4l2sink device="$LB"
}

# ---- no module yet: the service runs without the output and attaches once the module loads
rmmod v4l2loopback
start_service
sleep 2
absent=$(log_count "V4L2 output unavailable: no v4l2loopback device")
kill -0 "$SP" 2>/dev/null; alive=$(( $? == 0 ))
check runs_without_module $(( alive == 1 && absent == 1 )) "unavailable lines: $absent"
modprobe v4l2loopback $V4L2_VM_LOOPBACK_ARGS
wait_for streaming 100 && capture_only
check attaches_when_module_loads $(( $? == 0 )) "caps $(caps), format $(cat "$FMT" 2>/dev/null)"
stop_service
sleep 0.5
output_only; check detaches_on_exit $(( $? == 0 )) "caps $(caps)"

# ---- another writer holds the device: absent until it leaves, then back
gst_writer >"$T/gstwriter.log" 2>&1 & GW=$!
wait_for streaming 300
start_service
sleep 3
busy=$(log_count "another writer")
check absent_while_another_writer $(( busy == 1 )) "$(grep unavailable "$T/service.log" | tail -1)"
kill "$GW"; wait "$GW" 2>/dev/null
wait_for "[ \$(log_count 'V4L2 output on') -ge 2 ]" 50
check back_after_other_writer $(( $? == 0 )) "$(grep 'V4L2 output on' "$T/service.log" | tail -1)"
wait_for capture_only 50
check service_makes_capture_only $(( $? == 0 )) "caps $(caps), format $(cat "$FMT")"
sleep 2
starts=$(log_count "V4L2 output has readers")
check no_reader_no_stream $(( starts == 0 )) "reader lines before any reader: $starts"

# ---- a second writer while ours streams is refused by the device; ours carries on
(gst_writer num-buffers=5 >"$T/gstwriter.log" 2>&1)
second=$?
kill -0 "$SP" 2>/dev/null; alive=$(( $? == 0 ))
refused=$(grep -c "not an\? output device" "$T/gstwriter.log")
check second_writer_refused $(( second != 0 && refused > 0 && alive == 1 )) \
    "gst exit $second: $(grep -m1 ERROR "$T/gstwriter.log")"
# ---- a reader asking for another format gets ours; the output stays
v4l2-ctl -d "$LB" --set-fmt-video=width=640,height=480,pixelformat=MJPG >/dev/null 2>&1
sleep 1.5
check reader_format_keeps_ours $(( $(log_count "V4L2 output lost") == 0 )) "format $(cat "$FMT")"

"$WRITER" >"$T/writer.log" 2>&1 & WP=$!
sleep 3
writer_count() { grep -c "^$1" "$T/writer.log" 2>/dev/null || true; }
check writer_sees_no_reader $(( $(writer_count "reader 1") == 0 )) \
    "$(tr '\n' ' ' <"$T/writer.log")"

# Each reader sees the writer's moving pattern; the source stream starts for it (the writer's
# hasReader() turns true) and stops after it leaves (hasReader() turns false again).
read_with() {
    local name=$1 layout=$2 file=$T/$1.yuv; shift 2
    local left; left=$(log_count "V4L2 output has no readers")
    local on; on=$(writer_count "reader 1")
    local off; off=$(writer_count "reader 0")
    timeout 150 "$@" >"$T/$name.log" 2>&1
    local got; got=$("$CHECK" "$file" "$layout")
    local n; n=$(field "$got" frames)
    local pattern; pattern=$(field "$got" pattern)
    local other; other=$(field "$got" other)
    local torn; torn=$(field "$got" torn)
    local positions; positions=$(field "$got" positions)
    # Emulation is slow: the first frames may be white until the writer connects, and a slow
    # reader may copy a frame being refilled (torn: v4l2loopback shares its buffers with no
    # hand-off); content is what counts, and nothing may be anything else.
    check "${name}_reads_the_pattern" \
        $(( n >= 20 && pattern >= 5 && positions >= 3 && other == 0 && torn * 4 <= n )) "$got"
    wait_for "[ \$(log_count 'V4L2 output has no readers') -gt $left ]" 50
    check "${name}_leaves" $(( $? == 0 )) "$(grep 'V4L2 output has' "$T/service.log" | tail -2 | tr '\n' ' ')"
    check "${name}_started_the_stream" $(( $(writer_count "reader 1") > on )) \
        "writer: $(tail -3 "$T/writer.log" | tr '\n' ' ')"
    # 1.25 s after the last frame the writer's hasReader() turns false.
    wait_for "[ \$(writer_count 'reader 0') -gt $off ]" 60
    check "${name}_stopped_the_stream" $(( $? == 0 )) \
        "writer: $(tail -2 "$T/writer.log" | tr '\n' ' ')"
    rm -f "$file"
}
read_with v4l2ctl yuyv v4l2-ctl -d "$LB" --stream-mmap --stream-count=60 --stream-to="$T/v4l2ctl.yuv"
read_with ffmpeg yuyv ffmpeg -nostdin -hide_banner -loglevel error -f v4l2 -i "$LB" -frames:v 40 \
    -fps_mode passthrough -f rawvideo -y "$T/ffmpeg.yuv"
read_with gstreamer yuyv gst-launch-1.0 -q v4l2src device="$LB" num-buffers=40 \
    ! video/x-raw,format=YUY2,width=1920,height=1080 ! filesink location="$T/gstreamer.yuv"

starts=$(log_count "V4L2 output has readers")
check three_readers_seen $(( starts >= 3 )) "reader lines: $starts"

stop_service; code=$?
check service_exits_cleanly $(( code == 0 )) "exit status $code"

# ---- the I420 layout
start_service --v4l2-format i420
wait_for "streaming && capture_only" 100
read_with i420 i420 v4l2-ctl -d "$LB" --stream-mmap --stream-count=40 --stream-to="$T/i420.yuv"
stop_service
kill "$WP" 2>/dev/null; wait "$WP" 2>/dev/null
first=$(log_count "First frame forwarded")
check frames_forwarded_per_reader $(( first >= 4 )) "\"First frame forwarded\" lines: $first"
sed 's/^/  writer: /' "$T/writer.log" | tail -12
sleep 0.5
output_only; check device_back_to_output_only $(( $? == 0 )) "caps $(caps)"
sed 's/^/  service: /' "$T/service.log" | tail -30
rm -rf "$T"
[ "$FAILED" = 0 ]
