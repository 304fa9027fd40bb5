/*
 * Captures camera pictures through a GStreamer pipeline: source, caps filter, a JPEG decoder where
 * needed, converter and app sink. The calls build on each other: the input comes first, then
 * preset, pixel format and late-frame policy, then the output, which reads these settings to build
 * the pipeline, and last the start. Frames arrive on a GStreamer thread, are wrapped as pixel
 * buffers, and pass through a one-frame slot to the delegate's queue. The shared state owns the
 * pipeline, while callbacks and queued blocks hold it only weakly.
 */
#include "app/pipeline/linux/GstCaptureSession.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "app/pipeline/CameraDevice.h"
#include "app/pipeline/linux/GstCameraSource.h"
#include "common/HostClock.h"
#include "common/SerialQueue.h"

namespace mistvane {
namespace {

// Starts at 1, so an output ID of 0 means that no output has been added.
std::atomic<std::uint64_t> nextOutput{1};

bool initGstreamer() {
    // The static runs the initialisation once per process, even with several threads, and
    // remembers a failure as well.
    static const bool ok = [] { return gst_init_check(nullptr, nullptr, nullptr) == TRUE; }();
    return ok;
}

const char* gstFormat(PixelFormat format) {
    switch (format) {
        case PixelFormat::NV12:
            return "NV12";
        case PixelFormat::BGRA:
            return "BGRA";
        case PixelFormat::YUYV:
            return "YUY2";
        case PixelFormat::OneComponent8:
            return "GRAY8";
    }
    return "NV12";
}

// False for a format the pipeline does not handle.
bool pixelFormat(GstVideoFormat format, PixelFormat& out) {
    // On false, out keeps its old value.
    switch (format) {
        case GST_VIDEO_FORMAT_NV12:
            out = PixelFormat::NV12;
            return true;
        case GST_VIDEO_FORMAT_BGRA:
            out = PixelFormat::BGRA;
            return true;
        case GST_VIDEO_FORMAT_YUY2:
            out = PixelFormat::YUYV;
            return true;
        case GST_VIDEO_FORMAT_GRAY8:
            out = PixelFormat::OneComponent8;
            return true;
        default:
            return false;
    }
}

// Borrows a and frees its own parsed caps. A description that does not parse counts as no match.
bool intersects(GstCaps* a, const char* description) {
    GstCaps* b = gst_caps_from_string(description);
    bool result = b && gst_caps_can_intersect(a, b);
    if (b) {
        gst_caps_unref(b);
    }
    return result;
}

}  // namespace

struct GstCaptureSession::State {
    GstElement* pipeline = nullptr;
    // Owned by the state until addOutput puts it into the pipeline; from then on a plain pointer
    // to an element the pipeline holds, as filter and sink are.
    GstElement* source = nullptr;
    GstElement* filter = nullptr;
    GstElement* sink = nullptr;
    // Read once at start, for the rate the camera was configured with.
    GstCameraSource* camera = nullptr;
    double frameRate = 0;
    bool preset = false;
    bool discardLate = true;
    PixelFormat format = PixelFormat::NV12;
    bool formatSet = false;
    bool jpeg = false;
    std::uint64_t outputID = 0;
    // Atomic because the bus handler sets it on whichever thread posts the message, while
    // isRunning reads it on the caller's.
    std::atomic<bool> failed{false};

    // Frame hand-over: at most one frame waits for the delegate queue.
    std::mutex mutex;
    // These five fields are shared between the GStreamer thread, the delegate queue and the
    // session's caller, and are touched only under the mutex.
    Delegate delegate;
    SerialQueue* queue = nullptr;
    std::optional<Sample> pending;
    // True from the moment a block is queued until that block has taken its frame.
    bool posted = false;
    bool stopped = false;

    ~State() {
        // An element must be in the NULL state before its last reference goes. With a pipeline,
        // the source is released along with it, so only one branch may run.
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        } else if (source) {
            gst_element_set_state(source, GST_STATE_NULL);
            gst_object_unref(source);
        }
    }

    // The caller owns the returned caps. They tell what the device itself offers only while the
    // source is open, that is in READY or above.
    GstCaps* cameraCaps() {
        GstPad* pad = gst_element_get_static_pad(source, "src");
        if (!pad) {
            return nullptr;
        }
        GstCaps* caps = gst_pad_query_caps(pad, nullptr);
        gst_object_unref(pad);
        return caps;
    }

