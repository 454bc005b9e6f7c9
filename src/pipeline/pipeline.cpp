#include "pipeline/pipeline.hpp"

namespace marlivo::pipeline {

Engine::JobRunner runner() {
    // Until the upload pipeline is in place, a started job fails at once
    // with a failure no retry can cure.
    return [](Engine& e, const std::shared_ptr<Job>& job) {
        e.setJob(*job, [](Job& j) {
            j.Status = status::failed;
            j.Message = "caricamento non ancora disponibile";
        });
    };
}

}  // namespace marlivo::pipeline
