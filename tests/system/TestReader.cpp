// mistvane-test-reader: reads the "Mistvane" PipeWire camera through GStreamer's pipewiresrc,
// as a meeting application would, and prints one line per frame:
//   frame <arrival ns> <white|pattern|other> <counter> <writer pts ns> <buffer time ns>
// Like an application choosing from the cameras it sees, it first waits for the "Mistvane"
// PipeWire node to be listed ("waiting <ns>", then "listed <ns>"): a reader that names a node
// not there yet is removed by the session manager at once and never gets a frame.
// It prints "leaving <ns>" when it stops (after --seconds, --frames frames, --composed frames that
// are neither white nor the pattern, or on SIGTERM; exit status 4 when the composed frames
// did not come). --format asks
// another layout than BGRx (BGRA, NV12, I420, YUY2); for YUV the counter is the bar's place
// and the writer pts 0. --painted X,Y,W,H looks for the pattern the writer draws in that
// area only.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/system/TestPattern.h"

namespace {
volatile sig_atomic_t asked = 0;

std::int64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
// Waits until a PipeWire node named Mistvane is listed, or `deadline` passes.
struct Watch {
    pw_main_loop* loop = nullptr;
    std::int64_t deadline = 0;
    bool listed = false;
};

bool waitForCamera(std::int64_t deadline) {
    pw_init(nullptr, nullptr);
    Watch watch;
    watch.deadline = deadline;
    watch.loop = pw_main_loop_new(nullptr);
    pw_context* context = watch.loop != nullptr
                              ? pw_context_new(pw_main_loop_get_loop(watch.loop), nullptr, 0)
                              : nullptr;
    pw_core* core = context != nullptr ? pw_context_connect(context, nullptr, 0) : nullptr;
    pw_registry* registry =
        core != nullptr ? pw_core_get_registry(core, PW_VERSION_REGISTRY, 0) : nullptr;
    if (registry != nullptr) {
        std::printf("waiting %lld\n", static_cast<long long>(now()));
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = [](void* data, std::uint32_t, std::uint32_t, const char* type,
                           std::uint32_t, const spa_dict* props) {
            auto* w = static_cast<Watch*>(data);
            const char* name =
                props != nullptr ? spa_dict_lookup(props, PW_KEY_NODE_NAME) : nullptr;
            if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && name != nullptr &&
                std::strcmp(name, "Mistvane") == 0) {
                w->listed = true;
                pw_main_loop_quit(w->loop);
            }
        };
        spa_hook listener{};
        pw_registry_add_listener(registry, &listener, &events, &watch);
        // Now and then: the time is up, or asked to leave.
        spa_source* timer = pw_loop_add_timer(
            pw_main_loop_get_loop(watch.loop),
            [](void* data, std::uint64_t) {
                auto* w = static_cast<Watch*>(data);
                if (asked || now() >= w->deadline) {
                    pw_main_loop_quit(w->loop);
                }
            },
            &watch);
        timespec period{0, 50'000'000};
        pw_loop_update_timer(pw_main_loop_get_loop(watch.loop), timer, &period, &period, false);
        pw_main_loop_run(watch.loop);
        pw_loop_destroy_source(pw_main_loop_get_loop(watch.loop), timer);
        spa_hook_remove(&listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core != nullptr) {
        pw_core_disconnect(core);
    }
    if (context != nullptr) {
        pw_context_destroy(context);
    }
    if (watch.loop != nullptr) {
        pw_main_loop_destroy(watch.loop);
    }
    if (watch.listed) {
        std::printf("listed %lld\n", static_cast<long long>(now()));
    }
    return watch.listed;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    long frames = -1;
    long composed = -1;
    std::string format = "BGRx";
    mistvane::testpattern::Canvas canvas;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (a == "--frames") {
            frames = std::atol(argv[i + 1]);
        } else if (a == "--composed") {
            composed = std::atol(argv[i + 1]);
        } else if (a == "--format") {
            format = argv[i + 1];
        } else if (a == "--painted") {
            std::sscanf(argv[i + 1], "%d,%d,%d,%d", &canvas.x, &canvas.y, &canvas.width,
                        &canvas.height);
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Asked to go, it leaves as a reader does: the pipeline stopped, then "leaving".
    struct sigaction leave {};
    leave.sa_handler = [](int) { asked = 1; };
    sigaction(SIGTERM, &leave, nullptr);
    gst_init(&argc, &argv);
    const std::int64_t start = now();
    const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
    if (!waitForCamera(end)) {
        std::printf("leaving %lld\n", static_cast<long long>(now()));
        return 3;
    }
    GError* error = nullptr;
    const std::string description =
        "pipewiresrc target-object=Mistvane "
        "stream-properties=\"props,media.type=Video,media.category=Capture,media.role=Camera\" "
        "! video/x-raw,format=" +
        format +
        ",width=1920,height=1080 "
        "! appsink name=sink sync=false max-buffers=4 drop=false";
    const bool bgr = format == "BGRx" || format == "BGRA";
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "pipeline: %s\n", error ? error->message : "?");
        return 1;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    long count = 0;
    long others = 0;
    while (!asked && now() < end && (frames < 0 || count < frames) &&
           (composed < 0 || others < composed)) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
        if (sample == nullptr) {
            if (gst_app_sink_is_eos(GST_APP_SINK(sink))) {
                break;
            }
            continue;
        }
        const std::int64_t arrival = now();
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstVideoInfo info;
        GstVideoFrame frame;
        GstCaps* caps = gst_sample_get_caps(sample);
        if (buffer != nullptr && caps != nullptr && gst_video_info_from_caps(&info, caps) &&
            gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
            const char* kind = "other";
            mistvane::testpattern::Seen seen;
            const auto plane = [&](int i) {
                return static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i));
            };
            const auto stride = [&](int i) {
                return static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i));
            };
            if (GST_VIDEO_FRAME_WIDTH(&frame) != 1920 || GST_VIDEO_FRAME_HEIGHT(&frame) != 1080) {
                // the wrong size: "other"
            } else if (bgr) {
                seen = mistvane::testpattern::read(plane(0), stride(0), canvas);
            } else {
                mistvane::testpattern::YuvView view;
                view.y = plane(0);
                view.yStride = stride(0);
                if (format == "I420") {
                    view.u = plane(1);
                    view.v = plane(2);
                    view.chromaStride = stride(1);
                } else if (format == "NV12") {
                    view.u = plane(1);
                    view.v = plane(1) + 1;
                    view.chromaStride = stride(1);
                    view.chromaStep = 2;
                } else {  // YUY2: Y0 U Y1 V
                    view.lumaStep = 2;
                    view.u = plane(0) + 1;
                    view.v = plane(0) + 3;
                    view.chromaStride = stride(0);
                    view.chromaStep = 4;
                    view.chromaRowDiv = 1;
                }
                seen = mistvane::testpattern::readYuv(view, canvas);
            }
            kind = seen.white ? "white" : seen.pattern ? "pattern" : "other";
            others += !seen.white && !seen.pattern;
            // The service's stamp as the buffer carries it, back on the host clock.
            const GstClockTime pts = GST_BUFFER_PTS(buffer);
            const long long stamp =
                GST_CLOCK_TIME_IS_VALID(pts)
                    ? static_cast<long long>(pts + gst_element_get_base_time(pipeline))
                    : -1;
            std::printf("frame %lld %s %llu %lld %lld\n", static_cast<long long>(arrival), kind,
                        static_cast<unsigned long long>(seen.counter),
                        static_cast<long long>(seen.ptsNs), stamp);
            gst_video_frame_unmap(&frame);
            ++count;
        }
        gst_sample_unref(sample);
    }
    std::printf("leaving %lld\n", static_cast<long long>(now()));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    if (composed >= 0 && others < composed) {
        return 4;
    }
    return count > 0 ? 0 : 3;
}