    void deliver(const std::shared_ptr<State>& self, Sample sample) {
        std::lock_guard lock(mutex);
        if (stopped || !queue || !delegate) {
            return;
        }
        if (discardLate || !posted) {
            pending = std::move(sample);  // a frame still waiting is late: replace it
        }
        if (posted) {
            return;
        }
        // At most one block is queued at a time. With late frames discarded, if A has posted a
        // block and B arrives before it runs, B takes A's place and the block delivers B alone.
        posted = true;
        // A weak reference, so that a block left in the queue does not keep a finished session's
        // pipeline alive.
        std::weak_ptr<State> weak = self;
        queue->async([weak] {
            auto s = weak.lock();
            if (!s) {
                return;
            }
            std::optional<Sample> frame;
            Delegate delegate;
            {
                std::lock_guard lock(s->mutex);
                frame = std::move(s->pending);
                // An optional that has been moved from still holds a value, so it is emptied
                // explicitly.
                s->pending.reset();
                s->posted = false;
                delegate = s->delegate;
                if (s->stopped) {
                    return;
                }
            }
            // The delegate runs outside the mutex, so it can call back into the session without a
            // deadlock and new frames can be stored meanwhile. A call already under way is not
            // waited for by stopRunning.
            if (frame && delegate) {
                delegate(s->outputID, *frame);
            }
        });
    }
};

GstCaptureSession::GstCaptureSession() : state_(std::make_shared<State>()) {}

GstCaptureSession::~GstCaptureSession() {
    stopRunning();
}

CaptureSessionFactory GstCaptureSession::factory() {
    return [] { return std::make_unique<GstCaptureSession>(); };
}

