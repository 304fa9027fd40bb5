/*
 * Decides who may start each of the camera's two streams and turns stream starts and stops into
 * calls on the camera. For the sink, authorizedToStartStream has to succeed first: it records the
 * client that writer() then returns, and startStream adds nothing to that. The source lets
 * everybody in, and its start and stop drive the camera itself.
 */
#include "extension/Port.h"

#include <cstdio>

#include "common/Identifiers.h"
#include "extension/Camera.h"

namespace mistvane::extension {

Port::Port(Camera& camera, bool input, Log& log, const WriterPolicy& policy)
    : camera_(camera), input_(input), log_(log), policy_(policy) {}

std::string Port::uid() const {
    return std::string(input_ ? ids::kSinkStreamUid : ids::kSourceStreamUid);
}

StreamProperties Port::properties() const {
    StreamProperties p;
    if (input_) {
        p.sinkBufferQueueSize = 2;
        p.sinkBuffersRequiredForStartup = 1;
        p.sinkBufferUnderrunCount = 0;
    }
    return p;
}

bool Port::authorizedToStartStream(const ClientRef& client) {
    if (!input_) {
        return true;
    }
    if (!client) {
        return false;
    }
    const std::string& id = client->signingIdentifier;
    const std::string& team = policy_.team;
    bool verified = false;
    // An empty team must not reach the comparison, or an identifier made of just a separator and
    // the application identifier would match. Without a match the policy's live check decides, and
    // a missing check counts as unverified.
    if (!team.empty() && (id == team + "." + std::string(ids::kAppIdentifier) ||
                          id == team + ":" + std::string(ids::kAppIdentifier))) {
        verified = true;
    } else {
        verified = policy_.signedNivette && policy_.signedNivette(*client);
    }
    bool available = true;
    if (stream_ != nullptr) {
        for (const auto& other : stream_->streamingClients()) {
            // The same client may start again; a null entry counts as somebody else, so the sink
            // stays taken.
            if (!other || other->clientId != client->clientId) {
                available = false;
                break;
            }
        }
    }
    char line[512];
    std::snprintf(line, sizeof line, "Input verification pid=%d id=%s verified=%s available=%s",
                  static_cast<int>(client->pid), id.c_str(), verified ? "true" : "false",
                  available ? "true" : "false");
    if (verified && available) {
        log_.message(line);
    } else {
        log_.warning(line);
    }
    if (!(verified && available)) {
        return false;
    }
    writer_ = client;
    return true;
}

void Port::startStream() {
    if (!input_) {
        camera_.start();
    }
}

void Port::stopStream() {
    if (!input_) {
        camera_.stop();
        return;
    }
    writer_.reset();
    camera_.resetWriter();
}

}  // namespace mistvane::extension
