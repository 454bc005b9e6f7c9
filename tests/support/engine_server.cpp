/*
 * Starts the local server and signs an engine in to it. startServer comes first, because signIn
 * builds the engine from the cfg and timing it fills in.
 */
#include "support/engine_server.hpp"

#include <chrono>
#include <vector>

namespace marlivo::test {

using namespace std::chrono_literals;

void EngineServerTest::startServer(DeliveryServerOptions o) {
    server = std::make_unique<DeliveryServer>(std::move(o));
    cfg = server->clientConfig();
    // Set after clientConfig(), whose result replaces all of cfg.
    cfg.StreamsPerFile = 4;
    cfg.ChunkMB = 1;
    timing.retryWaits = std::vector<std::chrono::milliseconds>(6, 100ms);
    timing.pollPeriod = 100ms;
}

void EngineServerTest::signIn() {
    engine = std::make_unique<Engine>(cfg, pipeline::runner(timing));
    auto st = engine->Login(user, password);
    ASSERT_TRUE(st) << st.error().message();
}

}  // namespace marlivo::test
