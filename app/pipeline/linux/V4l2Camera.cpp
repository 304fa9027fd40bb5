/*
 * Answers for one capture node from the facts given at construction, and hands GStreamer a v4l2src
 * element aimed at it. A requested frame duration is only kept as a rate for gstFrameRate();
 * nothing here sends it to the device.
 */
#include "app/pipeline/linux/V4l2Camera.h"

#include <gst/gst.h>
#include <unistd.h>

#include "app/pipeline/linux/V4l2CaptureKernel.h"

namespace mistvane {

V4l2Camera::V4l2Camera(V4l2CameraFacts facts, V4l2CaptureKernel& kernel)
    : facts_(std::move(facts)), kernel_(kernel) {}

bool V4l2Camera::authorized() const {
    return kernel_.access(facts_.path.c_str(), R_OK | W_OK) == 0;
}

GstElement* V4l2Camera::makeGstSource() const {
    GstElement* source = gst_element_factory_make("v4l2src", nullptr);
    if (source) {
        g_object_set(source, "device", facts_.path.c_str(), nullptr);
    }
    return source;
}

bool V4l2Camera::lockForConfiguration() {
    return configuration_.try_lock();
}

void V4l2Camera::setActiveVideoMinFrameDuration(FrameDuration duration) {
    if (duration.value > 0 && duration.timescale > 0) {
        // The rate is the inverse of the duration: 1/30 s becomes 30.0. A zero or negative part
        // leaves the earlier request in place.
        requestedRate_ = double(duration.timescale) / double(duration.value);
    }
}

void V4l2Camera::unlockForConfiguration() {
    configuration_.unlock();
}

}  // namespace mistvane
