/*
 * Runs a private dbus-daemon and answers Inhibit calls on a thread of its own, handing out the
 * write end of a new pipe and keeping the read end. A lock counts as held while a copy of its
 * write end is open, so a release shows as a hang-up on the read end and needs no message. The
 * serving thread adds to calls_ and the test reads it, both under mu_. After the constructor, bus_
 * belongs to the serving thread until the destructor has joined it.
 */
#include "support/fake_logind.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

extern char** environ;

namespace marlivo::test {

namespace {

constexpr const char* daemonPath = "/usr/bin/dbus-daemon";

int inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* fake = static_cast<FakeLogind*>(self);
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int p[2];
    // Close-on-exec keeps both ends out of programs the test starts; an inherited write end would
    // make a released lock look held.
    if (pipe2(p, O_CLOEXEC) != 0) return -errno;
    // Recorded before the reply goes out: the caller may look at once.
    fake->record(FakeLogind::Inhibitor{what, who, why, mode, p[0]});
    r = sd_bus_reply_method_return(m, "h", p[1]);  // sd-bus sends a copy
    ::close(p[1]);
    // A positive result tells sd-bus that the message has been handled.
    return r < 0 ? r : 1;
}

const sd_bus_vtable managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

bool FakeLogind::available() { return ::access(daemonPath, X_OK) == 0; }

FakeLogind::FakeLogind(bool serveLogind) {
    auto socket = dir_.path() / "system_bus_socket";
    auto conf = dir_.path() / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::string confArg = "--config-file=" + conf.string();
    const char* argv[] = {daemonPath, confArg.c_str(), "--nofork", "--nopidfile", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The pid is unspecified after a failed spawn, so it is set back to -1 for the check below.
    if (posix_spawn(&daemon_, daemonPath, &fa, nullptr, const_cast<char**>(argv), environ) != 0) daemon_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (daemon_ < 0) throw std::runtime_error("dbus-daemon did not start");
    std::string address = "unix:path=" + socket.string();
    env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address);
    // Up to 500 sleeps of 10 ms, so about 5 s for the socket to appear.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) usleep(10000);
    if (!std::filesystem::exists(socket)) throw std::runtime_error("dbus-daemon did not listen");
    if (!serveLogind) return;

    // The object is added before the name is requested, so whoever finds the name also finds
    // Inhibit behind it.
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 managerVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)
        throw std::runtime_error("the stand-in for logind could not take its name");
    server_ = std::thread([this] { serve(); });
}

FakeLogind::~FakeLogind() {
    // The thread must be joined before the bus is closed, since it uses bus_ until it sees stop_.
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
    {
        std::lock_guard l(mu_);
        for (auto& c : calls_) ::close(c.readEnd);
    }
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
}

void FakeLogind::serve() {
    while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return;
        // Waits only when nothing was left to process, so queued messages are handled without a
        // pause.
        if (r == 0) sd_bus_wait(bus_, 50000);  // µs: looks at stop_ often enough
    }
}

void FakeLogind::record(Inhibitor call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
}

std::vector<FakeLogind::Inhibitor> FakeLogind::calls() {
    std::lock_guard l(mu_);
    return calls_;
}

// poll reports a hang-up without being asked for it: with two calls recorded and one let go, it
// returns 0 for the held one and 1 for the other, so the result is 1.
int FakeLogind::held() {
    std::lock_guard l(mu_);
    int n = 0;
    for (auto& c : calls_) {
        pollfd p{c.readEnd, POLLIN, 0};
        // The holder's end still open: nothing to read and no hang-up.
        if (::poll(&p, 1, 0) == 0) ++n;
    }
    return n;
}

bool FakeLogind::waitHeld(int n, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (held() != n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace marlivo::test
