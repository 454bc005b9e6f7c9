// The upload pipeline: runs one queued job to the end of its upload phase,
// with retries, and then follows the server's verification.
#pragma once

#include "queue/engine.hpp"

namespace marlivo::pipeline {

// The job runner the engine's worker calls for each queued job.
Engine::JobRunner runner();

}  // namespace marlivo::pipeline
