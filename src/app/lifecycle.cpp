#include "app/lifecycle.hpp"

#include <thread>

#include "build_config.hpp"
#include "common/clock.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"
#include "queue/engine.hpp"
#include "queue/store.hpp"
#include "shell/cmdline.hpp"
#include "shell/config.hpp"
#include "shell/instance.hpp"
#include "shell/log.hpp"
#include "webui/ui.hpp"

namespace marlivo {

namespace {
// The kept queue of this run; set once at start-up, before any request.
QueueStore* keptQueue = nullptr;
}  // namespace

void cleanup(Engine& engine, const std::string& token) {
    engine.closePool();
    engine.journal.flush();  // progress that was only waiting for the next flush
    if (keptQueue) keptQueue->flush();  // the last changes of the queue, not yet written
    removeInstanceRecord(token);  // only while it is still ours
}

int waitForEnd(UI& ui, Engine& engine, WaitTiming timing) {
    auto next = std::chrono::steady_clock::now() + timing.watchPeriod;
    for (;;) {
        if (ui.quit.waitUntil(next)) {
            logf("uscita richiesta dall'utente");
            cleanup(engine, ui.token());
            return 0;
        }
        // Counts from the previous deadline, not from now, so the time a check takes does not
        // stretch the period.
        next += timing.watchPeriod;
        auto silent = std::chrono::nanoseconds(nowUnixNanos() - ui.lastPing.load());
        // By default this is checked every 10 s against 120 s, so an idle program ends at the
        // first check after the limit.
        if (silent > timing.idleLimit && !engine.Busy()) {
            logf("finestra chiusa e nessun caricamento attivo: esco");
            cleanup(engine, ui.token());
            return 0;
        }
    }
}

namespace {

// How long a second start waits for the running instance to queue its paths:
// the instance scans them before it answers, as a first start does before it
// opens the page.
constexpr std::chrono::minutes handOverDeadline{2};

// Hands the command-line paths (what was dropped on the program's icon) to
// the running instance, which queues them as if they had been added on its
// page. They are made absolute here, where they were given: the instance
// runs in another current folder. False only when the instance could not be
// reached any more; nothing was handed over then.
bool handOver(const InstanceInfo& running, const std::vector<std::string>& given) {
    if (given.empty()) return true;
    std::vector<std::string> paths;
    for (const auto& p : given) {
        std::string path = Engine::addedPath(p);  // blanks and quotes off, as Add takes it
        paths.push_back(path.empty() ? p : platform::absolutePath(path));
    }
    auto r = handOverPaths(running, paths, handOverDeadline);
    if (!r.reached) {
        logf("istanza già attiva non più raggiungibile: parte questa");
        return false;
    }
    if (!r.answered) {
        logf("istanza già attiva: aggiunta dei percorsi senza esito ({})", r.errors.front());
        return true;
    }
    logf("istanza già attiva: {} percorsi aggiunti alla finestra aperta", r.added);
    for (const auto& e : r.errors) logf("aggiunta {}", e);
    return true;
}

}  // namespace

int runProgram(const std::vector<std::string>& args) {
    auto parsed = parseCommandLine(args);
    if (!parsed.line) {
        platform::writeStderr(parsed.message);
        return parsed.exitCode;
    }
    const CommandLine& cl = *parsed.line;

    setupLog();
    logf("Marlivo Uploader {} avviato ({}/{})", MARLIVO_VERSION, platform::osName(), platform::archName());

    if (auto running = runningInstance()) {
        if (handOver(*running, cl.paths)) {
            platform::openBrowser(pageAddress(static_cast<int>(running->Port), running->Token));
            return 0;
        }
        // The instance ended after it answered: this start serves by itself
        // and queues its paths as its own.
    }

    // The engine and everything it holds live until the process ends.
    static Config config = loadConfig();
    const pipeline::Timing timing = pipeline::programTiming();
    auto* engine = new Engine(config, pipeline::runner(timing));
    std::jthread([engine](std::stop_token st) { engine->speedLoop(st); }).detach();

    auto token = newToken();
    if (!token) {
        logf("impossibile avviare l'interfaccia: {}", token.error());
        platform::writeStderr(token.error().message() + "\n");
        return 1;
    }
    auto* ui = new UI(*engine, *token);
    if (auto st = ui->listen(); !st) {
        logf("impossibile avviare l'interfaccia: {}", st.error());
        platform::writeStderr(st.error().message() + "\n");
        return 1;
    }

    // The queue of the last run comes back first, so that a command-line
    // path it already holds is refused as a duplicate.
    keptQueue = new QueueStore(QueueStore::defaultPath());
    engine->restoreQueue(*keptQueue, [timing](Engine& e, const std::shared_ptr<Job>& job, std::stop_token st) {
        pipeline::pollReport(e, job, timing, st);
    });

    for (const auto& p : cl.paths) {
        auto added = engine->Add(p);
        if (added.error) logf("aggiunta {}: {}", p, *added.error);
    }

    std::thread([ui] { ui->serve(); }).detach();

    std::string address = ui->url();
    if (cl.noBrowser)
        platform::writeStdout(address + "\n");
    else
        platform::openBrowser(address);

    ui->lastPing.store(nowUnixNanos());
    return waitForEnd(*ui, *engine);
}

}  // namespace marlivo
