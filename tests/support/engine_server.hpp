// A fixture for tests that run the engine and the upload pipeline in this
// process against the local delivery server: a scoped home, a source
// folder, the server, and an engine signed in to it. The retry waits are
// short, so a retry shows in a test at once.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pipeline/pipeline.hpp"
#include "queue/engine.hpp"
#include "support/delivery_server.hpp"
#include "support/tempdir.hpp"

namespace marlivo::test {

class EngineServerTest : public ::testing::Test {
protected:
    static inline const std::string user = "demo";
    static inline const std::string password = "demo-password";

    ScopedHome home;
    TempDir src;
    std::unique_ptr<DeliveryServer> server;
    Config cfg;  // the engine keeps a reference
    pipeline::Timing timing;
    std::unique_ptr<Engine> engine;

    // Starts a server with the options and sets `cfg` and `timing` for it:
    // four streams per file, 1 MiB chunks, six retries 100 ms apart, a poll
    // every 100 ms. A test may change either before it signs in.
    void startServer(DeliveryServerOptions o = {});

    // A new engine on `cfg` and `timing`, signed in as `user`.
    void signIn();
};

}  // namespace marlivo::test
