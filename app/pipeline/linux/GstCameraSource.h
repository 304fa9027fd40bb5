#pragma once

#include <string>

typedef struct _GstElement GstElement;

namespace mistvane {

// A camera that a GStreamer session can read: it names and sets up the source element.
class GstCameraSource {
  public:
    virtual ~GstCameraSource() = default;
    // A new, configured source element (floating reference), or null.
    virtual GstElement* makeGstSource() const = 0;
    // The frame rate asked through the camera's configuration, 0 for the camera's own.
    virtual double gstFrameRate() const = 0;
};

}  // namespace mistvane