bool GstCaptureSession::addInput(CameraDevice& device) {
    auto* camera = dynamic_cast<GstCameraSource*>(&device);
    if (!initGstreamer() || !camera || state_->source) {
        return false;
    }
    GstElement* source = camera->makeGstSource();
    if (!source) {
        return false;
    }
    // Turns the floating reference into one the state owns and later releases.
    gst_object_ref_sink(source);
    state_->source = source;
    // A plain pointer, used again by the first startRunning, so the device must live until then.
    state_->camera = camera;
    // Opening happens on the way to READY: a camera that is gone or busy fails here.
    if (gst_element_set_state(source, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        return false;
    }
    return true;
}

bool GstCaptureSession::canSetPreset1280x720() {
    if (!state_->source) {
        return false;
    }
    GstCaps* caps = state_->cameraCaps();
    bool ok = caps && (intersects(caps, "video/x-raw,width=1280,height=720") ||
                       intersects(caps, "image/jpeg,width=1280,height=720"));
    if (caps) {
        gst_caps_unref(caps);
    }
    return ok;
}

// Has to come before addOutput, which weighs the preset when it chooses between raw and JPEG.
void GstCaptureSession::setPreset1280x720() {
    state_->preset = true;
}

void GstCaptureSession::setAlwaysDiscardsLateVideoFrames(bool discard) {
    state_->discardLate = discard;
}

std::vector<PixelFormat> GstCaptureSession::availableVideoPixelFormatTypes() {
    // videoconvert makes any of these from whatever the camera gives.
    return {PixelFormat::NV12, PixelFormat::BGRA, PixelFormat::YUYV};
}

void GstCaptureSession::setVideoPixelFormat(PixelFormat format) {
    state_->format = format;
    state_->formatSet = true;
}

bool GstCaptureSession::addOutput() {
    auto& s = *state_;
    if (!s.source || s.pipeline) {
        return false;
    }
    GstCaps* caps = s.cameraCaps();
    if (!caps) {
        return false;
    }
    // Raw pictures go straight to the converter; JPEG only where the camera offers NV12 not.
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    // The converter's sink pad tells which raw formats it accepts; comparing them with the
    // camera's caps shows whether the camera can do without a decoder.
    GstPad* convertPad = convert ? gst_element_get_static_pad(convert, "sink") : nullptr;
    GstCaps* rawCaps = convertPad ? gst_pad_query_caps(convertPad, nullptr) : nullptr;
    if (convertPad) {
        gst_object_unref(convertPad);
    }
    bool raw = rawCaps && gst_caps_can_intersect(caps, rawCaps);
    bool nv12 = intersects(caps, "video/x-raw,format=NV12");
    bool jpeg = intersects(caps, "image/jpeg");
    // With the preset, the picture type that has 1280 x 720.
    bool raw720 = intersects(caps, "video/x-raw,width=1280,height=720");
    bool jpeg720 = intersects(caps, "image/jpeg,width=1280,height=720");
    if (rawCaps) {
        gst_caps_unref(rawCaps);
    }
    gst_caps_unref(caps);
    if (!convert || (!raw && !jpeg)) {
        if (convert) {
            gst_object_unref(convert);
        }
        return false;
    }
    // Without NV12, JPEG wins over other raw formats such as YUYV. With NV12 only at 640 x 480 and
    // JPEG at 1280 x 720, the preset chooses JPEG, and without the preset the picture stays raw.
    s.jpeg = jpeg && (!nv12 || !raw || (s.preset && jpeg720 && !raw720));
    GstElement* decoder = s.jpeg ? gst_element_factory_make("jpegdec", nullptr) : nullptr;
    s.filter = gst_element_factory_make("capsfilter", nullptr);
    s.sink = gst_element_factory_make("appsink", nullptr);
    if (!s.filter || !s.sink || (s.jpeg && !decoder)) {
        // These elements were never added to a bin, so nothing else would free them. Clearing the
        // two fields afterwards leaves no dangling pointers and allows another try.
        for (GstElement* e : {convert, decoder, s.filter, s.sink}) {
            if (e) {
                gst_object_unref(e);
            }
        }
        s.filter = s.sink = nullptr;
        return false;
    }
    s.pipeline = gst_pipeline_new(nullptr);
    // Closes the camera again now that its caps are known; startRunning opens it along with the
    // whole pipeline.
    gst_element_set_state(s.source, GST_STATE_NULL);
    // The bin takes over the floating references of the new elements. The source's was already
    // sunk, so the bin adds one of its own and the state's must be dropped.
    gst_bin_add_many(GST_BIN(s.pipeline), s.source, s.filter, convert, s.sink, nullptr);
    gst_object_unref(s.source);  // the bin holds it now
    bool linked =
        decoder ? (gst_bin_add(GST_BIN(s.pipeline), decoder) &&
                   gst_element_link_many(s.source, s.filter, decoder, convert, s.sink, nullptr))
                : gst_element_link_many(s.source, s.filter, convert, s.sink, nullptr);
    if (!linked) {
        return false;
    }
    std::string sinkCaps = "video/x-raw";
    if (s.formatSet) {
        sinkCaps += std::string(",format=") + gstFormat(s.format);
    }
    GstCaps* out = gst_caps_from_string(sinkCaps.c_str());
    // Without sync, frames are handed over as they come instead of waiting for their clock time.
    // Keeping no last sample lets the sink give its buffer back early. The values are variadic, so
    // their types must match the properties exactly.
    g_object_set(s.sink, "caps", out, "max-buffers", 1u, "drop", gboolean(s.discardLate), "sync",
                 FALSE, "enable-last-sample", FALSE, nullptr);
    gst_caps_unref(out);
    s.outputID = nextOutput.fetch_add(1);
    return true;
}

void GstCaptureSession::setSampleBufferDelegate(Delegate delegate, SerialQueue& queue) {
    // The queue is kept by address and must outlive its use here.
    std::lock_guard lock(state_->mutex);
    state_->delegate = std::move(delegate);
    state_->queue = &queue;
}

void GstCaptureSession::startRunning() {
    auto& s = *state_;
    if (!s.pipeline) {
        return;
    }
    // The camera's picture as asked: the preset size and the configured rate where set.
    std::string filter = s.jpeg ? "image/jpeg" : "video/x-raw";
    if (s.preset) {
        filter += ",width=1280,height=720";
    }
    if (s.camera) {
        // Read on the first start only; the stored rate serves later starts, and the device is no
        // longer needed.
        s.frameRate = s.camera->gstFrameRate();
        s.camera = nullptr;
    }
    if (s.frameRate > 0) {
        // The rate is rounded to a whole number, so 29.97 asks for 30/1; with the preset and JPEG
        // the filter reads image/jpeg,width=1280,height=720,framerate=30/1.
        int rate = int(std::lround(s.frameRate));
        filter += ",framerate=" + std::to_string(rate) + "/1";
    }
    GstCaps* caps = gst_caps_from_string(filter.c_str());
    g_object_set(s.filter, "caps", caps, nullptr);
    gst_caps_unref(caps);

    // A shared pointer here would close a circle, since the state owns the pipeline, the pipeline
    // the sink, and the sink this data. The sink deletes the holder when the callbacks are
    // replaced or the sink goes away.
    auto* holder = new std::weak_ptr<State>(state_);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
        auto self = static_cast<std::weak_ptr<State>*>(data)->lock();
        // Pulled even if the session is gone, so that the sink's queue empties. Frames that cannot
        // be used also return OK, because an error would stop the stream.
        GstSample* gs = gst_app_sink_pull_sample(appsink);
        if (!gs) {
            return GST_FLOW_OK;
        }
        if (!self) {
            gst_sample_unref(gs);
            return GST_FLOW_OK;
        }
        GstVideoInfo info;
        GstCaps* caps = gst_sample_get_caps(gs);
        GstBuffer* buffer = gst_sample_get_buffer(gs);
        PixelFormat format = PixelFormat::NV12;
        bool known = caps && gst_video_info_from_caps(&info, caps) &&
                     pixelFormat(GST_VIDEO_INFO_FORMAT(&info), format);
        // On the heap because the mapping must outlast this callback: the planes point into the
        // mapped buffer until the release function given to wrap undoes it.
        auto* frame = new GstVideoFrame;
        if (!known || !buffer || !gst_video_frame_map(frame, &info, buffer, GST_MAP_READ)) {
            delete frame;
            gst_sample_unref(gs);
            return GST_FLOW_OK;
        }
        std::vector<PixelBuffer::Plane> planes;
        for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(frame); ++p) {
            // A stride can be wider than the visible row, so sizes count from it: 720 rows of 1280
            // bytes make 921600.
            auto stride = std::size_t(GST_VIDEO_FRAME_PLANE_STRIDE(frame, p));
            int rows = PixelBuffer::planeRows(format, GST_VIDEO_INFO_HEIGHT(&info), int(p));
            planes.push_back({static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, p)),
                              stride, stride * std::size_t(rows)});
        }
        ColorRange range = GST_VIDEO_INFO_COLORIMETRY(&info).range == GST_VIDEO_COLOR_RANGE_0_255
                               ? ColorRange::Full
                               : ColorRange::Video;
        // The arrival time stands in where the buffer has no timestamp. Otherwise a base time of
        // 5000000000 and a timestamp of 40000000 give 5040000000 ns.
        std::int64_t pts = HostClock::nanoseconds();
        GstElement* pipeline = self->pipeline;
        if (GST_BUFFER_PTS_IS_VALID(buffer) && pipeline) {
            // Running time plus base time is the pipeline clock: the monotonic system clock.
            pts = std::int64_t(gst_element_get_base_time(pipeline) + GST_BUFFER_PTS(buffer));
        }
        auto image =
            PixelBuffer::wrap(format, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                              range, std::move(planes), [frame, gs] {
                                  gst_video_frame_unmap(frame);
                                  delete frame;
                                  gst_sample_unref(gs);
                              });
        if (image) {
            Sample sample{image, std::make_shared<FormatDescription>(FormatDescription::of(*image)),
                          pts};
            self->deliver(self, std::move(sample));
        }
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(s.sink), &callbacks, holder, [](gpointer data) {
        delete static_cast<std::weak_ptr<State>*>(data);
    });

    GstBus* bus = gst_element_get_bus(s.pipeline);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            auto type = GST_MESSAGE_TYPE(message);
            // A camera stream has no natural end, so end of stream counts as a failure too.
            // Messages are dropped because no loop reads this bus.
            if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS) {
                static_cast<State*>(data)->failed = true;
            }
            return GST_BUS_DROP;
        },
        &s, nullptr);
    gst_object_unref(bus);
    GstClock* clock = gst_system_clock_obtain();
    g_object_set(clock, "clock-type", GST_CLOCK_TYPE_MONOTONIC, nullptr);
    // Forces this clock on the pipeline, which might otherwise pick one offered by an element; the
    // timestamps computed in the callback rely on it.
    gst_pipeline_use_clock(GST_PIPELINE(s.pipeline), clock);
    gst_object_unref(clock);

    {
        std::lock_guard lock(s.mutex);
        // Must come before PLAYING, or deliver would throw away the first frames.
        s.stopped = false;
    }
    if (gst_element_set_state(s.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        s.failed = true;
        return;
    }
    GstState current = GST_STATE_NULL;
    // Blocks for up to three seconds. A timeout is not reported as a failure, so the state reached
    // is checked as well.
    if (gst_element_get_state(s.pipeline, &current, nullptr, 3 * GST_SECOND) ==
            GST_STATE_CHANGE_FAILURE ||
        current != GST_STATE_PLAYING) {
        s.failed = true;
    }
}

bool GstCaptureSession::isRunning() {
    auto& s = *state_;
    if (!s.pipeline || s.failed) {
        return false;
    }
    GstState current = GST_STATE_NULL;
    // A timeout of 0 reads the present state without waiting.
    gst_element_get_state(s.pipeline, &current, nullptr, 0);
    return current == GST_STATE_PLAYING;
}

void GstCaptureSession::stopRunning() {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        // Set before the pipeline stops, so that frames still on their way are dropped. The lock
        // is released first, because going to NULL waits for the streaming thread, which may
        // itself be waiting for the mutex in deliver.
        s.stopped = true;
        s.pending.reset();
    }
    if (s.pipeline) {
        // The pipeline is kept, so startRunning can bring it up again.
        gst_element_set_state(s.pipeline, GST_STATE_NULL);
    }
}

std::uint64_t GstCaptureSession::output() {
    return state_->outputID;
}

}  // namespace mistvane
